// Reading a JSON-RPC message without building its tree: one pass over the
// bytes (they may arrive in pieces) checks that they are one JSON object or
// array, keeps them without insignificant white space, and notes for the
// message (or for each element of a batch) the few members the bridge
// decides by. A message of many small objects then costs about its own
// size instead of a tree many times larger. Each object's members are put
// in ascending key order as the object closes; of members sharing a key only
// the last stays, as a parsed value would keep it. Numbers keep their
// spelling.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QLatin1StringView>
#include <QList>

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace KyoCliMcp {

// What the scan learnt about one JSON-RPC message object (one whose
// "jsonrpc" is "2.0"). Kept small: a batch may hold millions of them. Its id
// is read again from its text when it is needed (messageId).
struct MessageShape;
// The records of a message's elements, in blocks: a batch of millions never
// needs a copy of them all to grow.
using MessageShapes = std::deque<MessageShape>;

struct MessageShape {
    // Its bytes in JsonScan::text(); 32 bits, as the text the bridge keeps
    // is bounded far below 4 GiB.
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool hasId = false;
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

    // True when everything fed so far is the start of one object or array
    // that has not ended: JSON cut short, not JSON gone wrong.
    bool stoppedEarly() const { return !broken && !stack.empty(); }
    // Where the bytes stopped being JSON (counted over all bytes fed), or -1.
    qsizetype failedAt() const { return failOffset; }
    // Room for the compact text of `size` bytes of input, made once.
    void reserveText(qsizetype size) { compact.reserve(size); }
    bool isArray() const { return topIsArray; }
    // The bytes without white space outside strings.
    const QByteArray &text() const { return compact; }
    QByteArray takeText() { return std::exchange(compact, QByteArray()); }
    // The top object, or each element of the top array, in order, as long
    // as every one of them is a JSON-RPC message object; empty otherwise.
    const MessageShapes &messages() const { return shapes; }
    MessageShapes takeMessages() { return std::exchange(shapes, {}); }
    // The memory the scan holds: its text and its records.
    qsizetype heldBytes() const;
    // Every message so far (the top object, or each element of the top
    // array) is an object whose "jsonrpc" is "2.0".
    bool jsonRpcOnly() const { return rpcOnly; }
    // The "id" of the last top-level message object (the last such member
    // when there are several), as written; null when it has none. An object
    // or array id, or one too long to keep, reads as {}: present, never
    // usable.
    const QByteArray &lastIdText() const { return currentIdText; }

private:
    enum class Token : char { None, String, Number, Literal };
    enum class Expect : char { Value, FirstValueOrEnd, FirstKeyOrEnd, Key, Colon, CommaOrEnd, Done };
    enum class Capture : char { Other, Id, JsonRpc };

    // A member of an object being read: where its key starts in the
    // compact text and how long the key is, quotes included. 32 bits each:
    // the text the bridge keeps is bounded far below 4 GiB.
    struct Member {
        std::uint32_t start;
        std::uint32_t keyLength;
    };

    bool fail();
    bool failAt(qsizetype at);
    bool structural(char c);
    void messageStarts(bool isObject);
    void messageEnded();
    void sortMembers();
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
    qsizetype fed = 0; // bytes fed before the current piece
    qsizetype failOffset = -1;
    bool started = false;
    bool topIsArray = false;
    qsizetype bomSeen = 0;
    QByteArray compact;
    MessageShapes shapes;
    bool rpcOnly = true;
    // The message being read.
    MessageShape current;
    bool currentJsonRpc = false;
    QByteArray currentIdText;

    std::vector<char> stack; // '{' or '['
    // The members of the objects open (keepText only): those of the
    // innermost from objectMembers.back() on, and whether they came out of
    // order. In blocks, so that a large object's records never need a copy
    // of them all to grow.
    std::deque<Member> members;
    std::vector<std::size_t> objectMembers;
    std::vector<char> objectUnordered;
    qsizetype keyStart = 0;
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
    Capture member = Capture::Other;
};

// The id of the message `shape` describes, as its text holds it; null when
// it has none.
QByteArray messageId(const QByteArray &text, const MessageShape &shape);
// Where a member of the given key belongs in a compact object whose members
// are in ascending key order: the offset of the first member whose key comes
// after it, or of the closing brace.
qsizetype memberInsertPoint(const QByteArray &object, const QString &key);

// Puts a member with the given value text (compact JSON) into a compact
// object whose members are in ascending key order, at its place.
void insertMember(QByteArray &object, const QString &key, QByteArrayView valueText);
// In compact JSON text (as JsonScan keeps it): where the value that starts
// at `at` ends.
qsizetype compactValueEnd(QByteArrayView text, qsizetype at);
// The value of a compact JSON object's member, as written; a null view when
// the object has no such member.
QByteArrayView compactMember(QByteArrayView object, QLatin1StringView key);

// The elements of a compact JSON array, in order.
class CompactElements {
public:
    explicit CompactElements(QByteArrayView array) : array(array) {}
    bool next(QByteArrayView *element);

private:
    QByteArrayView array;
    qsizetype at = 1;
};

// The top-level "id" of a message line found by scanning the line's bytes,
// as far as they go; undefined unless the line is an object whose "id"
// member came whole and is a string or a whole number. Members nested
// deeper are never taken.
class TopLevelIdScan {
public:
    TopLevelIdScan() : scan(false) {}
    void feed(const char *data, qsizetype size);
    // The id as written; empty when there is none that is usable.
    QByteArray idText() const;

private:
    JsonScan scan;
};

} // namespace KyoCliMcp
