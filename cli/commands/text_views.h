// Small text builders shared by the API commands and their views.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kyo {

struct ApiResponse;

QString arrAppName(const QString &kind);
QString arrItemWord(const QString &kind);
QString connectionStateWord(const QJsonObject &connection);
QString folderMappingText(const QJsonObject &mapping);
QString lastTestText(const QJsonObject &connection);
// Reads --folder DIR [--arr-folder DIR] pairs into folders; false with error
// set when a pair is malformed.
bool folderPairsFromOptions(const QStringList &words, QJsonArray &folders, QString &error);
QString speedTestValueText(const QJsonObject &result, const QString &name);
QString languageLabel(const QJsonObject &record);
QString requestWaitingTimeText(const QJsonObject &request);
// The text in a column of width N: padded to N + 1, or followed by one space.
QString padColumn(const QString &text, int width);
QString countText(qint64 count, const QString &singular, const QString &plural);
QString andList(const QStringList &texts);
QString byteSizeText(double bytes);
// "  name  path" lines with the names aligned; does not flush.
void printFolderLines(const QJsonArray &folders);
bool canManageFavorites(const QJsonObject &reply);
QString favoriteNameOfReply(const ApiResponse &response);
// words: all argument words, command word first; the favorite id is words[2].
QString favoritePath(const QStringList &words);

} // namespace kyo
