// kyo api diagnostics [JOB_ID]: the text a person sends to Kyo support, for
// the server or for one job, printed line by line made safe.
#include "commands/api_error_reports.h"
#include "commands/command_handlers.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QUrl>

namespace kyo {

int runDiagnosticsCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    // Words that follow --url or --port are taken as option values and left out, so positional
    // holds the command word and at most a job id. Three or more positional words is a usage error
    // with exit status 2.
    const QStringList positional =
        positionalArguments(words, {QStringLiteral("--url"), QStringLiteral("--port")});
    if (positional.size() > 2) {
        errorStream << "Usage: kyo api diagnostics [JOB_ID]\n";
        errorStream.flush();
        return 2;
    }
    // positional.at(0) is the command word, so a size of 2 means a job id was given. For example,
    // "diagnostics 42" asks for /jobs/42/diagnostics and a bare "diagnostics" asks for
    // /diagnostics.
    const bool forJob = positional.size() == 2;
    const QString path = forJob
        ? QStringLiteral("/jobs/") + percentEncoded(positional.at(1)) + QStringLiteral("/diagnostics")
        : QStringLiteral("/diagnostics");
    const ApiResponse response =
        sendApiRequest(QStringLiteral("GET"), QUrl(baseUrl + path, QUrl::TolerantMode), apiKey);
    // A job 404 is told apart by its error text. "Unknown job..." means the id is wrong, and any
    // other 404 is read as a server without the per-job route. Both cases exit with 3.
    if (forJob && response.status == 404) {
        const QString error = cleanDisplayText(textMember(replyObject(response.body), "error"));
        if (error.startsWith(QLatin1String("Unknown job")))
            errorStream << error << ". Run `kyo api jobs` to list them.\n";
        else
            errorStream << "This Kyo server can't copy a job's diagnostics yet. Update it to the current "
                           "kyo-server (or Kyo app), then try again.\n";
        errorStream.flush();
        return 3;
    }
    if (!succeeded(response))
        return reportDiagnosticsError(response, baseUrl);
    if (words.contains(QLatin1String("--json"))) {
        printReply(response.body);
        return 0;
    }
    // The text is split before it is cleaned, and each line goes through cleanDisplayText on its
    // own, so the text's own line breaks are kept in the output.
    const QString text = textMember(replyObject(response.body), "text");
    for (const QString &line : text.split(QLatin1Char('\n')))
        outputStream << cleanDisplayText(line) << "\n";
    outputStream.flush();
    return 0;
}

} // namespace kyo
