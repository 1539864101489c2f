/*
 * Turns a server-sent event stream into scanned JSON messages and tells which scanned messages are
 * JSON-RPC. EventStreamParser takes bytes in chunks of any size and splits them at line feeds. For
 * each line it first gathers up to six bytes to tell a data line from any other. Data lines feed
 * their payload into one JsonScan per event, joined by a line feed. An empty line, or end, turns
 * the event into a ScannedMessage via takeScanned. A non-negative limit on the current line plus
 * the event's data stops all parsing once passed.
 */
#include "mcp/relay_replies.h"

#include "mcp/json_helpers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstring>

namespace KyoCliMcp {

ScannedMessage takeScanned(JsonScan &scan)
{
    ScannedMessage message;
    message.valid = scan.finish();
    // An invalid scan yields only valid false; idText is kept only for a single message, not for
    // an array.
    if (!message.valid)
        return message;
    message.isArray = scan.isArray();
    message.jsonRpcOnly = scan.jsonRpcOnly();
    message.text = scan.takeText();
    message.shapes = scan.takeMessages();
    if (!message.isArray)
        message.idText = scan.lastIdText();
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
    // An array passes with one or more messages; a single object passes only as exactly one
    // message.
    return message.valid && message.jsonRpcOnly && !message.shapes.empty()
        && (message.isArray || message.shapes.size() == 1);
}

namespace {

// "data:", then one space that is not part of the data.
constexpr qsizetype lineStartBytes = 6;

} // namespace

bool EventStreamParser::withinLimit()
{
    // Once over the limit, the parser drops its partial line and scan, and every later feed
    // returns false and end does nothing.
    if (limit >= 0 && lineBytes + eventData > limit) {
        tooLong = true;
        lineStart = QByteArray();
        scan = JsonScan();
    }
    return !tooLong;
}

bool EventStreamParser::feed(const QByteArray &bytes)
{
    if (tooLong)
        return false;
    const char *data = bytes.constData();
    const qsizetype size = bytes.size();
    qsizetype at = 0;
    while (at < size) {
        const auto *newline = static_cast<const char *>(std::memchr(data + at, '\n', size_t(size - at)));
        // A chunk without a line feed leaves the line open for the next feed.
        if (!newline) {
            linePart(data + at, size - at);
            break;
        }
        linePart(data + at, newline - (data + at));
        lineEnded();
        if (!withinLimit())
            return false;
        at = newline - data + 1;
    }
    return withinLimit();
}

void EventStreamParser::linePart(const char *bytes, qsizetype size)
{
    if (size == 0)
        return;
    lineBytes += size;
    lastByte = bytes[size - 1];
    if (kind == LineKind::Unknown) {
        // lineStart takes only the bytes still missing, so "da" and then "ta: x" in two feeds give
        // "data: " before the kind is decided, and "x" goes on as data.
        const qsizetype take = std::min(size, lineStartBytes - lineStart.size());
        lineStart.append(bytes, take);
        bytes += take;
        size -= take;
        if (lineStart.size() < lineStartBytes)
            return;
        lineKnown();
    }
    if (kind == LineKind::Data)
        dataBytes(bytes, size);
}

void EventStreamParser::lineKnown()
{
    // The line's first bytes are in lineStart: a data line passes on what
    // follows "data:" and one space.
    if (!lineStart.startsWith("data:")) {
        kind = LineKind::Other;
        return;
    }
    kind = LineKind::Data;
    // Lines of one event are joined by a line feed, which also counts toward the event's data.
    if (eventData > 0) {
        scan.feed("\n", 1);
        ++eventData;
    }
    // The space after "data:" is optional: "data:{" skips five bytes and passes "{" on, while
    // "data: {" skips six.
    const qsizetype skip = lineStart.size() > 5 && lineStart.at(5) == ' ' ? 6 : 5;
    dataBytes(lineStart.constData() + skip, lineStart.size() - skip);
}

void EventStreamParser::dataBytes(const char *bytes, qsizetype size)
{
    // A carriage return that ends the line goes to the scan too: it is
    // white space there, as the line feed joining the lines is.
    if (size > 0)
        scan.feed(bytes, size);
    lineData += size;
}

void EventStreamParser::lineEnded()
{
    // A line that ended with five bytes or fewer never filled lineStart: a line that is empty or
    // holds only a carriage return ends the event, and one that is exactly "data:" is still a data
    // line.
    const bool carriageReturn = lineBytes > 0 && lastByte == '\r';
    if (kind == LineKind::Unknown) {
        // A line shorter than lineStart: an empty one ends the event.
        if (lineBytes - (carriageReturn ? 1 : 0) == 0)
            endEvent();
        else if (lineStart.startsWith("data:"))
            lineKnown();
    }
    if (kind == LineKind::Data)
        eventData += lineData - (carriageReturn ? 1 : 0);
    kind = LineKind::Unknown;
    lineStart.clear();
    lineBytes = 0;
    lineData = 0;
    lastByte = 0;
}

void EventStreamParser::end()
{
    if (tooLong)
        return;
    if (lineBytes > 0)
        lineEnded();
    endEvent();
}

qsizetype EventStreamParser::heldBytes() const
{
    qsizetype held = lineStart.size() + scan.heldBytes();
    for (const ScannedMessage &event : events)
        held += event.text.size() + qsizetype(event.shapes.size() * sizeof(MessageShape));
    return held;
}

QList<ScannedMessage> EventStreamParser::takeEvents()
{
    return std::exchange(events, {});
}

void EventStreamParser::endEvent()
{
    // An event whose data lines were all empty is dropped, since an empty "data:" line adds no
    // bytes.
    if (eventData > 0)
        events.append(takeScanned(scan));
    scan = JsonScan();
    eventData = 0;
}

QJsonObject smallJsonObject(const QByteArray &bytes)
{
    // Input over 1 MiB gives an empty object without being parsed, as does text that is not a JSON
    // object.
    if (bytes.size() > (qsizetype(1) << 20))
        return QJsonObject();
    return QJsonDocument::fromJson(bytes).object();
}

} // namespace KyoCliMcp
