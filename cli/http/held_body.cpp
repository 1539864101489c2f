/*
 * Decides whose body an answer to a plain request through a proxy is, from the body's own bytes. A
 * HeldBody takes the body piece by piece: a gzip or deflate body goes through a zlib stream first.
 * look then holds the first bytes back until it is clear whether they are a byte-order mark, and
 * see skips leading blanks, classifies the body by its first other character and feeds a body that
 * begins as JSON to JsonSyntax, up to maxLooked decoded bytes. Once decided() holds, take ignores
 * further bytes, and source maps what was seen, together with how much of the body there is, to a
 * PlainAnswer.
 */
#include "http/held_body.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace kyo::http {

namespace {

// Built from the literal's characters up to its terminator, so the view is three bytes long.
constexpr QByteArrayView byteOrderMark("\xEF\xBB\xBF");

bool isBlank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

} // namespace

// zlib's stream, with either header (gzip or zlib's own).
struct HeldBody::Inflater {
    z_stream stream{};
    bool ended = false; // the compressed stream's end came
};

HeldBody::HeldBody(const QByteArray &coding)
{
    const QByteArray name = coding.trimmed().toLower();
    if (name != "gzip" && name != "x-gzip" && name != "deflate")
        return;
    compressed = true;
    inflater = std::make_unique<Inflater>();
    // A window of 15 plus 32 lets zlib recognise a gzip or zlib header by itself. When set-up
    // fails, the body is marked corrupt, so decided() holds at once and source answers Proxy.
    if (inflateInit2(&inflater->stream, 15 + 32) != Z_OK) {
        inflater.reset();
        corrupt = true;
    }
}

HeldBody::~HeldBody()
{
    if (inflater)
        inflateEnd(&inflater->stream);
}

bool HeldBody::decided() const
{
    // Any one of these settles it, so take stops feeding bytes and the inflater stops decoding. A
    // body that is still valid JSON within the bound keeps being looked at.
    return start == Start::Other || syntax.failed() || lookedOut || corrupt;
}

void HeldBody::take(QByteArrayView bytes)
{
    if (decided())
        return;
    if (compressed)
        inflate(bytes);
    else
        look(bytes);
}

void HeldBody::inflate(QByteArrayView bytes)
{
    if (!inflater || inflater->ended)
        return; // what follows the compressed stream is not looked at
    z_stream &stream = inflater->stream;
    while (!bytes.isEmpty() && !decided()) {
        // avail_in is zlib's 32-bit count, so input goes in slices of at most 1 MiB. For example,
        // a 3 MiB view is decoded as three slices in turn.
        const qsizetype slice = std::min<qsizetype>(bytes.size(), qsizetype(1) << 20);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
        stream.avail_in = static_cast<uInt>(slice);
        bytes = bytes.sliced(slice);
        while (!decided()) {
            char piece[4096];
            stream.next_out = reinterpret_cast<Bytef *>(piece);
            stream.avail_out = sizeof piece;
            // Z_SYNC_FLUSH makes zlib hand out all it can decode so far, so a partial body is
            // looked at as soon as it comes.
            const int result = ::inflate(&stream, Z_SYNC_FLUSH);
            const qsizetype made = qsizetype(sizeof piece) - stream.avail_out;
            look(QByteArrayView(piece, made));
            // Bytes after the stream's end are dropped, and later calls return at once because
            // ended is set.
            if (result == Z_STREAM_END) {
                inflater->ended = true;
                bytes = {};
                break;
            }
            // Z_BUF_ERROR only means zlib could make no progress with what it has; any other
            // result apart from Z_OK marks the body corrupt.
            if (result != Z_OK && result != Z_BUF_ERROR) {
                corrupt = true;
                break;
            }
            // All of what came is decoded.
            if (made == 0)
                break;
        }
    }
    // Clears the input pointer so the stream never keeps pointing into the caller's bytes once
    // this call returns.
    stream.next_in = nullptr;
    stream.avail_in = 0;
}

void HeldBody::look(QByteArrayView text)
{
    if (markPassed) {
        see(text);
        return;
    }
    // Part of a byte-order mark tells nothing yet.
    first.append(text);
    // An empty text also waits here, since the mark starts with nothing. For example, bytes EF BB
    // held and then "x" give three bytes that do not match the mark, so all three are seen
    // unchanged; a whole mark followed by "{" has the mark stripped.
    if (first.size() < byteOrderMark.size() && byteOrderMark.startsWith(first))
        return;
    markPassed = true;
    const QByteArray held = std::exchange(first, QByteArray());
    QByteArrayView rest = held;
    if (rest.startsWith(byteOrderMark))
        rest = rest.sliced(byteOrderMark.size());
    see(rest);
}

void HeldBody::see(QByteArrayView text)
{
    if (decided())
        return;
    // Measured before clipping. For example, with 65500 looked at and 100 more coming, 36 are seen
    // and lookedOut is set; text that ends exactly at maxLooked is not over.
    const bool over = text.size() > maxLooked - looked;
    QByteArrayView part = text.first(std::min(text.size(), maxLooked - looked));
    looked += part.size();
    // The slice starts at the first non-blank character, so JsonSyntax sees the body from its "{"
    // or "[" on. A piece of nothing but blanks leaves the start Blank for the next piece.
    if (start == Start::Blank) {
        const auto at = std::find_if(part.begin(), part.end(), [](char ch) { return !isBlank(ch); });
        if (at != part.end()) {
            start = *at == '{' || *at == '[' ? Start::Json : Start::Other;
            part = part.sliced(at - part.begin());
        }
    }
    if (start == Start::Json)
        syntax.take(part);
    if (over) {
        lookedOut = true;
        // So many blanks are no JSON of Kyo's.
        if (start == Start::Blank)
            start = Start::Other;
    }
}

PlainAnswer HeldBody::source(HeldEnd end) const
{
    // Anything that is not JSON, JSON that broke its syntax, or bytes that do not decode are the
    // proxy's, whatever the end.
    if (start == Start::Other || syntax.failed() || corrupt)
        return PlainAnswer::Proxy;
    // Only blanks so far: Unsure while more may come, and otherwise the proxy's.
    if (start == Start::Blank)
        return end == HeldEnd::Open ? PlainAnswer::Unsure : PlainAnswer::Proxy;
    // It begins as JSON: only its start tells when no more of it is looked
    // at; a whole body tells by being JSON.
    if (lookedOut || end == HeldEnd::Cut)
        return PlainAnswer::Target;
    // Inside the bound, a body that begins as JSON and has not ended stays Unsure; once it ends,
    // it is Kyo's only when JsonSyntax saw a whole value.
    if (end == HeldEnd::Whole)
        return syntax.whole() ? PlainAnswer::Target : PlainAnswer::Proxy;
    return PlainAnswer::Unsure;
}

// Runs one HeldBody over the whole body in a single take; the caller says through end whether that
// body is all there is.
PlainAnswer plainAnswerSource(const QByteArray &body, const QByteArray &coding, HeldEnd end)
{
    HeldBody held(coding);
    held.take(body);
    return held.source(end);
}

} // namespace kyo::http
