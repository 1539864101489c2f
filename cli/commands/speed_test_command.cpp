// kyo api speed-test [--status | --stop]: starts, follows, shows or stops
// the server's test of its own connection to Kyo.
#include "commands/api_error_reports.h"
#include "commands/command_handlers.h"
#include "commands/poll_sleeper.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "commands/text_views.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QJsonDocument>
#include <QSet>
#include <QUrl>

namespace kyo {

namespace {

// One second between polls, before pollSleep's scaling.
constexpr int pollIntervalMs = 1000;
// After a test ends, at most this many extra polls are made while services are still being
// checked.
constexpr int serviceCheckPolls = 10;

// The display row for one service state word: its label, and whether the host is appended.
struct ServiceState {
    const char *word;
    const char *label;
    bool showsHost;
};

// Services whose state word is not listed here are left out of the service lines.
constexpr ServiceState serviceStates[] = {
    {"ok", "Reachable", false},
    {"blocked", "Blocked", true},
    {"unreachable", "Not reachable", true},
    {"outage", "Temporarily unavailable", true},
    {"offline", "Offline", true},
    {"checking", "Checking", false},
    {"disabled", "Off", false},
};

// A refusal counts as known only with status 409, 429 or 503, one of these error codes, and a
// "test" object in the reply; such a refusal ends the command with status 6.
bool isKnownRefusal(const ApiResponse &response, const QJsonObject &reply)
{
    static const QSet<QString> codes{QStringLiteral("offline"), QStringLiteral("captive_portal"),
                                     QStringLiteral("busy"), QStringLiteral("too_soon"),
                                     QStringLiteral("unavailable")};
    return (response.status == 409 || response.status == 429 || response.status == 503)
        && codes.contains(textMember(reply, "error_code")) && reply.value(QLatin1String("test")).isObject();
}

QStringList serviceLines(const QJsonObject &reply)
{
    QStringList lines;
    // Each service whose state matches an entry gives one line, such as "  Uploads: Blocked (h)"
    // for state "blocked" with host h; states that hide the host, or an empty host, add nothing in
    // brackets.
    for (const QJsonValue &value : arrayMember(reply, "services")) {
        const QJsonObject service = value.toObject();
        const QString state = textMember(service, "state");
        for (const ServiceState &known : serviceStates) {
            if (state != QLatin1String(known.word))
                continue;
            const QString host = cleanDisplayText(textMember(service, "host"));
            lines.append(QStringLiteral("  %1: %2%3")
                             .arg(cleanDisplayText(textMember(service, "label")), QLatin1String(known.label),
                                  known.showsHost && !host.isEmpty() ? QStringLiteral(" (%1)").arg(host) : QString()));
        }
    }
    return lines;
}

void printResult(const QJsonObject &reply)
{
    // Without a "last" object no figures are printed, only "Not tested yet".
    if (!reply.value(QLatin1String("last")).isObject()) {
        outputStream << "Not tested yet.\n";
        outputStream.flush();
        return;
    }
    const QJsonObject figures = objectMember(reply, "figures");
    outputStream << "Download: " << speedTestValueText(figures, QStringLiteral("download")) << "\n"
                 << "Upload:   " << speedTestValueText(figures, QStringLiteral("upload")) << "\n"
                 << "Latency:  " << speedTestValueText(figures, QStringLiteral("latency")) << "\n";
    const QString tested = cleanDisplayText(textMember(reply, "tested_text"));
    if (!tested.isEmpty())
        outputStream << tested << "\n";
    const QJsonArray summary = arrayMember(objectMember(reply, "summary"), "lines");
    if (!summary.isEmpty()) {
        outputStream << "\nWhat this means for Kyo:\n";
        for (const QJsonValue &line : summary)
            outputStream << "  " << cleanDisplayText(line.toString()) << "\n";
    }
    const QStringList services = serviceLines(reply);
    if (!services.isEmpty()) {
        outputStream << "\nKyo's services from this server:\n";
        for (const QString &line : services)
            outputStream << line << "\n";
    }
    outputStream.flush();
}

} // namespace

int runSpeedTestCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    // Flow: one GET, with ?refresh=1 for --status. --stop deletes a running test. Otherwise the
    // command starts a test when none is running, follows it while it runs, waits briefly for the
    // service checks, then prints the result.
    const bool json = words.contains(QLatin1String("--json"));
    const bool status = words.contains(QLatin1String("--status"));
    const bool stop = words.contains(QLatin1String("--stop"));
    const QString endpoint = baseUrl + QStringLiteral("/connection-test");
    const QUrl plainUrl(endpoint, QUrl::TolerantMode);
    // Fills the given response and reports success as a status from 200 to 299.
    auto send = [&](ApiResponse &response, const char *method, const QUrl &url, const QByteArray &body = {}) {
        sendApiRequest(response, QString::fromLatin1(method), url, apiKey, body);
        return succeeded(response);
    };

