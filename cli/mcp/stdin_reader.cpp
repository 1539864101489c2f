#include "mcp/stdin_reader.h"

#include "mcp/input_gate.h"
#include "mcp/json_scan.h"

#include <QMetaObject>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <poll.h>
#include <unistd.h>

namespace KyoCliMcp {

qint64 steadyClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

constexpr qsizetype readChunkBytes = 65536;
// The limit plus room for a trailing carriage return.
constexpr qsizetype collectLimit = maxMessageBytes + 1;
// Lines read ahead while the requests pending are at their bound.
constexpr qsizetype maxHeldLines = maxPendingRequests;
constexpr int heldLinesPollMs = 20;

class LineCutter {
public:
    // A line read ahead, with when it was read.
    struct HeldLine {
        QByteArray line;
        qint64 readAt = 0;
    };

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

    // Hands over the lines read ahead, in order, as far as there is room,
    // and those that waited too long whether or not there is.
    void handOverHeld()
    {
        while (!closed && !lookahead.empty() && (postHeldLine(false) || postLateLine())) {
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
            postLine(current, steadyClockMs());
        }
    }

    void send(const QByteArray &line, qint64 readAt)
    {
        QMetaObject::invokeMethod(
            receiver, [handle = sink.line, line, readAt] { handle(line, readAt); }, Qt::QueuedConnection);
    }

    // While the requests pending are at their bound, the reader reads on:
    // a line that starts no request (the AI app's cancellation, say) goes
    // through at once, so what frees the requests is never stuck behind
    // them. The others wait here in order, bounded like the lines in hand.
    void postLine(const QByteArray &line, qint64 readAt)
    {
        if (!sink.gate) {
            send(line, readAt);
            return;
        }
        if (lookahead.empty()) {
            const InputGate::Outcome outcome = sink.gate->handOverUnlessPendingFull(line.size());
            closed = outcome == InputGate::Outcome::Closed;
            if (outcome == InputGate::Outcome::Handed)
                send(line, readAt);
            if (outcome != InputGate::Outcome::PendingFull)
                return;
        }
        if (startsNoRequest(line)) {
            closed = closed || !sink.gate->handOverNotification(line.size());
            if (!closed)
                send(line, readAt);
            return;
        }
        lookahead.push_back(HeldLine{line, readAt});
        lookaheadBytes += line.size();
        while (!closed && (qsizetype(lookahead.size()) > maxHeldLines || lookaheadBytes > maxBytesInHand))
            postHeldLine(true);
    }

    // The first line read ahead, when there is room for it (or once there
    // is, or once it has waited too long, when `wait`).
    bool postHeldLine(bool wait)
    {
        const HeldLine &held = lookahead.front();
        if (wait) {
            while (!closed && !sink.gate->tryHandOver(held.line.size())) {
                if (postLateLine())
                    return true;
                closed = !sink.gate->waitForRoom(lateAt(held));
            }
        } else if (!sink.gate->tryHandOver(held.line.size())) {
            return false;
        }
        if (closed)
            return false;
        sendFirstHeld();
        return true;
    }

    // Sends the first line read ahead and lets it go.
    void sendFirstHeld()
    {
        const HeldLine &held = lookahead.front();
        send(held.line, held.readAt);
        lookaheadBytes -= held.line.size();
        lookahead.pop_front();
    }

    // When the line read ahead has waited too long (-1: never).
    qint64 lateAt(const HeldLine &held) const
    {
        return sink.lateAfterMs < 0 ? -1 : held.readAt + sink.lateAfterMs;
    }

    // The first line read ahead, when it has waited too long: it goes
    // through beside the requests pending, like a notification. Lines are
    // read ahead in order, so the late ones come first.
    bool postLateLine()
    {
        const HeldLine &held = lookahead.front();
        const qint64 late = lateAt(held);
        if (late < 0 || steadyClockMs() < late)
            return false;
        closed = closed || !sink.gate->handOverNotification(held.line.size());
        if (closed)
            return false;
        sendFirstHeld();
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
    std::deque<HeldLine> lookahead;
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
