// kyo api keys: list, create, revoke and reissue API keys; the role and
// folder changes go to runKeysChangeCommand.
#include "commands/api_error_reports.h"
#include "commands/command_handlers.h"
#include "commands/key_scope.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "commands/server_info_commands.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QJsonDocument>

namespace kyo {

namespace {

// The one usage text for every malformed keys command; keysUsageError returns whatever status
// reportUsageError gives for it.
const char *const keysUsage =
    "Usage: kyo api keys [create NAME [--role owner|member] [--folders favorites|everywhere] [--favorites "
    "all|none|ID,...] | folders KEY_ID favorites|everywhere [--favorites all|none|ID,...] | role KEY_ID "
    "owner|member | revoke KEY_ID | reissue KEY_ID]";

int keysUsageError()
{
    return reportUsageError(keysUsage);
}

// The new key of a successful reply, cleaned; when the reply holds none,
// says so, shows the reply and gives the exit status 3 in missing.
QString newKeyOf(const ApiResponse &response, int &missing)
{
    // A reply without a key member and a key that cleans down to nothing are both treated as
    // missing.
    const QString key = cleanDisplayText(textMember(replyObject(response), "key"));
    missing = 0;
    if (key.isEmpty()) {
        errorStream << "Kyo accepted the request but did not return a key.\n";
        errorStream.flush();
        printReply(response.body);
        missing = 3;
    }
    return key;
}

// Creates a key with POST /keys and prints it once. The role defaults to member. An owner passes
// owner=true to parseFavoritesOption, which then refuses --folders and --favorites. A key can be
// created and printed and the call still end with status 3, when the reply doesn't show the folder
// scope that was asked for.
int createKey(const QStringList &words, const QString &name, const QString &baseUrl, const QByteArray &apiKey)
{
    QString role = optionValue(words, QStringLiteral("--role")).trimmed().toLower();
    if (role.isEmpty())
        role = QStringLiteral("member");
    if (role != QLatin1String("owner") && role != QLatin1String("member"))
        return reportUsageError("--role must be owner or member.");
    KeyScope scope;
    // Non-positional mode: the scope comes from --folders and --favorites in words; a nonzero
    // usage status is returned unchanged.
    if (const int status = parseFavoritesOption(words, QString(), false, role == QLatin1String("owner"), scope))
        return status;
    QJsonObject body{{QStringLiteral("label"), name}, {QStringLiteral("role"), role}};
    // Adds nothing when no scope was asked, so the body then holds only label and role.
    keyScopeJson(body, scope);

    InlineApiRequest request;
    request.method = QStringLiteral("POST");
    request.path = QStringLiteral("/keys");
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    request.apiKey = apiKey;
    const ApiResponse response = sendInlineRequest(baseUrl, request);
    if (!succeeded(response))
        return reportHttpError(response, baseUrl);
    int missing = 0;
    const QString key = newKeyOf(response, missing);
    // newKeyOf has already printed the message and the reply, so only its status 3 is left to
    // return.
    if (missing)
        return missing;

    const QJsonObject reply = replyObject(response);
    const bool owner = textMember(reply, "role") == QLatin1String("owner");
    outputStream << "Added " << cleanDisplayText(textMember(reply, "label")) << " ("
                 << (owner ? "can manage this server" : "member") << "). Their API key:\n\n  " << key
                 << "\n\nCopy it now - it won't be shown again. Key id: " << cleanDisplayText(textMember(reply, "id"))
                 << "\n";
    // Without an asked scope there is nothing to check. With one, the reply must show it: asking
    // for favorites b,a and getting back a,b still counts as honoured.
    const bool honoured = !scope.hasScope || keyScopeFromOptions(reply, scope);
    const QString scopeLine = keyScopeText(reply);
    // Only member keys get the scope line; an owner's scope text would say nothing new.
    if (honoured && textMember(reply, "role") == QLatin1String("member") && !scopeLine.isEmpty())
        outputStream << scopeLine << "\n";
    outputStream.flush();
    if (honoured)
        return 0;
    // The reply's label is preferred; the typed name is used when the label is empty.
    QString person = cleanDisplayText(textMember(reply, "label"));
    if (person.isEmpty())
        person = cleanDisplayText(name);
    errorStream << person << " was added, but this Kyo server can't set which folders they can use. Update it first.\n";
    errorStream.flush();
    return 3;
}

// Asks for a new key for keyId with POST /keys/ID/key; the key id goes through percentEncoded
// before it is joined into the path. A reply without a key gives status 3, the same as createKey.
int reissueKey(const QString &keyId, const QString &baseUrl, const QByteArray &apiKey)
{
    InlineApiRequest request;
    request.method = QStringLiteral("POST");
    request.path = QStringLiteral("/keys/") + percentEncoded(keyId) + QStringLiteral("/key");
    request.apiKey = apiKey;
    request.reissue = true;
    const ApiResponse response = sendInlineRequest(baseUrl, request);
    if (!succeeded(response))
        return reportHttpError(response, baseUrl);
    int missing = 0;
    const QString key = newKeyOf(response, missing);
    if (missing)
        return missing;
    const QJsonObject reply = replyObject(response);
    outputStream << "A new key for " << cleanDisplayText(textMember(reply, "label")) << ":\n\n  " << key
                 << "\n\nCopy it now - it won't be shown again. Their old key stopped working; the browsers they "
                    "signed in on stay signed in.\n";
    outputStream.flush();
    return 0;
}

} // namespace

// Picks the subcommand from the positional words: word 0 is the command and word 1 the form. For
// `kyo api keys create Ann --role owner` they are keys, create and Ann, so third is true and Ann
// is the name.
int runKeysCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    // These options take a value, so positionalArguments doesn't count their values as positional
    // words.
    static const QStringList valueOptions{QStringLiteral("--url"), QStringLiteral("--port"), QStringLiteral("--role"),
                                          QStringLiteral("--folders"), QStringLiteral("--favorites")};
    const QStringList positional = positionalArguments(words, valueOptions);
    const QString form = positional.value(1).toLower();
    const bool third = positional.size() >= 3;
    InlineApiRequest request;
    request.apiKey = apiKey;
    // A bare `kyo api keys` lists the keys, just as `list` does.
    if (form.isEmpty() || form == QLatin1String("list")) {
        request.path = QStringLiteral("/keys");
        return runInlineApiRequest(QStringLiteral("keys"), words, baseUrl, request);
    }
    if (form == QLatin1String("create"))
        return third ? createKey(words, positional.at(2), baseUrl, apiKey) : keysUsageError();
    // Gets the full words, which it parses again with its own rules.
    if (form == QLatin1String("folders") || form == QLatin1String("role"))
        return runKeysChangeCommand(words, baseUrl, apiKey);
    if (form == QLatin1String("revoke") && third) {
        request.method = QStringLiteral("DELETE");
        request.path = QStringLiteral("/keys/") + percentEncoded(positional.at(2));
        return runInlineApiRequest(QStringLiteral("keys"), words, baseUrl, request);
    }
    // revoke or reissue without a KEY_ID falls through to the usage error.
    if (form == QLatin1String("reissue") && third)
        return reissueKey(positional.at(2), baseUrl, apiKey);
    return keysUsageError();
}

} // namespace kyo