    ApiResponse response;
    // --status follows a test that is already running, but never starts one.
    if (!send(response, "GET", status ? QUrl(endpoint + QStringLiteral("?refresh=1"), QUrl::TolerantMode) : plainUrl))
        return reportDiagnosticsError(response, baseUrl);
    QJsonObject reply = replyObject(response.body);

    if (stop) {
        // With no test running, --stop sends no DELETE and exits 0.
        if (!reply.value(QLatin1String("running")).toBool()) {
            if (json)
                printReply(response.body);
            else
                outputStream << "No connection test is running.\n";
            outputStream.flush();
            return 0;
        }
        if (!send(response, "DELETE", plainUrl))
            return reportDiagnosticsError(response, baseUrl);
        if (json)
            printReply(response.body);
        else
            outputStream << "Stopped the connection test. What it measured so far is kept.\n";
        outputStream.flush();
        return 0;
    }

    bool started = false;
    if (!status && !reply.value(QLatin1String("running")).toBool()) {
        // The POST's outcome is judged from its status below, not from send's return value.
        send(response, "POST", plainUrl, QByteArrayLiteral("{}"));
        reply = replyObject(response.body);
        // A 409 already_running reply means a test started meanwhile; its "test" object becomes
        // the state to follow, and the run counts as started.
        if (response.status == 409 && textMember(reply, "error_code") == QLatin1String("already_running")) {
            reply = objectMember(reply, "test");
            started = true;
        } else if (succeeded(response)) {
            started = true;
        } else {
            const bool known = isKnownRefusal(response, reply);
            if (json && known)
                printReply(QJsonDocument(objectMember(reply, "test")).toJson(QJsonDocument::Compact));
            const int reported = reportDiagnosticsError(response, baseUrl);
            // A known refusal exits with 6 after the error report; in JSON mode the test object is
            // printed first.
            return known ? 6 : reported;
        }
    }

    if (reply.value(QLatin1String("running")).toBool()) {
        errorStream << (started ? "Testing this server's connection to Kyo (up to about 25 MB, a minute at most).\n"
                                : "Following the connection test that is running.\n");
        errorStream.flush();
    }
    qsizetype width = 0;
    while (reply.value(QLatin1String("running")).toBool()) {
        QString line = cleanDisplayText(textMember(reply, "progress_text"));
        if (line.isEmpty())
            line = QStringLiteral("Testing");
        // The progress line is rewritten in place with "\r" and padded to the previous width, so a
        // shorter line hides the leftovers: after a 13-character line, a 10-character one gets 3
        // trailing spaces.
        errorStream << "\r" << line.leftJustified(qMax(width, line.size()), QLatin1Char(' '));
        errorStream.flush();
        width = line.size();
        pollSleep(pollIntervalMs);
        // A failed poll ends the progress line with a line feed, so the error report starts on its
        // own line.
        if (!send(response, "GET", plainUrl)) {
            errorStream << "\n";
            errorStream.flush();
            return reportDiagnosticsError(response, baseUrl);
        }
        reply = replyObject(response.body);
    }
    // Blanks out the last progress line before the result is printed.
    if (width > 0) {
        errorStream << "\r" << QString(width, QLatin1Char(' ')) << "\r";
        errorStream.flush();
    }
    // A failed poll here only stops the wait, and the last reply is kept.
    for (int round = 0; round < serviceCheckPolls && reply.value(QLatin1String("services_checking")).toBool();
         ++round) {
        pollSleep(pollIntervalMs);
        ApiResponse poll;
        if (!send(poll, "GET", plainUrl))
            break;
        reply = replyObject(poll.body);
    }

    const QString lastMessage = cleanDisplayText(textMember(reply, "last_message"));
    const bool failed = textMember(reply, "last_message_kind") == QLatin1String("error");
    // True when this run started the test or showed at least one progress line.
    const bool followed = width > 0 || started;
    if (json) {
        printReply(QJsonDocument(reply).toJson(QJsonDocument::Compact));
    } else {
        if (!lastMessage.isEmpty() && followed) {
            errorStream << lastMessage << "\n";
            errorStream.flush();
        }
        printResult(reply);
    }
    // An error message from the last test gives status 6 only when this run followed that test;
    // showing an older failure exits 0.
    return followed && failed ? 6 : 0;
}

} // namespace kyo
