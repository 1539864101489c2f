// The protocol handler and its line entry: one table of input line and the
// exact reply line (compact JSON, members in key order), then batches and
// the tool registry's guarantees.
#include "mcp/mcp_protocol.h"
#include "mcp/mcp_relay.h"
#include "mcp/tool_registry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace KyoCliMcp;

namespace {

// Fixture holds one registry with every toolTable() definition, all sharing a single fallback
// handler, and a protocol bound to it with the version "9.9". That version comes back as
// serverInfo's version in the reply to the ping that carries the two _meta members.
struct Fixture {
    KyoToolRegistry registry;
    KyoMcpProtocol protocol{&registry, QStringLiteral("9.9")};
    Fixture()
    {
        // Registered without handlers of their own, so calls to these tools go to the fallback set
        // next; CallResults shows that without a fallback such a tool reports it isn't available.
        for (const KyoToolDefinition &definition : toolTable())
            registry.registerTool(definition);
        // Echoes the arguments under "args" with the text "done". The get_now_playing row shows
        // both in the reply: the text item first, then the structured content as compact JSON;
        // null arguments arrive as an empty object.
        registry.setFallbackHandler([](const QJsonObject &arguments, const KyoToolContext &, ToolReply reply) {
            KyoToolResult result;
            result.structuredContent = QJsonObject{{QStringLiteral("args"), arguments}};
            result.text = QStringLiteral("done");
            reply(result);
        });
    }
    // The answer written for one line; "-" when the handler answered nothing.
    std::string answer(const QByteArray &line)
    {
        // Stays "(no call)" only when handleIncoming never invokes the callback before returning;
        // the rows with an empty expected text tell that apart from "-".
        std::string out = "(no call)";
        // `out` is read as soon as handleIncoming returns, so every row relies on its answer being
        // delivered synchronously, as the fallback does by calling reply at once.
        protocol.handleIncoming(KyoMcpProtocol::Incoming{line}, KyoToolContext{},
                                [&out](const KyoMcpProtocol::Outgoing &reply) {
                                    out = reply.body.isEmpty() ? "-" : reply.body.toStdString();
                                });
        return out;
    }
};

// Builds the exact compact text of an error reply, members in key order: "error" (code, then
// message), "id" only for a non-null id, "jsonrpc" last. For example, err("4", -32600, "x") gives
// {"error":{"code":-32600,"message":"x"},"id":4,"jsonrpc":"2.0"}. The message is pasted as it is,
// so callers pass it already JSON-escaped, as the jsonrpc row does with \\\".
std::string err(const char *id, int code, const char *message)
{
    std::string text = std::string("{\"error\":{\"code\":") + std::to_string(code) + ",\"message\":\"" + message + "\"}";
    if (id)
        text += std::string(",\"id\":") + id;
    return text + ",\"jsonrpc\":\"2.0\"}";
}

// An empty `expected` means the exact reply is not compared; the row only requires that some body
// was written.
struct LineCase {
    std::string line;
    std::string expected;
};

// The tail of the message for a bad escape, already written as JSON text, so every backslash the
// reader sees appears twice here again. Byte 108 fits the one row that uses it: the backslash of
// C:\Users sits 107 bytes into that line, so the message counts bytes from 1.
const QByteArray escapeHint =
    "at byte 108 is not a JSON escape. Inside a JSON string a backslash starts an escape, so write each backslash in a "
    "Windows path twice (C:\\\\\\\\Users\\\\\\\\...) or use forward slashes (C:/Users/...).";

} // namespace

