// Answers McpBridge writes itself: lines that are no usable JSON-RPC, every
// request while Kyo is off or not open, over-long lines, and the bridge's own
// JSON-RPC errors.
#include "mcp/mcp_relay.h"

#include "mcp/json_helpers.h"
#include "mcp/json_scan.h"
#include "mcp/listener_state.h"
#include "mcp/mcp_output.h"

#include <QJsonDocument>

namespace KyoCliMcp {

namespace {

// The texts announceState compares with lastState; markOnline keeps "online " plus the endpoint in
// the same field, so each move between off, offline and online is logged once.
const QString stateOff = QStringLiteral("off");
const QString stateOffline = QStringLiteral("offline");

} // namespace

QByteArray errorReply(const RequestId &id, int code, const QString &message, const QJsonObject &data)
{
    // An empty data object is passed as an undefined value rather than as {}.
    return jsonRpcErrorText(id.text(), code, message, data.isEmpty() ? QJsonValue(QJsonValue::Undefined) : QJsonValue(data));
}

KyoToolResult offlineToolResult(bool connectionOff)
{
    KyoToolResult result;
    if (connectionOff) {
        result = errorResult(QStringLiteral("connection_off"),
                             QStringLiteral("Kyo's connection for AI apps is turned off on this computer."),
                             QStringLiteral("Ask whoever looks after this computer, or Kyo support, to turn it back on."));
    } else {
        result = errorResult(QStringLiteral("kyo_not_open"), QStringLiteral("Kyo isn't open."),
                             QStringLiteral("Open Kyo, then try again."));
    }
    // The text is built from the structured content's error and hint members, joined by one space,
    // so the plain text and the structured form say the same.
    const QJsonObject content = result.structuredContent.toObject();
    result.text = content.value(QStringLiteral("error")).toString() + QLatin1Char(' ')
        + content.value(QStringLiteral("hint")).toString();
    return result;
}

QByteArray oversizeLineId(const QByteArray &bytes)
{
    TopLevelIdScan scan;
    // Only the bytes handed in are scanned: when the id lies past them the result is empty, and
    // rejectOversizeLine then writes its error with no id.
    scan.feed(bytes.constData(), bytes.size());
    return scan.idText();
}

void McpBridge::answerLocally(const QByteArray &line)
{
    // No request record is made or finished here; an empty outgoing body writes nothing.
    protocol.handleIncoming(KyoMcpProtocol::Incoming{line}, toolContext, [](const KyoMcpProtocol::Outgoing &answer) {
        if (!answer.body.isEmpty())
            writeReplyBytes(answer.body);
    });
}

void McpBridge::announceState(const QString &state)
{
    // A repeat of the current state logs nothing, so the note comes once per change rather than
    // once per request.
    if (state == lastState)
        return;
    lastState = state;
    if (state == stateOff)
        logNote(QStringLiteral("Kyo's connection for AI apps is turned off on this computer. Until it is turned back "
                               "on, AI apps get Kyo's tool list and every tool says it is off."));
    else
        logNote(QStringLiteral("Kyo isn't open. Until it opens, AI apps get Kyo's tool list and every tool says to "
                               "open Kyo."));
}

void McpBridge::answerOffline(const PendingPtr &request)
{
    announceState(listenerTurnedOff() ? stateOff : stateOffline);
    protocol.handleIncoming(KyoMcpProtocol::Incoming{request->line}, toolContext,
                            [this, request](const KyoMcpProtocol::Outgoing &answer) {
                                // The request may have ended before the protocol answers; it is
                                // then left alone, so it is never answered twice.
                                if (request->finished)
                                    return;
                                if (!answer.body.isEmpty()) {
                                    // The version from the local initialize answer is kept like a
                                    // relayed one.
                                    if (request->method == QLatin1String("initialize")) {
                                        const QJsonDocument document = QJsonDocument::fromJson(answer.body);
                                        if (document.isObject())
                                            rememberProtocolVersion(*request, document.object());
                                    }
                                    writeReplyBytes(answer.body);
                                }
                                // Runs even when the body is empty (a notification), so the
                                // request still leaves the pending table.
                                finishRequest(request);
                            });
}

void McpBridge::rejectOversizeLine(const QByteArray &idText)
{
    // The error uses code -32600 and carries the id the reader found in the line's head, or none.
    writeOutputLine(errorReply(RequestId::fromJson(idText), -32600,
                               QStringLiteral("Invalid request: a message may be at most %1 bytes (4 MiB)").arg(maxMessageBytes),
                               QJsonObject()));
}

} // namespace KyoCliMcp
