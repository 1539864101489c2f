/*
 * Maps five command words to GET endpoints and prints the server's reply as received, or reports
 * an HTTP error. runServerInfoCommand fills an InlineApiRequest, runInlineApiRequest hands it to
 * sendInlineRequest and prints the outcome.
 */
#include "commands/server_info_commands.h"

#include "commands/api_error_reports.h"
#include "commands/response_status.h"
#include "frontend/api_request.h"
#include "frontend/command_line.h"

#include <QUrl>

namespace kyo {

bool isServerInfoCommand(const QString &commandWord)
{
    return commandWord == QLatin1String("status") || commandWord == QLatin1String("quality")
        || commandWord == QLatin1String("languages") || commandWord == QLatin1String("voices")
        || commandWord == QLatin1String("whoami");
}

int runServerInfoCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    // Lower-cased so "Status" matches. Any word not among the first four branches, including
    // "whoami" and an empty word list, ends up at /session.
    const QString command = words.isEmpty() ? QString() : words.first().toLower();
    InlineApiRequest request;
    request.apiKey = apiKey;
    if (command == QLatin1String("status")) {
        request.path = QStringLiteral("/health");
        // The health check is sent without the API key.
        request.apiKey.clear();
    } else if (command == QLatin1String("quality")) {
        request.path = QStringLiteral("/quality");
    } else if (command == QLatin1String("languages")) {
        request.path = QStringLiteral("/languages");
    } else if (command == QLatin1String("voices")) {
        request.path = QStringLiteral("/voices");
    } else {
        request.path = QStringLiteral("/session");
    }
    return runInlineApiRequest(command, words, baseUrl, request);
}

ApiResponse sendInlineRequest(const QString &baseUrl, const InlineApiRequest &request)
{
    // The path is appended to the base URL as plain text, so paths here start with "/".
    const QUrl url(baseUrl + request.path, QUrl::TolerantMode);
    return sendApiRequest(request.method, url, request.apiKey, request.body, {});
}

int runInlineApiRequest(const QString &commandWord, const QStringList &words, const QString &baseUrl,
                        const InlineApiRequest &request)
{
    // Neither argument is used in this step.
    Q_UNUSED(commandWord);
    Q_UNUSED(words);
    const ApiResponse response = sendInlineRequest(baseUrl, request);
    // Any status outside 200 to 299 returns reportHttpError's status; on success the body is
    // printed unchanged and 0 is returned.
    if (!succeeded(response))
        return reportHttpError(response, baseUrl);
    printReply(response.body);
    return 0;
}

} // namespace kyo
