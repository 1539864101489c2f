// What `kyo-cli mcp` writes: notes on standard error, reply lines on standard
// output. Standard output carries JSON-RPC lines only.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <functional>

class QObject;

namespace KyoCliMcp {

// Bytes waiting for the AI app beyond which the output counts as behind.
inline constexpr qsizetype outputBehindBytes = qsizetype(4) << 20;

// All the bytes to the descriptor as one block; failures are ignored (a
// vanished reader must not end the bridge).
void writeAll(int fd, const QByteArray &bytes);
// "kyo-cli mcp: " + text + line feed on standard error, one block, flushed.
// While the bridge runs, notes go through a writer thread of their own, so
// an AI app that does not drain standard error never holds the bridge up:
// past noteQueueBytes waiting, notes are dropped and counted, and the count
// is written once there is room again.
void logNote(const QString &text);
inline constexpr qsizetype noteQueueBytes = qsizetype(1) << 20;
// A note that may repeat without bound (one per stray answer, say): the
// first repeatedNotesShown of each kind are written, then one note in every
// repeatedNoteEvery that says how many there were. The text is made only
// for the notes written.
void logRepeatedNote(int kind, const std::function<QString()> &text);
inline constexpr qint64 repeatedNotesShown = 10;
inline constexpr qint64 repeatedNoteEvery = 1000;
// One compact JSON line on standard output. An array is written as the
// array; any other value as an object (a non-object becomes {}).
void writeJsonLine(const QJsonValue &value);
// Writes an answer of the protocol handler (compact JSON) as one line when
// it is an object or an array.
void writeReplyBytes(const QByteArray &bytes);
// One line (a line feed is added) on standard output; the bytes are not
// copied.
void writeOutputLine(QByteArray line);

// Standard output through a writer thread: lines are queued in order and
// written as the AI app takes them, so a slow reader holds no one up. While
// more than outputBehindBytes wait, outputBehind() is true; once the queue
// has drained, `drained` runs on the receiver's thread. Without a started
// writer, lines are written at once.
void startOutputWriter(QObject *receiver, const std::function<void()> &drained);
// Writes what is queued, then ends the writer thread.
void stopOutputWriter();
bool outputBehind();
// The bytes queued for standard output that the AI app has not taken yet.
qsizetype outputQueuedBytes();

} // namespace KyoCliMcp
