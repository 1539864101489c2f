/*
 * Collects a batch's answers in one slot per member and joins them, in member order, into one JSON
 * array line. reset sizes the slots; answerHere fills a slot, and expect reserves one for the
 * listener. take places each listener answer at the first member still waiting on its id. finish
 * gives the members still waiting an error and builds the line. Past maxBatchAnswerBytes all slots
 * are dropped, and finish returns batchTooLargeAnswer built from the noted ids instead.
 */
#include "mcp/batch_answers.h"

#include "mcp/json_helpers.h"
#include "mcp/json_scan.h"
#include "mcp/mcp_protocol.h"

namespace KyoCliMcp {

void replaceValue(QByteArray &object, QByteArrayView value, QByteArrayView valueText)
{
    // The offset comes from the view's pointer into the object, so the view must point into that
    // same array; a null view or identical text leaves the object as it is.
    if (value.isNull() || value == valueText)
        return;
    const qsizetype at = value.data() - object.constData();
    object.replace(at, value.size(), valueText.toByteArray());
}

void BatchAnswers::reset(qsizetype members)
{
    clear();
    answers.resize(members);
    expectedIds.resize(members);
}

void BatchAnswers::answerHere(qsizetype position, const QByteArray &answer)
{
    keep(position, answer);
}

void BatchAnswers::expect(qsizetype position, const RequestId &id)
{
    expectedIds[position] = id;
    waitingAt[id].append(position);
    ++waitingCount;
}

bool BatchAnswers::take(const RequestId &id, QByteArray answer)
{
    const auto found = waitingAt.find(id);
    if (id.isEmpty() || found == waitingAt.end() || found->isEmpty())
        return false;
    // takeFirst hands duplicate ids out in batch order: two members with id 1 get the first and
    // the second answer carrying id 1.
    const qsizetype position = found->takeFirst();
    --waitingCount;
    // The listener may spell the id otherwise (100.0 for 1e2): the AI app
    // gets it as it wrote it.
    replaceValue(answer, compactMember(answer, QLatin1StringView("id")), expectedIds.at(position).text());
    keep(position, std::move(answer));
    return true;
}

void BatchAnswers::keep(qsizetype position, QByteArray answer)
{
    // held counts each answer kept plus one byte for its separator and goes on counting after the
    // limit; once past it, all slots are emptied and nothing more is stored.
    held += answer.size() + 1;
    if (!tooLarge && held > maxBatchAnswerBytes) {
        tooLarge = true;
        answers.fill(QByteArray());
    }
    if (!tooLarge)
        answers[position] = std::move(answer);
}

QByteArray BatchAnswers::finish(const std::function<QByteArray(const RequestId &)> &errorFor)
{
    for (auto it = waitingAt.begin(); it != waitingAt.end(); ++it) {
        for (const qsizetype position : std::as_const(*it))
            keep(position, errorFor(expectedIds.at(position)));
    }
    waitingAt.clear();
    waitingCount = 0;
    QByteArray line;
    if (tooLarge) {
        line = batchTooLargeAnswer(requestIds);
    } else {
        for (QByteArray &answer : answers) {
            // An empty slot is a member that owes no answer and is skipped; if no slot has an
            // answer, the line stays empty, without brackets.
            if (answer.isEmpty())
                continue;
            reserveGrowing(line, line.size() + answer.size() + 2);
            line.append(line.isEmpty() ? '[' : ',');
            line.append(answer);
            answer = QByteArray();
        }
        if (!line.isEmpty())
            line.append(']');
    }
    clear();
    return line;
}

void BatchAnswers::clear()
{
    answers.clear();
    expectedIds.clear();
    waitingAt.clear();
    waitingCount = 0;
    requestIds.clear();
    held = 0;
    tooLarge = false;
}

} // namespace KyoCliMcp
