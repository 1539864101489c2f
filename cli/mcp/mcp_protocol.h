// KyoMcpProtocol: answers JSON-RPC 2.0 messages of the Model Context Protocol
// from the tools of a KyoToolRegistry, with no per-client state.
#pragma once

#include "mcp/tool_registry.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>

namespace KyoCliMcp {

// The most the answers of one batch may hold together.
inline constexpr qsizetype maxBatchAnswerBytes = qsizetype(64) << 20;

extern const QStringList metaProtocolVersions;
extern const QStringList initializeProtocolVersions;
extern const QStringList supportedProtocolVersions;
// The per-request version member of params._meta.
extern const QString metaVersionKey;

// Offset of the first backslash escape inside a JSON string that JSON does
// not allow, or -1. `sequence` gets the offending bytes, `repaired` the line
// with the backslash of every invalid escape doubled.
qsizetype findBadEscape(const QByteArray &line, QByteArray *sequence = nullptr, QByteArray *repaired = nullptr);

QJsonObject toolResultJson(const KyoToolResult &result);
// A JSON-RPC error object; "data" only when defined, "id" only when defined.
QJsonObject jsonRpcError(const QJsonValue &id, int code, const QString &message,
                         const QJsonValue &data = QJsonValue(QJsonValue::Undefined));
// The same as compact JSON, with the id as it was written (none when the
// text is empty).
QByteArray jsonRpcErrorText(const QByteArray &idText, int code, const QString &message,
                            const QJsonValue &data = QJsonValue(QJsonValue::Undefined));

// What a message is before its method and params are looked at.
enum class MessageFault : quint8 { None, NotAnObject, BadJsonRpc, NoMethod, BadMethod, BadId };
struct MessageForm {
    enum Kind {
        Request,   // a request with a usable id
        Silent,    // a notification or a client's response: owes no answer
        Malformed, // answered with -32600 and the fault's text (with its id when usable)
    } kind = Request;
    MessageFault fault = MessageFault::None;
};
MessageForm messageForm(const QJsonValue &message, bool usableId);
// The message of the -32600 error a malformed message is answered with.
QString messageFaultText(MessageFault fault);
// The answer to a batch whose answers would be larger than
// maxBatchAnswerBytes: an error for each usable id (as written), or one
// without an id when there is none.
QByteArray batchTooLargeAnswer(const QList<QByteArray> &idTexts);

class KyoMcpProtocol {
public:
    struct Incoming {
        QByteArray body;
    };
    struct Outgoing {
        QByteArray body; // compact JSON; empty when nothing is to be written
    };
    using Reply = std::function<void(const Outgoing &)>;

    KyoMcpProtocol(const KyoToolRegistry *registry, const QString &serverVersion);

    void handleIncoming(const Incoming &incoming, const KyoToolContext &context, const Reply &reply) const;
    // idText: the message's id as it was written; when null, the id as Qt
    // writes the parsed value.
    void handleMessage(const QJsonValue &message, const KyoToolContext &context, const Reply &reply,
                       const QString &rejectText, const QByteArray &idText = QByteArray()) const;
    // compactText: the batch as JsonScan keeps it, for each member's id as
    // it was written; when empty, the ids as Qt writes the parsed values.
    void handleBatch(const QJsonArray &array, const KyoToolContext &context, const Reply &reply,
                     const QString &rejectText, QByteArrayView compactText = QByteArrayView()) const;

    const QString &instructionsText() const { return instructions; }

private:
    const KyoToolRegistry *registry;
    QString serverVersion;
    QString instructions;
};

} // namespace KyoCliMcp
