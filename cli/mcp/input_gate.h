// How far the reader of standard input may run ahead of the bridge. Lines
// handed over but not yet handled, and requests still waiting for their
// answer, are bounded in number and in bytes; past a bound the reader waits
// before it hands over another line, and so stops reading.
#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <mutex>

namespace KyoCliMcp {

inline constexpr qsizetype maxLinesInHand = 64;
inline constexpr qsizetype maxBytesInHand = qsizetype(8) << 20;
inline constexpr qsizetype maxPendingRequests = 4096;
inline constexpr qsizetype maxPendingBytes = qsizetype(64) << 20;

// Past the bound of requests pending, lines that can only free what the
// requests hold (a notification such as the AI app's cancellation) still go
// through, up to this many more.
inline constexpr qsizetype notificationReserve = 4096;

class InputGate {
public:
    // Reader thread: waits until there is room for one more line, then
    // counts it as handed over. False once the gate is closed.
    bool handOver(qsizetype bytes);
    // The same without waiting: false when there is no room now.
    bool tryHandOver(qsizetype bytes);
    // Waits for room among the lines in hand only; the line is counted as
    // handed over unless the requests pending are at their bound.
    enum class Outcome { Handed, PendingFull, Closed };
    Outcome handOverUnlessPendingFull(qsizetype bytes);
    // Reader thread: a line that starts no request waiting for an answer
    // (a notification, the notice of an over-long line) waits only for the
    // lines in hand, not for the requests pending.
    bool handOverNotification(qsizetype bytes);
    // Waits until there may be room for a line, or until the steady clock
    // (steadyClockMs) reaches `untilMs` (-1: no end). False once the gate is
    // closed.
    bool waitForRoom(qint64 untilMs);
    // Main thread: a line handed over has been handled.
    void lineHandled(qsizetype bytes);
    // Main thread: a request of that many bytes starts or stops waiting for
    // its answer.
    void requestPending(qsizetype bytes);
    void requestDone(qsizetype bytes);
    // Lets a waiting reader go; it hands over nothing more.
    void close();

private:
    bool hasRoom() const;
    bool hasRoomInHand() const;

    std::mutex mutex;
    std::condition_variable changed;
    qsizetype linesInHand = 0;
    qsizetype bytesInHand = 0;
    qsizetype pendingRequests = 0;
    qsizetype pendingBytes = 0;
    bool closed = false;
};

} // namespace KyoCliMcp
