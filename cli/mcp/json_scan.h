// Reading a JSON-RPC message without building its tree: one pass over the
// bytes (they may arrive in pieces) checks that they are one JSON object or
// array, keeps them without insignificant white space, and notes for the
// message (or for each element of a batch) the few members the bridge
// decides by. A message of many small objects then costs about its own
// size instead of a tree many times larger.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>

#include <vector>

namespace KyoCliMcp {

// What the scan learnt about one message object.
struct MessageShape {
    qsizetype begin = 0; // its bytes in JsonScan::text()
    qsizetype end = 0;
    bool isObject = false;
    bool jsonRpc = false; // "jsonrpc" is "2.0"
    bool hasId = false;
    QJsonValue id = QJsonValue(QJsonValue::Undefined); // a scalar id; an object or array id reads as {}
    bool hasResult = false;
    bool hasError = false;
    bool hasMethod = false;
};

class JsonScan {
public:
    // keepText: gather the compact text (off when only the shape counts).
    explicit JsonScan(bool keepText = true);

    // False once the bytes can no longer be one JSON object or array.
    bool feed(const char *data, qsizetype size);
    bool feed(const QByteArray &bytes) { return feed(bytes.constData(), bytes.size()); }
    // True when everything fed is exactly one complete object or array
    // (white space around it allowed).
    bool finish();

    // Room for the compact text of `size` bytes of input, made once.
    void reserveText(qsizetype size) { compact.reserve(size); }
    bool isArray() const { return topIsArray; }
    // The bytes without white space outside strings.
    const QByteArray &text() const { return compact; }
    QByteArray takeText() { return std::exchange(compact, QByteArray()); }
    // The top object, or each element of the top array, in order.
    const QList<MessageShape> &messages() const { return shapes; }

private:
    enum class Token : char { None, String, Number, Literal };
    enum class Expect : char { Value, FirstValueOrEnd, FirstKeyOrEnd, Key, Colon, CommaOrEnd, Done };
    enum class Member : char { Other, Id, JsonRpc };

    bool fail();
    bool structural(char c);
    bool valueStarts(char c);
    void valueEnded();
    void keyEnded();
    bool stringByte(unsigned char c);
    bool numberByte(char c, bool *taken);
    bool literalByte(char c);
    void emit(const char *data, qsizetype size);
    void capture(const char *data, qsizetype size);
    bool atMemberLevel() const;
    bool atElementLevel() const;

    bool keepText;
    bool broken = false;
    bool started = false;
    bool topIsArray = false;
    qsizetype bomSeen = 0;
    QByteArray compact;
    QList<MessageShape> shapes;

    std::vector<char> stack; // '{' or '['
    Expect expect = Expect::Value;
    Token token = Token::None;
    // Inside a string.
    bool isKey = false;
    int escape = 0; // 1 after a backslash, 2..5 inside \uXXXX
    int utf8Left = 0;
    unsigned char utf8Low = 0x80, utf8High = 0xBF;
    // Inside a number: the part of its grammar reached.
    int numberState = 0;
    // Inside a literal.
    const char *literal = nullptr;
    int literalAt = 0;
    // The key or member value being captured.
    bool capturing = false;
    QByteArray captured;
    Member member = Member::Other;
};

// The top-level "id" of a message line found by scanning the line's bytes,
// as far as they go; undefined unless the line is an object whose "id"
// member came whole and is a string or a whole number. Members nested
// deeper are never taken.
class TopLevelIdScan {
public:
    TopLevelIdScan() : scan(false) {}
    void feed(const char *data, qsizetype size);
    QJsonValue id() const;

private:
    JsonScan scan;
};

} // namespace KyoCliMcp
