// The bridge's one-pass reading of JSON-RPC messages: whether bytes are one
// JSON object or array (Qt's parser is the reference), the compact text,
// the top-level members it decides by, and the top-level id of a line that
// is cut short.
#include "mcp/json_helpers.h"
#include "mcp/json_scan.h"
#include "mcp/mcp_relay.h"
#include "mcp/relay_replies.h"

#include <QJsonDocument>

#include <algorithm>

#include <gtest/gtest.h>

using namespace KyoCliMcp;

namespace {

// Feeds the bytes in two pieces, cut at `split`.
bool scanSplit(JsonScan &scan, const QByteArray &bytes, qsizetype split)
{
    scan.feed(bytes.left(split));
    scan.feed(bytes.mid(split));
    return scan.finish();
}

bool qtAccepts(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    return error.error == QJsonParseError::NoError && (document.isObject() || document.isArray());
}

} // namespace

TEST(McpJsonScan, AcceptsWhatQtAccepts)
{
    const QByteArray inputs[] = {
        "{}", "[]", " {\"a\" : [1, -0.5e+3, true, false, null, \"x\"]}\r\n", "[[[[]]]]",
        "\xEF\xBB\xBF{\"bom\":1}", "{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"}", "{\"u\":\"caf\xC3\xA9 \xF0\x9F\x8E\xAC\"}",
        "[0, 10, 1.25, 1E5, -7]",
        // refused
        "", "   ", "1", "\"text\"", "null", "{", "[1,]", "{,}", "{\"a\" 1}", "{\"a\":1,}", "{}{}", "{} x", "[01]",
        "[1.]", "[-]", "[1e]", "[.5]", "[+1]", "[tru]", "[nul]", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12G4\"}",
        "{\"a\":\"tab\there\"}", "{\"a\":\"\xC0\x80\"}", "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xF5\x80\x80\x80\"}",
        "{\"a\":\"\xC3\"}", "{1:2}", "[}", "{]", "\xEF\xBB{}",
    };
    // Qt lets these through; they are not JSON, and the bridge writes what
    // it reads, so it refuses them.
    const QByteArray notJson[] = {"[1.]", "[.5]", "{\"a\":\"\\x\"}", "{\"a\":\"tab\there\"}"};
    for (const QByteArray &input : notJson) {
        JsonScan scan;
        EXPECT_FALSE(scanSplit(scan, input, 2)) << input.toStdString();
    }
    for (const QByteArray &input : inputs) {
        if (std::find(std::begin(notJson), std::end(notJson), input) != std::end(notJson))
            continue;
        for (qsizetype split = 0; split <= input.size(); ++split) {
            JsonScan scan;
            EXPECT_EQ(scanSplit(scan, input, split), qtAccepts(input)) << input.toStdString() << " split " << split;
            if (scan.finish()) {
                const QJsonDocument compact = QJsonDocument::fromJson(scan.text());
                EXPECT_EQ(compact, QJsonDocument::fromJson(input)) << input.toStdString();
            }
        }
    }
    for (const int depth : {1024, 1025}) {
        const QByteArray deep = QByteArray(depth, '[') + QByteArray(depth, ']');
        JsonScan scan;
        EXPECT_EQ(scanSplit(scan, deep, depth), qtAccepts(deep)) << depth;
    }
    // Only white space leaves the text.
    JsonScan scan;
    EXPECT_TRUE(scanSplit(scan, " {\"a b\" :\t[ 1 ,\n\"c d\" ] } ", 9));
    EXPECT_EQ(scan.text(), QByteArray(R"({"a b":[1,"c d"]})"));
}

