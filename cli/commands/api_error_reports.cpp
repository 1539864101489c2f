#include "commands/api_error_reports.h"

#include "frontend/api_base_url.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QJsonObject>

namespace kyo {

namespace {

QString textMember(const QJsonObject &object, const char *name)
{
    const QJsonValue value = object.value(QLatin1String(name));
    return value.isString() ? value.toString() : QString();
}

} // namespace

int reportHttpError(const ApiResponse &response, const QString &baseUrl)
{
    if (response.status == 401) {
        errorStream << "Authentication failed. Get an API key - in the Kyo app from Kyo > API > API keys, "
                       "or for kyo-server from its owner (People in the server's dashboard) - then run "
                       "`kyo api login`.\n";
        errorStream.flush();
        return 4;
    }
    if (response.status <= 0) {
        errorStream << "Could not reach Kyo at " << cleanTerminalText(baseUrl) << ". "
                    << cleanTerminalText(response.errorText)
                    << "\nOpen Kyo, then start the Developer API from the API screen.\n";
        if (localPortGuessed.load())
            errorStream << "If kyo-server was started with --port N, add the same --port N.\n";
        errorStream.flush();
        return 3;
    }
    errorStream << "Kyo API returned HTTP " << response.status << ".\n";
    const QJsonObject reply = replyObject(response);
    const QString error = cleanDisplayText(textMember(reply, "error"));
    if (!error.isEmpty()) {
        const QString hint = cleanDisplayText(textMember(reply, "hint"));
        errorStream << error;
        if (!error.endsWith(QLatin1Char('.')) && !error.endsWith(QLatin1Char('?'))
            && !error.endsWith(QLatin1Char('!')))
            errorStream << ".";
        if (!hint.isEmpty())
            errorStream << " " << hint;
        errorStream << "\n";
    }
    errorStream.flush();
    if (!response.body.isEmpty())
        printReply(response.body);
    return 3;
}

} // namespace kyo
