// kyo api sessions [list | revoke ID | revoke --person KEY_ID] and
// kyo api invites [list | create NAME ... | link KEY_ID | cancel ID].
#include "commands/api_error_reports.h"
#include "commands/command_handlers.h"
#include "commands/key_scope.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "commands/session_texts.h"
#include "commands/text_views.h"
#include "frontend/api_base_url.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QDateTime>
#include <QUrl>

namespace kyo {

namespace {

// Shown when create or link is given the wrong number of positional words.
const char *const invitesCreateUsage =
    "kyo api invites create NAME [--role owner|member] [--folders favorites|everywhere] "
    "[--favorites all|none|ID,...] | link KEY_ID";

QString roleText(const QString &role)
{
    // Any role other than "owner", including a missing one, is shown as member.
    return role == QLatin1String("owner") ? QStringLiteral("can manage this server") : QStringLiteral("member");
}

// "in 5 minutes" and the like; empty when the time does not parse.
QString runsOutText(const QString &isoDateTime)
{
    // Parses ISO 8601 with milliseconds; an invalid time gives empty text, and printInvites then
    // leaves out the "runs out" part.
    const QDateTime when = QDateTime::fromString(isoDateTime, Qt::ISODateWithMs);
    if (!when.isValid())
        return {};
    const qint64 seconds = QDateTime::currentDateTimeUtc().secsTo(when);
    // Times already past also land here, since their second count is negative.
    if (seconds <= 59)
        return QStringLiteral("in a moment");
    // Adds "s" unless the count is 1. Counts are rounded down, so 7199 seconds gives "in 1 hour"
    // and 90000 gives "in 1 day".
    const auto amount = [](qint64 count, const char *unit) {
        return QStringLiteral("in %1 %2%3").arg(QString::number(count), QLatin1String(unit),
                                                count == 1 ? QString() : QStringLiteral("s"));
    };
    if (seconds <= 3599)
        return amount(seconds / 60, "minute");
    if (seconds <= 86399)
        return amount(seconds / 3600, "hour");
    return amount(seconds / 86400, "day");
}

void printInvites(const QJsonObject &reply)
{
    // A missing list prints the empty message; the flush below runs in both cases.
    const QJsonArray invites = arrayMember(reply, "invites");
    if (invites.isEmpty())
        outputStream << "No sign-in link is waiting to be used.\n";
    for (const QJsonValue &value : invites) {
        const QJsonObject invite = value.toObject();
        // One line per invite: padded id, label, role text in brackets, then the expiry when it
        // parses.
        outputStream << padColumn(cleanDisplayText(textMember(invite, "id")), 9)
                     << cleanDisplayText(textMember(invite, "person_label")) << " ("
                     << roleText(textMember(invite, "role")) << ")";
        const QString runsOut = runsOutText(textMember(invite, "expires_at"));
        if (!runsOut.isEmpty())
            outputStream << " - runs out " << runsOut;
        outputStream << "\n";
    }
    outputStream.flush();
}

int sessionsCommand(const QStringList &words, const QStringList &positional, const ApiTarget &target, bool json)
{
    // positional[0] is the command word; a missing subcommand or "list" lists the sessions.
    const QString subcommand = positional.value(1).toLower();
    ApiResponse response;
    if (subcommand.isEmpty() || subcommand == QLatin1String("list")) {
        response = sendJsonRequest(target, QStringLiteral("GET"), QStringLiteral("/sessions"), {});
        if (!succeeded(response))
            return reportSessionsError(response, target.baseUrl);
        if (json)
            printReply(response.body);
        else
            printBrowserSessions(replyObject(response.body));
        return 0;
    }
    if (subcommand != QLatin1String("revoke"))
        return reportUsage(QStringLiteral("kyo api sessions [revoke ID | revoke --person KEY_ID]"));
    const QString revokeUsage = QStringLiteral("kyo api sessions revoke ID | revoke --person KEY_ID");
    // --person is detected anywhere in the words. Its value must be non-empty and not another
    // option, and no ID word may follow revoke (more than two positional words).
    if (words.contains(QLatin1String("--person"))) {
        const QString person = optionValue(words, QStringLiteral("--person")).trimmed();
        if (person.isEmpty() || person.startsWith(QLatin1String("--")) || positional.size() > 2)
            return reportUsage(revokeUsage);
        // The person id is percent-encoded into the query string.
        response = sendJsonRequest(target, QStringLiteral("DELETE"),
                                   QStringLiteral("/sessions?person_id=") + percentEncoded(person), {});
        if (!succeeded(response))
            return reportSessionsError(response, target.baseUrl);
        if (json) {
            printReply(response.body);
            return 0;
        }
        // The reply's revoked count picks between the "none", singular and plural messages.
        const qint64 revoked = jsonNumber(replyObject(response.body), "revoked");
        if (revoked == 0)
            outputStream << "No browser was signed in as that person.\n";
        else
            outputStream << "Signed out " << revoked << (revoked == 1 ? " browser.\n" : " browsers.\n");
        outputStream.flush();
        return 0;
    }
    // Revoking one session needs exactly: sessions revoke ID.
    if (positional.size() != 3)
        return reportUsage(revokeUsage);
    // The id is percent-encoded as a path segment.
    response = sendJsonRequest(target, QStringLiteral("DELETE"), QStringLiteral("/sessions/") + percentEncoded(positional.at(2)),
                               {});
    if (!succeeded(response))
        return reportSessionsError(response, target.baseUrl);
    if (json)
        printReply(response.body);
    else
        outputStream << "Signed out that browser.\n";
    outputStream.flush();
    return 0;
}

int printNewLink(const ApiResponse &response, const ApiTarget &target, bool create, bool json, const QString &typedName,
                 const KeyScope &scope)
{
    // The link root comes from the reply's public_url when it yields a root; otherwise it comes
    // from the base URL. The invite token follows "/#invite=".
    const QJsonObject reply = replyObject(response.body);
    const QJsonObject person = objectMember(reply, "person");
    const QString label = cleanDisplayText(textMember(person, "label"));
    const QString publicRoot = serverRootUrl(textMember(reply, "public_url"));
    const QString root = publicRoot.isEmpty() ? serverRootUrl(target.baseUrl) : publicRoot;
    const QString link = root + QStringLiteral("/#invite=") + textMember(reply, "invite");
    // keyScopeFromOptions runs only when a scope was asked for; with no scope, the result counts
    // as applied.
    const bool scopeApplied = !scope.hasScope || keyScopeFromOptions(person, scope);
    if (json) {
        printReply(response.body);
    } else {
        QTextStream &out = outputStream;
        if (create)
            out << "Added " << label << " (" << roleText(textMember(person, "role")) << "). Their sign-in link:\n";
        else
            out << "A new sign-in link for " << label << ":\n";
        out << "\n  " << cleanDisplayText(link) << "\n"
            << "\nSend it only to " << label
            << ": it works once, within 24 hours, and signs in one browser. It won't be shown again. Link id: "
            << cleanDisplayText(textMember(reply, "id")) << "\n";
        // The folder summary is printed only for new members whose requested scope took effect.
        if (create && textMember(person, "role") == QLatin1String("member") && scopeApplied) {
            const QString scopeText = keyScopeText(person);
            if (!scopeText.isEmpty())
                out << scopeText << "\n";
        }
        // The hint appears only when the link fell back on a loopback base URL, since others could
        // not open that address.
        const QString host = QUrl(root, QUrl::TolerantMode).host().toLower();
        if (publicRoot.isEmpty()
            && (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1")))
            out << "The link starts with the address this command used. If people open the dashboard at another "
                   "address, put that address in front of /#invite= instead (or set KYO_PUBLIC_URL on the server).\n";
        out.flush();
    }
    // When the scope did not apply, the person and link still exist and have been printed; status
    // 3 reports that the scope is missing.
    if (scopeApplied)
        return 0;
    errorStream << (label.isEmpty() ? cleanDisplayText(typedName) : label)
                << " was added, but this Kyo server can't set which folders they can use. Update it first.\n";
    errorStream.flush();
    return 3;
}

int invitesCommand(const QStringList &words, const QStringList &positional, const ApiTarget &target, bool json)
{
    // The sessions command word decides between list, cancel, and the create and link forms that
    // share one POST /invites.
    const QString subcommand = positional.value(1).toLower();
    if (subcommand.isEmpty() || subcommand == QLatin1String("list")) {
        const ApiResponse response = sendJsonRequest(target, QStringLiteral("GET"), QStringLiteral("/invites"), {});
        if (!succeeded(response))
            return reportSessionsError(response, target.baseUrl);
        if (json)
            printReply(response.body);
        else
            printInvites(replyObject(response.body));
        return 0;
    }
    if (subcommand == QLatin1String("cancel")) {
        if (positional.size() != 3)
            return reportUsage(QStringLiteral("kyo api invites cancel ID"));
        const ApiResponse response = sendJsonRequest(target, QStringLiteral("DELETE"),
                                                     QStringLiteral("/invites/") + percentEncoded(positional.at(2)), {});
        if (!succeeded(response))
            return reportSessionsError(response, target.baseUrl);
        if (json)
            printReply(response.body);
        else
            outputStream << "Canceled that sign-in link.\n";
        outputStream.flush();
        return 0;
    }
    // create sends label, role and scope for someone new; link sends the person_id of someone
    // already added.
    const bool create = subcommand == QLatin1String("create");
    if (!create && subcommand != QLatin1String("link"))
        return reportUsage(QStringLiteral("kyo api invites [create NAME [--role owner|member] [--folders "
                                          "favorites|everywhere] [--favorites all|none|ID,...] | link KEY_ID | "
                                          "cancel ID]"));
    // Both forms take exactly one word after the subcommand.
    if (positional.size() != 3)
        return reportUsage(QLatin1String(invitesCreateUsage));
    QJsonObject body;
    KeyScope scope;
    if (create) {
        // The role is case-insensitive and defaults to member.
        QString role = optionValue(words, QStringLiteral("--role")).trimmed().toLower();
        if (role.isEmpty())
            role = QStringLiteral("member");
        if (role != QLatin1String("owner") && role != QLatin1String("member"))
            return reportUsageError("--role must be owner or member.");
        // A non-zero status from parsing the folder options is returned as it is.
        if (const int status = parseFavoritesOption(words, QString(), false, role == QLatin1String("owner"), scope))
            return status;
        body.insert(QLatin1String("label"), positional.at(2));
        body.insert(QLatin1String("role"), role);
        keyScopeJson(body, scope);
    } else {
        // link refuses the scope options, since the person already exists.
        if (words.contains(QLatin1String("--folders")) || words.contains(QLatin1String("--favorites")))
            return reportUsageError("--folders and --favorites are for someone new. Change what someone already "
                                    "added can use with kyo api keys folders.");
        // An id that is blank after trimming is refused before any request.
        const QString personId = positional.at(2).trimmed();
        if (personId.isEmpty())
            return reportBlankId();
        body.insert(QLatin1String("person_id"), personId);
    }
    const ApiResponse response = sendJsonRequest(target, QStringLiteral("POST"), QStringLiteral("/invites"), body);
    if (!succeeded(response))
        return reportSessionsError(response, target.baseUrl);
    // The typed name is used in the error message when the reply carries no label.
    return printNewLink(response, target, create, json, positional.at(2), scope);
}

} // namespace

int runSessionsCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    // Options that take a value, listed so positionalArguments can keep their values out of the
    // positional words.
    static const QStringList valueOptions{QStringLiteral("--url"),    QStringLiteral("--port"),
                                          QStringLiteral("--role"),   QStringLiteral("--person"),
                                          QStringLiteral("--folders"), QStringLiteral("--favorites")};
    const QStringList positional = positionalArguments(words, valueOptions);
    const bool json = words.contains(QLatin1String("--json"));
    const ApiTarget target{baseUrl, apiKey};
    // Anything other than "invites" is handled as sessions.
    if (positional.value(0).toLower() == QLatin1String("invites"))
        return invitesCommand(words, positional, target, json);
    return sessionsCommand(words, positional, target, json);
}

} // namespace kyo
