// `kyo-cli mcp --print-config APP`: the set-up that makes Claude Desktop,
// Claude Code or Cursor start kyo-cli mcp itself.
#pragma once

#include "mcp/mcp_bridge.h"

#include <QString>
#include <QStringList>

namespace KyoCliMcp {

// Prints the set-up; returns 0, or 2 for a missing or unknown app.
int printSetup(const QStringList &words, const Options &options);

QString jsonQuoted(const QString &text);
QString shellQuoted(const QString &text, bool alwaysQuote);
bool isShellSafe(QChar ch);
// A versioned Homebrew Cellar path rewritten to its stable opt path when
// both resolve to the same file; otherwise the path unchanged.
QString stableCommandPath(const QString &path);

} // namespace KyoCliMcp
