// The text view of one Sonarr or Radarr connection and its recent
// notifications (kyo api connections show ID).
#pragma once

#include <QJsonObject>
#include <QString>

namespace kyo {

void renderConnectionDetails(const QJsonObject &connection, const QJsonObject &deliveries);
// The short label of one notification (delivery) by its status word.
QString connectionEventText(const QJsonObject &delivery);

} // namespace kyo
