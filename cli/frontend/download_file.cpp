/*
 * Keeps a downloaded result in a temporary file that has no name in its folder. open first tries
 * O_TMPFILE. Where that fails, it creates a randomly named file and unlinks it at once, holding
 * the signals that would leave it behind while it does so. append writes the bytes and counts
 * them, and content maps the file and returns a view of the mapped bytes. The destructor undoes
 * each step in turn: it unmaps, closes, and removes and releases any name that could not be
 * removed earlier.
 */
#include "frontend/download_file.h"

#include "frontend/leftover_files.h"
#include "frontend/result_files.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kyo {

DownloadFile::~DownloadFile()
{
    if (mapped_)
        ::munmap(mapped_, size_t(size_));
    if (fd_ >= 0)
        ::close(fd_);
    if (!heldName_.isEmpty()) {
        ::unlink(heldName_.constData());
        releaseLeftover(LeftoverSlot::Download);
    }
}

bool DownloadFile::open(const QString &folder)
{
    folder_ = folder;
    const QByteArray encodedFolder = QFile::encodeName(folder);
    fd_ = ::open(encodedFolder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0)
        return true;
    // Without nameless files (NFS, CIFS, vfat): a named file, its name
    // removed while the signals that would leave it behind wait.
    LeftoverSignalsHeld held;
    QByteArray path;
    // At most 16 random names are tried; only a name clash (EEXIST) leads to another try, and any
    // other failure stops the loop at once. Each name ends in 16 hexadecimal digits, padded with
    // zeros.
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        path = encodedFolder + "/kyo-result-"
            + QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
        fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0) {
        error_ = QStringLiteral("A temporary file for the result could not be made in %1: %2.")
                     .arg(folder, systemReason(errno));
        return false;
    }
    // A name that cannot be removed now is registered as a leftover, so the signal handler can
    // remove it and the destructor removes it at the end.
    if (::unlink(path.constData()) != 0) {
        heldName_ = path;
        holdLeftover(LeftoverSlot::Download, path);
    }
    return true;
}

bool DownloadFile::append(const QByteArray &bytes)
{
    if (!writeWhole(fd_, bytes.constData(), bytes.size())) {
        error_ = QStringLiteral("The result could not be written to a temporary file in %1: %2.")
                     .arg(folder_, systemReason(errno));
        return false;
    }
    size_ += bytes.size();
    return true;
}

QByteArray DownloadFile::content()
{
    // mmap refuses a length of 0, so empty content is returned as an empty but non-null array,
    // unlike the null array that signals an error.
    if (size_ == 0)
        return QByteArray("");
    if (!mapped_) {
        // The map is made once and reused by later calls. size_ counts only what append wrote. The
        // returned array does not own the bytes (fromRawData does not copy them).
        void *mapped = ::mmap(nullptr, size_t(size_), PROT_READ, MAP_SHARED, fd_, 0);
        if (mapped == MAP_FAILED) {
            error_ = QStringLiteral("The result in a temporary file in %1 could not be read: %2.")
                         .arg(folder_, systemReason(errno));
            return {};
        }
        mapped_ = mapped;
    }
    return QByteArray::fromRawData(static_cast<const char *>(mapped_), qsizetype(size_));
}

} // namespace kyo
