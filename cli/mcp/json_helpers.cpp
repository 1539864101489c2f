/*
 * Parses a single JSON value from raw bytes, writes a value back as compact text, and tests and
 * keys JSON-RPC ids. compactJson recurses through appendValue, which writes containers itself,
 * sends strings through appendString and then appendEscaped, and uses Qt's writer only for
 * numbers. The id helpers are built to agree: isUsableId admits strings and whole numbers,
 * sameRequestId compares two such ids, and requestIdKey turns one into bytes prefixed by its kind.
 */
#include "mcp/json_helpers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace KyoCliMcp {

// QJsonDocument parses only an array or object at the top, so the bytes are wrapped in brackets to
// admit a bare scalar. A size other than one rejects both empty input ("[]") and a list such as
// "1,2".
QJsonValue parseJsonFragment(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson('[' + bytes + ']', &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return QJsonValue(QJsonValue::Undefined);
    const QJsonArray array = document.array();
    if (array.size() != 1)
        return QJsonValue(QJsonValue::Undefined);
    return array.at(0);
}

bool isWholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // 3.0 passes, while 3.5 and infinity fail; NaN also fails through isfinite.
    return std::isfinite(number) && std::floor(number) == number;
}

bool isVisibleAscii(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar ch : text) {
        if (ch.unicode() < 0x21 || ch.unicode() > 0x7e)
            return false;
    }
    return true;
}

namespace {

const char hexDigits[] = "0123456789abcdef";

// The UTF-8 of text without surrogates left alone, escaped for a JSON string.
void appendEscaped(QByteArray &out, QStringView text)
{
    // Working on the UTF-8 bytes lets every byte of 0x80 and above stay inside a run unchanged, so
    // only ASCII controls, the quote and the backslash break a run.
    const QByteArray utf8 = text.toUtf8();
    reserveGrowing(out, out.size() + utf8.size() + 16); // room for the closing quote and a line feed
    const char *data = utf8.constData();
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Flush the unescaped run before this byte, then start the next run just after it.
        out.append(data + runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 15]};
            out.append(escape, 6);
        }
        }
    }
    out.append(data + runStart, utf8.size() - runStart);
}

// Qt's own writer is slow for large strings; this one writes the same text,
// except that a surrogate without its pair is written as its \u escape (Qt
// writes "?"), so a string such as an id comes back as it came.
void appendString(QByteArray &out, const QString &text)
{
    out.append('"');
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (!ch.isSurrogate())
            continue;
        // A high surrogate followed by a low one is a valid pair. Both stay in the run and reach
        // UTF-8 together.
        if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        appendEscaped(out, QStringView(text).sliced(runStart, i - runStart));
        const char16_t unit = ch.unicode();
        const char escape[] = {'\\', 'u', hexDigits[unit >> 12], hexDigits[(unit >> 8) & 15],
                               hexDigits[(unit >> 4) & 15], hexDigits[unit & 15]};
        out.append(escape, 6);
        runStart = i + 1;
    }
    appendEscaped(out, QStringView(text).sliced(runStart));
    out.append('"');
}

void appendValue(QByteArray &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        out.append('{');
        bool first = true;
        // Keys are written in the object's own iteration order, each separated by a comma from the
        // one before.
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!first)
                out.append(',');
            first = false;
            appendString(out, it.key());
            out.append(':');
            appendValue(out, it.value());
        }
        out.append('}');
        break;
    }
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        out.append('[');
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (i > 0)
                out.append(',');
            appendValue(out, array.at(i));
        }
        out.append(']');
        break;
    }
    case QJsonValue::String:
        appendString(out, value.toString());
        break;
    case QJsonValue::Bool:
        out.append(value.toBool() ? "true" : "false");
        break;
    case QJsonValue::Double: {
        // Numbers exactly as Qt writes them.
        const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        out.append(wrapped.constData() + 1, wrapped.size() - 2);
        break;
    }
    case QJsonValue::Null:
    // An undefined value, which JSON cannot spell, is written as null.
    case QJsonValue::Undefined:
        out.append("null");
        break;
    }
}

} // namespace

QByteArray compactJson(const QJsonValue &value)
{
    QByteArray out;
    appendValue(out, value);
    return out;
}

void reserveGrowing(QByteArray &bytes, qsizetype needed)
{
    // Nothing happens when the capacity already suffices. With capacity 100, needing 120 reserves
    // 200, while needing 300 reserves 300.
    if (needed > bytes.capacity())
        bytes.reserve(std::max(needed, bytes.capacity() * 2));
}

bool isBlank(QByteArrayView bytes)
{
    // An empty view counts as blank. Vertical tab and form feed count here as well, unlike the
    // scanner's isSpace.
    for (const char c : bytes) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f')
            return false;
    }
    return true;
}

bool isUsableId(const QJsonValue &value)
{
    return value.isString() || isWholeNumber(value);
}

bool sameRequestId(const QJsonValue &a, const QJsonValue &b)
{
    // A string and a number never match, so "1" and 1 are different ids.
    if (a.isString() && b.isString())
        return a.toString() == b.toString();
    // Numbers compare as doubles, so 1 and 1.0 are the same id.
    return isWholeNumber(a) && isWholeNumber(b) && a.toDouble() == b.toDouble();
}

QByteArray requestIdKey(const QJsonValue &id)
{
    // The kind prefix keeps the string "42" (key s42) apart from the number 42 (key n42).
    // Seventeen significant digits are enough to tell any two distinct doubles apart.
    if (id.isString())
        return 's' + id.toString().toUtf8();
    const double number = id.toDouble();
    return 'n' + QByteArray::number(number, 'g', 17); // Qt keeps no -0
}

} // namespace KyoCliMcp
