#include "mcp/input_gate.h"

namespace KyoCliMcp {

bool InputGate::hasRoom() const
{
    return linesInHand < maxLinesInHand && bytesInHand < maxBytesInHand && pendingRequests < maxPendingRequests
        && pendingBytes < maxPendingBytes;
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

void InputGate::lineHandled(qsizetype bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    --linesInHand;
    bytesInHand -= bytes;
    changed.notify_all();
}

void InputGate::requestPending(qsizetype bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    ++pendingRequests;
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
