/*
 * Builds the header list for one relayed request: fixed headers for JSON in and JSON or an event
 * stream out, then the protocol version, then method and name headers when the request's version
 * takes them, then the target's agent token and key. The list is given back only if no value holds
 * a control character.
 */
#include "mcp/relay_headers.h"

#include "mcp/mcp_protocol.h"

namespace KyoCliMcp {

std::optional<kyo::HeaderList> relayHeaders(const McpBridge::Pending &request, const QString &protocolVersion,
                                            const QByteArray &userAgent)
{
    kyo::HeaderList headers{{"User-Agent", userAgent},
                            {"Content-Type", "application/json"},
                            {"Accept", "application/json, text/event-stream"},
                            // Replies come uncompressed, as the API client asks for them.
                            {"Accept-Encoding", "identity"}};
    // The version the request itself carries wins; otherwise the one remembered from initialize is
    // sent, except on initialize itself, which goes without one, as no version is remembered for
    // it to use yet.
    QString versionHeader;
    if (!request.metaVersion.isEmpty())
        versionHeader = request.metaVersion;
    else if (request.method != QLatin1String("initialize"))
        versionHeader = protocolVersion;
    if (!versionHeader.isEmpty())
        headers.append({"MCP-Protocol-Version", versionHeader.toLatin1()});
    // Only versions listed in metaProtocolVersions get Mcp-Method, and Mcp-Name is added only when
    // the name is a string, so a missing or numeric name adds nothing.
    if (metaProtocolVersions.contains(request.metaVersion)) {
        headers.append({"Mcp-Method", request.method.toLatin1()});
        if (request.nameValue.isString())
            headers.append({"Mcp-Name", mcpNameHeader(request.nameValue.toString())});
    }
    if (!request.target.agentToken.isEmpty())
        headers.append({"X-Kyo-Agent-Token", request.target.agentToken});
    if (!request.target.apiKey.isEmpty())
        headers.append({"Authorization", "Bearer " + request.target.apiKey});
    // The check runs after every header is added, so the token and key are covered as well as the
    // method and name.
    for (const auto &header : std::as_const(headers)) {
        if (kyo::hasControlCharacter(header.second))
            return std::nullopt;
    }
    return headers;
}

} // namespace KyoCliMcp
