/*
 * Turns JSON-RPC id text into a RequestId that keeps the text as written beside a canonical key,
 * so equal JSON values compare and hash equal. Strings without escapes are their own key; escaped
 * strings are parsed and re-written compactly; numbers go through wholeNumberDecimal, which
 * rebuilds a plain decimal from the significant digits and the net exponent. fromValue reaches the
 * same path by writing a parsed value back to compact text first.
 */
#include "mcp/request_id.h"

#include "mcp/json_helpers.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace KyoCliMcp {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

QByteArray wholeNumberDecimal(QByteArrayView number, qsizetype maxDigits)
{
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    qsizetype at = 0;
    const qsizetype size = number.size();
    const bool negative = at < size && number[at] == '-';
    if (negative)
        ++at;
    const qsizetype intStart = at;
    while (at < size && isDigit(number[at]))
        ++at;
    const qsizetype intEnd = at;
    // Rejects an empty integer part and a leading zero followed by more digits, such as "012"; the
    // check on number[intStart] only runs once a digit is known to be there.
    if (intEnd == intStart || (number[intStart] == '0' && intEnd - intStart > 1))
        return {};
    qsizetype fracStart = at, fracEnd = at;
    if (at < size && number[at] == '.') {
        fracStart = ++at;
        while (at < size && isDigit(number[at]))
            ++at;
        fracEnd = at;
        if (fracEnd == fracStart)
            return {};
    }
    // The exponent, held within a bound far past any whole number a double
    // holds, so that its text may be of any length.
    constexpr qint64 exponentBound = qint64(1) << 40;
    qint64 exponent = 0;
    if (at < size && (number[at] == 'e' || number[at] == 'E')) {
        ++at;
        bool minus = false;
        if (at < size && (number[at] == '+' || number[at] == '-'))
            minus = number[at++] == '-';
        const qsizetype expStart = at;
        while (at < size && isDigit(number[at])) {
            // Clamping each step keeps the multiply from overflowing however many exponent digits
            // there are; a negative exponent is clamped the same way, by magnitude.
            exponent = std::min(exponentBound, exponent * 10 + (number[at] - '0'));
            ++at;
        }
        if (at == expStart)
            return {};
        if (minus)
            exponent = -exponent;
    }
    if (at != size)
        return {};

    // The significant digits, without leading and trailing zeros.
    QByteArray digits;
    digits.reserve((intEnd - intStart) + (fracEnd - fracStart));
    digits.append(number.sliced(intStart, intEnd - intStart).data(), intEnd - intStart);
    digits.append(number.sliced(fracStart, fracEnd - fracStart).data(), fracEnd - fracStart);
    // Each fraction digit lowers the exponent by one, because the digits are now read as one whole
    // integer: "1.50e2" gives digits "150" and exponent 2-2=0.
    exponent -= fracEnd - fracStart;
    qsizetype lead = 0;
    while (lead < digits.size() && digits.at(lead) == '0')
        ++lead;
    digits.remove(0, lead);
    // A value that is all zeros, signed or not, comes out as "0", so "-0" and "0e5" share one key.
    if (digits.isEmpty())
        return QByteArrayLiteral("0");
    qsizetype trail = 0;
    // At least one non-zero digit remains here, so this loop stops before running off the front.
    while (digits.at(digits.size() - 1 - trail) == '0')
        ++trail;
    digits.chop(trail);
    // Continuing "1.50e2": one trailing zero moves into the exponent, leaving "15" with exponent
    // 1, which gives "150"; "100.0" likewise ends as "1" with exponent 2.
    exponent += trail;
    // A negative exponent left after trimming means a fractional part, so the number is not whole;
    // the digit bound also caps the size of the buffer built below.
    if (exponent < 0 || digits.size() + exponent > maxDigits)
        return {};
    QByteArray decimal;
    decimal.reserve(digits.size() + exponent + 1);
    if (negative)
        decimal.append('-');
    decimal.append(digits);
    decimal.append(qsizetype(exponent), '0');
    return decimal;
}

RequestId RequestId::fromJson(QByteArrayView text)
{
    RequestId id;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        id.written = text.toByteArray();
        // Without a backslash the written text already has only one possible spelling and becomes
        // the key unchanged.
        if (!text.contains('\\')) {
            id.canonical = id.written;
        } else {
            const QJsonValue value = parseJsonFragment(id.written);
            if (!value.isString())
                return RequestId();
            id.canonical = compactJson(value);
        }
        return id;
    }
    const QByteArray decimal = wholeNumberDecimal(text);
    if (decimal.isEmpty())
        return id;
    // Whole numbers beyond a double's range are no usable ids; only those
    // of 309 digits need a look.
    if (decimal.size() - (decimal.startsWith('-') ? 1 : 0) >= 309
        && !isWholeNumber(parseJsonFragment(text.toByteArray())))
        return id;
    id.written = text.toByteArray();
    id.canonical = decimal;
    return id;
}

RequestId RequestId::fromValue(const QJsonValue &value)
{
    // Only strings and numbers can be ids; any other kind of value gives an empty id.
    if (!value.isString() && !value.isDouble())
        return RequestId();
    return fromJson(compactJson(value));
}

} // namespace KyoCliMcp
