#include "mcp/stdin_reader.h"

#include <QMetaObject>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace KyoCliMcp {

namespace {

constexpr qsizetype readChunkBytes = 65536;
// The limit plus room for a trailing carriage return.
constexpr qsizetype collectLimit = maxMessageBytes + 1;

class LineCutter {
public:
    LineCutter(QObject *receiver, const ReaderSink &sink) : receiver(receiver), sink(sink) {}

    void feed(const char *data, qsizetype size)
    {
        qsizetype at = 0;
        while (at < size) {
            const void *found = std::memchr(data + at, '\n', static_cast<size_t>(size - at));
            if (!found) {
                collect(data + at, size - at);
                return;
            }
            const qsizetype end = static_cast<const char *>(found) - data;
            endLine(data + at, end - at);
            at = end + 1;
        }
    }

    void finish()
    {
        if (!current.isEmpty()) {
            postCurrent();
        } else if (discarding) {
            postOversize(head);
        }
        QMetaObject::invokeMethod(receiver, [ended = sink.inputEnded] { ended(); }, Qt::QueuedConnection);
    }

private:
    void takeHead(const char *data, qsizetype size)
    {
        if (current.size() > oversizeHeadBytes)
            head = current.left(oversizeHeadBytes);
        else
            head = current + QByteArray(data, std::min(size, oversizeHeadBytes - current.size()));
    }

    void collect(const char *data, qsizetype size)
    {
        if (discarding)
            return;
        if (current.size() + size > collectLimit) {
            takeHead(data, size);
            current.clear();
            discarding = true;
            return;
        }
        current.append(data, size);
    }

    void endLine(const char *data, qsizetype size)
    {
        if (discarding) {
            postOversize(head);
        } else if (current.size() + size > collectLimit) {
            takeHead(data, size);
            postOversize(head);
        } else {
            current.append(data, size);
            postCurrent();
        }
        current.clear();
        head.clear();
        discarding = false;
    }

    // The collected line without one trailing carriage return: over-long,
    // empty (dropped) or a line.
    void postCurrent()
    {
        if (current.endsWith('\r'))
            current.chop(1);
        if (current.size() > maxMessageBytes)
            postOversize(current.left(oversizeHeadBytes));
        else if (!current.isEmpty())
            postLine(current);
    }

    void postLine(const QByteArray &line)
    {
        QMetaObject::invokeMethod(receiver, [handle = sink.line, line] { handle(line); }, Qt::QueuedConnection);
    }

    void postOversize(const QByteArray &bytes)
    {
        QMetaObject::invokeMethod(receiver, [reject = sink.oversizeLine, bytes] { reject(bytes); },
                                  Qt::QueuedConnection);
    }

    QObject *receiver;
    ReaderSink sink;
    QByteArray current;
    QByteArray head;
    bool discarding = false;
};

} // namespace

void stdinReader(int fd, QObject *receiver, const ReaderSink &sink)
{
    LineCutter cutter(receiver, sink);
    QByteArray buffer(readChunkBytes, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), static_cast<size_t>(buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        cutter.feed(buffer.constData(), got);
    }
    cutter.finish();
}

} // namespace KyoCliMcp
