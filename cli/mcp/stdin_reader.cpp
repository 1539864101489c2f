#include "mcp/stdin_reader.h"

#include "mcp/input_gate.h"
#include "mcp/json_scan.h"

#include <QMetaObject>

#include <cerrno>
#include <cstring>
#include <deque>
#include <poll.h>
#include <unistd.h>

namespace KyoCliMcp {

namespace {

constexpr qsizetype readChunkBytes = 65536;
// The limit plus room for a trailing carriage return.
constexpr qsizetype collectLimit = maxMessageBytes + 1;
// Lines read ahead while the requests pending are at their bound.
constexpr qsizetype maxHeldLines = maxPendingRequests;
constexpr int heldLinesPollMs = 20;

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
        while (!closed && !lookahead.empty())
            postHeldLine(true);
        if (closed)
            return;
        QMetaObject::invokeMethod(receiver, [ended = sink.inputEnded] { ended(); }, Qt::QueuedConnection);
    }

    // Lines read ahead wait for room among the requests pending.
    bool holdsLines() const { return !lookahead.empty(); }

    // Hands over the lines read ahead, in order, as far as there is room.
    void handOverHeld()
    {
        while (!closed && !lookahead.empty() && postHeldLine(false)) {
        }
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

    void send(const QByteArray &line)
    {
        QMetaObject::invokeMethod(receiver, [handle = sink.line, line] { handle(line); }, Qt::QueuedConnection);
    }

    // While the requests pending are at their bound, the reader reads on:
    // a line that starts no request (the AI app's cancellation, say) goes
    // through at once, so what frees the requests is never stuck behind
    // them. The others wait here in order, bounded like the lines in hand.
    void postLine(const QByteArray &line)
    {
        if (!sink.gate) {
            send(line);
            return;
        }
        if (lookahead.empty()) {
            const InputGate::Outcome outcome = sink.gate->handOverUnlessPendingFull(line.size());
            closed = outcome == InputGate::Outcome::Closed;
            if (outcome == InputGate::Outcome::Handed)
                send(line);
            if (outcome != InputGate::Outcome::PendingFull)
                return;
        }
        if (startsNoRequest(line)) {
            closed = closed || !sink.gate->handOverNotification(line.size());
            if (!closed)
                send(line);
            return;
        }
        lookahead.push_back(line);
        lookaheadBytes += line.size();
        while (!closed && (qsizetype(lookahead.size()) > maxHeldLines || lookaheadBytes > maxBytesInHand))
            postHeldLine(true);
    }

    // The first line read ahead, when there is room for it (or once there
    // is, when `wait`).
    bool postHeldLine(bool wait)
    {
        const QByteArray &line = lookahead.front();
        if (wait)
            closed = closed || !sink.gate->handOver(line.size());
        else if (!sink.gate->tryHandOver(line.size()))
            return false;
        if (closed)
            return false;
        send(line);
        lookaheadBytes -= line.size();
        lookahead.pop_front();
        return true;
    }

    // A JSON object without an "id" member: answered by nobody, it never
    // waits among the requests pending.
    static bool startsNoRequest(const QByteArray &line)
    {
        JsonScan scan(false);
        scan.feed(line);
        return scan.finish() && !scan.isArray() && scan.lastIdText().isNull();
    }

    void postOversize()
    {
        // Answered at once, it waits for no request pending either; it
        // does wait for the lines in hand like any line.
        if (sink.gate && !closed)
            closed = !sink.gate->handOverNotification(0);
        if (closed)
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
    std::deque<QByteArray> lookahead;
    qsizetype lookaheadBytes = 0;
};

} // namespace

void stdinReader(int fd, QObject *receiver, const ReaderSink &sink)
{
    LineCutter cutter(receiver, sink);
    QByteArray buffer(readChunkBytes, Qt::Uninitialized);
    while (!cutter.stopped()) {
        if (cutter.holdsLines()) {
            // Lines read ahead go on as requests end; the next read waits
            // only a little while for input meanwhile.
            cutter.handOverHeld();
            pollfd wait{fd, POLLIN, 0};
            if (cutter.holdsLines() && ::poll(&wait, 1, heldLinesPollMs) == 0)
                continue;
        }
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
