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
        {"id":null,"error":{},"jsonrpc":"2.0"}, {"result":1,"jsonrpc":"2.1"}, {"id":1.5,"method":"m"},
        {"id":{"a":1},"error":1}, 5, {"j\u0073onrpc":"2\u002e0","\u0069d":"x"} ])";
    JsonScan scan;
    ASSERT_TRUE(scanSplit(scan, batch, 17));
    ASSERT_TRUE(scan.isArray());
    const QList<MessageShape> &shapes = scan.messages();
    ASSERT_EQ(shapes.size(), 7);
    const struct {
        bool isObject, jsonRpc, hasId;
        const char *id; // compact JSON of the id, "" when undefined
        bool hasResult, hasError, hasMethod;
        const char *text;
    } expected[] = {
        {true, true, true, "1", true, false, false, R"({"jsonrpc":"2.0","id":1,"result":{"id":9,"jsonrpc":"1"}})"},
        {true, true, true, "null", false, true, false, R"({"id":null,"error":{},"jsonrpc":"2.0"})"},
        {true, false, false, "", true, false, false, R"({"result":1,"jsonrpc":"2.1"})"},
        {true, false, true, "1.5", false, false, true, R"({"id":1.5,"method":"m"})"},
        {true, false, true, "{}", false, true, false, R"({"id":{"a":1},"error":1})"},
        {false, false, false, "", false, false, false, "5"},
        {true, true, true, "\"x\"", false, false, false, R"({"j\u0073onrpc":"2\u002e0","\u0069d":"x"})"},
    };
    for (qsizetype i = 0; i < shapes.size(); ++i) {
        SCOPED_TRACE(i);
        const MessageShape &shape = shapes.at(i);
        const auto &e = expected[i];
        EXPECT_EQ(shape.isObject, e.isObject);
        EXPECT_EQ(shape.jsonRpc, e.jsonRpc);
        EXPECT_EQ(shape.hasId, e.hasId);
        EXPECT_EQ(shape.id.isUndefined() ? QByteArray() : compactJson(shape.id), QByteArray(e.id));
        EXPECT_EQ(shape.hasResult, e.hasResult);
        EXPECT_EQ(shape.hasError, e.hasError);
        EXPECT_EQ(shape.hasMethod, e.hasMethod);
        EXPECT_EQ(scan.text().mid(shape.begin, shape.end - shape.begin), QByteArray(e.text));
    }

    const ScannedMessage single = scanMessage(R"({ "params" : {"id":1, "jsonrpc":"2.0"}, "id" : "a b" })");
    ASSERT_TRUE(single.valid);
    EXPECT_FALSE(single.isArray);
    EXPECT_EQ(single.text, QByteArray(R"({"params":{"id":1,"jsonrpc":"2.0"},"id":"a b"})"));
    EXPECT_EQ(single.shapes.first().id, QJsonValue(QStringLiteral("a b")));
    EXPECT_FALSE(single.shapes.first().jsonRpc);

    const struct {
        const char *bytes;
        bool message;
    } rpc[] = {{R"([{"jsonrpc":"2.0"}])", true}, {R"({"jsonrpc":"2.0"})", true}, {"[]", false},
               {R"({"jsonrpc":2})", false}, {R"([{"jsonrpc":"2.0"},1])", false}, {R"({"x":{"jsonrpc":"2.0"}})", false}};
    for (const auto &c : rpc)
        EXPECT_EQ(isJsonRpcMessage(scanMessage(c.bytes)), c.message) << c.bytes;
}

TEST(McpJsonScan, TopLevelIdOfACutLine)
{
    const QByteArray filler(5 << 20, 'x');
    const struct {
        QByteArray bytes;
        const char *id; // compact JSON of the id, "" when none
    } cases[] = {
        // the SDK's order: the id after a large params member
        {"{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"text\":\"" + filler + "\",\"id\":3},\"id\":17}", "17"},
        {"{\"params\":{\"text\":\"" + filler + "\"},\"id\":\"late\"", "\"late\""},
        {"{\"params\":{\"text\":\"" + filler, ""},
        {"{\"id\":1.5,\"params\":\"" + filler, ""},
        {"[{\"id\":1},\"" + filler + "\"]", ""},
        {"{\"params\":\"" + filler + "\\q\",\"id\":4}", ""},
    };
    for (const auto &c : cases) {
        const QJsonValue id = oversizeLineId(c.bytes);
        EXPECT_EQ(id.isUndefined() ? QByteArray() : compactJson(id), QByteArray(c.id)) << c.bytes.left(80).toStdString();
    }
}
