/*
 * Parses the parts of an HTTP/1.1 reply head that decide where its body ends: the status line's
 * code, the framing header fields, and each chunk size line. replyFraming first scans every field,
 * collecting Content-Length values and transfer codings, and only then applies the status rules
 * before the header rules. A 204 with an unknown coding therefore still has no body, while a bad
 * Content-Length fails whatever the status. The helpers refuse signs, blanks and over-long
 * numbers, so no value can overflow qint64.
 */
#include "http/http_framing.h"

namespace kyo::http {

namespace {

bool isDigit(char ch)
{
    return ch >= '0' && ch <= '9';
}

int hexValue(char ch)
{
    if (isDigit(ch))
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

bool isBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

// Plain decimal digits, at most 18 of them (no sign, no blanks inside).
qint64 decimal(const QByteArray &text)
{
    // Eighteen digits at most keeps the value below 10^18, well inside qint64.
    if (text.isEmpty() || text.size() > 18)
        return -1;
    qint64 value = 0;
    for (const char ch : text) {
        if (!isDigit(ch))
            return -1;
        value = value * 10 + (ch - '0');
    }
    return value;
}

bool named(const QByteArray &name, const char *wanted)
{
    // Names are trimmed and matched without regard to case.
    return name.trimmed().compare(wanted, Qt::CaseInsensitive) == 0;
}

} // namespace

Framing replyFraming(int status, const HeaderFields &fields)
{
    Framing framing;
    bool hasLength = false;
    bool hasCoding = false;
    QList<QByteArray> codings;
    for (const auto &field : fields) {
        if (named(field.first, "content-length")) {
            hasLength = true;
            for (const QByteArray &part : field.second.split(',')) {
                const qint64 value = decimal(part.trimmed());
                // Comma-separated or repeated values must all agree: "5, 5" gives 5, while "5, 6"
                // or "5," fail.
                if (value < 0 || (framing.length >= 0 && value != framing.length)) {
                    framing.fault = QStringLiteral("its Content-Length is not one decimal number");
                    return framing;
                }
                framing.length = value;
            }
        } else if (named(field.first, "transfer-encoding")) {
            hasCoding = true;
            for (const QByteArray &part : field.second.split(',')) {
                const QByteArray coding = part.trimmed().toLower();
                // Empty list members, as in "chunked,", are skipped.
                if (!coding.isEmpty())
                    codings.append(coding);
            }
        }
    }
    // These statuses have no body whatever the fields say; only a length fault found above can
    // still fail them.
    if ((status >= 100 && status <= 199) || status == 204 || status == 304) {
        framing.end = BodyEnd::None;
        return framing;
    }
    if (hasCoding) {
        // Exactly one coding, chunked, is accepted: "gzip, chunked" or "chunked, chunked" fail.
        if (codings != QList<QByteArray>{"chunked"}) {
            framing.fault = QStringLiteral("it came in a transfer coding that kyo-cli does not read");
            return framing;
        }
        if (hasLength) {
            framing.fault = QStringLiteral("it gave both a Content-Length and chunks");
            return framing;
        }
        framing.end = BodyEnd::Chunked;
        return framing;
    }
    if (hasLength) {
        // Content-Length: 0 means no body at all.
        framing.end = framing.length > 0 ? BodyEnd::Length : BodyEnd::None;
        return framing;
    }
    framing.end = BodyEnd::UntilClose;
    return framing;
}

qint64 chunkSize(const QByteArray &line)
{
    qsizetype at = 0;
    qint64 value = 0;
    while (at < line.size() && hexValue(line.at(at)) >= 0) {
        // At most 15 hex digits are read, so the value stays below 16^15, which is 2^60.
        if (at >= 15)
            return -1;
        value = value * 16 + hexValue(line.at(at));
        ++at;
    }
    // A line without a leading hex digit, such as "", "-1" or ";x", is no size.
    if (at == 0)
        return -1;
    while (at < line.size() && isBlank(line.at(at)))
        ++at;
    // After the digits and blanks, only an extension starting with ';' may follow: "1a ;ext" gives
    // 26, and "0x1a" fails at the 'x'.
    if (at < line.size() && line.at(at) != ';')
        return -1;
    return value;
}

int statusCode(const QByteArray &line)
{
    // "HTTP/1." DIGIT SP 3DIGIT [SP reason]
    if (line.size() < 12 || !line.startsWith("HTTP/1.") || !isDigit(line.at(7)) || line.at(8) != ' ')
        return 0;
    for (int i = 9; i < 12; ++i) {
        if (!isDigit(line.at(i)))
            return 0;
    }
    // A thirteenth byte must be the space before the reason.
    if (line.size() > 12 && line.at(12) != ' ')
        return 0;
    const int code = line.mid(9, 3).toInt();
    // Codes below 100, such as 099, are refused.
    return code >= 100 ? code : 0;
}

} // namespace kyo::http
