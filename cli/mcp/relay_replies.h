// Reading the listener's replies: server-sent events and the JSON-RPC shape
// tests used to decide whether a body holds usable replies.
#pragma once

#include "mcp/json_scan.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>

namespace KyoCliMcp {

// One JSON object or array of a reply, read by JsonScan: its compact text
// and the shape of the message (or of each element of a batch).
struct ScannedMessage {
    bool valid = false; // one complete JSON object or array
    bool isArray = false;
    bool jsonRpcOnly = false; // see JsonScan::jsonRpcOnly
    QByteArray text;
    MessageShapes shapes;
    QByteArray idText; // of a single message object, as written; null when it has none
};

ScannedMessage scanMessage(const QByteArray &bytes);
// What a scan fed with a whole body found (not valid unless it finishes as
// one object or array); the scan gives up its text.
ScannedMessage takeScanned(JsonScan &scan);
// An object whose "jsonrpc" is "2.0", or a non-empty array of such objects.
bool isJsonRpcMessage(const ScannedMessage &message);

// Cuts an event stream into its events as the bytes arrive. The data of
// each event (its "data:" lines joined by line feeds) goes through a
// JsonScan as it comes, so an event of one long line is never kept whole
// beside its compact text. The line being read and the data of the event
// being gathered together count at most `limit` bytes; past that the parser
// stops and reports it.
class EventStreamParser {
public:
    explicit EventStreamParser(qsizetype limit = -1) : limit(limit) {}

    // False once the limit was passed; the bytes are then dropped.
    bool feed(const QByteArray &bytes);
    // Ends the last event as if an empty line followed.
    void end();
    // What the scan of each event completed so far found (events with
    // non-empty data only; one whose data is no JSON object or array is
    // not valid).
    QList<ScannedMessage> takeEvents();
    bool overflowed() const { return tooLong; }
    // The memory the parser holds: the line and the events being gathered.
    qsizetype heldBytes() const;

private:
    enum class LineKind : char { Unknown, Data, Other };
    void linePart(const char *bytes, qsizetype size);
    void lineKnown();
    void lineEnded();
    void dataBytes(const char *bytes, qsizetype size);
    void endEvent();
    bool withinLimit();

    qsizetype limit;
    bool tooLong = false;
    // The line being read: its first bytes until they tell what it is, its
    // size, and how many bytes of data it brought.
    LineKind kind = LineKind::Unknown;
    QByteArray lineStart;
    qsizetype lineBytes = 0;
    qsizetype lineData = 0;
    char lastByte = 0;
    // The data of the event being gathered, as far as the lines read.
    qsizetype eventData = 0;
    JsonScan scan;
    QList<ScannedMessage> events;
};

// The object a JSON text holds, read as a tree only when the text is at most
// 1 MiB (a tree of a larger one may cost many times its size); empty
// otherwise.
QJsonObject smallJsonObject(const QByteArray &bytes);

} // namespace KyoCliMcp
