/*
 * Implements the streaming stores of one separation. DecodedSignalFile reads the decoded float
 * file through one descriptor in stretches that only move forward, and punches holes into the
 * storage behind them. OverlapAddWindow keeps double accumulators only from its origin to the end
 * of the last blended segment, and drops them as samples are finished. RawVocalsFile appends the
 * finished samples to the vocals file. Callers must not move cover's first back, and must not call
 * finishBefore ahead of a segment that is still to be blended.
 */
#include "streamed_signal.h"

#include "mask_resynthesis.h"
#include "unnamed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Opens without waiting on a FIFO, then switches to blocking input and output.
int openFile(const QString &path, int flags)
{
    const QByteArray name = path.toLocal8Bit();
    int fd;
    do {
        // With O_NONBLOCK, opening a FIFO for reading returns at once, and opening one for writing
        // without a reader fails instead of blocking.
        fd = ::open(name.constData(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

OwnedDescriptor::~OwnedDescriptor()
{
    if (fd >= 0)
        ::close(fd);
}

bool DecodedSignalFile::open(const QString &path, int64_t minimumFloats)
{
    return open(openFile(path, O_RDONLY), path, minimumFloats);
}

bool DecodedSignalFile::open(int descriptor, const QString &name, int64_t minimumFloats)
{
    // The descriptor is taken over even when the call fails, and OwnedDescriptor closes it.
    file_.fd = descriptor;
    if (file_.fd < 0)
        return false;
    path_ = name;
    struct stat st {};
    if (::fstat(file_.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Whole floats only: a 10-byte file holds 2.
    length_ = static_cast<int64_t>(st.st_size) / 4;
    return length_ >= minimumFloats;
}

bool DecodedSignalFile::cover(int64_t first, int64_t end, QString &error)
{
    // Clamped to [0, length), and end never falls below first; with length 800, cover(-5, 1000)
    // covers [0, 800).
    first = std::max<int64_t>(first, 0);
    end = std::max(std::min(end, length_), first);
    // The released bytes may now be holes that read as zeros, so asking for them again is an error
    // rather than silent silence.
    if (static_cast<off_t>(first) * static_cast<off_t>(sizeof(float)) < releasedBytes_) {
        error = QStringLiteral("cannot read decoded audio %1: samples from %2 were already released")
                    .arg(path_)
                    .arg(first);
        return false;
    }
    const int64_t heldEnd = first_ + static_cast<int64_t>(held_.size());
    // Already held, so nothing is read.
    if (first >= first_ && end <= heldEnd)
        return true;
    int64_t readFrom = first;
    // With [100, 300) held and [200, 400) asked, the first 100 samples are dropped, 100 are kept
    // and only [300, 400) is read.
    if (first >= first_ && first < heldEnd) {
        // Keep the overlap, read what follows it.
        held_.erase(held_.begin(), held_.begin() + (first - first_));
        readFrom = heldEnd;
    } else {
        held_.clear();
    }
    first_ = first;
    const size_t kept = held_.size();
    // The kept samples stay at the front, and the read fills in after them.
    held_.resize(static_cast<size_t>(end - first));
    char *to = reinterpret_cast<char *>(held_.data() + kept);
    size_t want = static_cast<size_t>(end - readFrom) * sizeof(float);
    off_t at = static_cast<off_t>(readFrom) * static_cast<off_t>(sizeof(float));
    while (want > 0) {
        const ssize_t got = ::pread(file_.fd, to, want, at);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of zero bytes before end means the file is now shorter than when it was opened.
        if (got <= 0) {
            error = QStringLiteral("cannot read decoded audio %1: %2")
                        .arg(path_, got < 0 ? systemErrorText(errno) : QStringLiteral("the file became shorter"));
            // Cleared, so data() never offers a half-read stretch.
            held_.clear();
            return false;
        }
        to += got;
        want -= static_cast<size_t>(got);
        at += got;
    }
    // Once set, the flag stays set, even if later calls cover earlier stretches.
    readToEnd_ = readToEnd_ || end == length_;
    // Safe because no later call may start before this first.
    releaseBefore(first);
    return true;
}

void DecodedSignalFile::close()
{
    if (file_.fd >= 0)
        ::close(file_.fd);
    file_.fd = -1;
}

void DecodedSignalFile::releaseBefore(int64_t sample)
{
    // Whole pages only; a file system that cannot punch holes keeps them.
    const off_t page = 4096;
    // Rounded down to a page: sample 1500 is byte 6000, which releases bytes up to 4096. A failed
    // punch leaves releasedBytes_ unchanged, so the next call tries again from the same point.
    const off_t end = static_cast<off_t>(sample) * static_cast<off_t>(sizeof(float)) / page * page;
    if (end > releasedBytes_ &&
        ::fallocate(file_.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, releasedBytes_, end - releasedBytes_) == 0)
        releasedBytes_ = end;
}

void OverlapAddWindow::extendTo(int64_t end)
{
    // Size from the origin to min(end, length); the accumulators only grow here.
    const size_t size = static_cast<size_t>(std::max<int64_t>(std::min(end, length_) - origin_, 0));
    if (size > weighted_.size()) {
        // New samples start with zero signal and zero weight.
        weighted_.resize(size, 0.0);
        weights_.resize(size, 0.0);
    }
}

void OverlapAddWindow::blend(const std::vector<float> &segment, int64_t p0, const float *crossFade)
{
    extendTo(p0 + static_cast<int64_t>(segment.size()));
    // The window ends at the signal's end or beyond this segment, so the
    // blend stops where it would stop over the whole signal.
    blendSegment(segment, p0 - origin_, crossFade, weighted_, weights_);
}

void OverlapAddWindow::finishBefore(int64_t end, std::vector<float> &out)
{
    end = std::min(end, length_);
    extendTo(end);
    // No samples when end lies before the origin.
    const size_t count = static_cast<size_t>(std::max<int64_t>(end - origin_, 0));
    out.resize(count);
    finishVocalsInto(std::span<const double>(weighted_.data(), count), std::span<const double>(weights_.data(), count),
                     out);
    // The finished samples are dropped and the origin moves on by as many, so index 0 of the
    // accumulators is always sample origin_.
    weighted_.erase(weighted_.begin(), weighted_.begin() + static_cast<std::ptrdiff_t>(count));
    weights_.erase(weights_.begin(), weights_.begin() + static_cast<std::ptrdiff_t>(count));
    origin_ += static_cast<int64_t>(count);
}

bool RawVocalsFile::open(const QString &path)
{
    file_.fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    return file_.fd >= 0;
}

bool RawVocalsFile::append(std::span<const float> samples, QString &error)
{
    const char *from = reinterpret_cast<const char *>(samples.data());
    size_t left = samples.size_bytes();
    while (left > 0) {
        const ssize_t put = ::write(file_.fd, from, left);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write of zero bytes is reported as a full disk, so the loop cannot spin forever.
            error = put < 0 ? systemErrorText(errno) : systemErrorText(ENOSPC);
            return false;
        }
        from += put;
        left -= static_cast<size_t>(put);
    }
    return true;
}

bool RawVocalsFile::close(QString &error)
{
    const int fd = file_.fd;
    // Cleared first, so the descriptor is never closed twice even when closing fails. An EINTR
    // from close is not reported as an error.
    file_.fd = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        error = systemErrorText(errno);
        return false;
    }
    return true;
}
