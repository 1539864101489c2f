// Answers McpBridge writes itself: lines that are no usable JSON-RPC, every
// request while Kyo is off or not open, over-long lines, and the bridge's own
// JSON-RPC errors.
#include "mcp/mcp_relay.h"

#include "mcp/json_helpers.h"
#include "mcp/listener_state.h"
#include "mcp/mcp_output.h"

#include <QJsonDocument>

namespace KyoCliMcp {

namespace {

const QString stateOff = QStringLiteral("off");
const QString stateOffline = QStringLiteral("offline");

bool isScanSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class HeadScanner {
public:
    explicit HeadScanner(const QByteArray &head) : head(head) {}

    QJsonValue findId()
    {
        if (head.startsWith("\xEF\xBB\xBF"))
            at = 3;
        skipSpace();
        if (!take('{'))
            return undefined();
        for (;;) {
            skipSpace();
            const qsizetype keyStart = at;
            if (!skipString() || at >= head.size())
                return undefined();
            const QJsonValue key = parseJsonFragment(head.mid(keyStart, at - keyStart));
            skipSpace();
            if (!take(':'))
                return undefined();
            skipSpace();
            if (key == QJsonValue(QStringLiteral("id")))
                return idValue();
            if (!skipValue())
                return undefined();
        }
    }

private:
    static QJsonValue undefined() { return QJsonValue(QJsonValue::Undefined); }

    void skipSpace()
    {
        while (at < head.size() && isScanSpace(head.at(at)))
            ++at;
    }

    bool take(char c)
    {
        if (at >= head.size() || head.at(at) != c)
            return false;
        ++at;
        return true;
    }

    // From an opening quote to just after its closing quote.
    bool skipString()
    {
        if (!take('"'))
            return false;
        while (at < head.size()) {
            const char c = head.at(at++);
            if (c == '\\')
                ++at;
            else if (c == '"')
                return at <= head.size();
        }
        return false;
    }

    QJsonValue idValue()
    {
        const qsizetype start = at;
        if (at < head.size() && head.at(at) == '"') {
            if (!skipString())
                return undefined();
        } else {
            while (at < head.size() && QByteArrayView("0123456789+-.eE").contains(head.at(at)))
                ++at;
            if (at >= head.size())
                return undefined();
        }
        const QJsonValue id = parseJsonFragment(head.mid(start, at - start));
        return isUsableId(id) ? id : undefined();
    }

    // To the next "," at depth 0; false when the scan must end.
    bool skipValue()
    {
        int depth = 0;
        while (at < head.size()) {
            const char c = head.at(at);
            if (c == '"') {
                if (!skipString() || at > head.size())
                    return false;
                continue;
            }
            if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                if (depth == 0)
                    return false;
                --depth;
            } else if (c == ',' && depth == 0) {
                ++at;
                return true;
            }
            ++at;
        }
        return false;
    }

    const QByteArray &head;
    qsizetype at = 0;
};

} // namespace

QJsonObject errorReply(const QJsonValue &id, int code, const QString &message, const QJsonObject &data)
{
    return jsonRpcError(id, code, message, data.isEmpty() ? QJsonValue(QJsonValue::Undefined) : QJsonValue(data));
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
    const QJsonObject content = result.structuredContent.toObject();
    result.text = content.value(QStringLiteral("error")).toString() + QLatin1Char(' ')
        + content.value(QStringLiteral("hint")).toString();
    return result;
}

QJsonValue oversizeLineId(const QByteArray &head)
{
    return HeadScanner(head).findId();
}

void McpBridge::answerLocally(const QByteArray &line)
{
    protocol.handleIncoming(KyoMcpProtocol::Incoming{line}, toolContext, [](const KyoMcpProtocol::Outgoing &answer) {
        if (!answer.body.isEmpty())
            writeReplyBytes(answer.body);
    });
}

void McpBridge::announceState(const QString &state)
{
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
                                if (request->finished)
                                    return;
                                if (!answer.body.isEmpty()) {
                                    if (request->method == QLatin1String("initialize")) {
                                        const QJsonDocument document = QJsonDocument::fromJson(answer.body);
                                        if (document.isObject())
                                            rememberProtocolVersion(*request, document.object());
                                    }
                                    writeReplyBytes(answer.body);
                                }
                                finishRequest(request);
                            });
}

void McpBridge::rejectOversizeLine(const QByteArray &head)
{
    writeJsonLine(errorReply(oversizeLineId(head), -32600,
                             QStringLiteral("Invalid request: a message may be at most %1 bytes (4 MiB)").arg(maxMessageBytes),
                             QJsonObject()));
}

} // namespace KyoCliMcp
