// kyo api support [status | request [JOB_ID] | approve | end]: remote help
// from Kyo support. Only a command on the server's own machine, talking to
// that server over loopback, can read the proof files that let support in.
#include "commands/api_error_reports.h"
#include "commands/command_handlers.h"
#include "commands/poll_sleeper.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "commands/session_texts.h"
#include "frontend/api_base_url.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QUrl>

#include <cstdio>

namespace kyo {

namespace {

// A request is followed once a second for at most 15 rounds, about 15 seconds, while its session
// is still being set up.
constexpr int requestPollMs = 1000;
constexpr int requestPolls = 15;
// Waiting for support to connect polls every 2 seconds with no limit on rounds; Ctrl+C ends the
// wait.
constexpr int approvalPollMs = 2000;
// Proof files are read only up to their first 256 bytes, so a large file is never read whole.
constexpr qint64 proofLimit = 256;

enum class Answer { Yes, No, EndOfInput };

// Asks until the answer is yes or no; the question goes to out.
Answer ask(QTextStream &out, const char *question)
{
    // The stream is static so that text already buffered from stdin for one question is still
    // there for the next question.
    static QTextStream input(stdin, QIODevice::ReadOnly);
    for (;;) {
        out << question;
        out.flush();
        QString line;
        const bool read = input.readLineInto(&line);
        // Answers are trimmed and case-insensitive, so " Yes " and "Y" both count as yes; any
        // other answer asks the question again.
        const QString answer = line.trimmed().toLower();
        if (answer == QLatin1String("yes") || answer == QLatin1String("y"))
            return Answer::Yes;
        if (answer == QLatin1String("no") || answer == QLatin1String("n"))
            return Answer::No;
        // End of input, or an empty answer with nothing left to read, ends the loop instead of
        // asking forever; the newline keeps later output off the prompt line.
        if (!read || (answer.isEmpty() && input.atEnd())) {
            out << "\n";
            out.flush();
            return Answer::EndOfInput;
        }
    }
}

// Whether the base URL names the local server that the profile records: a
// loopback host and that server's port. Proofs go nowhere else.
bool isRecordedLocalServer(const QString &baseUrl)
{
    const QUrl url(baseUrl, QUrl::TolerantMode);
    const QString host = url.host(QUrl::FullyDecoded).toLower();
    const QHostAddress address(host);
    const bool loopback = host == QLatin1String("localhost") || (!address.isNull() && address.isLoopback());
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    return loopback && port == localServerPort(QCoreApplication::applicationDirPath());
}

// The support folder when proofs may be read and sent for this base URL.
QString proofFolder(const QString &baseUrl)
{
    // An empty folder makes proofPath return an empty path and readProof fail, so no proof is read
    // when the target is another server.
    return isRecordedLocalServer(baseUrl) ? localSupportFolder(baseUrl) : QString();
}

QString proofPath(const QString &folder, const char *name)
{
    return folder.isEmpty() ? QString() : QDir(folder).filePath(QLatin1String(name));
}

// The first 256 bytes of a proof file, trimmed; false when it can't be opened.
bool readProof(const QString &path, QByteArray &proof)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    // Trimming drops a trailing newline; the proof can be empty even when the file opened, and
    // requestSupport checks for that.
    proof = file.read(proofLimit).trimmed();
    return true;
}

void scrub(QByteArray &bytes)
{
    // Overwrites every byte with '0', keeping the length, once a proof or a body that holds one
    // has been sent, so the proof text does not stay in the buffer.
    bytes.fill('0');
}

int printSession(const ApiResponse &response, const QString &baseUrl, bool json)
{
    if (!succeeded(response))
        return reportSupportError(response, baseUrl);
    // With --json the reply body is printed as it came; otherwise a readable state line is
    // printed.
    if (json)
        printReply(response.body);
    else
        outputStream << supportStateText(replyObject(response.body)) << "\n";
    outputStream.flush();
    return 0;
}

// What a connected support person can and can't do; logsFrom is the moment
// their view of the logs begins ("a few minutes before " + logsFrom).
void printSupportAccess(QTextStream &out, const char *logsFrom)
{
    out << "  - see this server's details: its hardware, Kyo's state and settings, and its folders\n"
        << "  - read Kyo's logs, from a few minutes before " << logsFrom << " until remote help ends\n"
        << "  - run test jobs on this server, which show in the dashboard's Jobs\n"
        << "They can't change Kyo's settings. You can end remote help at any time (kyo-cli support end).\n";
}

const char *const cannotReadFiles =
    "This terminal can't read the server's own files, so Kyo support will need your approval when they connect: run "
    "kyo-cli support approve on the server itself.\n";

// In a terminal it reads the session first and, when a new request can start, explains the access
// and asks before sending anything; for the recorded local server it also fetches a request proof
// to send with the request. Without a terminal it posts at once with only the job id, then follows
// the session while it is being set up and prints the last state.
int requestSupport(const QString &jobId, const QString &sessionUrl, const QString &baseUrl, const QByteArray &apiKey,
                   bool json)
{
    QJsonObject body;
    if (!jobId.isEmpty())
        body.insert(QLatin1String("job_id"), jobId);
    ApiResponse response;
    if (stdioIsTerminal()) {
        sendApiRequest(response, QStringLiteral("GET"), QUrl(sessionUrl, QUrl::TolerantMode), apiKey);
        if (!succeeded(response))
            return reportSupportError(response, baseUrl);
        const QJsonObject session = replyObject(response.body);
        const QString state = textMember(session, "state");
        // The question is asked only when support is available and no request is under way; in any
        // other state the request is posted without asking.
        if (flagMember(session, "available")
            && (state == QLatin1String("idle") || state == QLatin1String("failed") || state == QLatin1String("ended"))) {
            // With --json the prose goes to stderr so that stdout carries only the JSON reply.
            QTextStream &out = json ? errorStream : outputStream;
            const QString folder = proofFolder(baseUrl);
            if (folder.isEmpty()) {
                out << cannotReadFiles;
            } else {
                out << "Ask Kyo support for remote help with this server.\n"
                       "Your request also lets Kyo support in when they connect, without asking you again. Keep this "
                       "server running until then: stopping or restarting it ends the request. Once connected, they "
                       "can:\n";
                printSupportAccess(out, "they connect");
                const Answer answer = ask(out, "Send the request? Type yes or no: ");
                // Closed input sends nothing and exits with 2; a plain no exits with 0.
                if (answer == Answer::EndOfInput)
                    return 2;
                if (answer == Answer::No) {
                    out << "No request was sent.\n";
                    out.flush();
                    return 0;
                }
                // Asks the server for a request proof, then reads it from the request-proof file
                // in the support folder.
                sendApiRequest(response, QStringLiteral("POST"),
                               QUrl(sessionUrl + QStringLiteral("/request-proof"), QUrl::TolerantMode), apiKey,
                               QByteArrayLiteral("{}"));
                // A 404 is taken to mean the server lacks this step: the request still goes out,
                // just without a proof.
                if (response.status == 404) {
                    out << "This server can't take your request as the approval yet, so Kyo support will need your "
                           "approval when they connect: run kyo-cli support approve on the server itself.\n";
                } else if (!succeeded(response)) {
                    return reportSupportError(response, baseUrl);
                } else {
                    QByteArray proof;
                    // An unreadable or empty proof file brings the same note as a terminal away
                    // from the server, and the request still goes out without a proof.
                    if (readProof(proofPath(folder, "request-proof"), proof) && !proof.isEmpty())
                        body.insert(QLatin1String("request_proof"), QString::fromLatin1(proof));
                    else
                        out << cannotReadFiles;
                    scrub(proof);
                }
            }
            out.flush();
        }
    }
    QByteArray sent = QJsonDocument(body).toJson(QJsonDocument::Compact);
    sendApiRequest(response, QStringLiteral("POST"), QUrl(sessionUrl, QUrl::TolerantMode), apiKey, sent);
    scrub(sent);
    // Polls while the state is creating or start_sheet and stops early on a failed reply, which
    // printSession then reports; after 15 rounds the last state read is printed.
    for (int round = 0; round < requestPolls && succeeded(response); ++round) {
        const QString state = textMember(replyObject(response.body), "state");
        if (state != QLatin1String("creating") && state != QLatin1String("start_sheet"))
            break;
        pollSleep(requestPollMs);
        sendApiRequest(response, QStringLiteral("GET"), QUrl(sessionUrl, QUrl::TolerantMode), apiKey);
    }
    return printSession(response, baseUrl, json);
}

// Lets a connecting support person in. It needs a terminal and the recorded local server, waits
// until the session leaves pending or creating, asks, and then either declines with a DELETE or
// posts the approval proof from the support folder. It exits with 2 for a wrong setup or closed
// input and with 3 when there is nothing to approve or no proof can be read.
int approveSupport(const QString &sessionUrl, const QString &baseUrl, const QByteArray &apiKey)
{
    if (!stdioIsTerminal()) {
        errorStream << "Approve remote help in an interactive terminal on the server itself (for Docker: docker exec "
                       "-it CONTAINER kyo-cli support approve). It never approves from a script or a pipe.\n";
        errorStream.flush();
        return 2;
    }
    if (!isRecordedLocalServer(baseUrl)) {
        errorStream << "Only the Kyo server on this machine can let Kyo support in, and " << cleanDisplayText(baseUrl)
                    << " is not the address and port this profile records for it. Run kyo-cli support approve on the "
                       "server itself, without --url or --port.\n";
        errorStream.flush();
        return 2;
    }
    const QUrl url(sessionUrl, QUrl::TolerantMode);
    ApiResponse response;
    sendApiRequest(response, QStringLiteral("GET"), url, apiKey);
    if (!succeeded(response))
        return reportSupportError(response, baseUrl);
    bool announced = false;
    // The state is announced once, on the first waiting round, and later polls stay silent; a
    // failed poll ends the command with its error.
    for (;;) {
        const QString state = textMember(replyObject(response.body), "state");
        if (state != QLatin1String("pending") && state != QLatin1String("creating"))
            break;
        if (!announced) {
            outputStream << supportStateText(replyObject(response.body)) << "\n"
                         << "This waits until they connect. Press Ctrl+C to stop waiting; the request stays open.\n";
            outputStream.flush();
            announced = true;
        }
        pollSleep(approvalPollMs);
        sendApiRequest(response, QStringLiteral("GET"), url, apiKey);
        if (!succeeded(response))
            return reportSupportError(response, baseUrl);
    }
    const QJsonObject session = replyObject(response.body);
    // Any other state after the wait, such as idle or ended, means nobody is asking to connect.
    if (textMember(session, "state") != QLatin1String("awaiting_approval")) {
        errorStream << "Nothing to approve. " << supportStateText(session) << "\n";
        errorStream.flush();
        return 3;
    }
    // The reference is server text, so it is cleaned before it is shown and left out when empty.
    const QString ticket = cleanDisplayText(textMember(session, "ticket_ref"));
    outputStream << supportStaffLabel(session) << " wants to connect to this server";
    if (!ticket.isEmpty())
        outputStream << " (support reference " << ticket << ")";
    outputStream << ".\nOnce you let them in, they can:\n";
    printSupportAccess(outputStream, "now");
    const Answer answer = ask(outputStream, "Let them in? Type yes or no: ");
    if (answer == Answer::EndOfInput)
        return 2;
    if (answer == Answer::No) {
        // A no declines by deleting the session rather than leaving it open.
        sendApiRequest(response, QStringLiteral("DELETE"), url, apiKey);
        if (!succeeded(response))
            return reportSupportError(response, baseUrl);
        outputStream << "Kyo support was not let in.\n";
        outputStream.flush();
        return 0;
    }
    QByteArray proof;
    // The local server was already confirmed above; a proof file that can't be opened is reported
    // as the command running as the wrong user or on the wrong machine.
    if (!readProof(proofPath(localSupportFolder(baseUrl), "approval-proof"), proof)) {
        errorStream << "Run this on the server itself, as the user kyo-server runs as (in Docker: docker exec -it "
                       "CONTAINER kyo-cli support approve): only the server's own files can let Kyo support in.\n";
        errorStream.flush();
        return 3;
    }
    // staff_name is sent back as the server gave it, naming the person being approved.
    QJsonObject body{{QStringLiteral("proof"), QString::fromLatin1(proof)},
                     {QStringLiteral("staff_name"), session.value(QLatin1String("staff_name"))}};
    scrub(proof);
    QByteArray sent = QJsonDocument(body).toJson(QJsonDocument::Compact);
    sendApiRequest(response, QStringLiteral("POST"), QUrl(sessionUrl + QStringLiteral("/approve"), QUrl::TolerantMode),
                   apiKey, sent);
    scrub(sent);
    if (!succeeded(response))
        return reportSupportError(response, baseUrl);
    outputStream << supportStaffLabel(replyObject(response.body))
                 << " can connect now. End remote help at any time with: kyo-cli support end\n";
    outputStream.flush();
    return 0;
}

} // namespace