// All rows go through the same Fixture, one after another in table order.
TEST(McpProtocol, LineTable)
{
    Fixture f;
    // The two _meta members a 2026-07-28 request carries. With both present, ping gets serverInfo
    // and resultType, while a batch with one such member is refused as a whole.
    const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
    // Ids come back only when they are strings or integers (1.5 and null give none). Notifications
    // and responses give "-". Byte 41 in the garbage rows counts from 1: the first object is 40
    // bytes, so byte 41 is the comma or brace after it. In batches, notifications get no entry,
    // and a non-object member gets an error without an id, in its place.
    const LineCase cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {"  \xEF\xBB\xBF {\"jsonrpc\":\"2.0\",\"id\":\"\",\"method\":\"ping\"} ", R"({"id":"","jsonrpc":"2.0","result":{}})"},
        {"   ", err(nullptr, -32700, "Parse error: the body is empty")},
        {"\xEF\xBB\xBF", err(nullptr, -32700, "Parse error: the body is empty")},
        {"12", err(nullptr, -32600, "Invalid request: send one JSON-RPC request object")},
        {R"("x")", err(nullptr, -32600, "Invalid request: send one JSON-RPC request object")},
        {"[]", err(nullptr, -32600, "Invalid request: the batch is empty")},
        {R"({"jsonrpc":"1.0","method":"x"})", err(nullptr, -32600, "Invalid request: jsonrpc must be \\\"2.0\\\"")},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "-"},
        {R"({"jsonrpc":"2.0","id":4,"result":{}})", "-"},
        {R"({"jsonrpc":"2.0","id":4})", err("4", -32600, "Invalid request: method is missing")},
        {R"({"jsonrpc":"2.0","id":4,"method":""})", err("4", -32600, "Invalid request: method must be a string")},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", err(nullptr, -32600, "Invalid request: id must be a string or an integer")},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", err(nullptr, -32600, "Invalid request: id must be a string or an integer")},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})", err("1", -32602, "Invalid params: params must be an object")},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":[]}})", err("1", -32602, "Invalid params: _meta must be an object")},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", ""},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":""}})",
         err("1", -32602, "Invalid params: initialize needs params.protocolVersion")},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
         err("1", -32602, "Invalid params: _meta io.modelcontextprotocol/clientCapabilities is required")},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":5}}})",
         err("1", -32602, "Invalid params: _meta io.modelcontextprotocol/protocolVersion must be a version string")},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1999-01-01"}}})",
         R"({"error":{"code":-32022,"data":{"requested":"1999-01-01","supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"]},"message":"Unsupported protocol version"},"id":1,"jsonrpc":"2.0"})"},
        {("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{" + meta + "}}"),
         R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"kyo","title":"Kyo","version":"9.9"}},"resultType":"complete"}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})",
         err("1", -32602, "Invalid params: server/discover needs _meta io.modelcontextprotocol/protocolVersion")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})",
         err("1", -32602, "Invalid params: unknown cursor (Kyo lists every tool on one page)")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":""}})", err("1", -32602, "Invalid params: tools/call needs params.name")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_job","arguments":[]}})",
         err("1", -32602, "Invalid params: arguments must be an object")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"GET_JOB"}})", err("1", -32602, "Unknown tool: GET_JOB")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_now_playing","arguments":null}})",
         R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"done","type":"text"},{"text":"{\"args\":{}}","type":"text"}],"isError":false,"structuredContent":{"args":{}}}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"resources/read"})", err("7", -32601, "Method not found: resources/read")},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"inspect_media","arguments":{"file_path":"C:\Users\x"}}})",
         err("7", -32600, ("Invalid request: \\\\U " + escapeHint.toStdString()).c_str())},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"inspect_media","arguments":{"file_path":"C:\Users\x"}}})", "-"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"}, {"jsonrpc":"2.0","id":2,"method":"ping"})",
         err(nullptr, -32700, "Parse error: garbage at the end of the document at byte 41")},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"}{"jsonrpc":"2.0","id":2,"method":"ping"})",
         err(nullptr, -32700, "Parse error: garbage at the end of the document at byte 41")},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"n"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
         R"([{"id":1,"jsonrpc":"2.0","result":{}},{"id":2,"jsonrpc":"2.0","result":{}}])"},
        {R"([{"jsonrpc":"2.0","method":"n"},{"jsonrpc":"2.0","id":3,"result":1}])", "-"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},5])",
         R"([{"id":1,"jsonrpc":"2.0","result":{}},{"error":{"code":-32600,"message":"Invalid request: each message in a batch must be a JSON-RPC object"},"jsonrpc":"2.0"}])"},
        {("[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"},{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\",\"params\":{" + meta + "}}]").c_str(),
         err(nullptr, -32600, "Invalid request: MCP 2026-07-28 has no batches; send one JSON-RPC message per request")},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string got = f.answer(QByteArray::fromStdString(c.line));
        // The initialize row has no fixed text because its result holds the long instructions
        // string; it only has to produce a body.
        if (c.expected.empty()) {
            EXPECT_NE(got, "-");
            EXPECT_NE(got, "(no call)");
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

// Versions in the supported list come back as requested. 2026-07-28 and an unknown "1.0" are both
// answered with 2025-11-25, so initialize never answers with the meta-only version.
TEST(McpProtocol, InitializeVersions)
{
    Fixture f;
    const struct {
        const char *requested;
        const char *answered;
    } cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-06-18", "2025-06-18"}, {"2026-07-28", "2025-11-25"}, {"1.0", "2025-11-25"}};
    for (const auto &c : cases) {
        const std::string line = std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")")
            + c.requested + "\"}}";
        const QJsonObject reply = QJsonDocument::fromJson(QByteArray::fromStdString(f.answer(QByteArray::fromStdString(line)))).object();
        const QJsonObject result = reply.value(QStringLiteral("result")).toObject();
        EXPECT_EQ(result.value(QStringLiteral("protocolVersion")).toString().toStdString(), c.answered);
        // Ties the test to the exact length of the instructions text; any change to that text must
        // change this number.
        EXPECT_EQ(result.value(QStringLiteral("instructions")).toString().size(), 707);
        // Unlike the _meta-style ping, the initialize result carries no resultType.
        EXPECT_FALSE(result.contains(QStringLiteral("resultType")));
    }
}

