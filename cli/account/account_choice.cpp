/*
 * Lets a person pick an account from the choices the service sends: the selectable ones are
 * numbered, a number is read from the input, and the selection token with that choice is posted to
 * /otp-account-selections. A 2xx reply is parsed into a process-wide slot and can be handed to the
 * caller. A refusal with a known retry code lists the choices again, up to five tries. Anything
 * else writes a message and returns 2 for a bad number, 3 for no answer, or 5.
 */
#include "account/account_choice.h"

#include "account/access_endpoint.h"
#include "account/account_errors.h"
#include "account/account_replies.h"
#include "account/sign_in_bodies.h"
#include "frontend/api_base_url.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace kyo {

QVariantMap &accountSelectionReply()
{
    // One map per process, created on the first call; each accepted selection replaces its
    // contents.
    static QVariantMap slot;
    return slot;
}

QVariantMap accountSelectionBody(const QString &selectionToken, const QString &choiceId,
                                 const QString &installationId)
{
    // The installation id is trimmed and uppercased: " ab12 " is sent as "AB12".
    return {{QStringLiteral("selection_token"), selectionToken},
            {QStringLiteral("choice_id"), choiceId},
            {QStringLiteral("installation_id"), installationId.trimmed().toUpper()}};
}

QString accountChoiceLabel(const QVariantMap &choice)
{
    const QString kind = choice.value(QStringLiteral("kind")).toString();
    QString pattern;
    // For "own", the label depends only on whether account_id is empty.
    if (kind == QLatin1String("own"))
        return choice.value(QStringLiteral("account_id")).toString().isEmpty()
            ? QStringLiteral("Create my own free account")
            : QStringLiteral("My own Kyo account");
    if (kind == QLatin1String("invitation"))
        pattern = QStringLiteral("Join %1's account (%2). You were invited.");
    else if (kind == QLatin1String("request_to_join"))
        pattern = QStringLiteral("Ask to join %1's account (%2)");
    else
        pattern = QStringLiteral("%1's account (%2)");
    // Missing fields become empty text in the label.
    return pattern.arg(choice.value(QStringLiteral("account_display_name")).toString(),
                       choice.value(QStringLiteral("account_owner_email_masked")).toString());
}

namespace {

struct RetryCode {
    const char *code;
    const char *text;
};

// Refusals with these codes let the person choose again; the text is printed before the list is
// shown again.
const RetryCode retryCodes[] = {
    {"ACCOUNT_CHOICE_UNAVAILABLE", "That account can't be chosen right now."},
    {"JOIN_REQUEST_LIMIT", "Too many requests to join this account. Try again later."},
    {"JOIN_REQUEST_EMAIL_FAILED", "Kyo couldn't send the request to join right now. Try again later."},
};

const char *retryText(const QString &code)
{
    for (const RetryCode &row : retryCodes) {
        if (code == QLatin1String(row.code))
            return row.text;
    }
    return nullptr;
}

// Lists the choices; returns the ids of the selectable ones, in order.
QStringList listChoices(const QVariantList &choices)
{
    QStringList selectable;
    // Numbers count selectable choices only, so they index the returned list: with choices
    // selectable, not, selectable, the lines read 1, -, 2, and entering 2 picks the third.
    outputStream << "Choose an account:\n";
    for (const QVariant &element : choices) {
        const QVariantMap choice = element.toMap();
        const QString label = cleanDisplayText(accountChoiceLabel(choice));
        if (choice.value(QStringLiteral("selectable")).toBool()) {
            selectable.append(choice.value(QStringLiteral("choice_id")).toString());
            outputStream << "  " << selectable.size() << ". " << label << "\n";
        } else {
            outputStream << "   -  " << label << " (waiting for "
                         << cleanDisplayText(choice.value(QStringLiteral("account_owner_email_masked")).toString())
                         << " to confirm you)\n";
        }
    }
    outputStream.flush();
    return selectable;
}

// Writes the text and returns the status, so callers end with a single return fail(...).
int fail(const QString &text, int status)
{
    errorStream << text;
    errorStream.flush();
    return status;
}

} // namespace

int chooseAccount(const QVariantMap &reply, QTextStream &input, ApiResponse *accepted)
{
    const QString token = reply.value(QStringLiteral("selection_token")).toString();
    const QVariantList choices = reply.value(QStringLiteral("choices")).toList();
    // Each retry-code refusal uses one; the fifth brings it to 0 and ends the loop, so at most
    // five selections are posted.
    int attempts = 5;
    for (;;) {
        // The same choices and token are listed again on every try; nothing is fetched anew.
        const QStringList selectable = listChoices(choices);
        if (selectable.isEmpty())
            return fail(QStringLiteral("None of these accounts can be chosen right now. Try again later.\n"), 5);
        outputStream << "Account number: ";
        outputStream.flush();
        bool ok = false;
        // Text that is not a number, or a number out of range, ends at once with status 2 and no
        // retry.
        const int number = input.readLine().trimmed().toInt(&ok, 10);
        if (!ok || number < 1 || number > selectable.size())
            return fail(QStringLiteral("Choose one of the numbers listed.\n"), 2);
        // The installation id goes both as the Bearer key and in the body.
        const QString installation = currentInstallationId();
        ApiResponse response = sendAccessRequest(
            QStringLiteral("POST"), QStringLiteral("/otp-account-selections"), installation.toUtf8(),
            compactJson(accountSelectionBody(token, selectable.at(number - 1), installation)));
        // Status 0 is taken as no answer from the service.
        if (response.status == 0)
            return fail(accountUnreachableText() + QStringLiteral("\nRun `kyo login` again.\n"), 3);
        if (response.status >= 200 && response.status <= 299) {
            accountSelectionReply() = replyMap(response.body);
            if (accepted)
                *accepted = std::move(response);
            return 0;
        }
        // The code sits at detail.error_code; a missing level gives an empty code, which falls
        // through to the general message.
        const QString code = QJsonDocument::fromJson(response.body)
                                 .object()
                                 .value(QStringLiteral("detail"))
                                 .toObject()
                                 .value(QStringLiteral("error_code"))
                                 .toString();
        if (const char *text = retryText(code)) {
            errorStream << text << " You can choose another account.\n";
            errorStream.flush();
            if (--attempts > 0)
                continue;
            return fail(QStringLiteral("No account was chosen. Run `kyo login` again for a new code.\n"), 5);
        }
        // An expired selection token ends without a retry, as the message asks for a new code.
        if (code == QLatin1String("ACCOUNT_SELECTION_EXPIRED"))
            return fail(QStringLiteral("This sign-in has expired. Run `kyo login` again for a new code.\n"), 5);
        return fail(accountServiceErrorText(response, QStringLiteral("Kyo couldn't use that account")) + "\n", 5);
    }
}

} // namespace kyo
