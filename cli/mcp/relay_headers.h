// The HTTP headers of one relayed request.
#pragma once

#include "frontend/api_request.h"
#include "mcp/mcp_relay.h"

#include <optional>

namespace KyoCliMcp {

// Every header a relayed request carries, User-Agent first. A value holding
// a line break or another control character would end its header early and
// start another one, so then there are none: the request is not sent.
std::optional<kyo::HeaderList> relayHeaders(const McpBridge::Pending &request, const QString &protocolVersion,
                                            const QByteArray &userAgent);

} // namespace KyoCliMcp
