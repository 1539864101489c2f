// The answers to a relayed batch, gathered in batch order so that the batch
// gets one array on one line: the answers the bridge gives members itself
// (those it refuses) beside those the listener gives the members relayed.
#pragma once

#include "mcp/request_id.h"

#include <QByteArray>
#include <QHash>
#include <QList>

#include <functional>

namespace KyoCliMcp {

class BatchAnswers {
public:
    // A batch of that many members, none answered yet.
    void reset(qsizetype members);
    // The bridge's own answer to a member (empty: the member owes none).
    void answerHere(qsizetype position, const QByteArray &answer);
    // A member relayed that is owed the listener's answer.
    void expect(qsizetype position, const RequestId &id);
    // A member's usable id as written, for the error that stands for all
    // the answers when they would be too large.
    void noteRequestId(const QByteArray &idText) { requestIds.append(idText); }
    // Takes the listener's answer (compact text) for the first member of
    // that id still waiting, with the id spelled as that member wrote it;
    // false when none waits.
    bool take(const RequestId &id, QByteArray answer);
    bool waiting() const { return waitingCount > 0; }
    // The batch's answer line: every member still waiting gets
    // errorFor(its id); empty when no member has an answer to write.
    QByteArray finish(const std::function<QByteArray(const RequestId &)> &errorFor);
    qint64 heldBytes() const { return held; }
    void clear();

private:
    void keep(qsizetype position, QByteArray answer);

    QList<QByteArray> answers;
    QList<RequestId> expectedIds;
    QHash<RequestId, QList<qsizetype>> waitingAt; // by id, in batch order
    qsizetype waitingCount = 0;
    QList<QByteArray> requestIds;
    qint64 held = 0;
    bool tooLarge = false;
};

// Puts `valueText` in place of a member's value in `object`; `value` is that
// value's view into the object's own bytes.
void replaceValue(QByteArray &object, QByteArrayView value, QByteArrayView valueText);

} // namespace KyoCliMcp
