#include "mcp/relay_replies.h"

#include "mcp/json_helpers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace KyoCliMcp {

ScannedMessage takeScanned(JsonScan &scan)
{
    ScannedMessage message;
    message.valid = scan.finish();
    if (!message.valid)
        return message;
    message.isArray = scan.isArray();
    message.jsonRpcOnly = scan.jsonRpcOnly();
    message.text = scan.takeText();
    message.shapes = scan.messages();
    if (!message.isArray)
        message.id = scan.lastId();
    return message;
}

ScannedMessage scanMessage(const QByteArray &bytes)
{
    JsonScan scan;
    scan.reserveText(bytes.size());
    scan.feed(bytes);
    return takeScanned(scan);
}

bool isJsonRpcMessage(const ScannedMessage &message)
{
    return message.valid && message.jsonRpcOnly && !message.shapes.empty()
        && (message.isArray || message.shapes.size() == 1);
}

bool EventStreamParser::withinLimit()
{
    if (limit >= 0 && pendingLine.size() + data.size() > limit) {
        tooLong = true;
        pendingLine = QByteArray();
        data = QByteArray();
    }
    return !tooLong;
}

bool EventStreamParser::feed(const QByteArray &bytes)
{
    if (tooLong)
        return false;
    qsizetype at = 0;
    for (;;) {
        const qsizetype end = bytes.indexOf('\n', at);
        if (end < 0)
            break;
        if (pendingLine.isEmpty()) {
            line(bytes.mid(at, end - at));
        } else {
            pendingLine.append(bytes.constData() + at, end - at);
            line(std::exchange(pendingLine, QByteArray()));
        }
        if (!withinLimit())
            return false;
        at = end + 1;
    }
    pendingLine.append(bytes.constData() + at, bytes.size() - at);
    return withinLimit();
}

void EventStreamParser::end()
{
    if (tooLong)
        return;
    if (!pendingLine.isEmpty())
        line(std::exchange(pendingLine, QByteArray()));
    endEvent();
}

qsizetype EventStreamParser::heldBytes() const
{
    qsizetype held = pendingLine.capacity() + data.capacity();
    for (const QByteArray &event : events)
        held += event.size();
    return held;
}

QList<QByteArray> EventStreamParser::takeEvents()
{
    return std::exchange(events, {});
}

void EventStreamParser::line(QByteArray text)
{
    if (text.endsWith('\r'))
        text.chop(1);
    if (text.isEmpty()) {
        endEvent();
        return;
    }
    if (!text.startsWith("data:"))
        return;
    // In place: the line may be most of a large event.
    text.remove(0, text.startsWith("data: ") ? 6 : 5);
    if (data.isEmpty()) {
        data = std::move(text);
        return;
    }
    data.append('\n');
    data.append(text);
}

void EventStreamParser::endEvent()
{
    if (!data.isEmpty())
        events.append(data);
    data.clear();
}

QJsonObject smallJsonObject(const QByteArray &bytes)
{
    if (bytes.size() > (qsizetype(1) << 20))
        return QJsonObject();
    return QJsonDocument::fromJson(bytes).object();
}

QList<ScannedMessage> replyMessages(const QByteArray &body, bool eventStream)
{
    QList<ScannedMessage> messages;
    const auto keep = [&messages](const QByteArray &bytes) {
        ScannedMessage message = scanMessage(bytes);
        if (message.valid)
            messages.append(std::move(message));
    };
    if (eventStream) {
        EventStreamParser parser;
        parser.feed(body);
        parser.end();
        for (const QByteArray &data : parser.takeEvents())
            keep(data);
    } else if (!isBlank(body)) {
        keep(body);
    }
    return messages;
}

} // namespace KyoCliMcp