TEST(McpProtocol, ToolsListClassicAndMeta)
{
    Fixture f;
    // A null cursor is accepted where the string "x" was refused in the table. The classic result
    // holds only "tools", with one entry per toolTable() definition.
    const QJsonObject classic = QJsonDocument::fromJson(QByteArray::fromStdString(
        f.answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":null}})"))).object();
    EXPECT_EQ(classic.value(QStringLiteral("result")).toObject().keys(), QStringList{QStringLiteral("tools")});
    EXPECT_EQ(classic.value(QStringLiteral("result")).toObject().value(QStringLiteral("tools")).toArray().size(), 24);
    // The _meta form of the same request adds caching hints and resultType to the result.
    const QJsonObject meta = QJsonDocument::fromJson(QByteArray::fromStdString(f.answer(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})")))
                                 .object().value(QStringLiteral("result")).toObject();
    EXPECT_EQ(meta.value(QStringLiteral("ttlMs")).toInt(), 300000);
    EXPECT_EQ(meta.value(QStringLiteral("cacheScope")).toString(), QStringLiteral("public"));
    EXPECT_EQ(meta.value(QStringLiteral("resultType")).toString(), QStringLiteral("complete"));
}

TEST(McpProtocol, WithoutRegistryNothingIsKnown)
{
    // With no registry, even a tool from toolTable() is an unknown tool, reported as -32602 with
    // the request's id.
    KyoMcpProtocol protocol(nullptr, QStringLiteral("1"));
    std::string out;
    protocol.handleIncoming({R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_job"}})"}, {},
                            [&out](const KyoMcpProtocol::Outgoing &reply) { out = reply.body.toStdString(); });
    EXPECT_EQ(out, err("1", -32602, "Unknown tool: get_job"));
}

