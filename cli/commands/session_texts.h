// Browser sessions of the dashboard and remote-help states.
#pragma once

#include <QJsonObject>
#include <QString>

namespace kyo {

// Prints the browser list of a sessions reply on outputStream and flushes.
void printBrowserSessions(const QJsonObject &reply);
QString supportStaffLabel(const QJsonObject &session);
// The status text of a remote-help session (may hold line feeds, no final one).
QString supportStateText(const QJsonObject &session);
// The support folder when the base URL's server runs on this machine and the
// folder is a readable directory; else empty.
QString localSupportFolder(const QString &baseUrl);

} // namespace kyo
