// kyo api lanterna [list] | kyo api lanterna sync [ID]: the Plex, Jellyfin,
// Emby and Ostrel servers a Kyo server watches, and a look for new videos.
#include "commands/api_error_reports.h"
#include "commands/command_handlers.h"
#include "commands/job_texts.h"
#include "commands/lanterna_command.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QDateTime>
#include <QHash>
#include <QUrl>

namespace kyo {

namespace {

// Known kinds get their display name; any other kind is shown as it is, cleaned.
QString kindLabel(const QString &kind)
{
    static const QHash<QString, QString> labels{{QStringLiteral("plex"), QStringLiteral("Plex")},
                                                {QStringLiteral("jellyfin"), QStringLiteral("Jellyfin")},
                                                {QStringLiteral("emby"), QStringLiteral("Emby")},
                                                {QStringLiteral("ostrel"), QStringLiteral("Ostrel")}};
    return labels.value(kind, cleanDisplayText(kind));
}

// Zero or negative last_sync_ms means no look so far. The time is cut to whole seconds (12345 ms
// becomes 12000) and passed as UTC ISO text to relativeTimeText; an empty result also reads as not
// looked yet.
QString lastLookText(const QJsonObject &server)
{
    const qint64 milliseconds = jsonNumber(server, "last_sync_ms");
    if (milliseconds < 1)
        return QStringLiteral("not looked yet");
    const QDateTime instant = QDateTime::fromMSecsSinceEpoch(milliseconds / 1000 * 1000, Qt::UTC);
    const QString ago = relativeTimeText(instant.toString(Qt::ISODate));
    return ago.isEmpty() ? QStringLiteral("not looked yet") : QStringLiteral("looked ") + ago;
}

// Joins the names of the libraries marked selected, or says that none is chosen.
QString selectedLibraries(const QJsonObject &server)
{
    QStringList names;
    for (const QJsonValue &value : arrayMember(server, "libraries")) {
        if (flagMember(value.toObject(), "selected"))
            names.append(cleanDisplayText(textMember(value.toObject(), "name")));
    }
    return names.isEmpty() ? QStringLiteral("no libraries chosen") : names.join(QStringLiteral(", "));
}

// Prints one aligned row per server, then the processing line and, while a credits hold is active,
// the hold line. An empty list prints a notice and still goes on to those two lines.
void printServers(const QJsonObject &reply)
{
    const QJsonArray servers = arrayMember(reply, "servers");
    if (servers.isEmpty())
        outputStream << "No Plex, Jellyfin, Emby or Ostrel server yet. Connect one in the dashboard's Lanterna "
                        "servers tab.\n";
    // First pass: the widths come from the same cleaned texts the rows print, so the columns line
    // up.
    qsizetype idWidth = 0;
    qsizetype nameWidth = 0;
    qsizetype statusWidth = 0;
    for (const QJsonValue &value : servers) {
        const QJsonObject server = value.toObject();
        idWidth = qMax(idWidth, cleanDisplayText(textMember(server, "id")).size());
        nameWidth = qMax(nameWidth, cleanDisplayText(textMember(server, "name")).size());
        statusWidth = qMax(statusWidth, lanternaStatusText(textMember(server, "status")).size());
    }
    for (const QJsonValue &value : servers) {
        const QJsonObject server = value.toObject();
        // Kind has a fixed width of 8, which is the length of Jellyfin, the longest known label; a
        // longer unknown kind is printed in full and shifts the rest of its row.
        outputStream << cleanDisplayText(textMember(server, "id")).leftJustified(idWidth) << "  "
                     << cleanDisplayText(textMember(server, "name")).leftJustified(nameWidth) << "  "
                     << kindLabel(textMember(server, "kind")).leftJustified(8) << "  "
                     << lanternaStatusText(textMember(server, "status")).leftJustified(statusWidth) << "  "
                     << selectedLibraries(server) << "  " << lastLookText(server);
        if (flagMember(server, "pinned"))
            outputStream << "  (set where the server starts)";
        outputStream << "\n";
    }
    const QJsonObject processing = objectMember(reply, "processing");
    if (!processing.isEmpty()) {
        // Only effective cloud reads as Kyo Cloud; any other value, or none, reads as Kyo Local.
        const QString label = textMember(processing, "effective") == QLatin1String("cloud") ? QStringLiteral("Kyo Cloud")
                                                                                           : QStringLiteral("Kyo Local");
        outputStream << "New videos are made with " << label
                     << (textMember(processing, "choice") == QLatin1String("account")
                             ? " (this server's Kyo account's choice).\n"
                             : ".\n");
    }
    const QJsonObject hold = objectMember(reply, "credits_hold");
    if (flagMember(hold, "active")) {
        const qint64 held = jsonNumber(hold, "held_items");
        // 1 gives the singular, more than 1 the count, and zero or a missing count gives no
        // number.
        const QString waiting = held == 1 ? QStringLiteral("1 new video waits")
            : held > 1                    ? QStringLiteral("%1 new videos wait").arg(held)
                                          : QStringLiteral("New videos wait");
        // allowance_reset has its own sentence; any other reason is reported as credits running
        // out.
        if (textMember(hold, "reason") == QLatin1String("allowance_reset"))
            outputStream << "Your Kyo Cloud allowance is used up for now. " << waiting
                         << " until it resets; nothing is lost.\n";
        else
            outputStream << "Kyo Cloud credits ran out. " << waiting << " until credits are added; nothing is lost.\n";
    }
    outputStream.flush();
}

} // namespace

// Any status not in the table, an empty one included, reads as "Something went wrong".
// printServers uses this text both to size the status column and to fill it.
QString lanternaStatusText(const QString &status)
{
    static const QHash<QString, QString> texts{
        {QStringLiteral("connecting"), QStringLiteral("Connecting")},
        {QStringLiteral("connected"), QStringLiteral("Connected")},
        {QStringLiteral("syncing"), QStringLiteral("Looking for new videos")},
        {QStringLiteral("needs_sign_in"), QStringLiteral("Sign in to continue")},
        {QStringLiteral("sign_in_expired"), QStringLiteral("Sign in again")},
        {QStringLiteral("offline"), QStringLiteral("Can't reach the server. Kyo keeps trying")},
        {QStringLiteral("needs_trust"), QStringLiteral("Check this server's certificate")},
        {QStringLiteral("certificate_changed"), QStringLiteral("This server's certificate changed")},
        {QStringLiteral("paused"), QStringLiteral("Paused")},
        {QStringLiteral("managed_elsewhere"), QStringLiteral("Handled by the Kyo app on this computer")},
        {QStringLiteral("waiting_for_credits"), QStringLiteral("Waiting for Kyo Cloud credits")},
        {QStringLiteral("waiting_for_reset"), QStringLiteral("Waiting for your Kyo Cloud allowance to reset")},
    };
    return texts.value(status, QStringLiteral("Something went wrong"));
}

// list runs GET /lanterna/servers; sync runs POST /lanterna/sync for every server, or POST
// /lanterna/servers/ID/sync for one. Failures go to reportLanternaError, and --json prints the raw
// reply for both forms. Unknown subcommands give status 2.
int runLanternaCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    const QStringList positional = positionalArguments(words);
    const QString subcommand = positional.value(1).toLower();
    const bool json = words.contains(QLatin1String("--json"));
    const bool list = subcommand.isEmpty() || subcommand == QLatin1String("list");
    if (!list && subcommand != QLatin1String("sync")) {
        errorStream << "Unknown lanterna command \"" << cleanDisplayText(subcommand) << "\".\n"
                    << "Usage: kyo api lanterna [list] | kyo api lanterna sync [ID]\n";
        errorStream.flush();
        return 2;
    }
    // An ID typed as an empty word is an ID all the same: it goes into the
    // address, where the request function refuses it, instead of syncing
    // every server.
    const bool oneServer = positional.size() > 2;
    const QString serverId = positional.value(2);
    // For example, `kyo api lanterna sync abc` gives /lanterna/servers/abc/sync.
    const QString path = list                 ? QStringLiteral("/lanterna/servers")
        : !oneServer                          ? QStringLiteral("/lanterna/sync")
                                              : QStringLiteral("/lanterna/servers/") + percentEncoded(serverId)
                                                    + QStringLiteral("/sync");
    const ApiResponse response = sendApiRequest(list ? QStringLiteral("GET") : QStringLiteral("POST"),
                                                QUrl(baseUrl + path, QUrl::TolerantMode), apiKey);
    if (!succeeded(response))
        return reportLanternaError(response, baseUrl);
    if (json) {
        printReply(response.body);
        return 0;
    }
    if (list) {
        printServers(replyObject(response.body));
        return 0;
    }
    // The request only starts a look, so the message says that Kyo is looking and not that the
    // look is done.
    if (!oneServer)
        outputStream << "Kyo is looking for new videos on every server.\n";
    else
        outputStream << "Kyo is looking for new videos on " << cleanDisplayText(serverId) << ".\n";
    outputStream.flush();
    return 0;
}

} // namespace kyo
