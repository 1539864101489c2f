/*
 * Validates a stream of JSON bytes fed in chunks. When keepText is set, it also rebuilds the
 * stream as compact text with no white space, and with each object's members in key order and
 * duplicate keys reduced to the last. feed drives a byte-level state machine: strings, numbers and
 * literals go to stringByte, numberByte and literalByte, while everything else goes to structural
 * and valueStarts; a value's end runs valueEnded, which also closes messages. A message is the
 * top-level object, or each element of a top-level array, and keys at its member level are
 * captured to note id, jsonrpc, result, error and method in a MessageShape. Call feed until the
 * input ends, then finish; the free functions read the compact text and rely on it having no white
 * space.
 */
#include "mcp/json_scan.h"

#include "mcp/json_helpers.h"
#include "mcp/request_id.h"

#include <QJsonObject>

#include <algorithm>
#include <cstring>

namespace KyoCliMcp {

namespace {

// Nesting deeper than this is refused, as Qt's own parser refuses it.
constexpr std::size_t maxDepth = 1024;
// Objects of at most this many members are put in key order in place.
constexpr std::size_t maxMembersMovedInPlace = 64;
// Keys and member values longer than this are not read (no id is this long).
constexpr qsizetype captureLimit = qsizetype(1) << 20;

// Only JSON's four white space bytes count here.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHex(unsigned char c)
{
    return isDigit(static_cast<char>(c)) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The JSON value of a complete scalar's bytes; the common forms without a
// parser run.
QJsonValue capturedValue(const QByteArray &bytes)
{
    // Quick path for a string without escapes: the quotes are dropped, and the scan has already
    // checked its UTF-8. Everything else goes through the bracket-wrapping parser.
    if (bytes.size() >= 2 && bytes.front() == '"' && !bytes.contains('\\'))
        return QString::fromUtf8(bytes.constData() + 1, bytes.size() - 2);
    if (bytes == "null")
        return QJsonValue(QJsonValue::Null);
    return parseJsonFragment(bytes);
}

// The end of the JSON string that starts at `at` (just past its closing quote).
qsizetype stringEnd(QByteArrayView text, qsizetype at)
{
    // A backslash skips the byte after it, so an escaped quote does not end the string.
    // Unterminated text gives the view's size.
    for (qsizetype i = at + 1; i < text.size(); ++i) {
        if (text.at(i) == '\\')
            ++i;
        else if (text.at(i) == '"')
            return i + 1;
    }
    return text.size();
}

// The view includes the quotes, which pass the test. A plain key's bytes are its UTF-16 units, so
// comparing raw bytes orders such keys correctly.
bool isPlainKey(QByteArrayView quoted)
{
    for (const char c : quoted) {
        if (c == '\\' || static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

int hexValue(char c)
{
    // Callers pass only bytes that were already checked as hex.
    return isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

// Calls unit() with each UTF-16 code unit a key spells (quotes included, a
// valid JSON string whose UTF-8 the scan checked), escapes undone.
template <typename Unit>
void forEachKeyUnit(QByteArrayView quoted, Unit unit)
{
    const QByteArrayView inner = quoted.sliced(1, quoted.size() - 2);
    for (qsizetype i = 0; i < inner.size(); ++i) {
        const auto c = static_cast<unsigned char>(inner.at(i));
        if (c == '\\') {
            const char kind = inner.at(++i);
            char16_t value = char16_t(kind);
            if (kind == 'u') {
                value = 0;
                for (qsizetype k = 1; k <= 4; ++k)
                    value = char16_t(value * 16 + hexValue(inner.at(i + k)));
                i += 4;
            } else if (kind == 'b') {
                value = u'\b';
            } else if (kind == 'f') {
                value = u'\f';
            } else if (kind == 'n') {
                value = u'\n';
            } else if (kind == 'r') {
                value = u'\r';
            } else if (kind == 't') {
                value = u'\t';
            }
            unit(value);
            continue;
        }
        if (c < 0x80) {
            unit(char16_t(c));
            continue;
        }
        // A lead byte from 0xC2 to 0xDF has 1 continuation byte, 0xE0 to 0xEF has 2, and 0xF0 to
        // 0xF4 has 3. The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07.
        const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        char32_t point = c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k)
            point = (point << 6) | (static_cast<unsigned char>(inner.at(i + k)) & 0x3F);
        i += extra;
        // Beyond the BMP the code point splits into a surrogate pair: U+1F600 gives 0xD83D and
        // then 0xDE00.
        if (point >= 0x10000) {
            unit(char16_t(0xD800 + ((point - 0x10000) >> 10)));
            unit(char16_t(0xDC00 + ((point - 0x10000) & 0x3FF)));
        } else {
            unit(char16_t(point));
        }
    }
}

// A key as bytes that compare as its code units do: each unit in the UTF-8
// form of its value (surrogates too), which keeps their order and keeps a
// key of plain ASCII as it is written.
void appendSortable(QByteArray &out, QByteArrayView quoted)
{
    // At most three bytes for each byte of the key's text.
    const qsizetype start = out.size();
    out.resize(start + 3 * quoted.size());
    char *at = out.data() + start;
    // A surrogate is written in three-byte form like any unit from 0x800 up. This makes 0xD83D
    // sort below 0xE000 as UTF-16 order requires; true UTF-8 of the full code point would sort it
    // above.
    forEachKeyUnit(quoted, [&at](char16_t unit) {
        if (unit < 0x80) {
            *at++ = char(unit);
        } else if (unit < 0x800) {
            *at++ = char(0xC0 | (unit >> 6));
            *at++ = char(0x80 | (unit & 0x3F));
        } else {
            *at++ = char(0xE0 | (unit >> 12));
            *at++ = char(0x80 | ((unit >> 6) & 0x3F));
            *at++ = char(0x80 | (unit & 0x3F));
        }
    });
    // The unused tail of the worst-case size is dropped.
    out.truncate(at - out.constData());
}

// The text of a key, escapes undone.
QString keyText(QByteArrayView quoted)
{
    QString text;
    text.reserve(quoted.size());
    forEachKeyUnit(quoted, [&text](char16_t unit) { text.append(QChar(unit)); });
    return text;
}

// Key order as a parsed JSON object keeps it: by UTF-16 code units. Keys of
// plain ASCII compare as they are written.
bool keyLess(QByteArrayView a, QByteArrayView b)
{
    // When both keys are plain, the text between the quotes compares directly: "a" before "ab"
    // before "b".
    if (isPlainKey(a) && isPlainKey(b))
        return a.sliced(1, a.size() - 2) < b.sliced(1, b.size() - 2);
    // These buffers are reused by later calls on the same thread, so a comparison does not
    // allocate each time.
    thread_local QByteArray sortableA, sortableB;
    sortableA.clear();
    sortableB.clear();
    appendSortable(sortableA, a);
    appendSortable(sortableB, b);
    return sortableA < sortableB;
}

} // namespace

// With keepText false, no compact text, member records or message shapes are kept. Validation, id
// capture and the jsonrpc check still run.
JsonScan::JsonScan(bool keepText) : keepText(keepText) {}

bool JsonScan::failAt(qsizetype at)
{
    // The offset counts every byte of earlier successful feeds. With 100 bytes fed before, a fault
    // at index 5 of this chunk is reported at 105.
    failOffset = fed + at;
    return fail();
}

bool JsonScan::fail()
{
    // The first recorded offset is kept. Once broken is set, every later feed returns false at
    // once.
    if (failOffset < 0)
        failOffset = fed;
    broken = true;
    capturing = false;
    return false;
}

bool JsonScan::atMemberLevel() const
{
    // True directly inside a message object: the top-level object, or an object element of a
    // top-level array.
    return (stack.size() == 1 && stack[0] == '{') || (stack.size() == 2 && stack[0] == '[' && stack[1] == '{');
}

bool JsonScan::atElementLevel() const
{
    // Where a message can begin: before the top-level value, or directly inside a top-level array.
    return stack.empty() || (stack.size() == 1 && stack[0] == '[');
}

void JsonScan::emit(const char *data, qsizetype size)
{
    // This is the only way bytes reach the compact text. feed never passes white space between
    // tokens here, so none appears in it.
    if (keepText)
        compact.append(data, size);
    if (capturing)
        capture(data, size);
}

void JsonScan::capture(const char *data, qsizetype size)
{
    if (captured.size() + size > captureLimit) {
        // Overflow abandons the capture for the rest of this key or value. A key cut off this way
        // is simply not recognised, since keyEnded then sees capturing off.
        capturing = false;
        captured = QByteArray();
        if (!isKey && member == Capture::Id)
            currentIdText = QByteArrayLiteral("{}"); // present, never usable
        return;
    }
    captured.append(data, size);
}

bool JsonScan::feed(const char *data, qsizetype size)
{
    if (broken)
        return false;
    qsizetype i = 0;
    static const char bom[] = "\xEF\xBB\xBF";
    // A byte order mark is skipped only at the very start, and it may span chunks because bomSeen
    // persists. A partial mark followed by any other byte fails.
    while (!started && i < size) {
        if (bomSeen < 3 && data[i] == bom[bomSeen]) {
            ++bomSeen;
            ++i;
            continue;
        }
        if (bomSeen != 0 && bomSeen != 3)
            return failAt(i);
        started = true;
    }
    while (i < size) {
        const char c = data[i];
        if (token == Token::String) {
            qsizetype j = i;
            // Fast path: outside an escape or a multi-byte sequence, a run of printable ASCII
            // without quote or backslash is emitted in one call.
            if (escape == 0 && utf8Left == 0) {
                while (j < size) {
                    const auto b = static_cast<unsigned char>(data[j]);
                    if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80)
                        break;
                    ++j;
                }
            }
            if (j > i) {
                emit(data + i, j - i);
                i = j;
                continue;
            }
            // Every other byte inside a string goes one at a time through the escape and UTF-8
            // checks.
            if (!stringByte(static_cast<unsigned char>(c)))
                return failAt(i);
            ++i;
            continue;
        }
        if (token == Token::Number) {
            bool taken = false;
            if (!numberByte(c, &taken))
                return failAt(i);
            // The byte that ends a number is not taken, so the loop reads it again with no token
            // open.
            if (taken)
                ++i;
            continue;
        }
        if (token == Token::Literal) {
            if (!literalByte(c))
                return failAt(i);
            ++i;
            continue;
        }
        if (isSpace(c)) {
            // White space between tokens is skipped and never emitted.
            qsizetype j = i + 1;
            while (j < size && isSpace(data[j]))
                ++j;
            i = j;
            continue;
        }
        if (!structural(c))
            return failAt(i);
        ++i;
    }
    // Only a chunk that is read through to its end counts toward fed.
    fed += size;
    return true;
}

bool JsonScan::finish()
{
    // Input that was only part of a byte order mark fails here, since no later byte forced the
    // check.
    if (!started && bomSeen != 0 && bomSeen != 3)
        fail();
    // Success needs a complete top-level container and no open token. Trailing white space is
    // fine, but any other byte after the value has already failed in structural.
    return !broken && expect == Expect::Done && token == Token::None;
}

bool JsonScan::structural(char c)
{
    switch (expect) {
    case Expect::Value:
    case Expect::FirstValueOrEnd:
        // An empty array closes here. A ']' after a comma goes to valueStarts and fails there, so
        // trailing commas are refused.
        if (c == ']' && expect == Expect::FirstValueOrEnd)
            break;
        return valueStarts(c);
    case Expect::FirstKeyOrEnd:
    case Expect::Key:
        if (c == '"') {
            token = Token::String;
            isKey = true;
            // keyStart marks the key's opening quote in the compact text. The key is captured only
            // at member level, where id and the other names matter.
            keyStart = compact.size();
            capturing = atMemberLevel();
            captured.clear();
            emit(&c, 1);
            return true;
        }
        if (c == '}' && expect == Expect::FirstKeyOrEnd)
            break;
        return false;
    case Expect::Colon:
        if (c != ':')
            return false;
        expect = Expect::Value;
        emit(&c, 1);
        return true;
    case Expect::CommaOrEnd:
        if (c == ',') {
            // After a comma, the container on top of the stack decides whether a key or a value
            // comes next.
            expect = stack.back() == '{' ? Expect::Key : Expect::Value;
            emit(&c, 1);
            return true;
        }
        break;
    case Expect::Done:
        return false;
    }
    // A closing bracket.
    const char open = c == '}' ? '{' : c == ']' ? '[' : 0;
    if (open == 0 || stack.empty() || stack.back() != open)
        return false;
    // The closing object's records are sorted if needed and then dropped. Sorting moves text only
    // within this object's span, which lies after every member start recorded for enclosing
    // objects, so their offsets stay valid.
    if (open == '{' && keepText) {
        if (objectUnordered.back())
            sortMembers();
        members.resize(objectMembers.back());
        objectMembers.pop_back();
        objectUnordered.pop_back();
    }
    // The bracket is emitted after sorting, so sortMembers sees the compact text end at the last
    // member's value.
    emit(&c, 1);
    stack.pop_back();
    valueEnded();
    return true;
}

qsizetype JsonScan::heldBytes() const
{
    // What is written, not what is reserved: a reservation made for an
    // announced length costs nothing until the bytes come.
    return compact.size() + captured.size() + qsizetype(members.size() * sizeof(Member))
        + qsizetype(shapes.size() * sizeof(MessageShape));
}

void JsonScan::sortMembers()
{
    // The members in ascending key order, each key's last member only.
    const std::size_t base = objectMembers.back();
    // An object is flagged only once a second key arrives, so there are at least two records here.
    const std::size_t count = members.size() - base;
    const auto keyOf = [&](std::uint32_t i) {
        const Member &m = members[base + i];
        return QByteArrayView(compact.constData() + m.start, m.keyLength);
    };
    // Keys with escapes or beyond ASCII are decoded once each, into one
    // block of bytes that compare as the keys do. The sort moves records
    // that carry each key's first bytes, so most comparisons need no look
    // at the keys themselves.
    bool plain = true;
    // If any key is not plain, each key is decoded once into sortable. sortableAt then holds
    // count+1 offsets, so key i spans sortableAt[i] to sortableAt[i+1].
    for (std::uint32_t i = 0; plain && i < count; ++i)
        plain = isPlainKey(keyOf(i));
    QByteArray sortable;
    std::vector<std::uint32_t> sortableAt;
    if (!plain) {
        sortableAt.reserve(count + 1);
        sortableAt.push_back(0);
        for (std::uint32_t i = 0; i < count; ++i) {
            reserveGrowing(sortable, sortable.size() + 3 * keyOf(i).size());
            appendSortable(sortable, keyOf(i));
            sortableAt.push_back(static_cast<std::uint32_t>(sortable.size()));
        }
    }
    const auto bytesOf = [&](std::uint32_t i) {
        if (plain) {
            const QByteArrayView key = keyOf(i);
            return key.sliced(1, key.size() - 2);
        }
        return QByteArrayView(sortable.constData() + sortableAt[i], sortableAt[i + 1] - sortableAt[i]);
    };
    // 16 bytes a member: its key's first 12 bytes, big-endian and
    // zero-padded, and its place.
    struct Record {
        std::uint64_t head;
        std::uint32_t headTail;
        std::uint32_t index;
    };
    std::vector<Record> records(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const QByteArrayView bytes = bytesOf(i);
        const auto byteAt = [&bytes](qsizetype k) {
            return k < bytes.size() ? std::uint32_t(static_cast<unsigned char>(bytes.at(k))) : 0u;
        };
        // Packing the bytes big-endian makes integer order match byte order. Zero padding can tie
        // a short key with a longer one that holds a zero byte there, so ties fall through to the
        // full comparison in compare.
        Record record{0, 0, i};
        for (qsizetype k = 0; k < 8; ++k)
            record.head = (record.head << 8) | byteAt(k);
        for (qsizetype k = 8; k < 12; ++k)
            record.headTail = (record.headTail << 8) | byteAt(k);
        records[i] = record;
    }
    const auto compare = [&](const Record &a, const Record &b) {
        if (a.head != b.head)
            return a.head < b.head ? -1 : 1;
        if (a.headTail != b.headTail)
            return a.headTail < b.headTail ? -1 : 1;
        // When the heads are equal, the full bytes are compared and a shorter prefix comes first,
        // so "a" sorts before "ab".
        const QByteArrayView x = bytesOf(a.index), y = bytesOf(b.index);
        const int common = std::memcmp(x.data(), y.data(), size_t(std::min(x.size(), y.size())));
        return common != 0 ? common : x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    };
    std::sort(records.begin(), records.end(), [&](const Record &a, const Record &b) {
        const int order = compare(a, b);
        // Equal keys keep their written order through the index, so the last of a run of equal
        // keys is the one written last.
        return order != 0 ? order < 0 : a.index < b.index;
    });
    // Of members sharing a key, the last one (the last of them in order).
    // Marked before the text moves: the keys are read from it.
    std::vector<char> keep(count);
    for (std::size_t k = 0; k < count; ++k)
        keep[k] = k + 1 == count || compare(records[k], records[k + 1]) != 0;
    const auto kept = [&keep](std::size_t k) { return keep[k] != 0; };

    // Each member's text with the comma after it (one is added after the
    // last for the while).
    const qsizetype regionStart = members[base].start;
    // regionEnd counts the comma appended below, so the last member's length also includes a
    // trailing comma.
    const qsizetype regionEnd = compact.size() + 1;
    const auto lengthOf = [&](std::size_t i) {
        return (i + 1 < count ? qsizetype(members[base + i + 1].start) : regionEnd) - members[base + i].start;
    };
    if (count <= maxMembersMovedInPlace) {
        // Each member in turn moves to its place by a rotation: no copy of
        // the object, whose text may be most of the message.
        qsizetype at[maxMembersMovedInPlace], length[maxMembersMovedInPlace];
        for (std::size_t i = 0; i < count; ++i) {
            at[i] = members[base + i].start;
            length[i] = lengthOf(i);
        }
        compact.append(',');
        char *data = compact.data();
        qsizetype cursor = regionStart;
        for (std::size_t k = 0; k < count; ++k) {
            if (!kept(k))
                continue;
            const std::uint32_t i = records[k].index;
            if (at[i] != cursor) {
                // The rotation brings member i to cursor and shifts the unplaced text between them
                // right by its length. Members already placed lie before cursor and do not move.
                // Example: with A at 0 (length 3) and B at 3 (length 4), placing B first leaves B
                // at 0 and A at 4.
                std::rotate(data + cursor, data + at[i], data + at[i] + length[i]);
                for (std::size_t j = 0; j < count; ++j) {
                    if (at[j] >= cursor && at[j] < at[i])
                        at[j] += length[i];
                }
                at[i] = cursor;
            }
            cursor += length[i];
        }
        // Cutting at cursor less one removes the final comma and the text of dropped members,
        // which all end up after the kept ones.
        compact.truncate(cursor - 1);
        return;
    }
    compact.append(',');
    // Larger objects are copied member by member in sorted order, skipping dropped ones, and the
    // copy then replaces the region.
    QByteArray sorted;
    sorted.reserve(compact.size() - regionStart);
    for (std::size_t k = 0; k < count; ++k) {
        if (kept(k))
            sorted.append(compact.constData() + members[base + records[k].index].start, lengthOf(records[k].index));
    }
    sorted.chop(1);
    compact.truncate(regionStart);
    compact.append(sorted);
}

bool JsonScan::valueStarts(char c)
{
    // Only a container may be the top-level value. topIsArray then says whether the messages are
    // its elements or the value itself.
    const bool container = c == '{' || c == '[';
    if (stack.empty()) {
        if (!container)
            return false;
        topIsArray = c == '[';
    }
    // A message starts at each element of a top-level array, or at a top-level object, but never
    // at the top-level array's own bracket. messageStarts runs before the byte is emitted, so a
    // message's begin offset points at its first byte.
    if (atElementLevel() && !(stack.empty() && c == '['))
        messageStarts(c == '{');
    // member was set by keyEnded when the key before this value was id or jsonrpc. It is consumed
    // here, so no later value can reuse it.
    const Capture valueOf = atMemberLevel() ? member : Capture::Other;
    member = Capture::Other;
    if (valueOf == Capture::Id && container)
        currentIdText = QByteArrayLiteral("{}"); // present, never usable
    isKey = false;
    if (container) {
        // Nesting stays at most maxDepth deep; deeper input fails.
        if (stack.size() >= maxDepth)
            return false;
        stack.push_back(c);
        // Each object records where its member records begin, and it starts out marked as ordered.
        if (c == '{' && keepText) {
            objectMembers.push_back(members.size());
            objectUnordered.push_back(0);
        }
        expect = c == '{' ? Expect::FirstKeyOrEnd : Expect::FirstValueOrEnd;
        emit(&c, 1);
        return true;
    }
    if (c == '"') {
        token = Token::String;
    } else if (c == '-' || isDigit(c)) {
        token = Token::Number;
        // Number states: 0 after '-', 1 after a leading zero, 2 in integer digits. numberByte
        // continues from there.
        numberState = c == '-' ? 0 : c == '0' ? 1 : 2;
    } else if (c == 't' || c == 'f' || c == 'n') {
        token = Token::Literal;
        literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
        literalAt = 1;
    } else {
        return false;
    }
    // Only an id or jsonrpc value at member level is captured. A container there was handled above
    // and captures nothing, so an object as jsonrpc leaves currentJsonRpc false.
    capturing = valueOf != Capture::Other;
    if (capturing) {
        captured.clear();
        member = valueOf; // remembered until the value ends
    }
    emit(&c, 1);
    return true;
}

void JsonScan::valueEnded()
{
    token = Token::None;
    if (capturing) {
        capturing = false;
        // The id text is kept raw, with quotes for a string or as digits such as 12. jsonrpc
        // counts only as the string 2.0, so the number 2.0 does not.
        if (member == Capture::Id)
            currentIdText = captured;
        else if (member == Capture::JsonRpc)
            currentJsonRpc = capturedValue(captured) == QJsonValue(QStringLiteral("2.0"));
        captured = QByteArray();
    }
    member = Capture::Other;
    // The value just closed is a message when it was an element of the top-level array, or the
    // top-level object itself.
    if (atElementLevel() && !(stack.empty() && topIsArray))
        messageEnded();
    expect = stack.empty() ? Expect::Done : Expect::CommaOrEnd;
}

void JsonScan::messageStarts(bool isObject)
{
    current = MessageShape();
    current.begin = static_cast<std::uint32_t>(compact.size());
    currentJsonRpc = false;
    currentIdText = QByteArray();
    // A non-object element clears rpcOnly and frees the shapes. Nothing here sets rpcOnly again,
    // so no later message is recorded.
    if (!isObject && rpcOnly) {
        rpcOnly = false;
        shapes = {};
    }
}

void JsonScan::messageEnded()
{
    // Only JSON-RPC message objects are noted: anything else makes the whole
    // message unusable, and a top-level array of tiny elements must not cost
    // a record each.
    if (!rpcOnly)
        return;
    // A message whose jsonrpc member is not the string 2.0 has the same effect on the whole input.
    if (!currentJsonRpc) {
        rpcOnly = false;
        shapes = {};
        return;
    }
    if (keepText) {
        // end is taken after the closing brace is emitted, so begin to end spans the whole
        // message. A top-level array is never sorted, so these offsets stay valid.
        current.end = static_cast<std::uint32_t>(compact.size());
        shapes.push_back(current);
    }
}

void JsonScan::keyEnded()
{
    token = Token::None;
    isKey = false;
    expect = Expect::Colon;
    member = Capture::Other;
    if (keepText && stack.back() == '{') {
        // This runs after the closing quote is emitted, so the recorded key length includes both
        // quotes.
        const Member added{static_cast<std::uint32_t>(keyStart), static_cast<std::uint32_t>(compact.size() - keyStart)};
        if (members.size() > objectMembers.back() && !objectUnordered.back()) {
            // A key that is not plain ASCII is decoded only once its object
            // closes, with all its keys at once.
            const QByteArrayView previous(compact.constData() + members.back().start, members.back().keyLength);
            const QByteArrayView key(compact.constData() + added.start, added.keyLength);
            // An object stays marked as ordered only while every key is plain and strictly above
            // the one before. "a" then "b" keeps it ordered, while "b" then "a", or a repeated
            // "a", marks it for sorting, which also drops duplicates.
            if (!isPlainKey(previous) || !isPlainKey(key) || !keyLess(previous, key))
                objectUnordered.back() = 1;
        }
        members.push_back(added);
    }
    if (!capturing)
        return;
    capturing = false;
    QByteArray key = captured.mid(1, captured.size() - 2);
    if (key.contains('\\'))
        key = keyText(captured).toUtf8();
    captured = QByteArray();
    MessageShape &shape = current;
    if (key == "id") {
        member = Capture::Id;
        shape.hasId = true;
        // A repeated id or jsonrpc member resets what the earlier one left, so the last of them
        // decides, just as the sort keeps the last member.
        currentIdText = QByteArray();
    } else if (key == "jsonrpc") {
        member = Capture::JsonRpc;
        currentJsonRpc = false;
    } else if (key == "result") {
        shape.hasResult = true;
    } else if (key == "error") {
        shape.hasError = true;
    } else if (key == "method") {
        shape.hasMethod = true;
    }
}

bool JsonScan::stringByte(unsigned char c)
{
    const char byte = static_cast<char>(c);
    if (escape == 1) {
        if (c == 'u')
            escape = 2;
        else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't')
            escape = 0;
        else
            return false;
    } else if (escape >= 2) {
        if (!isHex(c))
            return false;
        escape = escape == 5 ? 0 : escape + 1;
    } else if (utf8Left > 0) {
        // utf8Low and utf8High bound the next continuation byte. Only the first continuation byte
        // can be narrowed by its lead; later ones use 0x80 to 0xBF.
        if (c < utf8Low || c > utf8High)
            return false;
        utf8Low = 0x80;
        utf8High = 0xBF;
        --utf8Left;
    } else if (c == '"') {
        // The closing quote is emitted before keyEnded or valueEnded, so a key's length and a
        // captured value both include it.
        emit(&byte, 1);
        if (isKey)
            keyEnded();
        else
            valueEnded();
        return true;
    } else if (c == '\\') {
        escape = 1;
    } else if (c < 0x20) {
        return false;
    } else if (c >= 0x80) {
        // A UTF-8 lead byte: no overlong forms, no surrogates, nothing past U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            utf8Left = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            utf8Left = 2;
            // For example, ED A0 80, which would be U+D800, fails because A0 is above the 0x9F
            // bound set here.
            if (c == 0xE0)
                utf8Low = 0xA0;
            else if (c == 0xED)
                utf8High = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            utf8Left = 3;
            if (c == 0xF0)
                utf8Low = 0x90;
            else if (c == 0xF4)
                utf8High = 0x8F;
        } else {
            return false;
        }
    }
    // Escapes and multi-byte sequences go into the compact text as written; escapes are never
    // rewritten.
    emit(&byte, 1);
    return true;
}

bool JsonScan::numberByte(char c, bool *taken)
{
    int next = -1;
    switch (numberState) {
    case 0: // after '-'
        next = c == '0' ? 1 : (isDigit(c) ? 2 : -1);
        break;
    case 1: // a leading zero
        next = c == '.' ? 3 : (c == 'e' || c == 'E') ? 5 : -1;
        break;
    case 2: // integer digits
        next = isDigit(c) ? 2 : c == '.' ? 3 : (c == 'e' || c == 'E') ? 5 : -1;
        break;
    case 3: // after '.'
        next = isDigit(c) ? 4 : -1;
        break;
    case 4: // fraction digits
        next = isDigit(c) ? 4 : (c == 'e' || c == 'E') ? 5 : -1;
        break;
    case 5: // after 'e'
        next = (c == '+' || c == '-') ? 6 : isDigit(c) ? 7 : -1;
        break;
    case 6: // after the exponent's sign
        next = isDigit(c) ? 7 : -1;
        break;
    case 7: // exponent digits
        next = isDigit(c) ? 7 : -1;
        break;
    }
    if (next >= 0) {
        numberState = next;
        emit(&c, 1);
        *taken = true;
        return true;
    }
    *taken = false;
    // Only states 1, 2, 4 and 7 may end a number, so "-", "1." or "1e" before a comma fail. A
    // leading zero ends the number at once, so in "01" the 1 is read as structure and fails.
    if (numberState != 1 && numberState != 2 && numberState != 4 && numberState != 7)
        return false;
    valueEnded(); // the byte after the number is read again as structure
    return true;
}

bool JsonScan::literalByte(char c)
{
    // literalAt indexes the next expected character, so a literal split across chunks carries on.
    // A wrong byte, as in "trux", fails.
    if (c != literal[literalAt])
        return false;
    emit(&c, 1);
    if (literal[++literalAt] == '\0')
        valueEnded();
    return true;
}

QByteArray messageId(const QByteArray &text, const MessageShape &shape)
{
    // Yields the raw text of the message's id member, such as 7 or a quoted string, or empty bytes
    // when the message has none.
    return compactMember(QByteArrayView(text).sliced(shape.begin, shape.end - shape.begin), QLatin1StringView("id"))
        .toByteArray();
}

qsizetype memberInsertPoint(const QByteArray &object, const QString &key)
{
    // Walks a compact object whose keys are in order and returns where key belongs: at the first
    // member whose key sorts above it, or at the closing brace. An equal key is passed, so the new
    // member lands after it. For {} the result is offset 1.
    const QByteArray quoted = compactJson(QJsonValue(key));
    const qsizetype size = object.size();
    qsizetype at = 1;
    while (at < size && object.at(at) == '"') {
        const qsizetype keyEnd = stringEnd(object, at);
        if (keyLess(quoted, QByteArrayView(object.constData() + at, keyEnd - at)))
            return at;
        const qsizetype valueEnd = compactValueEnd(object, keyEnd + 1);
        // No comma after a value means it was the last member. The offset is clamped in case the
        // text is cut off.
        if (valueEnd >= size || object.at(valueEnd) != ',')
            return std::min(valueEnd, size);
        at = valueEnd + 1;
    }
    return std::min(at, size);
}

void insertMember(QByteArray &object, const QString &key, QByteArrayView valueText)
{
    const QByteArray member = compactJson(QJsonValue(key)) + ':' + valueText.toByteArray();
    const qsizetype at = memberInsertPoint(object, key);
    // Worked case: in {"b":1}, key a goes in at offset 1 as "a":2 followed by a comma. Key c lands
    // at the brace at offset 6 and gets a leading comma. An empty object gets no comma at all.
    if (at >= object.size() || object.at(at) == '}')
        object.insert(at, (at > 1 ? "," : "") + member);
    else
        object.insert(at, member + ',');
}

qsizetype compactValueEnd(QByteArrayView text, qsizetype at)
{
    // This needs compact text. A scalar ends at the next comma or closing bracket, with no white
    // space to skip. A container ends just past its matching bracket, with strings skipped whole
    // so brackets inside them are not counted. Unbalanced input gives the size.
    const qsizetype size = text.size();
    if (at >= size)
        return size;
    const char first = text.at(at);
    if (first == '"')
        return stringEnd(text, at);
    if (first != '{' && first != '[') {
        while (at < size && text.at(at) != ',' && text.at(at) != '}' && text.at(at) != ']')
            ++at;
        return at;
    }
    int depth = 0;
    for (qsizetype i = at; i < size; ++i) {
        const char c = text.at(i);
        if (c == '"') {
            i = stringEnd(text, i) - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return size;
}

QByteArrayView compactMember(QByteArrayView object, QLatin1StringView key)
{
    const qsizetype size = object.size();
    if (size < 2 || object.front() != '{')
        return {};
    qsizetype at = 1;
    while (at < size && object.at(at) == '"') {
        const qsizetype keyEnd = stringEnd(object, at);
        const qsizetype valueStart = keyEnd + 1; // past the colon
        const qsizetype valueEnd = compactValueEnd(object, valueStart);
        const QByteArrayView quoted = object.sliced(at, keyEnd - at);
        // Keys with escapes are decoded before the comparison; plain keys compare byte for byte
        // with the Latin-1 name. The first match wins, and in scanned compact text each key
        // appears once.
        const bool match = quoted.contains('\\') ? keyText(quoted) == key
                                                  : quoted.sliced(1, quoted.size() - 2) == QByteArrayView(key.data(), key.size());
        if (match)
            return object.sliced(valueStart, valueEnd - valueStart);
        at = valueEnd + 1; // past the comma
    }
    return {};
}

bool CompactElements::next(QByteArrayView *element)
{
    // Walks the elements of a compact array from at, stopping at the closing bracket, at the end,
    // or at text that is not an array. For [1,{"a":2}] it yields 1, then {"a":2}, then false.
    if (at >= array.size() || array.at(at) == ']' || array.front() != '[')
        return false;
    const qsizetype end = compactValueEnd(array, at);
    *element = array.sliced(at, end - at);
    at = end + 1; // past the comma
    return true;
}

void TopLevelIdScan::feed(const char *data, qsizetype size)
{
    // The result is not checked here. After a failure, the scan itself refuses every later feed.
    scan.feed(data, size);
}

QByteArray TopLevelIdScan::idText() const
{
    // A top-level array has no single id, so it gives empty text. Otherwise the scan's last id
    // text is passed to RequestId::fromJson.
    if (scan.isArray())
        return QByteArray();
    return RequestId::fromJson(scan.lastIdText()).text();
}

} // namespace KyoCliMcp