TEST(McpJsonScan, MessageShapes)
{
    const QByteArray batch = R"([ {"jsonrpc":"2.0","id":1,"result":{"id":9,"jsonrpc":"1"}},
        {"id":null,"error":{},"jsonrpc":"2.0"}, {"jsonrpc":"2.0","method":"m","id":{"a":1}},
        {"j\u0073onrpc":"2\u002e0","\u0069d":"x","id":"y"} ])";
    JsonScan scan;
    ASSERT_TRUE(scanSplit(scan, batch, 17));
    ASSERT_TRUE(scan.isArray());
    ASSERT_TRUE(scan.jsonRpcOnly());
    const MessageShapes &shapes = scan.messages();
    ASSERT_EQ(shapes.size(), 4u);
    const struct {
        bool hasId;
        const char *id; // the id as the text holds it, "" when none
        bool hasResult, hasError, hasMethod;
        const char *text; // members in key order
    } expected[] = {
        {true, "1", true, false, false, R"({"id":1,"jsonrpc":"2.0","result":{"id":9,"jsonrpc":"1"}})"},
        {true, "null", false, true, false, R"({"error":{},"id":null,"jsonrpc":"2.0"})"},
        {true, R"({"a":1})", false, false, true, R"({"id":{"a":1},"jsonrpc":"2.0","method":"m"})"},
        // the same key spelled twice: its last member stays
        {true, "\"y\"", false, false, false, R"({"id":"y","j\u0073onrpc":"2\u002e0"})"},
    };
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        SCOPED_TRACE(i);
        const MessageShape &shape = shapes.at(i);
        const auto &e = expected[i];
        EXPECT_EQ(shape.hasId, e.hasId);
        EXPECT_EQ(messageId(scan.text(), shape), QByteArray(e.id));
        EXPECT_EQ(shape.hasResult, e.hasResult);
        EXPECT_EQ(shape.hasError, e.hasError);
        EXPECT_EQ(shape.hasMethod, e.hasMethod);
        EXPECT_EQ(scan.text().mid(shape.begin, shape.end - shape.begin), QByteArray(e.text));
    }

    const ScannedMessage single = scanMessage(R"({ "params" : {"id":1, "jsonrpc":"2.0"}, "id" : "a b", "jsonrpc":"2.0" })");
    ASSERT_TRUE(single.valid);
    EXPECT_FALSE(single.isArray);
    EXPECT_EQ(single.text, QByteArray(R"({"id":"a b","jsonrpc":"2.0","params":{"id":1,"jsonrpc":"2.0"}})"));
    EXPECT_EQ(single.idText, QByteArray(R"("a b")"));

    // One element that is no JSON-RPC message object makes the whole reply
    // unusable, and no element of it is recorded: a top-level array of tiny
    // elements costs no record per element.
    for (const QByteArray &bytes :
         {QByteArray("[" + QByteArray("0,").repeated(1000) + R"({"jsonrpc":"2.0","id":1,"result":{}}])"),
          QByteArray(R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.1"},{"jsonrpc":"2.0"}])"),
          QByteArray(R"([{"jsonrpc":"2.0","id":1,"result":{}},5,{"jsonrpc":"2.0"}])")}) {
        const ScannedMessage message = scanMessage(bytes);
        EXPECT_TRUE(message.valid);
        EXPECT_FALSE(message.jsonRpcOnly);
        EXPECT_TRUE(message.shapes.empty()) << message.shapes.size();
    }

    const struct {
        const char *bytes;
        bool message;
    } rpc[] = {{R"([{"jsonrpc":"2.0"}])", true}, {R"({"jsonrpc":"2.0"})", true}, {"[]", false},
               {R"({"jsonrpc":2})", false}, {R"([{"jsonrpc":"2.0"},1])", false}, {R"({"x":{"jsonrpc":"2.0"}})", false},
               {R"({"jsonrpc":"2.0","jsonrpc":"1"})", false}, {R"({"jsonrpc":"1","jsonrpc":"2.0"})", true}};
    for (const auto &c : rpc)
        EXPECT_EQ(isJsonRpcMessage(scanMessage(c.bytes)), c.message) << c.bytes;
}

