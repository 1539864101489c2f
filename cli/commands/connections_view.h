// The list of the server's Sonarr and Radarr connections.
#pragma once

#include <QJsonObject>

namespace kyo {

// Prints the rows on outputStream and flushes.
void renderConnectionsList(const QJsonObject &reply);

} // namespace kyo
