/*
 * Turns a failed API response into a message on errorStream and an exit status. reportHttpError is
 * the general path: it checks the response's flags in a fixed order (401, refused path, reply not
 * kept, reply too large, reply unusable, partial reply, proxy or TLS failure, no answer) and ends
 * with the HTTP status line, the server's own error and hint, and the raw body. The feature
 * reports share reportFeatureError, which reads a 404 as a missing feature when a per-command test
 * of error_code says so, then tries the server's error line, and otherwise hands over to
 * reportHttpError. reportSubmitError adds one case of its own before the general path.
 */
#include "commands/api_error_reports.h"

#include "commands/reply_members.h"
#include "frontend/api_base_url.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QJsonObject>

namespace kyo {

namespace {

// The server's error line: the cleaned error, a final character added when
// it lacks one of finals, then the cleaned hint. Empty without an error.
QString serverErrorLine(const QJsonObject &reply, const QString &finals)
{
    // An empty error member means no line at all, so callers fall back to their own message or to
    // the HTTP status report.
    const QString error = cleanDisplayText(textMember(reply, "error"));
    if (error.isEmpty())
        return {};
    QString line = error;
    // back() is reached only with a non-empty error; finals lists the endings that count as a
    // finished sentence, e.g. error "Disk full" with hint "Free some space." gives "Disk full.
    // Free some space.\n".
    if (!finals.contains(error.back()))
        line += QLatin1Char('.');
    const QString hint = cleanDisplayText(textMember(reply, "hint"));
    if (!hint.isEmpty())
        line += QLatin1Char(' ') + hint;
    return line + QLatin1Char('\n');
}

// Flushes before returning so the message is written before the caller goes on or exits with the
// status.
int printAndReturn(const QString &text, int status)
{
    errorStream << text;
    errorStream.flush();
    return status;
}

// The shared flow of the reports of features a server may lack: featureMissing
// tells from the reply (a 404) that the server lacks the feature.
int reportFeatureError(const ApiResponse &response, const QString &baseUrl,
                       bool (*featureMissing)(const QString &errorCode), const char *missingText)
{
    // Authentication failures and responses with no HTTP status skip the feature test, so their
    // advice reads the same for every command.
    if (response.status == 401 || response.status <= 0)
        return reportHttpError(response, baseUrl);
    const QJsonObject reply = replyObject(response);
    // Only a 404 counts, and only when featureMissing accepts the error_code; the tests below
    // reject codes that name an unknown item, so those 404s go on to the server's error line
    // instead.
    if (response.status == 404 && featureMissing(textMember(reply, "error_code")))
        return printAndReturn(QString::fromUtf8(missingText), 3);
    // With "." as the only final, an error ending in "?" or "!" still gets a period added.
    const QString line = serverErrorLine(reply, QStringLiteral("."));
    if (!line.isEmpty())
        return printAndReturn(line, 3);
    // Reached when the reply has no error member; the general report then prints the HTTP status
    // and body.
    return reportHttpError(response, baseUrl);
}

} // namespace

int reportHttpError(const ApiResponse &response, const QString &baseUrl)
{
    // Checked first, so a 401 wins over every other flag on the response.
    if (response.status == 401) {
        return printAndReturn(QStringLiteral(
                                  "Authentication failed. Get an API key - in the Kyo app from Kyo > API > API keys, "
                                  "or for kyo-server from its owner (People in the server's dashboard) - then run "
                                  "`kyo api login`.\n"),
                              4);
    }
    if (response.pathRefused)
        return printAndReturn(response.errorText + QLatin1Char('\n'), 2);
    // The answer came, but this machine could not keep it.
    if (response.notStored)
        return printAndReturn(cleanTerminalText(response.errorText) + QLatin1Char('\n'), 7);
    // The flags that mean a reply was received are tested before the status <= 0 cases, so their
    // messages do not suggest starting Kyo.
    if (response.tooLarge) {
        return printAndReturn(QStringLiteral("Kyo at %1 sent a reply larger than 64 MiB, so kyo-cli stopped reading "
                                             "it and did not use it.\n")
                                  .arg(cleanTerminalText(baseUrl)),
                              3);
    }
    // A reply came: Kyo is running, and what was wrong is the reply's.
    if (response.replyUnusable) {
        return printAndReturn(QStringLiteral("Kyo at %1 sent a reply that kyo-cli could not use. %2\n")
                                  .arg(cleanTerminalText(baseUrl), cleanTerminalText(response.errorText)),
                              3);
    }
    // Something answered and then fell silent: Kyo's address was reached.
    if (response.status <= 0 && response.timedOutMidReply) {
        return printAndReturn(QStringLiteral("Kyo at %1 sent part of a reply, then nothing more. %2.\n")
                                  .arg(cleanTerminalText(baseUrl), cleanTerminalText(response.errorText)),
                              3);
    }
    // The way to Kyo failed before Kyo was reached, or what answered at its
    // address was refused: no advice to start Kyo.
    if (response.status <= 0 && (response.proxyFailed || response.tlsFailed)) {
        return printAndReturn(QStringLiteral("Could not reach Kyo at %1. %2\n")
                                  .arg(cleanTerminalText(baseUrl), cleanTerminalText(response.errorText)),
                              3);
    }
    // Any other response with no HTTP status: the address was not reached at all, so the advice is
    // to open Kyo and start the API.
    if (response.status <= 0) {
        errorStream << "Could not reach Kyo at " << cleanTerminalText(baseUrl) << ". "
                    << cleanTerminalText(response.errorText)
                    << "\nOpen Kyo, then start the Developer API from the API screen.\n";
        // Adds the port hint only when the address was guessed as a local port rather than given.
        if (localPortGuessed.load())
            errorStream << "If kyo-server was started with --port N, add the same --port N.\n";
        errorStream.flush();
        return 3;
    }
    // A real HTTP status: status line, then the server's error with ".?!" as finals, then the raw
    // body when there is one.
    errorStream << "Kyo API returned HTTP " << response.status << ".\n";
    errorStream << serverErrorLine(replyObject(response), QStringLiteral(".?!"));
    errorStream.flush();
    if (!response.body.isEmpty())
        printReply(response.body);
    return 3;
}

int reportSubmitError(const ApiResponse &response, const QString &baseUrl)
{
    const QJsonObject reply = replyObject(response);
    const QString error = cleanDisplayText(textMember(reply, "error"));
    // Needs all three: status 415 or 400, a non-empty error, and the error_code for a subtitle
    // file given to submit.
    if ((response.status == 415 || response.status == 400) && !error.isEmpty()
        && textMember(reply, "error_code") == QLatin1String("subtitle_file_not_media")) {
        // Adds a period only when the server's error lacks one, then explains what submit accepts.
        errorStream << error << (error.endsWith(QLatin1Char('.')) ? "" : ".")
                    << " kyo api submit makes subtitles from a video or audio file, so give it the video. To "
                       "translate this subtitle, use Translate in the dashboard or in the Kyo app.\n";
        errorStream.flush();
        printReply(response.body);
        return 3;
    }
    return reportHttpError(response, baseUrl);
}

int reportConnectionsError(const ApiResponse &response, const QString &baseUrl)
{
    // A 404 whose error_code begins with "connection" is about one connection, not the feature;
    // any other code means the server lacks connections.
    return reportFeatureError(
        response, baseUrl, [](const QString &code) { return !code.startsWith(QLatin1String("connection")); },
        "This Kyo server doesn't have Sonarr and Radarr connections. They need a current kyo-server (the Docker "
        "image).\n");
}

int reportBlankId()
{
    // Status 2, as for other refused input, and returned before any request is made.
    return printAndReturn(QStringLiteral("An empty or blank id can't be sent to Kyo. Nothing was sent.\n"), 2);
}

int reportLanternaError(const ApiResponse &response, const QString &baseUrl)
{
    // Only the unknown_server code is kept as an ordinary not-found error.
    return reportFeatureError(
        response, baseUrl, [](const QString &code) { return code != QLatin1String("unknown_server"); },
        "This Kyo server doesn't have Plex, Jellyfin, Emby and Ostrel servers turned on: it was started with "
        "KYO_ENABLE_LANTERNA=0 or --no-watch, or it is older than 4.0.17.\n");
}

int reportSessionsError(const ApiResponse &response, const QString &baseUrl)
{
    return reportFeatureError(
        response, baseUrl,
        [](const QString &code) {
            // The three codes for an unknown session, invite or key are ordinary not-found errors;
            // any other 404 means the feature is absent.
            return code != QLatin1String("unknown_session") && code != QLatin1String("unknown_invite")
                && code != QLatin1String("unknown_key");
        },
        "This Kyo server doesn't have browser sign-ins and sign-in links. They need a current kyo-server (the "
        "Docker image).\n");
}

int reportDiagnosticsError(const ApiResponse &response, const QString &baseUrl)
{
    // The test accepts every code, so any 404 here is reported as a missing feature.
    return reportFeatureError(
        response, baseUrl, [](const QString &) { return true; },
        "This Kyo server doesn't have diagnostics or the connection test. They need a current kyo-server (the "
        "Docker image).\n");
}

int reportSupportError(const ApiResponse &response, const QString &baseUrl)
{
    // As for diagnostics, any 404 means the server lacks remote help.
    return reportFeatureError(
        response, baseUrl, [](const QString &) { return true; },
        "This Kyo server doesn't offer remote help. It needs a current kyo-server (the Docker image), with "
        "KYO_SUPPORT_SESSIONS not set to 0.\n");
}

int reportBrowseError(const ApiResponse &response, const QString &baseUrl)
{
    // Only unknown_favorite is kept as an ordinary not-found error.
    return reportFeatureError(
        response, baseUrl, [](const QString &code) { return code != QLatin1String("unknown_favorite"); },
        "This Kyo server can't browse its folders. It needs a current kyo-server (the Docker image).\n");
}

} // namespace kyo
