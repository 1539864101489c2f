// kyo api favorites [list | add PATH [--name NAME] | rename ID NAME |
// remove ID | who ID [--allow ...] [--deny ...] | follow ID].
#include "commands/api_error_reports.h"
#include "commands/command_handlers.h"
#include "commands/folder_texts.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "commands/text_views.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QHash>

namespace kyo {

namespace {

// Folder states of the owner's places reply, merged into the favorites list.
QJsonArray mergedFavorites(const QJsonArray &favorites, const QJsonObject &places)
{
    // byId indexes the places reply's favorites by id. Because QHash::insert replaces, a duplicate
    // id keeps the last entry.
    QHash<QString, QJsonObject> byId;
    for (const QJsonValue &value : arrayMember(places, "favorites"))
        byId.insert(textMember(value.toObject(), "id"), value.toObject());
    QJsonArray merged;
    for (const QJsonValue &value : favorites) {
        QJsonObject favorite = value.toObject();
        const auto place = byId.constFind(textMember(favorite, "id"));
        // Only object entries with a matching place whose state isn't "not_allowed" are merged.
        // Every other entry is appended unchanged, so the merged list keeps the order and length
        // of the favorites list.
        if (value.isObject() && place != byId.constEnd()
            && textMember(*place, "state") != QLatin1String("not_allowed")) {
            // "moved" is always written as a bool taken from the place's state. For example, state
            // "moved" gives true and "ok" gives false.
            favorite.insert(QLatin1String("moved"), textMember(*place, "state") == QLatin1String("moved"));
            // new_place_usable is copied when the place has it and removed otherwise, so a value
            // already in the favorites reply is never shown next to a state it doesn't belong to.
            if (place->contains(QLatin1String("new_place_usable")))
                favorite.insert(QLatin1String("new_place_usable"), place->value(QLatin1String("new_place_usable")));
            else
                favorite.remove(QLatin1String("new_place_usable"));
            merged.append(favorite);
        } else {
            merged.append(value);
        }
    }
    return merged;
}

int listFavorites(const ApiTarget &target, bool json)
{
    // With --json the raw /browse/favorites reply is printed and the second request is never sent.
    const ApiResponse response = sendJsonRequest(target, QStringLiteral("GET"), QStringLiteral("/browse/favorites"), {});
    if (!succeeded(response))
        return reportBrowseError(response, target.baseUrl);
    if (json) {
        printReply(response.body);
        return 0;
    }
    QJsonObject reply = replyObject(response.body);
    // /browse is asked only when canManageFavorites accepts the reply. If that second request
    // fails, the list is still printed, just without merged folder states.
    if (canManageFavorites(reply)) {
        const ApiResponse places = sendJsonRequest(target, QStringLiteral("GET"), QStringLiteral("/browse"), {});
        if (succeeded(places))
            reply.insert(QLatin1String("favorites"),
                         mergedFavorites(arrayMember(reply, "favorites"), replyObject(places.body)));
    }
    // mayManage picks the empty-list hint here and the wording of the "moved" notes in
    // printFavoritesList.
    const bool mayManage = flagMember(reply, "manage_favorites");
    const QJsonArray favorites = arrayMember(reply, "favorites");
    outputStream << "Favorites\n";
    if (favorites.isEmpty())
        outputStream << (mayManage ? "  None yet. Add one with kyo api favorites add PATH --name NAME.\n"
                                   : "  None yet.\n");
    else
        printFavoritesList(favorites, false, mayManage);
    printRecentSection(arrayMember(reply, "recent"));
    outputStream.flush();
    return 0;
}

// The member changes of --allow and --deny; 0 or the usage status.
int memberChanges(const QStringList &words, QJsonObject &members)
{
    const QByteArray usage = "Usage: kyo api favorites who ID [--allow KEY_ID,...] [--deny KEY_ID,...]";
    // Both options are read in turn into one members object, --allow mapping each id to true and
    // --deny to false. For example, "--allow a,b --deny c" gives {"a":true,"b":true,"c":false}.
    for (const auto &[option, allowed] : {std::pair{QStringLiteral("--allow"), true}, std::pair{QStringLiteral("--deny"), false}}) {
        if (!words.contains(option))
            continue;
        const QString value = optionValue(words, option);
        QStringList ids;
        // A value starting with "--" is taken to be the next option rather than a list, so ids
        // stays empty and the usage error follows. Blank pieces, as in "a,,b" or a trailing comma,
        // are skipped.
        if (!value.startsWith(QLatin1String("--"))) {
            for (const QString &piece : value.split(QLatin1Char(','))) {
                if (!piece.trimmed().isEmpty())
                    ids.append(piece.trimmed());
            }
        }
        if (ids.isEmpty())
            return reportUsageError(usage);
        for (const QString &id : ids) {
            // Repeating an id under the same option is accepted. Giving it under both options, as
            // in "--allow a --deny a", is refused.
            if (members.contains(id) && members.value(id).toBool() != allowed)
                return reportUsageError("A member can't be in both --allow and --deny.");
            members.insert(id, allowed);
        }
    }
    // Any option that was present added at least one id, so an empty members object here means
    // neither --allow nor --deny was given. A return of 0 means members is ready to send.
    return members.isEmpty() ? reportUsageError(usage) : 0;
}

int followFavorite(const ApiTarget &target, const QString &path, bool json)
{
    // Asks the server to use the favorite's new place. The function exits 0 when the place was
    // used or nothing needed changing, and 8 otherwise.
    const ApiResponse response =
        sendJsonRequest(target, QStringLiteral("PUT"), path, QJsonObject{{QStringLiteral("use_new_place"), true}});
    if (!succeeded(response))
        return reportBrowseError(response, target.baseUrl);
    const QJsonObject reply = replyObject(response.body);
    const QJsonObject favorite = objectMember(reply, "favorite");
    const QString state = textMember(favorite, "state");
    const QString name = favoriteNameOfReply(response);
    // The error gets a full stop and then the hint. For example, "Folder busy" with the hint "Try
    // later." becomes "Folder busy. Try later."
    QString error = cleanDisplayText(textMember(reply, "error"));
    if (!error.isEmpty()) {
        if (!error.endsWith(QLatin1Char('.')))
            error += QLatin1Char('.');
        const QString hint = cleanDisplayText(textMember(reply, "hint"));
        if (!hint.isEmpty())
            error += QLatin1Char(' ') + hint;
    }

    QString line;
    bool changedNothing = true;
    const QJsonValue used = reply.value(QLatin1String("used_new_place"));
    // A reply without used_new_place counts as success. Only an explicit false falls through to
    // the error or state texts.
    if (used.isUndefined() || used.toBool()) {
        line = QStringLiteral("Members can use the new place of %1 now.").arg(name);
        changedNothing = false;
    } else if (!error.isEmpty()) {
        line = QStringLiteral("Nothing changed for %1: %2").arg(name, error);
    } else if (state.isEmpty() || state == QLatin1String("ok")) {
        line = QStringLiteral("%1 still leads to the folder it was saved with, so there is no new place to use.").arg(name);
        changedNothing = false;
    } else if (state == QLatin1String("not_allowed")) {
        line = QStringLiteral("%1 now leads to a folder members can't use, so nothing changed.").arg(name);
    } else if (state == QLatin1String("missing")) {
        line = QStringLiteral("%1 leads to a folder that isn't there any more, so there is no new place to use.").arg(name);
    } else if (state == QLatin1String("not_a_folder")) {
        line = QStringLiteral("%1 now leads to a file, not a folder, so nothing changed.").arg(name);
    } else if (state == QLatin1String("unreadable")) {
        line = QStringLiteral("Kyo has no access to the folder %1 leads to, so nothing changed.").arg(name);
    } else if (state == QLatin1String("checking")) {
        line = QStringLiteral("Kyo is still looking at %1, so nothing changed yet. Try again in a moment.").arg(name);
    } else if (state == QLatin1String("unresponsive")) {
        line = QStringLiteral("Kyo couldn't look at %1 just now (%2), so nothing changed. Try again in a moment.")
                   .arg(name, folderStateText(favorite));
    } else {
        line = QStringLiteral("Kyo couldn't tell where %1 leads now (%2), so nothing changed.")
                   .arg(name, folderStateText(favorite));
    }
    // With --json the raw reply is printed even on failure, and the failure line still goes to
    // errorStream with exit 8. Without --json, the line goes to outputStream only on success.
    if (json)
        printReply(response.body);
    else if (!changedNothing)
        outputStream << line << "\n";
    outputStream.flush();
    if (!changedNothing)
        return 0;
    errorStream << line << "\n";
    errorStream.flush();
    return 8;
}

} // namespace

int runFavoritesCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    // These options take the next word as their value, so that word is not counted as positional.
    // --json takes no value and isn't listed.
    static const QStringList valueOptions{QStringLiteral("--url"), QStringLiteral("--port"), QStringLiteral("--name"),
                                          QStringLiteral("--allow"), QStringLiteral("--deny")};
    const QStringList positional = positionalArguments(words, valueOptions);
    // The subcommand is lowercased, so "LIST" matches "list". Having no subcommand means list.
    const QString subcommand = positional.value(1).toLower();
    const bool json = words.contains(QLatin1String("--json"));
    const ApiTarget target{baseUrl, apiKey};
    const qsizetype count = positional.size();