TEST(McpJsonScan, MembersInKeyOrder)
{
    const struct {
        const char *input;
        const char *text;
    } cases[] = {
        {R"({"id":21,"result":{"z":1,"a":[1,2]},"jsonrpc":"2.0"})", R"({"id":21,"jsonrpc":"2.0","result":{"a":[1,2],"z":1}})"},
        // nested objects, objects inside arrays, empty objects
        {R"({"b":{"y":{},"x":[{"d":1,"c":{"f":0,"e":0}}]},"a":{}})", R"({"a":{},"b":{"x":[{"c":{"e":0,"f":0},"d":1}],"y":{}}})"},
        // a repeated key keeps its last value, wherever the repeat stands
        {R"({"a":1,"b":2,"a":{"q":3,"p":4}})", R"({"a":{"p":4,"q":3},"b":2})"},
        {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
        {R"({"id":1,"\u0069d":2})", R"({"\u0069d":2})"},
        // keys compare by what they spell; the spelling stays
        {R"({"\u0062":1,"a":2,"c":3})", R"({"a":2,"\u0062":1,"c":3})"},
        {R"({"\/":1,"\"":2,"\\":3,"a\tb":4,"\u0022a":5})", R"({"\"":2,"\u0022a":5,"\/":1,"\\":3,"a\tb":4})"},
        {R"({"\ue000":2,"\ud83d\ude00":1,"\u00e9":3})", R"({"\u00e9":3,"\ud83d\ude00":1,"\ue000":2})"},
        // keys alike in their first 12 bytes and more
        {R"({"pppppppppppppppppp\u0062":1,"ppppppppppppppppppa":2,"pppppppppppppppppp":3})",
         R"({"pppppppppppppppppp":3,"ppppppppppppppppppa":2,"pppppppppppppppppp\u0062":1})"},
        {R"({"pppppppppppppppppb":1,"pppppppppppppppppp":2,"pppppppppppppppppa":3})",
         R"({"pppppppppppppppppa":3,"pppppppppppppppppb":1,"pppppppppppppppppp":2})"},
        // by UTF-16 code units, as a parsed object keeps them: U+1F600 before U+E000
        {"{\"\xEE\x80\x80\":1,\"\xF0\x9F\x98\x80\":2}", "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"},
        {R"({"ab":1,"a":2,"":3,"B":4,"_":5})", R"({"":3,"B":4,"_":5,"a":2,"ab":1})"},
        // numbers keep their spelling; strings holding braces and commas stay whole
        {R"({"n":1.50,"m":1E5,"l":-0})", R"({"l":-0,"m":1E5,"n":1.50})"},
        {R"({"s":"},{\",\"a\":","a":"x,y"})", R"({"a":"x,y","s":"},{\",\"a\":"})"},
        {R"([{"b":1,"a":2},{"d":1,"c":2}])", R"([{"a":2,"b":1},{"c":2,"d":1}])"},
    };
    for (const auto &c : cases) {
        const QByteArray input(c.input);
        for (const qsizetype split : {qsizetype(0), input.size() / 2, input.size() - 1}) {
            JsonScan scan;
            ASSERT_TRUE(scanSplit(scan, input, split)) << c.input;
            EXPECT_EQ(scan.text(), QByteArray(c.text)) << c.input;
            // the same value as a parser reads it
            EXPECT_EQ(QJsonDocument::fromJson(scan.text()), QJsonDocument::fromJson(input)) << c.input;
        }
    }
    // A wide object: members out of order and a repeated key, far apart.
    QByteArray wide("{");
    QByteArray wideSorted("{");
    for (int n = 99; n >= 0; --n)
        wide.append(QByteArray("\"k") + QByteArray::number(n).rightJustified(3, '0') + "\":" + (n == 50 ? "[0]" : "0") + ',');
    wide.append("\"k050\":{\"b\":1,\"a\":2}}");
    for (int n = 0; n < 100; ++n)
        wideSorted.append(QByteArray(n ? "," : "") + "\"k" + QByteArray::number(n).rightJustified(3, '0') + "\":"
                          + (n == 50 ? "{\"a\":2,\"b\":1}" : "0"));
    wideSorted.append('}');
    JsonScan wideScan;
    ASSERT_TRUE(scanSplit(wideScan, wide, 300));
    EXPECT_EQ(wideScan.text(), wideSorted);
    // The same with every key spelled with an escape, and the repeat
    // spelled without one.
    QByteArray escaped = wide;
    escaped.replace("\"k", "\"\\u006b");
    escaped.replace("\"\\u006b050\":{", "\"k050\":{");
    QByteArray escapedSorted = wideSorted;
    escapedSorted.replace("\"k", "\"\\u006b");
    escapedSorted.replace("\"\\u006b050\":{", "\"k050\":{");
    JsonScan escapedScan;
    ASSERT_TRUE(scanSplit(escapedScan, escaped, 300));
    EXPECT_EQ(escapedScan.text(), escapedSorted);

    // The id that counts is the one the text keeps.
    const ScannedMessage twice = scanMessage(R"({"jsonrpc":"2.0","id":1,"result":{},"id":2})");
    EXPECT_EQ(twice.text, QByteArray(R"({"id":2,"jsonrpc":"2.0","result":{}})"));
    EXPECT_EQ(twice.idText, QByteArray("2"));

    // Where a member with a given key goes in such a text.
    const struct {
        const char *object;
        const char *at; // the text from the insert point on
    } points[] = {
        {R"({"jsonrpc":"2.0","result":{}})", R"("jsonrpc":"2.0","result":{}})"},
        {R"({"error":{"id":"}"},"jsonrpc":"2.0"})", R"("jsonrpc":"2.0"})"},
        {R"({"_meta":[{"id":1}],"error":1})", "}"},
        {R"({"\u0065rror":1,"result":2})", R"("result":2})"},
        {"{}", "}"},
    };
    for (const auto &p : points) {
        const QByteArray object(p.object);
        EXPECT_EQ(object.mid(memberInsertPoint(object, QStringLiteral("id"))), QByteArray(p.at)) << p.object;
    }
}

