// kyo api browse [PATH] [--show ...] [--match TEXT] [--limit N]: one server
// folder, or without PATH the places to start from.
#include "commands/api_error_reports.h"
#include "commands/command_handlers.h"
#include "commands/folder_texts.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "commands/text_views.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QUrl>

#include <algorithm>

namespace kyo {

namespace {

// Parsed form of the browse words; show defaults to media, and a limit of 0 means no limit goes
// into the query.
struct BrowseOptions {
    QString path;
    QString show = QStringLiteral("media");
    QString match;
    int limit = 0;
};

// Checks the options in their order; 0, or the usage status after the report.
int readBrowseOptions(const QStringList &words, BrowseOptions &options)
{
    // The options that take a value are listed so that their values are not counted as positional
    // words.
    static const QStringList valueOptions{QStringLiteral("--url"), QStringLiteral("--port"), QStringLiteral("--show"),
                                          QStringLiteral("--match"), QStringLiteral("--limit")};
    const QStringList positional = positionalArguments(words, valueOptions);
    // The first positional word is the command word itself, so more than two means more than one
    // path.
    if (positional.size() > 2)
        return reportUsageError("Usage: kyo api browse [PATH] [--show folders|media|subtitles|documents|all] "
                                "[--match TEXT] [--limit N] (put a path with spaces in quotes)");
    // value(1) gives an empty path when none was typed, which later selects the places view.
    options.path = positional.value(1);
    if (words.contains(QLatin1String("--show"))) {
        // Trimmed and lowercased before the check, so " ALL " is accepted as "all".
        options.show = optionValue(words, QStringLiteral("--show")).trimmed().toLower();
        static const QStringList shows{QStringLiteral("folders"), QStringLiteral("media"), QStringLiteral("subtitles"),
                                       QStringLiteral("documents"), QStringLiteral("all")};
        if (!shows.contains(options.show))
            return reportUsageError("--show must be folders, media, subtitles, documents or all.");
    }
    if (words.contains(QLatin1String("--match"))) {
        options.match = optionValue(words, QStringLiteral("--match"));
        // A value starting with "--" is taken as the next option landing in place of the missing
        // text.
        if (options.match.trimmed().isEmpty() || options.match.startsWith(QLatin1String("--")))
            return reportUsageError("--match needs the text to look for in the names.");
    }
    if (words.contains(QLatin1String("--limit"))) {
        bool ok = false;
        // Rejects non-numbers and anything outside 1 to 1000, e.g. "0", "1001" or "ten".
        options.limit = optionValue(words, QStringLiteral("--limit")).trimmed().toInt(&ok);
        if (!ok || options.limit < 1 || options.limit > 1000)
            return reportUsageError("--limit needs a number from 1 to 1000.");
    }
    // 0 lets the command go on; any other value is the status the caller returns.
    return 0;
}

QString listingQuery(const BrowseOptions &options)
{
    // sizes=1 is always asked for; with show "media", no match and limit 50 the query ends
    // "&show=media&sizes=1&limit=50".
    QString query = QStringLiteral("?path=") + percentEncoded(options.path) + QStringLiteral("&show=")
        + percentEncoded(options.show) + QStringLiteral("&sizes=1");
    // match and limit are added only when set, so the server applies its own defaults otherwise.
    if (!options.match.isEmpty())
        query += QStringLiteral("&match=") + percentEncoded(options.match);
    if (options.limit > 0)
        query += QStringLiteral("&limit=") + QString::number(options.limit);
    return query;
}

QString failureMessage(const QJsonObject &reply)
{
    // Builds error (or a default), a final period, the hint, then the suggested path.
    QString message = cleanDisplayText(textMember(reply, "error"));
    if (message.isEmpty())
        message = QStringLiteral("Kyo can't list this folder");
    if (!message.endsWith(QLatin1Char('.')))
        message += QLatin1Char('.');
    const QString hint = cleanDisplayText(textMember(reply, "hint"));
    if (!hint.isEmpty())
        message += QLatin1Char(' ') + hint;
    const QString suggested = cleanDisplayText(textMember(objectMember(reply, "suggestion"), "path"));
    if (!suggested.isEmpty()) {
        const QString sentence = QStringLiteral("Kyo seems to have it at %1.").arg(suggested);
        // The suggestion sentence is skipped when the error or hint already holds it word for
        // word, so it is not printed twice.
        if (!message.contains(sentence))
            message += QLatin1Char(' ') + sentence;
    }
    return message;
}

void printPlaces(const QJsonObject &reply)
{
    // Prints Favorites, then the recent section, then the server's own places unless scope is
    // "favorites".
    const QString emptyReason = textMember(reply, "empty_reason");
    const QJsonArray favorites = arrayMember(reply, "favorites");
    outputStream << "Favorites\n";
    if (favorites.isEmpty()) {
        // empty_reason chooses between the owner-has-none text, the nothing-shared-with-you text,
        // and a plain "None yet.".
        if (emptyReason == QLatin1String("no_favorites"))
            outputStream << "  No favorite folders yet. Ask the server's owner to add one. You can still upload files.\n";
        else if (emptyReason == QLatin1String("no_shared_favorites"))
            outputStream << "  No folders are shared with you yet. Ask the server's owner to share a folder with "
                            "you. You can still upload files.\n";
        else
            outputStream << "  None yet.\n";
    } else {
        printFavoritesList(favorites, true, flagMember(reply, "manage_favorites"));
    }
    printRecentSection(arrayMember(reply, "recent"));
    // A reply scoped to favorites has no server places section at all.
    if (textMember(reply, "scope") != QLatin1String("favorites")) {
        outputStream << "On this server\n";
        const QJsonArray places = arrayMember(reply, "places");
        for (const QJsonValue &value : places) {
            const QJsonObject place = value.toObject();
            const QString name = cleanDisplayText(textMember(place, "name"));
            const QString path = cleanDisplayText(textMember(place, "path"));
            QStringList parts{name};
            // The path is shown only when it differs from the name, so a place named "/media" at
            // "/media" prints one column.
            if (path != name)
                parts.append(path);
            const QString state = folderStateText(place);
            if (!state.isEmpty())
                parts.append(state);
            outputStream << "  " << parts.join(QStringLiteral("  ")) << "\n";
        }
        // nothing_shared replaces the plain "None."; canManageFavorites chooses setup advice for
        // the owner or a request to ask the owner.
        if (emptyReason == QLatin1String("nothing_shared")) {
            if (canManageFavorites(reply))
                outputStream << "  No media folders are shared with Kyo's container yet. Add your media folder as "
                                "a volume, for example /volume1/video:/media, then recreate the container (a restart "
                                "alone doesn't add it).\n";
            else
                outputStream << "  No media folders are shared with Kyo yet. Ask the server's owner to add one.\n";
        } else if (places.isEmpty()) {
            outputStream << "  None.\n";
        }
    }
    // Printed after all sections so it applies to the folder states shown above.
    if (flagMember(reply, "checking"))
        outputStream << "Some folders are still being checked. Ask again in a moment for their state.\n";
    outputStream.flush();
}

QString entryLine(const QJsonObject &entry)
{
    const QString name = cleanDisplayText(textMember(entry, "name"));
    const QString kind = textMember(entry, "kind");
    // Folders and links get only their name with a marker, never a size or subtitle list.
    if (kind == QLatin1String("folder"))
        return QStringLiteral("  ") + name + QLatin1Char('/');
    if (kind == QLatin1String("link"))
        return QStringLiteral("  ") + name + QStringLiteral(" (link)");
    QStringList parts{name};
    const QJsonValue size = entry.value(QLatin1String("size"));
    // Size appears only when the server sent a number.
    if (size.isDouble())
        parts.append(byteSizeText(size.toDouble()));
    // Subtitle languages are listed only for video and audio entries; blank names are dropped and
    // untagged subtitles add "unknown language".
    if (kind == QLatin1String("video") || kind == QLatin1String("audio")) {
        QStringList languages;
        for (const QJsonValue &value : arrayMember(entry, "subtitles")) {
            const QString language = cleanDisplayText(value.toString());
            if (!language.isEmpty())
                languages.append(language);
        }
        if (flagMember(entry, "subtitles_untagged"))
            languages.append(QStringLiteral("unknown language"));
        if (!languages.isEmpty())
            parts.append(QStringLiteral("subtitles: ") + languages.join(QStringLiteral(", ")));
    }
    return QStringLiteral("  ") + parts.join(QStringLiteral("  "));
}

QString emptyFolderText(const QJsonObject &reply, const BrowseOptions &options)
{
    // A match filter is checked first, since an empty list then says nothing about the folder
    // itself.
    if (!options.match.isEmpty())
        return QStringLiteral("Nothing here matches \"%1\".").arg(cleanDisplayText(options.match));
    // For show all, a hidden count of at least 1 means the folder holds only system files.
    if (options.show == QLatin1String("all"))
        return jsonNumber(reply, "hidden") >= 1 ? QStringLiteral("Only system files are here. Kyo doesn't show those.")
                                                : QStringLiteral("This folder is empty.");
    if (options.show == QLatin1String("media"))
        return QStringLiteral("No videos or folders here.");
    if (options.show == QLatin1String("subtitles"))
        return QStringLiteral("No subtitle files or folders here.");
    if (options.show == QLatin1String("documents"))
        return QStringLiteral("No text documents or folders here.");
    // The only show value left after the checks above is folders.
    return QStringLiteral("No folders here.");
}

void printListing(const QJsonObject &reply, const BrowseOptions &options)
{
    // Header line: the folder's path, a dash, then the counts from the summary.
    outputStream << cleanDisplayText(textMember(reply, "path")) << " - "
                 << browseSummaryText(objectMember(reply, "summary")) << "\n";
    const QJsonArray entries = arrayMember(reply, "entries");
    for (const QJsonValue &value : entries)
        outputStream << entryLine(value.toObject()) << "\n";
    if (entries.isEmpty())
        outputStream << "  " << emptyFolderText(reply, options) << "\n";
    // Only when the server says the list was cut: e.g. "Showing 200 of 350." or, when incomplete,
    // "Showing 200 of more than 350.".
    if (flagMember(reply, "truncated"))
        outputStream << "Showing " << entries.size()
                     << (flagMember(reply, "incomplete") ? " of more than " : " of ") << jsonNumber(reply, "total")
                     << ". Use --match to narrow the list.\n";
    outputStream.flush();
}

} // namespace

QString browseSummaryText(const QJsonObject &summary)
{
    QStringList parts;
    // Appends a count only when it is at least 1, so categories with zero vanish from the text.
    const auto count = [&](const char *name, const char *one, const char *many) {
        const qint64 value = jsonNumber(summary, name);
        if (value >= 1)
            parts.append(countText(value, QLatin1String(one), QLatin1String(many)));
    };
    count("folders", "folder", "folders");
    count("videos", "video", "videos");
    count("audio", "audio file", "audio files");
    // With no folders, videos or audio, the subtitle counts are not shown either.
    if (parts.isEmpty())
        return QStringLiteral("no folders, videos or audio files");
    QString text = andList(parts);

    QList<QPair<QString, qint64>> languages;
    const QJsonObject subtitles = objectMember(summary, "subtitles");
    // Language keys are cleaned; blank names and counts below 1 are dropped.
    for (auto it = subtitles.begin(); it != subtitles.end(); ++it) {
        const QString language = cleanDisplayText(it.key());
        const qint64 value = jsonNumberValue(it.value());
        if (!language.isEmpty() && value >= 1)
            languages.append({language, value});
    }
    // Orders by count, highest first, ties by name; e.g. en 5, fr 5, de 2, es 1 gives "5 with en
    // subtitles, 5 with fr subtitles, 2 with de subtitles", dropping es.
    std::sort(languages.begin(), languages.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    for (qsizetype i = 0; i < qMin<qsizetype>(3, languages.size()); ++i)
        text += QStringLiteral(", %1 with %2 subtitles").arg(QString::number(languages.at(i).second), languages.at(i).first);
    // Untagged subtitles come after the top three languages and are never cut.
    const qint64 untagged = jsonNumber(summary, "untagged");
    if (untagged >= 1)
        text += QStringLiteral(", %1 with subtitles in an unknown language").arg(untagged);
    return text;
}

int runBrowseCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    BrowseOptions options;
    // A usage error has already been reported; its status is returned without contacting the
    // server.
    if (const int status = readBrowseOptions(words, options))
        return status;
    const bool json = words.contains(QLatin1String("--json"));
    // Without a path the bare /browse is asked for, so show, match and limit do not reach the
    // server.
    const QString path = options.path.isEmpty() ? QStringLiteral("/browse")
                                                : QStringLiteral("/browse") + listingQuery(options);
    const ApiResponse response =
        sendApiRequest(QStringLiteral("GET"), QUrl(baseUrl + path, QUrl::TolerantMode), apiKey);
    // Errors at the HTTP level go to reportBrowseError; a listing the server could not make still
    // arrives as a success and is handled below.
    if (!succeeded(response))
        return reportBrowseError(response, baseUrl);
    const QJsonObject reply = replyObject(response.body);
    // With --json the raw body is printed first, but the state check still runs, so a failed
    // listing also prints the failure message and returns 8.
    if (json)
        printReply(response.body);
    // The places reply has no state member to check.
    if (options.path.isEmpty()) {
        if (!json)
            printPlaces(reply);
        return 0;
    }
    // Any state other than "ok" is a listing failure, reported with status 8 though the request
    // itself succeeded.
    if (textMember(reply, "state") != QLatin1String("ok")) {
        errorStream << failureMessage(reply) << "\n";
        errorStream.flush();
        return 8;
    }
    if (!json)
        printListing(reply, options);
    return 0;
}

} // namespace kyo
