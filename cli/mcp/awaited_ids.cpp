/*
 * Keeps, for each request id, how many messages of the relayed line were sent and how many still
 * wait, plus a total still owed. reset must come before take. take spends one waiting answer per
 * call, so an id repeated in a batch needs as many answers.
 */
#include "mcp/awaited_ids.h"

namespace KyoCliMcp {

void AwaitedIds::reset(const QList<Owed> &sent)
{
    clear();
    owed = sent;
    counts.reserve(sent.size());
    for (const Owed &message : sent) {
        Count &count = counts[message.id];
        ++count.sent;
        ++count.waiting;
    }
    left = sent.size();
}

bool AwaitedIds::take(const RequestId &id)
{
    if (left == 0 || id.isEmpty())
        return false;
    const auto found = counts.find(id);
    if (found == counts.end() || found->waiting == 0)
        return false;
    --found->waiting;
    --left;
    return true;
}

bool AwaitedIds::wasSent(const RequestId &id) const
{
    return !id.isEmpty() && counts.contains(id);
}

void AwaitedIds::clear()
{
    owed.clear();
    counts.clear();
    left = 0;
}

} // namespace KyoCliMcp