TEST(McpJsonScan, Utf8FormsInStrings)
{
    const struct {
        const char *bytes; // inside a string
        bool accepted;
    } forms[] = {
        {"\x7F", true}, {"\xC2\x80", true}, {"\xDF\xBF", true}, {"\xE0\xA0\x80", true}, {"\xED\x9F\xBF", true},
        {"\xEE\x80\x80", true}, {"\xEF\xBF\xBF", true}, {"\xF0\x90\x80\x80", true}, {"\xF4\x8F\xBF\xBF", true},
        // over-long forms
        {"\xC0\x80", false}, {"\xC1\xBF", false}, {"\xE0\x80\x80", false}, {"\xE0\x9F\xBF", false},
        {"\xF0\x80\x80\x80", false}, {"\xF0\x8F\xBF\xBF", false},
        // surrogates
        {"\xED\xA0\x80", false}, {"\xED\xBF\xBF", false},
        // past U+10FFFF
        {"\xF4\x90\x80\x80", false}, {"\xF4\xBF\xBF\xBF", false}, {"\xF5\x80\x80\x80", false},
        {"\xF7\xBF\xBF\xBF", false}, {"\xF8\x88\x80\x80\x80", false}, {"\xFF", false},
        // cut short, a stray continuation byte, a lead byte where a continuation belongs
        {"\xC3", false}, {"\xE2\x82", false}, {"\xF0\x9F\x98", false}, {"\x80", false}, {"\xBF", false},
        {"\xC3\xC3\xA9", false}, {"\xE2\x28\xA1", false},
    };
    for (const auto &f : forms) {
        const QByteArray input = QByteArray("{\"s\":\"") + f.bytes + "\"}";
        for (qsizetype split = 0; split <= input.size(); ++split) {
            JsonScan scan;
            EXPECT_EQ(scanSplit(scan, input, split), f.accepted) << QByteArray(f.bytes).toHex().toStdString();
        }
    }
}