TEST(McpBatches, OrderHoldsWhenALaterMemberAnswersFirst)
{
    KyoToolRegistry registry;
    // ToolsList and ListingOrderAndReplacement keep listings in table order, and the batch below
    // calls get_kyo_status, so this relies on entry 0 being that tool.
    KyoToolDefinition slow = toolTable().at(0);
    ToolReply held;
    // The handler keeps the reply and answers nothing, so the first member stays open while the
    // ping after it is answered at once.
    registry.registerTool(slow, [&held](const QJsonObject &, const KyoToolContext &, ToolReply reply) { held = reply; });
    KyoMcpProtocol protocol(&registry, QStringLiteral("1"));
    QList<QByteArray> bodies;
    protocol.handleIncoming({R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_kyo_status"}},{"jsonrpc":"2.0","id":2,"method":"ping"}])"},
                            {}, [&bodies](const KyoMcpProtocol::Outgoing &reply) { bodies.append(reply.body); });
    // The ping's answer exists but is held back: a batch is written as one body, only once every
    // member has answered.
    EXPECT_TRUE(bodies.isEmpty());
    ASSERT_TRUE(held);
    KyoToolResult result;
    result.structuredContent = QStringLiteral("ok");
    // A plain string as structured content becomes the single text item "ok" and is not echoed as
    // structuredContent, as the expected body shows.
    held(result);
    held(result); // a second reply reaches nobody
    ASSERT_EQ(bodies.size(), 1);
    EXPECT_EQ(bodies.first().toStdString(),
              R"([{"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"ok","type":"text"}],"isError":false}},{"id":2,"jsonrpc":"2.0","result":{}}])");
}

TEST(McpBatches, AnswersOfExactly64MiBAreSent)
{
    // The bound counts each answer with the byte before it (the bracket or
    // a comma): answers of exactly 64 MiB so counted are the batch's
    // answer; one byte more gets an error for each request. (Tool lists,
    // the last one's id long enough to make up the size.)
    Fixture f;
    // Every answer differs only in its id's length, so answer sizes can be adjusted by lengthening
    // one id.
    const auto member = [](const QByteArray &id) { return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/list"})"; };
    // For example, if an answer is 120 bytes, each is 121 with the '[' or ',' before it.
    const qsizetype each = qsizetype(f.answer(member("a")).size()) + 1; // with the byte before it
    for (const qsizetype extra : {0, 1}) {
        SCOPED_TRACE(extra);
        const qsizetype size = maxBatchAnswerBytes + extra;
        const qsizetype count = size / each;
        QByteArray line = "[";
        QList<QByteArray> ids;
        for (qsizetype n = 0; n < count; ++n) {
            // The last id takes the remainder as extra 'b's. With each = 121 and size = 1000,
            // count is 8 and the last id gets 1000 - 968 = 32 more bytes, so the counted answers
            // total exactly `size`.
            ids.append(n + 1 < count ? QByteArray("a") : "a" + QByteArray(size - count * each, 'b'));
            line += member(ids.last()) + (n + 1 < count ? "," : "]");
        }
        const std::string body = f.answer(line);
        if (extra) {
            // batchTooLargeAnswer takes the ids as they appear in JSON, so the quotes are added
            // before comparing.
            for (QByteArray &id : ids)
                id = '"' + id + '"';
            ASSERT_LT(body.size(), size_t(1) << 20); // not the answers
            EXPECT_EQ(body, batchTooLargeAnswer(ids).toStdString());
        } else {
            // Counting each answer with its leading byte covers everything but the final ']',
            // hence the + 1.
            EXPECT_EQ(qsizetype(body.size()), maxBatchAnswerBytes + 1); // and the closing bracket
            EXPECT_EQ(body.substr(0, 8), R"([{"id":")");
        }
    }
}

TEST(McpBatches, FindBadEscape)
{
    QByteArray sequence;
    QByteArray repaired;
    const QByteArray line = R"({"path":"C:\Users\me","ok":"\u00e9\n"} \x)";
    EXPECT_EQ(findBadEscape(line, &sequence, &repaired), 11);
    EXPECT_EQ(sequence, QByteArray("\\U"));
    EXPECT_EQ(repaired, QByteArray(R"({"path":"C:\\Users\\me","ok":"\u00e9\n"} \x)"));
    EXPECT_EQ(findBadEscape(R"({"a":"\u00g9"})", &sequence), 6);
    EXPECT_EQ(sequence, QByteArray("\\u00g9"));
    // An escaped backslash is a valid escape, and a backslash after the closing brace is outside
    // any string, so nothing is found.
    EXPECT_EQ(findBadEscape(R"({"a":"ok\\"} \q)"), -1);
}

