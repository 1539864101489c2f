// kyo api keys role KEY_ID owner|member and kyo api keys folders KEY_ID
// favorites|everywhere [--favorites all|none|ID,...]: one PATCH of the key.
#include "commands/api_error_reports.h"
#include "commands/command_handlers.h"
#include "commands/key_scope.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QJsonDocument>
#include <QUrl>

namespace kyo {

// Needs exactly four positional words: keys, role or folders, KEY_ID and the choice. Any form word
// other than folders is handled as role. The change goes out as one PATCH of /keys/KEY_ID.
int runKeysChangeCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    const QStringList positional = positionalArguments(
        words, {QStringLiteral("--url"), QStringLiteral("--port"), QStringLiteral("--favorites")});
    const bool folders = positional.size() > 1 && positional.at(1).toLower() == QLatin1String("folders");
    // --json prints the raw reply and leaves out the sentences, but a folders change is still
    // checked and can still end with status 3.
    const bool json = words.contains(QLatin1String("--json"));
    if (positional.size() != 4)
        return reportUsageError(folders
                                    ? "Usage: kyo api keys folders KEY_ID favorites|everywhere [--favorites all|none|ID,...]"
                                    : "Usage: kyo api keys role KEY_ID owner|member");
    const QString keyId = positional.at(2);
    const QString choice = positional.at(3).trimmed().toLower();

    QJsonObject body;
    KeyScope scope;
    if (!folders) {
        // A role change takes no folder options, so a stray --favorites is refused before any
        // request is sent.
        if (words.contains(QLatin1String("--favorites")))
            return reportUsageError("--favorites goes with kyo api keys folders.");
        if (choice != QLatin1String("owner") && choice != QLatin1String("member"))
            return reportUsageError("The role must be owner or member.");
        body.insert(QLatin1String("role"), choice);
    } else {
        // Positional mode for a member: choice is the folder word, and --favorites can narrow it
        // to chosen ids.
        if (const int status = parseFavoritesOption(words, choice, true, false, scope))
            return status;
        keyScopeJson(body, scope);
    }

    const ApiResponse response =
        sendApiRequest(QStringLiteral("PATCH"), QUrl(baseUrl + QStringLiteral("/keys/") + percentEncoded(keyId),
                                                     QUrl::TolerantMode),
                       apiKey, QJsonDocument(body).toJson(QJsonDocument::Compact));
    if (!succeeded(response))
        return reportHttpError(response, baseUrl);
    const QJsonObject reply = replyObject(response.body);
    if (json)
        printReply(response.body);
    // The key id is shown when the reply has no label.
    QString name = cleanDisplayText(textMember(reply, "label"));
    if (name.isEmpty())
        name = cleanDisplayText(keyId);

    if (!folders) {
        if (json)
            return 0;
        const QString role = textMember(reply, "role");
        if (role == QLatin1String("owner")) {
            outputStream << name << " is an owner now.\n";
        } else if (role == QLatin1String("member")) {
            outputStream << name << " is a member again.\n";
            const QString scopeText = keyScopeText(reply);
            if (!scopeText.isEmpty())
                outputStream << scopeText << "\n";
        } else {
            // A role that is neither owner nor member is shown as the raw reply.
            printReply(response.body);
        }
        outputStream.flush();
        return 0;
    }

    // The server accepted the PATCH, but its reply doesn't show the asked scope, which counts as a
    // failure with status 3.
    if (!keyScopeFromOptions(reply, scope)) {
        errorStream << "This Kyo server can't change which folders members can use. Update it first.\n";
        errorStream.flush();
        return 3;
    }
    if (json)
        return 0;
    if (textMember(reply, "browse_scope") == QLatin1String("everywhere"))
        outputStream << name << " can now browse everywhere.\n";
    else
        outputStream << name << " can now browse the favorite folders only.\n" << keyScopeText(reply) << "\n";
    outputStream.flush();
    return 0;
}

} // namespace kyo
