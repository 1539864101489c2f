// The folder scope of a member key as the command line asks for it, and its
// four operations.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kyo {

struct KeyScope {
    bool hasScope = false;
    QString browseScope;      // "favorites" or "everywhere"; empty when nothing was asked
    bool allFavorites = false;
    bool listedFavorites = false;
    QStringList favoriteIds;
};

// Reads --folders / --favorites (or the positional folder word); 0, or 2
// after a usage message.
int parseFavoritesOption(const QStringList &words, const QString &folderWord, bool positional, bool owner,
                         KeyScope &scope);
void keyScopeJson(QJsonObject &body, const KeyScope &scope);
// Whether the server's reply shows the scope that was asked for.
bool keyScopeFromOptions(const QJsonObject &reply, const KeyScope &scope);
// One line describing a key record's scope, possibly empty.
QString keyScopeText(const QJsonObject &keyRecord);

} // namespace kyo
