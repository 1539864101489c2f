/*
 * Turns the command line's folder options into a KeyScope, writes that scope into a key request
 * body, checks that the server's reply carries the same scope, and puts a key record's scope into
 * one line. Callers run them in that order: parseFavoritesOption fills a KeyScope, keyScopeJson
 * adds it to the body, and after the request keyScopeFromOptions compares the reply with the same
 * KeyScope. keyScopeText reads only the reply. A member's scope is favorites or everywhere; for
 * owners the parser refuses folder options and leaves the scope unset.
 */
#include "commands/key_scope.h"

#include "commands/reply_members.h"
#include "frontend/command_line.h"

#include <QJsonArray>

#include <algorithm>

namespace kyo {

namespace {

// Shown whenever an owner is given folder options.
const char *const ownersUseEverything = "Owners always use every folder: leave out --folders and --favorites.";

bool validScope(const QString &scope)
{
    return scope == QLatin1String("favorites") || scope == QLatin1String("everywhere");
}

} // namespace

// Three cases set the folder word: in positional mode folderWord must be favorites or everywhere,
// and only --favorites is refused for owners; outside positional mode an owner with either option
// is refused and one without returns 0 with the scope unset; a member takes --folders when it is
// given. --favorites then sets the favorite part.
int parseFavoritesOption(const QStringList &words, const QString &folderWord, bool positional, bool owner,
                         KeyScope &scope)
{
    const bool favoritesGiven = words.contains(QStringLiteral("--favorites"));
    const bool foldersGiven = words.contains(QStringLiteral("--folders"));
    QString browse;
    if (positional) {
        if (owner && favoritesGiven)
            return reportUsageError(ownersUseEverything);
        browse = folderWord.trimmed().toLower();
        if (!validScope(browse))
            return reportUsageError("The folders must be favorites or everywhere.");
    } else if (owner) {
        if (favoritesGiven || foldersGiven)
            return reportUsageError(ownersUseEverything);
        return 0;
    } else if (foldersGiven) {
        browse = optionValue(words, QStringLiteral("--folders")).trimmed().toLower();
        if (!validScope(browse))
            return reportUsageError("--folders must be favorites or everywhere.");
    }
    if (favoritesGiven) {
        if (browse == QLatin1String("everywhere"))
            return reportUsageError("--favorites goes with favorites.");
        // --favorites alone implies favorites: `--favorites a` gives browse favorites with the id
        // a.
        browse = QStringLiteral("favorites");
        const QString value = optionValue(words, QStringLiteral("--favorites")).trimmed();
        if (value.compare(QLatin1String("all"), Qt::CaseInsensitive) == 0) {
            scope.allFavorites = true;
        } else if (value.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) {
            // none is a listed choice with no ids, so keyScopeJson sends an empty favorite_ids
            // array.
            scope.listedFavorites = true;
        } else {
            // A value that begins with "--" yields no ids and ends in the usage error below.
            if (!value.startsWith(QLatin1String("--"))) {
                // Ids are trimmed and empty and repeated ones dropped, in first-seen order: " b,
                // a,,b" gives [b, a].
                for (const QString &piece : value.split(QLatin1Char(','))) {
                    const QString id = piece.trimmed();
                    if (!id.isEmpty() && !scope.favoriteIds.contains(id))
                        scope.favoriteIds.append(id);
                }
            }
            if (scope.favoriteIds.isEmpty())
                return reportUsageError("--favorites needs all, none or favorite ids (kyo api favorites lists them).");
            scope.listedFavorites = true;
        }
    }
    scope.browseScope = browse;
    scope.hasScope = !browse.isEmpty();
    return 0;
}

// Writes nothing unless a scope was asked. all becomes favorites_access all, a list or none
// becomes favorite_ids, and a bare folder word sends browse_scope alone.
void keyScopeJson(QJsonObject &body, const KeyScope &scope)
{
    if (!scope.hasScope)
        return;
    body.insert(QStringLiteral("browse_scope"), scope.browseScope);
    if (scope.allFavorites)
        body.insert(QStringLiteral("favorites_access"), QStringLiteral("all"));
    else if (scope.listedFavorites)
        body.insert(QStringLiteral("favorite_ids"), QJsonArray::fromStringList(scope.favoriteIds));
}

// browse_scope in the reply must be a string equal to the asked one. all then needs
// favorites_access all; a list needs chosen and the same ids, ignoring order and repeats: asked
// [b, a], reply [a, b, a] gives [a, b] on both sides.
bool keyScopeFromOptions(const QJsonObject &reply, const KeyScope &scope)
{
    const QJsonValue browse = reply.value(QLatin1String("browse_scope"));
    if (!browse.isString() || browse.toString() != scope.browseScope)
        return false;
    if (scope.allFavorites)
        return textMember(reply, "favorites_access") == QLatin1String("all");
    if (scope.listedFavorites) {
        if (textMember(reply, "favorites_access") != QLatin1String("chosen"))
            return false;
        QStringList given;
        for (const QJsonValue &id : arrayMember(reply, "favorite_ids")) {
            // A non-string id turns into an empty string and so fails to match.
            const QString text = id.toString();
            if (!given.contains(text))
                given.append(text);
        }
        QStringList asked = scope.favoriteIds;
        std::sort(given.begin(), given.end());
        std::sort(asked.begin(), asked.end());
        return given == asked;
    }
    // With only a folder word asked, the matching browse_scope is enough.
    return true;
}

// An unknown or missing browse_scope gives an empty line. Under favorites, any favorites_access
// other than chosen is described as all favorites, and chosen is counted by its ids.
QString keyScopeText(const QJsonObject &keyRecord)
{
    const QString browse = textMember(keyRecord, "browse_scope");
    if (browse == QLatin1String("everywhere"))
        return QStringLiteral("Can browse: everywhere.");
    if (browse != QLatin1String("favorites"))
        return {};
    if (textMember(keyRecord, "favorites_access") != QLatin1String("chosen"))
        return QStringLiteral("Can browse: the favorite folders (all of them).");
    const qsizetype count = arrayMember(keyRecord, "favorite_ids").size();
    if (count == 0)
        return QStringLiteral("Can browse: no server folder yet (uploading works).");
    if (count == 1)
        return QStringLiteral("Can browse: 1 favorite folder.");
    return QStringLiteral("Can browse: %1 favorite folders.").arg(count);
}

} // namespace kyo
