// What `kyo-cli mcp` writes: notes on standard error, reply lines on standard
// output. Standard output carries JSON-RPC lines only.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

namespace KyoCliMcp {

// All the bytes to the descriptor as one block; failures are ignored (a
// vanished reader must not end the bridge).
void writeAll(int fd, const QByteArray &bytes);
// "kyo-cli mcp: " + text + line feed on standard error, one block, flushed.
void logNote(const QString &text);
// One compact JSON line on standard output, flushed. An array is written as
// the array; any other value as an object (a non-object becomes {}).
void writeJsonLine(const QJsonValue &value);
// Writes an answer of the protocol handler (compact JSON) as one line when
// it is an object or an array.
void writeReplyBytes(const QByteArray &bytes);

} // namespace KyoCliMcp
