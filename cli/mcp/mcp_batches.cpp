// The protocol handler's entry for one message line: parsing, explaining
// malformed input, and batches answered as one array in batch order.
#include "mcp/mcp_protocol.h"

#include "mcp/json_helpers.h"
#include "mcp/json_scan.h"
#include "mcp/request_id.h"

#include <QJsonDocument>

#include <memory>

namespace KyoCliMcp {

namespace {

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Strips only the six ASCII white-space bytes from both ends; other bytes stay.
QByteArray trimmedAscii(const QByteArray &bytes)
{
    qsizetype start = 0;
    qsizetype end = bytes.size();
    while (start < end && isAsciiSpace(bytes.at(start)))
        ++start;
    while (end > start && isAsciiSpace(bytes.at(end - 1)))
        --end;
    return bytes.mid(start, end - start);
}

void sendBodyError(const KyoMcpProtocol::Reply &reply, int code, const QString &message)
{
    // The error carries an undefined id, and nothing is sent when there is no reply callback.
    if (reply)
        reply(KyoMcpProtocol::Outgoing{compactJson(jsonRpcError(QJsonValue(QJsonValue::Undefined), code, message))});
}

// A single JSON value that is no object or array (a number or a string
// sent alone).
bool isLoneValue(const QByteArray &text)
{
    // The scan takes only an object or array, so the value is wrapped: "42" becomes "[42]", which
    // passes both checks as one element.
    const QByteArray wrapped = '[' + text + ']';
    JsonScan scan(false);
    scan.feed(wrapped);
    if (!scan.finish())
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(wrapped);
    return document.isArray() && document.array().size() == 1;
}

// Why the text, which Qt's reader took, is no JSON: where the letter of JSON
// breaks.
QString strictJsonProblem(const QByteArray &text, qsizetype at)
{
    // 0x100 marks a position outside the text, which gets the general message; e.g. a tab at index
    // 4 reads "U+0009 at byte 5".
    const auto byte = at >= 0 && at < text.size() ? static_cast<unsigned char>(text.at(at)) : 0x100;
    if (byte < 0x20)
        return QStringLiteral("U+%1 at byte %2 is a control character; inside a JSON string it must be written as an "
                              "escape such as \\u%1")
            .arg(byte, 4, 16, QLatin1Char('0'))
            .arg(at + 1);
    return QStringLiteral("the text is not JSON at byte %1").arg(at + 1);
}

QString metaVersionOf(const QJsonValue &member)
{
    const QJsonValue version = member.toObject()
                                   .value(QStringLiteral("params")).toObject()
                                   .value(QStringLiteral("_meta")).toObject()
                                   .value(metaVersionKey);
    // Any missing level along the path gives an empty string.
    return version.isString() ? version.toString() : QString();
}

// The answers of one batch. Answers join the array as soon as every member
// before them has answered, so each answer is held once. The answers held
// together are bounded: past maxBatchAnswerBytes they are dropped, and each
// member with an id gets an error instead.
struct BatchReplies {
    QList<QByteArray> bodies; // answers waiting for an earlier member's
    QList<bool> answered;
    QList<QByteArray> ids; // the members' usable ids as written, for the errors
    qsizetype remaining = 0;
    qsizetype joinedCount = 0; // members whose answer is in `joined`
    QByteArray joined;         // "[" and the non-empty answers so far, comma-separated
    qsizetype heldBytes = 0;
    bool tooLarge = false;
    KyoMcpProtocol::Reply reply;