// Reads the subcommand case-insensitively, taking a missing one as status, checks the word count,
// and hands request and approve to their own functions; status and end share one GET or DELETE of
// the session and print its reply the same way.
int runSupportCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    // Only --url and --port take values here, so --json counts as a flag.
    const QStringList positional = positionalArguments(words, {QStringLiteral("--url"), QStringLiteral("--port")});
    const QString subcommand = positional.value(1).toLower();
    const bool json = words.contains(QLatin1String("--json"));
    const bool status = subcommand.isEmpty() || subcommand == QLatin1String("status");
    const bool request = subcommand == QLatin1String("request");
    const bool known = status || request || subcommand == QLatin1String("approve") || subcommand == QLatin1String("end");
    // request may carry one extra word, the job id: "support request abc" has three positional
    // words, and any other subcommand has at most two.
    if (!known || positional.size() > (request ? 3 : 2)) {
        errorStream << "Usage: kyo api support [status | request [JOB_ID] | approve | end] [--json]\n";
        errorStream.flush();
        return 2;
    }
    const QString sessionUrl = baseUrl + QStringLiteral("/support/session");
    if (request) {
        // A job id typed as an empty word is refused, not taken for none.
        if (positional.size() > 2 && positional.at(2).trimmed().isEmpty())
            return reportBlankId();
        return requestSupport(positional.value(2), sessionUrl, baseUrl, apiKey, json);
    }
    if (subcommand == QLatin1String("approve"))
        return approveSupport(sessionUrl, baseUrl, apiKey);
    ApiResponse response;
    sendApiRequest(response, status ? QStringLiteral("GET") : QStringLiteral("DELETE"),
                   QUrl(sessionUrl, QUrl::TolerantMode), apiKey);
    return printSession(response, baseUrl, json);
}

} // namespace kyo
