// The MCP bridge entry of `kyo-cli mcp` and what the command line hands it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace KyoCliMcp {

struct Options {
    // The normalised base URL when --url, --port or KYO_API_URL chose it.
    QString explicitBaseUrl;
    // The resolved base URL.
    QString baseUrl;
    // Returns the current API key on every call.
    std::function<QByteArray()> apiKeyProvider;
    // True when KYO_API_KEY gave a non-empty key.
    bool keyFromEnvironment = false;
};

// words: the argument words with "mcp" first. Returns the exit status.
int runMcpBridge(const QStringList &words, const Options &options);

} // namespace KyoCliMcp