    // A second answer for one position is ignored; heldBytes counts every answer taken plus one
    // byte for its comma, so it bounds the batch's whole answer.
    void take(qsizetype position, const QByteArray &body)
    {
        if (answered.at(position))
            return;
        answered[position] = true;
        --remaining;
        heldBytes += body.size() + 1;
        if (!tooLarge && heldBytes > maxBatchAnswerBytes) {
            tooLarge = true;
            // Once over the limit, held answers are dropped and only the error array goes out,
            // after the last member answers.
            bodies = {};
            joined = QByteArray();
        }
        if (tooLarge) {
            if (remaining == 0 && reply)
                reply(KyoMcpProtocol::Outgoing{batchTooLargeAnswer(ids)});
            return;
        }
        bodies[position] = body;
        // Answers join in batch order: for three members answered 2, 0, 1 the third waits in
        // `bodies` until the first two have joined. Empty answers (notifications) are skipped.
        while (joinedCount < answered.size() && answered.at(joinedCount)) {
            const QByteArray next = std::exchange(bodies[joinedCount], QByteArray());
            if (!next.isEmpty()) {
                reserveGrowing(joined, joined.size() + next.size() + 2);
                joined.append(joined.isEmpty() ? '[' : ',');
                joined.append(next);
            }
            ++joinedCount;
        }
        if (remaining > 0)
            return;
        // When every answer was empty, `joined` stays empty and an empty body is sent.
        if (!joined.isEmpty())
            joined.append(']');
        if (reply)
            reply(KyoMcpProtocol::Outgoing{std::exchange(joined, QByteArray())});
    }
};

} // namespace

// One error per member id, as an array; with no ids, a single error not tied to any member.
QByteArray batchTooLargeAnswer(const QList<QByteArray> &idTexts)
{
    const QString message = QStringLiteral("The answers to this batch would be larger than %1 MiB, so none was "
                                           "sent.").arg(maxBatchAnswerBytes >> 20);
    const QJsonObject data{{QStringLiteral("error_code"), QStringLiteral("batch_answer_too_large")},
                           {QStringLiteral("hint"), QStringLiteral("Send fewer requests in one batch.")}};
    if (idTexts.isEmpty())
        return jsonRpcErrorText(QByteArray(), -32603, message, data);
    QByteArray errors("[");
    for (const QByteArray &id : idTexts) {
        if (errors.size() > 1)
            errors.append(',');
        errors.append(jsonRpcErrorText(id, -32603, message, data));
    }
    errors.append(']');
    return errors;
}

// Returns where the first backslash inside a string starts no valid escape, or -1. Valid escapes
// are copied whole and skipped, so an escaped quote does not end the string. Example: "C:\Users"
// gives sequence "\U" and repaired text "C:\\Users".
qsizetype findBadEscape(const QByteArray &line, QByteArray *sequence, QByteArray *repaired)
{
    qsizetype found = -1;
    bool inString = false;
    if (repaired)
        repaired->clear();
    for (qsizetype i = 0; i < line.size(); ++i) {
        const char c = line.at(i);
        if (!inString || c != '\\') {
            if (c == '"')
                inString = !inString;
            if (repaired)
                repaired->append(c);
            continue;
        }
        qsizetype length = 0; // of a valid escape
        if (i + 1 < line.size()) {
            const char next = line.at(i + 1);
            if (next == '"' || next == '\\' || next == '/' || next == 'b' || next == 'f' || next == 'n'
                || next == 'r' || next == 't') {
                length = 2;
            } else if (next == 'u') {
                bool hex = i + 5 < line.size();
                for (qsizetype k = 2; hex && k < 6; ++k)
                    hex = isHexDigit(line.at(i + k));
                if (hex)
                    length = 6;
            }
        }
        if (length > 0) {
            if (repaired)
                repaired->append(line.mid(i, length));
            i += length - 1;
            continue;
        }
        if (found < 0) {
            found = i;
            if (sequence) {
                const bool brokenUnicode = i + 1 < line.size() && line.at(i + 1) == 'u';
                *sequence = line.mid(i, brokenUnicode ? 6 : 2);
            }
            // Without repaired text only the first position is wanted.
            if (!repaired)
                return found;
        }
        // The backslash is doubled; the byte after it is read as an ordinary byte.
        repaired->append("\\\\");
    }
    return found;
}

void KyoMcpProtocol::handleIncoming(const Incoming &incoming, const KyoToolContext &context, const Reply &reply) const
{
    QByteArray text = trimmedAscii(incoming.body);
    // A UTF-8 byte order mark is dropped before parsing.
    if (text.startsWith("\xEF\xBB\xBF"))
        text.remove(0, 3);
    if (text.isEmpty()) {
        sendBodyError(reply, -32700, QStringLiteral("Parse error: the body is empty"));
        return;
    }
    QString hint;
    QByteArray sequence;
    QByteArray repaired;
    const qsizetype bad = findBadEscape(text, &sequence, &repaired);
    if (bad >= 0) {
        hint = QStringLiteral("%1 at byte %2 is not a JSON escape. Inside a JSON string a backslash starts an escape, "
                              "so write each backslash in a Windows path twice (C:\\\\Users\\\\...) or use forward "
                              "slashes (C:/Users/...).")
                   .arg(QString::fromUtf8(sequence), QString::number(bad + 1));
        // Parsing goes on with the repaired text, so the hint can be sent as an Invalid request
        // rather than only as a parse error.
        text = repaired;
    }
    // Qt's reader takes some text that is not JSON (a raw control character
    // inside a string, "1."), so the text is checked by the letter too.
    JsonScan scan;
    scan.feed(text);
    const bool strict = scan.finish();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    const bool parsed = error.error == QJsonParseError::NoError && !document.isNull();
    // Both readers must accept the text; either one refusing makes it a parse error.
    if (!strict || !parsed) {
        if (isLoneValue(text)) {
            sendBodyError(reply, -32600, QStringLiteral("Invalid request: send one JSON-RPC request object"));
            return;
        }
        QString description = hint;
        // The escape hint is preferred, then Qt's own error, then where the strict scan stopped.
        if (description.isEmpty() && !parsed)
            description = QStringLiteral("%1 at byte %2").arg(error.errorString(), QString::number(error.offset + 1));
        if (description.isEmpty())
            description = strictJsonProblem(text, scan.failedAt());
        sendBodyError(reply, -32700, QStringLiteral("Parse error: %1").arg(description));
        return;
    }
    const QString rejectText = hint.isEmpty() ? QString() : QStringLiteral("Invalid request: %1").arg(hint);
    // The compact text keeps each id as it was written, numbers included, for the handlers.
    const QByteArray compact = scan.takeText();
    if (document.isArray())
        handleBatch(document.array(), context, reply, rejectText, compact);
    else
        handleMessage(document.object(), context, reply, rejectText,
                      compactMember(compact, QLatin1StringView("id")).toByteArray());
}

void KyoMcpProtocol::handleBatch(const QJsonArray &array, const KyoToolContext &context, const Reply &reply,
                                 const QString &rejectText, QByteArrayView compactText) const
{
    if (array.isEmpty()) {
        sendBodyError(reply, -32600, QStringLiteral("Invalid request: the batch is empty"));
        return;
    }
    for (const QJsonValue &member : array) {
        // One member asking for a protocol version that has no batches rejects the whole batch
        // with a single error.
        if (metaProtocolVersions.contains(metaVersionOf(member))) {
            sendBodyError(reply, -32600,
                          QStringLiteral("Invalid request: MCP %1 has no batches; send one JSON-RPC message per request")
                              .arg(metaProtocolVersions.first()));
            return;
        }
    }
    // Shared by every member's reply callback, which may run later, so the state lives until the
    // last of them is gone.
    auto replies = std::make_shared<BatchReplies>();
    replies->bodies.resize(array.size());
    replies->answered.fill(false, array.size());
    replies->remaining = array.size();
    replies->reply = reply;
    // Each member's id as it was written, when the batch's text is known.
    QList<QByteArray> idTexts;
    // Without compact text each id stays null and is read from the parsed object below instead.
    if (!compactText.isEmpty()) {
        idTexts.reserve(array.size());
        CompactElements elements(compactText);
        QByteArrayView element;
        while (elements.next(&element))
            idTexts.append(compactMember(element, QLatin1StringView("id")).toByteArray());
    }
    // Padded with null ids so every position has an entry.
    idTexts.resize(array.size());
    for (qsizetype position = 0; position < array.size(); ++position) {
        const QJsonObject object = array.at(position).toObject();
        const QByteArray &idText = idTexts.at(position);
        const RequestId id = idText.isNull() ? RequestId::fromValue(object.value(QStringLiteral("id")))
                                             : RequestId::fromJson(idText);
        // Only requests (a method and a usable id) get an error when the answers grow too large.
        if (object.contains(QStringLiteral("method")) && !id.isEmpty())
            replies->ids.append(id.text());
    }
    for (qsizetype position = 0; position < array.size(); ++position) {
        const Reply memberReply = [replies, position](const Outgoing &outgoing) {
            replies->take(position, outgoing.body);
        };
        handleMessage(array.at(position), context, memberReply, rejectText, idTexts.at(position));
    }
}

} // namespace KyoCliMcp