    if (subcommand.isEmpty() || subcommand == QLatin1String("list")) {
        if (count > 2)
            return reportUsageError("Usage: kyo api favorites");
        return listFavorites(target, json);
    }
    // This is computed once for rename, remove, who and follow. add posts to the fixed
    // /browse/favorites route instead.
    const QString path = favoritePath(positional);
    if (subcommand == QLatin1String("add")) {
        // count 3 is "favorites add PATH". An unquoted path with spaces becomes several positional
        // words and is refused here.
        if (count != 3)
            return reportUsageError("Usage: kyo api favorites add PATH [--name NAME] (put a path with spaces in quotes)");
        QJsonObject body{{QStringLiteral("path"), positional.at(2)}};
        if (words.contains(QLatin1String("--name"))) {
            const QString name = optionValue(words, QStringLiteral("--name")).trimmed();
            // A blank value, or one that starts with "--", is refused rather than sent as a name.
            if (name.isEmpty() || name.startsWith(QLatin1String("--")))
                return reportUsageError("--name needs a name, for example --name Movies.");
            body.insert(QLatin1String("name"), name);
        }
        const ApiResponse response = sendJsonRequest(target, QStringLiteral("POST"), QStringLiteral("/browse/favorites"), body);
        if (!succeeded(response))
            return reportBrowseError(response, baseUrl);
        if (json) {
            printReply(response.body);
            return 0;
        }
        const QJsonObject favorite = objectMember(replyObject(response.body), "favorite");
        outputStream << "Added " << cleanDisplayText(textMember(favorite, "name")) << " to favorites (id "
                     << cleanDisplayText(textMember(favorite, "id")) << ").\n";
        outputStream.flush();
        return 0;
    }
    if (subcommand == QLatin1String("rename")) {
        // rename needs an ID and at least one name word. The remaining positional words are joined
        // with spaces, so "rename 3 My Movies" renames to "My Movies" without quotes.
        if (count <= 3)
            return reportUsageError("Usage: kyo api favorites rename ID NAME");
        const QString name = positional.mid(3).join(QLatin1Char(' ')).trimmed();
        const ApiResponse response =
            sendJsonRequest(target, QStringLiteral("PUT"), path, QJsonObject{{QStringLiteral("name"), name}});
        if (!succeeded(response))
            return reportBrowseError(response, baseUrl);
        if (json)
            printReply(response.body);
        else
            outputStream << "Renamed " << cleanDisplayText(positional.at(2)) << " to " << favoriteNameOfReply(response)
                         << ".\n";
        outputStream.flush();
        return 0;
    }
    if (subcommand == QLatin1String("remove")) {
        if (count != 3)
            return reportUsageError("Usage: kyo api favorites remove ID");
        const ApiResponse response = sendJsonRequest(target, QStringLiteral("DELETE"), path, {});
        if (!succeeded(response))
            return reportBrowseError(response, baseUrl);
        if (json) {
            // A DELETE reply may have an empty body, so with --json only a non-empty body is
            // printed.
            if (!response.body.trimmed().isEmpty())
                printReply(response.body);
        } else {
            outputStream << "Removed " << cleanDisplayText(positional.at(2))
                         << " from favorites. The folder itself isn't changed.\n";
        }
        outputStream.flush();
        return 0;
    }
    if (subcommand == QLatin1String("who")) {
        if (count != 3)
            return reportUsageError("Usage: kyo api favorites who ID [--allow KEY_ID,...] [--deny KEY_ID,...]");
        QJsonObject members;
        // A nonzero usage status from memberChanges becomes the exit status before any request is
        // sent.
        if (const int status = memberChanges(words, members))
            return status;
        const ApiResponse response =
            sendJsonRequest(target, QStringLiteral("PUT"), path, QJsonObject{{QStringLiteral("members"), members}});
        if (!succeeded(response))
            return reportBrowseError(response, baseUrl);
        if (json) {
            printReply(response.body);
            return 0;
        }
        const QJsonObject favorite = objectMember(replyObject(response.body), "favorite");
        outputStream << favoriteWhoText(objectMember(favorite, "who")) << " can use "
                     << cleanDisplayText(textMember(favorite, "name")) << ".\n";
        outputStream.flush();
        return 0;
    }
    if (subcommand == QLatin1String("follow")) {
        if (count != 3)
            return reportUsageError("Usage: kyo api favorites follow ID");
        return followFavorite(target, path, json);
    }
    // The unknown subcommand is named on errorStream first, then the usage line and its status
    // follow.
    errorStream << "Unknown favorites command \"" << cleanDisplayText(subcommand) << "\".\n";
    return reportUsageError("Usage: kyo api favorites [add PATH [--name NAME] | rename ID NAME | remove ID | who ID "
                            "[--allow KEY_ID,...] [--deny KEY_ID,...] | follow ID]");
}

} // namespace kyo
