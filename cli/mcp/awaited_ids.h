// The ids of a relayed line that still wait for their answer. Answers are
// matched by the id's text, so a batch of many requests answered in any
// order costs one look-up per answer.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QList>

namespace KyoCliMcp {

class AwaitedIds {
public:
    // The ids sent, in order (a batch may repeat one).
    void reset(const QList<QJsonValue> &sent);
    // Takes one waiting answer of that id; false when none waits.
    bool take(const QJsonValue &id);
    // Whether the id was among those sent, answered or not.
    bool wasSent(const QJsonValue &id) const;
    bool isEmpty() const { return left == 0; }
    // The ids still waiting, in the order they were sent.
    QList<QJsonValue> remaining() const;
    void clear();

private:
    struct Count {
        qsizetype sent = 0;
        qsizetype waiting = 0;
    };
    QList<QJsonValue> ids;
    QHash<QByteArray, Count> counts;
    qsizetype left = 0;
};

} // namespace KyoCliMcp
