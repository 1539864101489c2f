// A JSON-RPC request id as it was written. Ids are echoed exactly as the
// AI app sent them, and two ids are the same when their JSON values are:
// strings by their decoded text, numbers by their exact value, so that
// 12345678901234567890 and 12345678901234567891 stay two ids, and 1e2,
// 100 and 100.0 are one. A string never equals a number.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHashFunctions>
#include <QJsonValue>

namespace KyoCliMcp {

class RequestId {
public:
    RequestId() = default;
    // The id whose JSON text (a member's value, as written) is given; empty
    // unless it is usable: a string, or a number whose exact value is a
    // whole number within the range of a double.
    static RequestId fromJson(QByteArrayView text);
    // The same for an id known only as a parsed value (its text as Qt
    // writes it).
    static RequestId fromValue(const QJsonValue &value);

    bool isEmpty() const { return written.isEmpty(); }
    bool isString() const { return written.startsWith('"'); }
    // The id as it was written.
    const QByteArray &text() const { return written; }
    // One text per JSON value: a string as compact JSON of its decoded
    // text, a number as the plain decimal of its exact value.
    const QByteArray &key() const { return canonical; }

    friend bool operator==(const RequestId &a, const RequestId &b) { return a.canonical == b.canonical; }
    friend bool operator!=(const RequestId &a, const RequestId &b) { return !(a == b); }
    friend size_t qHash(const RequestId &id, size_t seed = 0) { return qHash(id.canonical, seed); }

private:
    QByteArray written;
    QByteArray canonical;
};

// The plain decimal of a JSON number's exact value when it is a whole
// number of at most `maxDigits` digits ("-0" and "0e5" give "0"); empty
// when it is not, or when the text is no JSON number.
QByteArray wholeNumberDecimal(QByteArrayView number, qsizetype maxDigits = 309);

} // namespace KyoCliMcp
