// kyo api connections: the server's Sonarr and Radarr connections (list,
// add, show, password, pause, resume, remove, folder, retry, catch-up).
#include "commands/api_error_reports.h"
#include "commands/command_handlers.h"
#include "commands/connection_details_view.h"
#include "commands/connections_view.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "commands/text_views.h"
#include "frontend/api_base_url.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"
#include "frontend/usage_text.h"

#include <QJsonDocument>
#include <QMap>
#include <QUrl>

namespace kyo {

namespace {

// The Docker Compose service name that the server's deployment documentation
// gives its container.
const char *const composeServiceName = "kyo";

// Printed when the word after add is missing or is neither sonarr nor radarr; the --folder hint
// and every option error use their own messages instead.
const char *const addUsage =
    "kyo api connections add sonarr|radarr --folder DIR [--arr-folder DIR] [--language CODES] ...";

// Usage lines for the subcommands that act on one existing connection. runConnectionsCommand also
// uses the keys to tell known subcommands from unknown ones, so a new per-connection subcommand
// must be listed here or it is rejected before runOnConnection sees it. list and add are handled
// before this map is consulted. The static map is built on the first call and reused after that.
const QMap<QString, QString> &subcommandUsages()
{
    static const QMap<QString, QString> usages{
        {QStringLiteral("show"), QStringLiteral("kyo api connections show ID")},
        {QStringLiteral("password"), QStringLiteral("kyo api connections password ID")},
        {QStringLiteral("pause"), QStringLiteral("kyo api connections pause ID")},
        {QStringLiteral("resume"), QStringLiteral("kyo api connections resume ID")},
        {QStringLiteral("remove"), QStringLiteral("kyo api connections remove ID")},
        {QStringLiteral("folder"), QStringLiteral("kyo api connections folder ID add --folder DIR [--arr-folder DIR] "
                                                  "| folder ID remove FOLDER_ID")},
        {QStringLiteral("retry"), QStringLiteral("kyo api connections retry ID DELIVERY_ID")},
        {QStringLiteral("catch-up"), QStringLiteral("kyo api connections catch-up ID [--held make|leave]")},
    };
    return usages;
}

// Passes a message built at run time to reportUsageError, which takes bytes, by encoding it as
// UTF-8; the return value is the exit status for the caller to return.
int reportInputError(const QString &message)
{
    return reportUsageError(message.toUtf8());
}

// The comma-separated codes of an option, trimmed, empty ones dropped.
QStringList commaList(const QString &value)
{
    QStringList parts;
    // The whole value is trimmed, then each part; for example " en, ,nl " gives ["en", "nl"]. A
    // value that is only commas or spaces gives an empty list, which the callers treat as an
    // error.
    for (const QString &part : value.trimmed().split(QLatin1Char(','))) {
        if (!part.trimmed().isEmpty())
            parts.append(part.trimmed());
    }
    return parts;
}

// Reads an option that must be one of the words; false after the report.
bool choiceOption(const QStringList &words, const char *option, const QStringList &choices, const char *member,
                  const char *message, QJsonObject &body, int &status)
{
    const QString name = QLatin1String(option);
    // A missing option is not an error: it returns true and leaves body untouched, so that member
    // is simply not sent.
    if (!words.contains(name))
        return true;
    // The value is trimmed and lower-cased before the check, so "Cloud" is accepted and stored as
    // "cloud".
    const QString value = optionValue(words, name).trimmed().toLower();
    if (!choices.contains(value)) {
        // status takes reportUsageError's result so the caller can return it as its own exit code.
        status = reportUsageError(message);
        return false;
    }
    body.insert(QLatin1String(member), value);
    return true;
}

// Checks every option and builds the whole POST /connections body before sending anything, so a
// bad option means no request is made. positional[2] is the kind. After success it prints the
// webhook URL and the one-time password from the reply's credentials member.
int addConnection(const QStringList &words, const QStringList &positional, const ApiTarget &target)
{
    // positional.value(2) is empty when the kind is missing, which fails the check below and
    // prints addUsage.
    const QString kind = positional.value(2).toLower();
    if (kind != QLatin1String("sonarr") && kind != QLatin1String("radarr"))
        return reportUsage(QLatin1String(addUsage));
    const bool sonarr = kind == QLatin1String("sonarr");
    QJsonArray folders;
    QString error;
    // Errors from folderPairsFromOptions are reported as given. An empty list with no error is
    // caught next with a hint that fits the kind.
    if (!folderPairsFromOptions(words, folders, error))
        return reportInputError(error);
    // The hint changes with the kind: sonarr names "shows" and /media/tv, radarr names "movies"
    // and /media/movies.
    if (folders.isEmpty())
        return reportInputError(QStringLiteral("Give the folder that holds your %1 with --folder DIR - its path on the "
                                               "server (in a container, the path inside Kyo's container, like %2).")
                                    .arg(sonarr ? QStringLiteral("shows") : QStringLiteral("movies"),
                                         sonarr ? QStringLiteral("/media/tv") : QStringLiteral("/media/movies")));
    QJsonObject body{{QStringLiteral("kind"), kind}, {QStringLiteral("folders"), folders}};
    // A blank or missing --name leaves "name" out of the body.
    const QString name = optionValue(words, QStringLiteral("--name")).trimmed();
    if (!name.isEmpty())
        body.insert(QLatin1String("name"), name);
    if (words.contains(QLatin1String("--language"))) {
        const QString value = optionValue(words, QStringLiteral("--language"));
        const QStringList languages = commaList(value);
        // Refuses both an empty code list and a value that begins with "--" (an option name), so
        // neither is sent as a language.
        if (languages.isEmpty() || value.trimmed().startsWith(QLatin1String("--")))
            return reportUsageError("--language needs language codes, for example en or en,nl.");
        body.insert(QLatin1String("languages"), QJsonArray::fromStringList(languages));
    }
    int status = 0;
    // The || short-circuits, so the first bad option reports and its status is returned; at most
    // one error message is printed.
    if (!choiceOption(words, "--output", {QStringLiteral("beside"), QStringLiteral("out")}, "output",
                      "--output must be beside (next to each video) or out (the output folder).", body, status)
        || !choiceOption(words, "--target", {QStringLiteral("local"), QStringLiteral("cloud")}, "target",
                         "--target must be local or cloud.", body, status))
        return status;
    // --fallback is a bare flag, so only true is ever sent; without it the member is left out.
    if (words.contains(QLatin1String("--fallback")))
        body.insert(QLatin1String("fallback_to_cloud"), true);
    if (!choiceOption(words, "--run-on", {QStringLiteral("server"), QStringLiteral("auto"), QStringLiteral("devices")},
                      "run_on", "--run-on must be server, auto or devices.", body, status))
        return status;
    // For example "Original,ja,server" gives prefer_original_audio true and audio_language ["ja"].
    // "original" matches without regard to case, and "server" is dropped from the codes. "ja,en"
    // gives false and ["ja", "en"]. Both members are sent whenever --audio is present, even when
    // the list ends up empty.
    if (words.contains(QLatin1String("--audio"))) {
        const QString value = optionValue(words, QStringLiteral("--audio")).trimmed();
        if (value.isEmpty() || value.startsWith(QLatin1String("--")))
            return reportUsageError("--audio needs original, language codes (for example ja,en) or both (original,en).");
        bool original = false;
        QStringList languages;
        for (const QString &part : commaList(value)) {
            if (part.compare(QLatin1String("original"), Qt::CaseInsensitive) == 0)
                original = true;
            else if (part.compare(QLatin1String("server"), Qt::CaseInsensitive) != 0)
                languages.append(part);
        }
        body.insert(QLatin1String("prefer_original_audio"), original);
        body.insert(QLatin1String("audio_language"), QJsonArray::fromStringList(languages));
    }
    // Only false is ever sent; without the flag the member is left out.
    if (words.contains(QLatin1String("--no-tidy-up")))
        body.insert(QLatin1String("tidy_up"), false);

    const ApiResponse response = sendJsonRequest(target, QStringLiteral("POST"), QStringLiteral("/connections"), body);
    if (!succeeded(response))
        return reportConnectionsError(response, target.baseUrl);
    // The reply's connection member gives the name and id printed next, and its credentials member
    // gives the hook path and password.
    const QJsonObject reply = replyObject(response.body);
    const QJsonObject connection = objectMember(reply, "connection");
    const QJsonObject credentials = objectMember(reply, "credentials");
    const QString app = arrAppName(kind);
    // With no usable --address the URL line shows a placeholder address in front of the hook path,
    // plus the compose hint below.
    QString address = serverRootUrl(optionValue(words, QStringLiteral("--address")));
    const bool placeholder = address.isEmpty();
    if (placeholder)
        address = QStringLiteral("http://<address %1 uses to reach this server>").arg(app);
    QTextStream &out = outputStream;
    // Every value that comes from the server or the user goes through cleanDisplayText before it
    // is printed.
    out << "Added " << cleanDisplayText(textMember(connection, "name")) << " ("
        << cleanDisplayText(textMember(connection, "id")) << ").\n"
        << "Paste these into " << app << " (Settings, Connect, +, Webhook):\n"
        << "  Webhook URL: " << cleanDisplayText(address + textMember(credentials, "hook_path")) << "\n"
        << "  Password:    " << cleanDisplayText(textMember(credentials, "password")) << "\n"
        << "Copy the password now - it won't be shown again.\n";
    if (placeholder)
        out << "(With " << app << " in the same compose file as Kyo, the address is http://" << composeServiceName << ":"
            << QUrl(target.baseUrl, QUrl::TolerantMode).port(8787) << " - use Kyo's service name.)\n";
    out << "Then click Test in " << app << ", and Save.\n";
    out.flush();
    return 0;
}

// The fetched record and its display strings. runOnConnection fills it once after the GET, and
// every subcommand helper reuses it instead of asking the server again.
struct Connection {
    // The reply's connection member; changeFolders reads its folders from here.
    QJsonObject record;
    QString id;   // as typed, cleaned for messages
    QString path; // "/connections/" + the encoded id
    // Cleaned for display.
    QString name;
    // The app name from arrAppName, used in the "Settings, Connect" instructions.
    QString app;
    // The item word from arrItemWord; messages add "s" to it for plurals.
    QString item;
};

// Rebuilds the full folder list from the record fetched moments earlier, changes it locally and
// PUTs the whole list back. Add appends new pairs and remove drops them by id. positional[3] is
// the action and positional[4] the folder id.
int changeFolders(const QStringList &words, const QStringList &positional, const ApiTarget &target,
                  const Connection &connection, const QString &usage)
{
    const QString action = positional.value(3).toLower();
    QJsonArray folders;
    for (const QJsonValue &value : arrayMember(connection.record, "folders")) {
        const QJsonObject current = value.toObject();
        QJsonObject kept;
        // Only id, kyo and arr are copied from each current folder, so any other member the server
        // returns for a folder is not sent back.
        for (const char *member : {"id", "kyo", "arr"}) {
            if (current.contains(QLatin1String(member)))
                kept.insert(QLatin1String(member), current.value(QLatin1String(member)));
        }
        folders.append(kept);
    }
    QString message;
    if (action == QLatin1String("add")) {
        QJsonArray added;
        QString error;
        if (!folderPairsFromOptions(words, added, error))
            return reportInputError(error);
        // Without any --folder nothing would change, so the usage line is printed and no request
        // is made.
        if (added.isEmpty())
            return reportUsage(usage);
        QStringList paths;
        // New folders go after the existing ones, and their kyo paths are named in the message.
        for (const QJsonValue &folder : added) {
            folders.append(folder);
            paths.append(cleanDisplayText(textMember(folder.toObject(), "kyo")));
        }
        message = QStringLiteral("Added %1 to %2.").arg(paths.join(QStringLiteral(", ")), connection.name);
    } else if (action == QLatin1String("remove") && positional.size() > 4) {
        const QString folderId = positional.at(4);
        QJsonArray left;
        QString droppedPath;
        bool dropped = false;
        for (const QJsonValue &folder : folders) {
            // Ids are compared exactly as typed. Every folder with a matching id is dropped, but
            // only the first one's path is named in the message.
            if (textMember(folder.toObject(), "id") == folderId) {
                if (!dropped)
                    droppedPath = cleanDisplayText(textMember(folder.toObject(), "kyo"));
                dropped = true;
            } else {
                left.append(folder);
            }
        }
        if (!dropped)
            return reportInputError(QStringLiteral("%1 has no folder %2 (kyo api connections show %3 lists them).")
                                        .arg(connection.name, cleanDisplayText(folderId), connection.id));
        // Refuses to send an empty list: no request is made, and the folders stay as they are.
        if (left.isEmpty())
            return reportUsageError("A connection needs at least one folder: add another one first, or remove the "
                                    "connection.");
        folders = left;
        message = QStringLiteral("Removed %1 from %2. Subtitles Kyo already made there stay where they are.")
                      .arg(droppedPath, connection.name);
    } else {
        return reportUsage(usage);
    }
    // The body holds only folders. The message is printed only after the server accepts the
    // change.
    const ApiResponse response =
        sendJsonRequest(target, QStringLiteral("PUT"), connection.path, QJsonObject{{QStringLiteral("folders"), folders}});
    if (!succeeded(response))
        return reportConnectionsError(response, target.baseUrl);
    outputStream << message << "\n";
    outputStream.flush();
    return 0;
}

// Without --held it POSTs an empty body to start a search for missed items, and the reply's
// already_looking flag picks the wording. With --held make or --held leave it sends that word and
// reports the count. Any other --held value, including none, prints the usage line.
int catchUp(const QStringList &words, const ApiTarget &target, const Connection &connection, const QString &usage)
{
    const QString path = connection.path + QStringLiteral("/catch-up");
    const QString done = QStringLiteral("Recent (kyo api connections show %1).").arg(connection.id);
    if (!words.contains(QLatin1String("--held"))) {
        const ApiResponse response = sendJsonRequest(target, QStringLiteral("POST"), path, {});
        if (!succeeded(response))
            return reportConnectionsError(response, target.baseUrl);
        outputStream << (flagMember(replyObject(response.body), "already_looking") ? "Already looking for "
                                                                                   : "Looking for ")
                     << connection.item << "s Kyo missed in " << connection.name
                     << "'s folders. What Kyo finds shows under " << done << "\n";
        outputStream.flush();
        return 0;
    }
    const QString held = optionValue(words, QStringLiteral("--held")).trimmed().toLower();
    if (held != QLatin1String("make") && held != QLatin1String("leave"))
        return reportUsage(usage);
    const ApiResponse response =
        sendJsonRequest(target, QStringLiteral("POST"), path, QJsonObject{{QStringLiteral("held"), held}});
    if (!succeeded(response))
        return reportConnectionsError(response, target.baseUrl);
    // The item word gets an "s" for every count except 1, so 0 and 3 are plural and only 1 is
    // singular.
    const qint64 count = jsonNumber(replyObject(response.body), "count");
    const QString amount = QString::number(count) + QLatin1Char(' ') + connection.item
        + (count == 1 ? QString() : QStringLiteral("s"));
    if (held == QLatin1String("make"))
        outputStream << "Making subtitles for " << amount << ". They show under " << done << "\n";
    else
        outputStream << "Left " << amount << " as they are.\n";
    outputStream.flush();
    return 0;
}

// Every subcommand first GETs the connection, so an unknown id fails through
// reportConnectionsError before anything changes, and the name, app and item come from the server.
// It then dispatches on the subcommand. runConnectionsCommand lets through only keys of
// subcommandUsages, so the last else is reached only by catch-up.
int runOnConnection(const QString &subcommand, const QStringList &words, const QStringList &positional,
                    const ApiTarget &target, bool json)
{
    const QString usage = subcommandUsages().value(subcommand);
    // positional[2] is the connection id; with fewer than three words there is no id.
    if (positional.size() < 3)
        return reportUsage(usage);
    Connection connection;
    // The path uses the percent-encoded id, while id is a cleaned copy used only in messages.
    connection.path = QStringLiteral("/connections/") + percentEncoded(positional.at(2));
    connection.id = cleanDisplayText(positional.at(2));
    const ApiResponse fetched = sendJsonRequest(target, QStringLiteral("GET"), connection.path, {});
    if (!succeeded(fetched))
        return reportConnectionsError(fetched, target.baseUrl);
    connection.record = objectMember(replyObject(fetched.body), "connection");
    connection.name = cleanDisplayText(textMember(connection.record, "name"));
    connection.app = arrAppName(textMember(connection.record, "kind"));
    connection.item = arrItemWord(textMember(connection.record, "kind"));

    // Shorthand that fixes the target; the body defaults to an empty object.
    auto send = [&](const QString &method, const QString &path, const QJsonObject &body = {}) {
        return sendJsonRequest(target, method, path, body);
    };
    QTextStream &out = outputStream;
    if (subcommand == QLatin1String("show")) {
        // show asks for at most the 10 most recent deliveries.
        const ApiResponse response = send(QStringLiteral("GET"), connection.path + QStringLiteral("/deliveries?limit=10"));
        if (!succeeded(response))
            return reportConnectionsError(response, target.baseUrl);
        const QJsonObject deliveries = replyObject(response.body);
        // With --json the connection record is printed with a "deliveries" member added from the
        // second reply, as one compact JSON line; otherwise the text view is rendered.
        if (json) {
            QJsonObject shown = connection.record;
            shown.insert(QLatin1String("deliveries"), deliveries.value(QLatin1String("deliveries")));
            printReply(QJsonDocument(shown).toJson(QJsonDocument::Compact));
        } else {
            renderConnectionDetails(connection.record, deliveries);
        }
        return 0;
    }
    if (subcommand == QLatin1String("password")) {
        const ApiResponse response = send(QStringLiteral("POST"), connection.path + QStringLiteral("/password"));
        if (!succeeded(response))
            return reportConnectionsError(response, target.baseUrl);
        out << "Made a new password for " << connection.name << ". The old one no longer works.\n"
            << "  Password:    "
            << cleanDisplayText(textMember(objectMember(replyObject(response.body), "credentials"), "password")) << "\n"
            << "Copy the password now - it won't be shown again.\n"
            << "Paste it into the Webhook connection in " << connection.app
            << " (Settings, Connect), then click Test and Save.\n";
    } else if (subcommand == QLatin1String("pause") || subcommand == QLatin1String("resume")) {
        // pause and resume send the same PUT with only enabled: true for resume, false for pause.
        const bool resume = subcommand == QLatin1String("resume");
        const ApiResponse response =
            send(QStringLiteral("PUT"), connection.path, QJsonObject{{QStringLiteral("enabled"), resume}});
        if (!succeeded(response))
            return reportConnectionsError(response, target.baseUrl);
        if (resume)
            out << "Resumed " << connection.name << ".\n";
        else
            out << "Paused " << connection.name << ": " << connection.app
                << "'s notifications are kept and handled when you resume.\n";
    } else if (subcommand == QLatin1String("remove")) {
        const ApiResponse response = send(QStringLiteral("DELETE"), connection.path);
        if (!succeeded(response))
            return reportConnectionsError(response, target.baseUrl);
        out << "Removed " << connection.name << ". Subtitles Kyo already made stay where they are.\n"
            << "Also delete the Kyo webhook in " << connection.app << " (Settings, Connect), or " << connection.app
            << " keeps trying and shows a warning.\n";
    } else if (subcommand == QLatin1String("folder")) {
        return changeFolders(words, positional, target, connection, usage);
    } else if (subcommand == QLatin1String("retry")) {
        // retry needs the delivery id in positional[3], which is percent-encoded into the path.
        if (positional.size() < 4)
            return reportUsage(usage);
        const ApiResponse response = send(QStringLiteral("POST"), connection.path + QStringLiteral("/deliveries/")
                                                                   + percentEncoded(positional.at(3))
                                                                   + QStringLiteral("/retry"));
        if (!succeeded(response))
            return reportConnectionsError(response, target.baseUrl);
        out << "Running it again. kyo api connections show " << connection.id << " says how it goes.\n";
    } else {
        return catchUp(words, target, connection, usage);
    }
    // One flush for the branches that wrote to out; folder and catch-up return earlier and flush
    // for themselves.
    out.flush();
    return 0;
}

} // namespace

// positional[1], lower-cased, picks the subcommand. Empty or list GETs /connections, add goes to
// addConnection, and anything else must be a key of subcommandUsages. An unknown word prints an
// error and the general usage, then returns 2.
int runConnectionsCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    const QStringList positional = positionalArguments(words);
    const QString subcommand = positional.value(1).toLower();
    // --json affects only list and show; the other subcommands ignore it.
    const bool json = words.contains(QLatin1String("--json"));
    const ApiTarget target{baseUrl, apiKey};
    if (subcommand.isEmpty() || subcommand == QLatin1String("list")) {
        const ApiResponse response = sendJsonRequest(target, QStringLiteral("GET"), QStringLiteral("/connections"), {});
        if (!succeeded(response))
            return reportConnectionsError(response, baseUrl);
        if (json)
            printReply(response.body);
        else
            renderConnectionsList(replyObject(response.body));
        return 0;
    }
    if (subcommand == QLatin1String("add"))
        return addConnection(words, positional, target);
    if (!subcommandUsages().contains(subcommand)) {
        errorStream << "Unknown connections command \"" << cleanDisplayText(subcommand) << "\".\n\n";
        errorStream.flush();
        printUsage();
        return 2;
    }
    return runOnConnection(subcommand, words, positional, target, json);
}

} // namespace kyo
