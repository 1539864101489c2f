// What the Kyo app tells kyo-cli mcp about its MCP listener: whether the
// connection for AI apps is turned off, the listener's port, and the agent
// token that opens the local listener without an API key.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <cstdint>

namespace KyoCliMcp {

// The fixed start of every agent token the Kyo app issues.
inline constexpr char agentTokenPrefix[] = "kat_";

bool isOffValue(const QVariant &value);
bool listenerTurnedOff();
QString agentTokenPath();
// The token, or empty when there is none that passes the checks.
QByteArray readAgentToken();
// The port of the running Kyo app's MCP listener, 0 for none.
std::uint16_t runningListenerPort();
// The file name of a process's executable, empty when it cannot be read.
QString processExecutableName(qint64 pid);

} // namespace KyoCliMcp
