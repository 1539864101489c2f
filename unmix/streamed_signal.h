// The separation's signal-length data, held a few segments at a time: the
// decoded source read from its file in stretches, the overlap-add
// accumulators of the stretch that later segments can still add to, and the
// raw vocals written out as they become final.
#pragma once

#include "large_buffer.h"

#include <QString>

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <vector>

// A file descriptor closed with its owner.
struct OwnedDescriptor {
    OwnedDescriptor() = default;
    OwnedDescriptor(const OwnedDescriptor &) = delete;
    OwnedDescriptor &operator=(const OwnedDescriptor &) = delete;
    ~OwnedDescriptor();
    int fd = -1;
};

// The decoded file, read through one descriptor (so that it can be removed
// once read to its end while later stretches are still served).
class DecodedSignalFile {
public:
    // Opens a regular file of at least minimumFloats 32-bit floats; false
    // otherwise. A FIFO or device is refused without waiting on it.
    bool open(const QString &path, int64_t minimumFloats);
    // The same for an open descriptor, which it takes over; name is the
    // file's name in error texts. The stretches before the one last covered
    // are released from the file's storage as the reading moves on.
    bool open(int descriptor, const QString &name, int64_t minimumFloats);
    // Whole floats in the file; 1 to 3 trailing bytes are ignored.
    int64_t length() const { return length_; }
    // Makes samples [first, end) available through data(); false with the
    // reason when the file cannot be read. first never goes back before the
    // first of an earlier call.
    bool cover(int64_t first, int64_t end, QString &error);
    // The held samples, starting at sample heldFirst().
    const float *data() const { return held_.data(); }
    int64_t heldFirst() const { return first_; }
    // True once the last sample has been read.
    bool readToEnd() const { return readToEnd_; }
    // Closes the file; the held samples stay.
    void close();

private:
    void releaseBefore(int64_t sample);
    OwnedDescriptor file_;
    QString path_;
    int64_t length_ = 0;
    int64_t first_ = 0;
    off_t releasedBytes_ = 0; // the file's first bytes, no longer stored
    bool readToEnd_ = false;
    LargeBuffer<float> held_;
};

// Accumulators a (weighted signal) and g (weights) of the samples from
// origin() up to the end of the last blended segment.
class OverlapAddWindow {
public:
    explicit OverlapAddWindow(int64_t signalLength) : length_(signalLength) {}
    // Adds a synthesised segment starting at sample p0 (not before origin()).
    void blend(const std::vector<float> &segment, int64_t p0, const float *crossFade);
    // Finishes the samples [origin(), end) into out and forgets them; no
    // segment blended afterwards may reach before end.
    void finishBefore(int64_t end, std::vector<float> &out);
    int64_t origin() const { return origin_; }

private:
    void extendTo(int64_t end);
    int64_t length_;
    int64_t origin_ = 0;
    LargeBuffer<double> weighted_;
    LargeBuffer<double> weights_;
};

// The raw vocals file, written as stretches become final.
class RawVocalsFile {
public:
    // Creates or truncates the file; a FIFO without a reader is refused at once.
    bool open(const QString &path);
    // Writes through an open descriptor, which it takes over.
    void open(int descriptor) { file_.fd = descriptor; }
    // Appends the samples; false with the reason on a failed write.
    bool append(std::span<const float> samples, QString &error);
    // Closes the file; false with the reason when closing reports an error.
    bool close(QString &error);

private:
    OwnedDescriptor file_;
};
