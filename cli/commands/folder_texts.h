// Texts of the browse places view and the favorites list: how a folder
// stands, the aligned favorite lines and who may use a favorite.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace kyo {

// Free space and read-only for a usable folder, else the state in words.
QString folderStateText(const QJsonObject &folder);
// The favorite lines with their "used by" and "moved" notes; no flush.
void printFavoritesList(const QJsonArray &favorites, bool withState, bool mayManage);
QString favoriteWhoText(const QJsonObject &who);
// "Recent" and the recent folders, or "  None yet."; no flush.
void printRecentSection(const QJsonArray &recent);
// The listing's summary: counts of folders, videos and audio files and the
// most common subtitle languages.
QString browseSummaryText(const QJsonObject &summary);

} // namespace kyo
