#include "mcp/awaited_ids.h"

#include "mcp/json_helpers.h"

namespace KyoCliMcp {

void AwaitedIds::reset(const QList<QJsonValue> &sent)
{
    clear();
    ids = sent;
    counts.reserve(sent.size());
    for (const QJsonValue &id : sent) {
        Count &count = counts[requestIdKey(id)];
        ++count.sent;
        ++count.waiting;
    }
    left = sent.size();
}

bool AwaitedIds::take(const QJsonValue &id)
{
    if (left == 0 || !isUsableId(id))
        return false;
    const auto found = counts.find(requestIdKey(id));
    if (found == counts.end() || found->waiting == 0)
        return false;
    --found->waiting;
    --left;
    return true;
}

bool AwaitedIds::wasSent(const QJsonValue &id) const
{
    return isUsableId(id) && counts.contains(requestIdKey(id));
}

QList<QJsonValue> AwaitedIds::remaining() const
{
    QList<QJsonValue> waiting;
    if (left == 0)
        return waiting;
    // Of ids sent more than once, the first ones sent count as answered.
    QHash<QByteArray, qsizetype> answeredLeft;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (it->waiting < it->sent)
            answeredLeft.insert(it.key(), it->sent - it->waiting);
    }
    for (const QJsonValue &id : ids) {
        const QByteArray key = requestIdKey(id);
        const auto answered = answeredLeft.find(key);
        if (answered != answeredLeft.end() && *answered > 0) {
            --*answered;
            continue;
        }
        if (counts.value(key).waiting > 0)
            waiting.append(id);
    }
    return waiting;
}

void AwaitedIds::clear()
{
    ids.clear();
    counts.clear();
    left = 0;
}

} // namespace KyoCliMcp
