// The headers of a relayed request: what each carries, and no request at
// all when any value holds a line break or another control character.
#include "mcp/relay_headers.h"

#include <gtest/gtest.h>

using namespace KyoCliMcp;

namespace {

// Builds a tools/call request with every optional field filled, so all nine headers appear; the
// control-character test starts each check from it and spoils one field at a time.
McpBridge::Pending toolCall()
{
    McpBridge::Pending request;
    request.method = QStringLiteral("tools/call");
    // This _meta version differs from the version the first test passes, and the expected header
    // holds this one, so a version carried by the request wins over the passed one.
    request.metaVersion = QStringLiteral("2026-07-28");
    request.nameValue = QStringLiteral("get_job");
    request.target.agentToken = "kat_token";
    request.target.apiKey = "key";
    return request;
}

} // namespace

TEST(McpRelayHeaders, EachHeaderItsValue)
{
    const auto headers = relayHeaders(toolCall(), QStringLiteral("2025-06-18"), "Kyo/1 (Linux; cli)");
    ASSERT_TRUE(headers.has_value());
    const kyo::HeaderList expected{{"User-Agent", "Kyo/1 (Linux; cli)"},
                                   {"Content-Type", "application/json"},
                                   {"Accept", "application/json, text/event-stream"},
                                   {"Accept-Encoding", "identity"},
                                   {"MCP-Protocol-Version", "2026-07-28"},
                                   {"Mcp-Method", "tools/call"},
                                   {"Mcp-Name", "get_job"},
                                   {"X-Kyo-Agent-Token", "kat_token"},
                                   {"Authorization", "Bearer key"}};
    EXPECT_EQ(*headers, expected);

    McpBridge::Pending initialize;
    initialize.method = QStringLiteral("initialize");
    // Even with 2025-06-18 passed, an initialize request gets only four headers.
    const auto first = relayHeaders(initialize, QStringLiteral("2025-06-18"), "Kyo/1");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), 4); // no version, token or key
    McpBridge::Pending later;
    later.method = QStringLiteral("tools/list");
    // With no _meta version, no token and no key, the passed version is used and comes as the last
    // header.
    EXPECT_EQ(relayHeaders(later, QStringLiteral("2025-06-18"), "Kyo/1")->last(),
              (QPair<QByteArray, QByteArray>("MCP-Protocol-Version", "2025-06-18")));
}

TEST(McpRelayHeaders, ControlCharacterInAnyValueSendsNothing)
{
    // Every value that reaches a header, with each kind of control character.
    const QList<QByteArray> controls{"\r\nX-Injected: 1", "\n", QByteArray("a\0b", 3), "\x1b[1m", "\x7f", "\t"};
    // Each control character is tried in each of the five places a header value comes from; any
    // one of them must make relayHeaders return no value.
    for (const QByteArray &control : controls) {
        McpBridge::Pending request = toolCall();
        EXPECT_FALSE(relayHeaders(request, QString(), "Kyo/1" + control).has_value()) << "User-Agent";
        // The request is still unspoiled here: the check above put the control character only in
        // the user agent argument.
        request.target.agentToken = "kat_" + control;
        EXPECT_FALSE(relayHeaders(request, QString(), "Kyo/1").has_value()) << "X-Kyo-Agent-Token";
        request = toolCall();
        request.target.apiKey = "key" + control;
        EXPECT_FALSE(relayHeaders(request, QString(), "Kyo/1").has_value()) << "Authorization";
        request = toolCall();
        // With the _meta version cleared, the passed version is the one that reaches the header,
        // so its control character is what gets checked.
        request.metaVersion.clear();
        EXPECT_FALSE(relayHeaders(request, QString::fromLatin1("2025" + control), "Kyo/1").has_value())
            << "MCP-Protocol-Version";
        request = toolCall();
        request.metaVersion = QString::fromLatin1("2026-07-28" + control);
        EXPECT_FALSE(relayHeaders(request, QString(), "Kyo/1").has_value()) << "MCP-Protocol-Version from _meta";
    }
}
