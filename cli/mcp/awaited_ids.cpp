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

QList<Owed> AwaitedIds::remaining() const
{
    QList<Owed> waiting;
    if (left == 0)
        return waiting;
    // Of ids sent more than once, the first ones sent count as answered.
    QHash<RequestId, qsizetype> answeredLeft;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (it->waiting < it->sent)
            answeredLeft.insert(it.key(), it->sent - it->waiting);
    }
    for (const Owed &message : owed) {
        const auto answered = answeredLeft.find(message.id);
        if (answered != answeredLeft.end() && *answered > 0) {
            --*answered;
            continue;
        }
        if (counts.value(message.id).waiting > 0)
            waiting.append(message);
    }
    return waiting;
}

void AwaitedIds::clear()
{
    owed.clear();
    counts.clear();
    left = 0;
}

} // namespace KyoCliMcp
