// Bytes compressed as gzip, for answers that stand-ins send with
// Content-Encoding: gzip.
#pragma once

#include <QByteArray>

#include <zlib.h>

inline QByteArray gzipped(const QByteArray &bytes)
{
    z_stream stream{};
    // A window size of 15+16 makes zlib write a gzip header and trailer instead of a zlib wrapper.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound plus 32 spare bytes lets a single Z_FINISH call emit everything, and total_out
    // then trims the buffer.
    QByteArray out(int(deflateBound(&stream, uLong(bytes.size()))) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}
