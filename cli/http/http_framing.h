// How an HTTP/1.1 reply marks the end of its body, read strictly: a length
// (repeated only with the same value), or chunks as the one and final
// transfer coding, or, with neither, the close of the connection. Anything
// else leaves the end unclear and is refused, as are chunk sizes that are
// not plain hexadecimal.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace kyo::http {

using HeaderFields = QList<QPair<QByteArray, QByteArray>>;

enum class BodyEnd { None, Length, Chunked, UntilClose };

struct Framing {
    BodyEnd end = BodyEnd::UntilClose;
    qint64 length = -1; // with BodyEnd::Length
    // Why the end is unclear; empty when it is clear.
    QString fault;
};

// The framing of a reply with this status and these header fields (names
// as sent, in order; repeated fields each on their own).
Framing replyFraming(int status, const HeaderFields &fields);

// The size of a chunk from its size line (without the line end): plain
// hexadecimal digits, then optionally blanks and ";" extensions. -1 when
// the line is no such size (empty, signed, "0x", too large).
qint64 chunkSize(const QByteArray &line);

// A status line "HTTP/1.x NNN reason": the code, or 0 when it is none.
int statusCode(const QByteArray &line);

} // namespace kyo::http
