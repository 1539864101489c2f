#include "mcp/mcp_bridge.h"

#include "frontend/cli_streams.h"

namespace KyoCliMcp {

int runMcpBridge(const QStringList &words, const Options &options)
{
    Q_UNUSED(options);
    const qsizetype at = words.indexOf(QStringLiteral("--print-config"));
    if (at >= 0) {
        const QString target = at + 1 < words.size() ? words.at(at + 1) : QString();
        if (target != QLatin1String("claude-desktop") && target != QLatin1String("claude-code")
            && target != QLatin1String("cursor")) {
            kyo::errorStream << "usage: kyo-cli mcp --print-config claude-desktop|claude-code|cursor\n";
            kyo::errorStream.flush();
            return 2;
        }
    }
    kyo::errorStream << "kyo-cli mcp: the MCP bridge is not available in this build of kyo-cli yet.\n";
    kyo::errorStream.flush();
    return 2;
}

} // namespace KyoCliMcp
