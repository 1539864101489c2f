// kyo api devices: the devices view, and adding, removing, allowing and
// declining computers.
#include "commands/api_error_reports.h"
#include "commands/command_handlers.h"
#include "commands/devices_view.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "commands/server_info_commands.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QJsonDocument>

namespace kyo {

namespace {

// Two outcomes of adding a device. When the reply's found is true, it names the computer found,
// its device code and, if different, the address that answered. Otherwise it prints "Added" with
// the server's optional hint.
void printAddOutcome(const QJsonObject &reply)
{
    const QString address = cleanDisplayText(textMember(reply, "address"));
    // Only a JSON true counts; a missing or non-boolean found takes the Added path.
    if (reply.value(QLatin1String("found")) == QJsonValue(true)) {
        const QJsonObject device = objectMember(reply, "device");
        outputStream << "Found " << cleanDisplayText(textMember(device, "name")) << " at " << address
                     << " (device code " << cleanDisplayText(textMember(device, "device_code"));
        const QString answering = cleanDisplayText(textMember(device, "address"));
        if (!answering.isEmpty() && answering != address)
            outputStream << ", answering from " << answering;
        outputStream << "). Choose Use this computer in the dashboard's Nearby tab, then allow this server on that "
                        "computer.\n";
        return;
    }
    outputStream << "Added " << address << ".";
    const QString hint = cleanDisplayText(textMember(reply, "hint"));
    if (!hint.isEmpty())
        outputStream << " " << hint;
    outputStream << "\n";
}

// Picks the message by request method. GET renders the full view, a POST whose reply has status is
// an allow or deny, any other POST is an add, and everything else is a removal. Any status other
// than always_allowed or allowed prints "Declined".
void printOutcome(const InlineApiRequest &request, const QJsonObject &reply)
{
    if (request.method == QLatin1String("GET")) {
        // Returns before the flush below; rendering the view ends with its own flush.
        renderDevicesView(reply);
        return;
    }
    if (request.method == QLatin1String("POST") && reply.contains(QLatin1String("status"))) {
        const QString status = textMember(reply, "status");
        if (status == QLatin1String("always_allowed"))
            outputStream << "Allowed from now on: that computer can send its jobs to this server.\n";
        else if (status == QLatin1String("allowed"))
            outputStream << "Allowed until the server restarts.\n";
        else
            outputStream << "Declined.\n";
    } else if (request.method == QLatin1String("POST")) {
        printAddOutcome(reply);
    } else {
        outputStream << "Removed.\n";
    }
    outputStream.flush();
}

} // namespace

// Maps the subcommand in positional[1] to one request. Empty or list fetches /devices, add POSTs
// an address, remove DELETEs by id, and allow or deny POSTs to the request's path. Every form
// except list needs a third word, or the usage error is returned.
int runDevicesCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    const QStringList positional =
        positionalArguments(words, {QStringLiteral("--url"), QStringLiteral("--port")});
    const QString form = positional.value(1).toLower();
    const bool hasThird = positional.size() >= 3;
    // The third word is trimmed, and it is percent-encoded before it goes into a path.
    const QString third = positional.value(2).trimmed();
    InlineApiRequest request;
    request.apiKey = apiKey;
    QJsonObject body;
    if (form.isEmpty() || form == QLatin1String("list")) {
        request.path = QStringLiteral("/devices");
    } else if (form == QLatin1String("add") && hasThird) {
        request.method = QStringLiteral("POST");
        request.path = QStringLiteral("/devices");
        body.insert(QStringLiteral("address"), third);
    } else if (form == QLatin1String("remove") && hasThird) {
        request.method = QStringLiteral("DELETE");
        request.path = QStringLiteral("/devices/") + percentEncoded(third);
    } else if ((form == QLatin1String("allow") || form == QLatin1String("deny")) && hasThird) {
        const bool allow = form == QLatin1String("allow");
        request.method = QStringLiteral("POST");
        request.path = QStringLiteral("/devices/requests/") + percentEncoded(third);
        body.insert(QStringLiteral("allow"), allow);
        // always is true only for allow with --always; deny --always still sends false.
        body.insert(QStringLiteral("always"), allow && words.contains(QStringLiteral("--always")));
    } else {
        return reportUsageError("Usage: kyo api devices [add ADDRESS | remove ID | allow REQUEST_ID [--always] | "
                                "deny REQUEST_ID]");
    }
    // Only add, allow and deny have a body; list and remove send none.
    if (!body.isEmpty())
        request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const ApiResponse response = sendInlineRequest(baseUrl, request);
    if (!succeeded(response))
        return reportHttpError(response, baseUrl);
    // --json prints the raw reply body instead of the text outcome.
    if (words.contains(QStringLiteral("--json")))
        printReply(response.body);
    else
        printOutcome(request, replyObject(response));
    return 0;
}

} // namespace kyo
