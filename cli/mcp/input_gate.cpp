/*
 * Counts the lines handed from the reader thread to the main thread and the requests awaiting
 * answers, under one mutex. The hand-over calls block on the condition variable until the counts
 * are under their bounds or close is called. Every hand-over counted must be matched by
 * lineHandled with the same bytes, and every requestPending by requestDone, or the gate stays
 * full.
 */
#include "mcp/input_gate.h"

#include "mcp/stdin_reader.h"

#include <chrono>

namespace KyoCliMcp {

bool InputGate::hasRoomInHand() const
{
    return linesInHand < maxLinesInHand && bytesInHand < maxBytesInHand;
}

bool InputGate::hasRoom() const
{
    return hasRoomInHand() && pendingRequests < maxPendingRequests && pendingBytes < maxPendingBytes;
}

bool InputGate::tryHandOver(qsizetype bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (closed || !hasRoom())
        return false;
    ++linesInHand;
    bytesInHand += bytes;
    return true;
}

InputGate::Outcome InputGate::handOverUnlessPendingFull(qsizetype bytes)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Only the bounds on lines in hand are waited for; the pending bounds are checked once after
    // waking, so the caller decides what to do with a request that would pass them.
    changed.wait(lock, [this] { return closed || hasRoomInHand(); });
    if (closed)
        return Outcome::Closed;
    if (!hasRoom())
        return Outcome::PendingFull;
    ++linesInHand;
    bytesInHand += bytes;
    return Outcome::Handed;
}

bool InputGate::handOverNotification(qsizetype bytes)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] {
        // Pending bytes are not looked at here, and pending requests may run up to
        // notificationReserve past their bound.
        return closed || (hasRoomInHand() && pendingRequests < maxPendingRequests + notificationReserve);
    });
    if (closed)
        return false;
    ++linesInHand;
    bytesInHand += bytes;
    return true;
}

bool InputGate::handOver(qsizetype bytes)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return closed || hasRoom(); });
    if (closed)
        return false;
    ++linesInHand;
    bytesInHand += bytes;
    return true;
}

bool InputGate::waitForRoom(qint64 untilMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto ready = [this] { return closed || hasRoom(); };
    if (untilMs < 0) {
        changed.wait(lock, ready);
    } else {
        // A deadline already past gives a zero wait, which still returns at once when there is
        // room.
        const auto left = std::chrono::milliseconds(std::max<qint64>(0, untilMs - steadyClockMs()));
        changed.wait_for(lock, left, ready);
    }
    return !closed;
}

void InputGate::lineHandled(qsizetype bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    --linesInHand;
    bytesInHand -= bytes;
    // All waiters are woken, since each waits on a different condition.
    changed.notify_all();
}

void InputGate::requestPending(qsizetype bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    ++pendingRequests;
    // No waiter is woken here, because a request pending only takes room away.
    pendingBytes += bytes;
}

void InputGate::requestDone(qsizetype bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    --pendingRequests;
    pendingBytes -= bytes;
    changed.notify_all();
}

void InputGate::close()
{
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    changed.notify_all();
}

} // namespace KyoCliMcp