TEST(McpJsonScan, TopLevelIdOfACutLine)
{
    const QByteArray filler(5 << 20, 'x');
    const struct {
        QByteArray bytes;
        const char *id; // the id as written, "" when none
    } cases[] = {
        // the SDK's order: the id after a large params member
        {"{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"text\":\"" + filler + "\",\"id\":3},\"id\":17}", "17"},
        {"{\"params\":{\"text\":\"" + filler + "\"},\"id\":\"late\"", "\"late\""},
        {"{\"params\":{\"text\":\"" + filler, ""},
        {"{\"id\":1.5,\"params\":\"" + filler, ""},
        {"[{\"id\":1},\"" + filler + "\"]", ""},
        // the last of repeated ids, as the line's parsed value holds it
        {"{\"id\":1,\"params\":\"" + filler + "\",\"id\":2}", "2"},
        {"{\"id\":\"a\\ud800\",\"params\":\"" + filler, "\"a\\ud800\""},
        {"{\"params\":\"" + filler + "\\q\",\"id\":4}", ""},
        // numbers kept as they were written
        {"{\"params\":\"" + filler + "\",\"id\":12345678901234567891}", "12345678901234567891"},
        {"{\"params\":\"" + filler + "\",\"id\":1E2,", "1E2"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(oversizeLineId(c.bytes), QByteArray(c.id)) << c.bytes.left(80).toStdString();
}

TEST(McpJsonScan, MembersOfCompactText)
{
    // A member's value as written, looked up in the compact text the scan
    // keeps: keys read with their escapes undone, nested members never
    // taken, every kind of value skipped whole.
    const struct {
        const char *json;
        const char *key;
        const char *value; // nullptr: no such member
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":12345678901234567891,"method":"m"})", "id", "12345678901234567891"},
        {R"({"\u0069d":1e2,"jsonrpc":"2.0"})", "id", "1e2"},
        {R"({"a":{"id":1},"b":["id",{"id":2}],"c":"}\"id\":3,","id":-0})", "id", "-0"},
        {R"({"a":{"id":1}})", "id", nullptr},
        {R"({"id":"x\"y"})", "id", R"("x\"y")"},
        {R"({"id":{"a":[1,{"b":"]}"}]}})", "id", R"({"a":[1,{"b":"]}"}]})"},
        {R"({"params":{"requestId":7,"x":[]}})", "params", R"({"requestId":7,"x":[]})"},
        {R"({})", "id", nullptr},
    };
    for (const auto &c : cases) {
        JsonScan scan;
        ASSERT_TRUE(scanSplit(scan, c.json, 5)) << c.json;
        const QByteArrayView value = compactMember(scan.text(), QLatin1StringView(c.key));
        EXPECT_EQ(value.isNull(), c.value == nullptr) << c.json;
        if (c.value) {
            EXPECT_EQ(value.toByteArray(), QByteArray(c.value)) << c.json;
        }
    }

    JsonScan batch;
    ASSERT_TRUE(scanSplit(batch, R"([1, {"id":"a,b"}, [2,[3]], "x]", {}])", 7));
    CompactElements elements(batch.text());
    QList<QByteArray> seen;
    QByteArrayView element;
    while (elements.next(&element))
        seen.append(element.toByteArray());
    EXPECT_EQ(seen, (QList<QByteArray>{"1", R"({"id":"a,b"})", "[2,[3]]", R"("x]")", "{}"}));
    CompactElements none("[]");
    EXPECT_FALSE(none.next(&element));
}

TEST(McpJsonScan, KeyEscapesSpellTheirOwnCharacter)
{
    // A key with a one-letter escape and the key with that letter in its
    // place are two keys: both stay, in the order of what they spell (a
    // control character before any letter), as a parsed object keeps them.
    for (const char letter : {'b', 'f', 'n', 'r', 't'}) {
        const QByteArray escaped = QByteArray("\"k\\") + letter + '"';
        const QByteArray plain = QByteArray("\"k") + letter + '"';
        const QByteArray sorted = "{" + escaped + ":1," + plain + ":2}";
        for (const QByteArray &input : {sorted, "{" + plain + ":2," + escaped + ":1}"}) {
            JsonScan scan;
            ASSERT_TRUE(scanSplit(scan, input, 3)) << input.constData();
            EXPECT_EQ(scan.text(), sorted) << input.constData();
            EXPECT_EQ(QJsonDocument::fromJson(scan.text()), QJsonDocument::fromJson(input)) << input.constData();
            const char key[] = {'k', letter, 0};
            EXPECT_EQ(compactMember(scan.text(), QLatin1StringView(key)).toByteArray(), QByteArray("2"))
                << input.constData();
        }
    }
}
