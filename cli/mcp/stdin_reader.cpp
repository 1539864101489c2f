#include "mcp/stdin_reader.h"

#include "mcp/input_gate.h"
#include "mcp/json_scan.h"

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

    // The bridge is gone: nothing more is handed over.
    bool stopped() const { return closed; }

    void finish()
    {
        if (closed)
            return;
        if (!current.isEmpty())
            postCurrent();
        else if (discarding)
            postOversize();
        QMetaObject::invokeMethod(receiver, [ended = sink.inputEnded] { ended(); }, Qt::QueuedConnection);
    }

private:
    // From here on the line is over-long: only its id is looked for, in
    // what was collected and in the rest as it passes.
    void startDiscarding(const char *data, qsizetype size)
    {
        idScan = TopLevelIdScan();
        idScan.feed(current.constData(), current.size());
        idScan.feed(data, size);
        current.clear();
    }

    void collect(const char *data, qsizetype size)
    {
        if (discarding) {
            idScan.feed(data, size);
            return;
        }
        if (current.size() + size > collectLimit) {
            startDiscarding(data, size);
            discarding = true;
            return;
        }
        current.append(data, size);
    }

    void endLine(const char *data, qsizetype size)
    {
        if (discarding) {
            idScan.feed(data, size);
            postOversize();
        } else if (current.size() + size > collectLimit) {
            startDiscarding(data, size);
            postOversize();
        } else {
            current.append(data, size);
            postCurrent();
        }
        current.clear();
        discarding = false;
    }

    // The collected line without one trailing carriage return: over-long,
    // empty (dropped) or a line.
    void postCurrent()
    {
        if (current.endsWith('\r'))
            current.chop(1);
        if (current.size() > maxMessageBytes) {
            startDiscarding(nullptr, 0);
            postOversize();
        } else if (!current.isEmpty()) {
            postLine(current);
        }
    }

    // Lines are handed over no faster than the bridge takes them; false
    // once the bridge is gone.
    bool mayHandOver(qsizetype bytes)
    {
        closed = closed || (sink.gate && !sink.gate->handOver(bytes));
        return !closed;
    }

    void postLine(const QByteArray &line)
    {
        if (!mayHandOver(line.size()))
            return;
        QMetaObject::invokeMethod(receiver, [handle = sink.line, line] { handle(line); }, Qt::QueuedConnection);
    }

    void postOversize()
    {
        if (!mayHandOver(0))
            return;
        QMetaObject::invokeMethod(receiver, [reject = sink.oversizeLine, id = idScan.idText()] { reject(id); },
                                  Qt::QueuedConnection);
    }

    QObject *receiver;
    ReaderSink sink;
    QByteArray current;
    TopLevelIdScan idScan;
    bool discarding = false;
    bool closed = false;
};

} // namespace

void stdinReader(int fd, QObject *receiver, const ReaderSink &sink)
{
    LineCutter cutter(receiver, sink);
    QByteArray buffer(readChunkBytes, Qt::Uninitialized);
    while (!cutter.stopped()) {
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
