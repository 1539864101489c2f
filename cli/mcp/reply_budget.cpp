// The memory budget that the replies in flight share. A reply keeps its
// compact text until it is written, so a few large ones at once could hold
// many times the bound of one. While they hold more than the budget, only
// the one holding most reads on (it is never held back for the budget, so
// some reply always moves); the others wait in Qt's bounded buffer, as they
// do while the AI app is behind, and read on once the budget allows.
#include "mcp/mcp_relay.h"

#include "mcp/mcp_output.h"

#include <QNetworkReply>

namespace KyoCliMcp {

qint64 replyHeldBytes(const McpBridge::Pending &request)
{
    return request.bodyScan.heldBytes() + request.body.size() + request.stream.heldBytes() + request.batch.heldBytes();
}

QList<McpBridge::PendingPtr> McpBridge::repliesInFlight() const
{
    QList<PendingPtr> inFlight;
    for (const PendingPtr &request : pending) {
        if (request->reply && !request->finished)
            inFlight.append(request);
    }
    return inFlight;
}

bool McpBridge::mayReadOn(const Pending &request, const QList<PendingPtr> &inFlight) const
{
    qint64 held = outputQueuedBytes();
    const Pending *most = nullptr;
    qint64 mostHeld = -1;
    for (const PendingPtr &other : inFlight) {
        if (other->finished || !other->reply)
            continue;
        const qint64 bytes = replyHeldBytes(*other);
        held += bytes;
        if (bytes > mostHeld || (bytes == mostHeld && other->seq < most->seq)) {
            most = other.get();
            mostHeld = bytes;
        }
    }
    return held <= replyBudgetBytes || most == &request || most == nullptr;
}

void McpBridge::checkBudgetSoon()
{
    if (budgetCheckQueued)
        return;
    budgetCheckQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            budgetCheckQueued = false;
            resumeReading();
        },
        Qt::QueuedConnection);
}

} // namespace KyoCliMcp