TEST(McpRegistry, ListingOrderAndReplacement)
{
    // The extra tool is registered first and the table backwards. The listing still gives the
    // table tools in table order and the extra tool after them, and registering entry 3 again
    // leaves the count at 25.
    KyoToolRegistry registry;
    KyoToolDefinition extra;
    extra.name = QStringLiteral("zz_extra");
    extra.inputSchema = objectSchema({}, {});
    registry.registerTool(extra);
    const QList<KyoToolDefinition> &table = toolTable();
    for (qsizetype i = table.size() - 1; i >= 0; --i)
        registry.registerTool(table.at(i));
    registry.registerTool(table.at(3)); // again: keeps its place
    const QList<const KyoToolRegistry::Entry *> listed = registry.listedTools();
    ASSERT_EQ(listed.size(), 25);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(listed.at(i)->definition.name, table.at(i).name);
    EXPECT_EQ(listed.at(24)->definition.name, extra.name);
}

TEST(McpRegistry, CallResults)
{
    KyoToolRegistry registry;
    for (const KyoToolDefinition &definition : toolTable())
        registry.registerTool(definition);
    QList<QJsonObject> results;
    const ToolReply collect = [&results](const KyoToolResult &r) { results.append(r.structuredContent.toObject()); };
    // Argument checks run before the handler lookup: get_job without job_id fails as
    // invalid_arguments although it has no handler.
    registry.call(QStringLiteral("get_job"), {}, {}, collect);          // invalid before the missing handler
    registry.call(QStringLiteral("get_kyo_status"), {}, {}, collect);   // no handler, no fallback
    registry.call(QStringLiteral("nope"), {}, {}, collect);
    // With an empty ToolReply the unknown tool yields nothing to collect, so only three results
    // arrive.
    registry.call(QStringLiteral("nope"), {}, {}, ToolReply());        // empty reply: nothing happens
    ASSERT_EQ(results.size(), 3);
    EXPECT_EQ(results.at(0).value(QStringLiteral("error_code")).toString(), QStringLiteral("invalid_arguments"));
    EXPECT_EQ(results.at(0).value(QStringLiteral("error")).toString(), QStringLiteral("job_id is required."));
    EXPECT_EQ(results.at(1).value(QStringLiteral("error")).toString(), QStringLiteral("get_kyo_status isn't available here."));
    EXPECT_EQ(results.at(2).value(QStringLiteral("error_code")).toString(), QStringLiteral("unknown_tool"));
}

TEST(McpRegistry, TimeoutThenLateReplyIsDropped)
{
    KyoToolRegistry registry;
    // With a 50 ms limit the registry answers with error_code "timeout" through the event loop.
    // The loop below waits up to 5 s for that answer, and the late reply from the held handler is
    // then swallowed.
    registry.callTimeoutMs = 50;
    ToolReply held;
    registry.registerTool(toolTable().at(0), [&held](const QJsonObject &, const KyoToolContext &, ToolReply r) { held = r; });
    QList<KyoToolResult> results;
    registry.call(QStringLiteral("get_kyo_status"), {}, {}, [&results](const KyoToolResult &r) { results.append(r); });
    QElapsedTimer clock;
    clock.start();
    while (results.isEmpty() && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.first().structuredContent.toObject().value(QStringLiteral("error_code")).toString(), QStringLiteral("timeout"));
    held(KyoToolResult{});
    EXPECT_EQ(results.size(), 1);
}

TEST(McpRegistry, ResultText)
{
    KyoToolResult r;
    // resultText prints a number as written, gives an empty string for null, and gives compact
    // JSON for an object. toolResultJson has one content item without text and two once text is
    // set.
    r.structuredContent = 2.5;
    EXPECT_EQ(resultText(r), QStringLiteral("2.5"));
    r.structuredContent = QJsonValue(QJsonValue::Null);
    EXPECT_EQ(resultText(r), QString());
    r.structuredContent = QJsonObject{{QStringLiteral("a"), 1}};
    EXPECT_EQ(resultText(r), QStringLiteral("{\"a\":1}"));
    const QJsonObject json = toolResultJson(r);
    EXPECT_EQ(json.value(QStringLiteral("content")).toArray().size(), 1);
    r.text = QStringLiteral("done");
    EXPECT_EQ(toolResultJson(r).value(QStringLiteral("content")).toArray().size(), 2);
}
