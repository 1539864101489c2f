/*
 * Runs the interactive one-time-code sign-in. It first checks the terminal, the access endpoint
 * and that the settings folder is writable. It then prompts for an email, has the service email a
 * code, and sends the typed code for verification, letting the person pick an account when the
 * reply asks. From the reply it decides whether anyone is signed in, keeps or forgets credentials
 * in the shared store, and queues and sends revocations of a previous person's credential. The
 * person is written to QSettings last, and one final sync decides between success and status 6.
 */
#include "account/sign_in.h"

#include "account/access_endpoint.h"
#include "account/account_choice.h"
#include "account/account_errors.h"
#include "account/account_replies.h"
#include "account/person_credential_store.h"
#include "account/person_settings.h"
#include "account/sign_in_bodies.h"
#include "frontend/api_base_url.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"
#include "frontend/folder_write_check.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSettings>
#include <QTextStream>

#include <cstdio>

#include <unistd.h>

namespace kyo {

bool inputIsInteractive()
{
    // The override must be exactly "1" after trimming; any other value falls back to the terminal
    // test.
    if (qEnvironmentVariable("KYO_CLI_ASSUME_INTERACTIVE").trimmed() == QLatin1String("1"))
        return true;
    return ::isatty(STDIN_FILENO) == 1;
}

namespace {

bool forbiddenInLocalPart(QChar c)
{
    const char16_t u = c.unicode();
    // Rejects ASCII controls and space, DEL, NEL, no-break space and any other Unicode space;
    // other non-ASCII characters pass.
    if (u <= 0x20 || u == 0x7F || u == 0x85 || u == 0xA0 || c.isSpace())
        return true;
    // Quoted local parts are therefore never accepted, since the double quote itself is rejected.
    return QStringView(u"()<>[]\\,;:\"").contains(c);
}

bool labelIsValid(const QString &label)
{
    // Empty labels come from doubled, leading or trailing dots in the domain, so such domains fail
    // here.
    if (label.isEmpty() || label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-')))
        return false;
    bool ascii = true;
    for (const QChar c : label) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            if (!((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-'))
                return false;
        } else {
            ascii = false;
            if (u == 0x85 || u == 0xA0 || c.isSpace() || c.category() == QChar::Other_Control)
                return false;
        }
    }
    // The 63-character cap applies only to all-ASCII labels; a label with any non-ASCII character
    // has none. "a-b" passes, "-ab" and "a_b" fail.
    return !ascii || label.size() <= 63;
}

} // namespace

bool looksLikeEmailAddress(const QString &input)
{
    const QString text = input.trimmed();
    // The 254 limit counts UTF-8 bytes of the trimmed text, so a non-ASCII address reaches it with
    // fewer characters.
    if (text.isEmpty() || text.toUtf8().size() > 254)
        return false;
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    if (text.count(QLatin1Char('@')) != 1 || at == 0 || at == text.size() - 1)
        return false;
    const QString local = text.left(at);
    const QString domain = text.mid(at + 1);
    if (local.startsWith(QLatin1Char('.')) || local.endsWith(QLatin1Char('.')) || local.contains(QLatin1String("..")))
        return false;
    for (const QChar c : local) {
        if (forbiddenInLocalPart(c))
            return false;
    }
    const QStringList labels = domain.split(QLatin1Char('.'));
    if (labels.size() < 2)
        return false;
    for (const QString &label : labels) {
        if (!labelIsValid(label))
            return false;
    }
    const char16_t last = domain.back().unicode();
    return (last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z') || last >= 0x80;
}

QString challengeIdFromReply(const QJsonObject &reply)
{
    const QString id = reply.value(QStringLiteral("challenge_id")).toString().trimmed();
    // A missing or non-string challenge_id reads as empty; verificationRequestBody then leaves the
    // field out.
    if (id.isEmpty() || id.size() > 128)
        return {};
    for (const QChar c : id) {
        // A control character, space or DEL anywhere rejects the whole id rather than being
        // stripped.
        if (c.unicode() <= 0x20 || c.unicode() == 0x7F)
            return {};
    }
    return id;
}

namespace {

int failWith(const QString &text, int status)
{
    errorStream << text;
    errorStream.flush();
    return status;
}

QString prompted(const char *prompt, QTextStream &input)
{
    // Flushed so the prompt shows before readLine blocks; at end of input the text comes back
    // empty.
    outputStream << prompt;
    outputStream.flush();
    return input.readLine().trimmed();
}

QString folderProblemText(const FolderWriteCheck &check)
{
    return check.problem + QStringLiteral(".\n") + writeAccessAdvice(check, QStringLiteral("Then run kyo login again."))
        + QStringLiteral("\n");
}

const char *const tryAgainText =
    "Kyo tries again the next time you sign in, or when the Kyo app or kyo-server starts.\n";

// Sends every owed revocation; returns those that stay owed.
QList<QByteArray> sendOwedRevocations(KyoPersonCredentialStore &store)
{
    const QString path = QStringLiteral("/person-credentials/current");
    // The credential header is added only when the access policy for DELETE on this path says to
    // carry one.
    const bool carry = policyCarriesCredential(accessCredentialPolicy(path, QStringLiteral("DELETE")));
    QList<QByteArray> owed;
    for (const QByteArray &credential : store.revokesToSend()) {
        HeaderList headers;
        if (carry)
            headers.append({QByteArrayLiteral("X-Kyo-Person-Credential"), credential});
        // The query keeps the device session and PIN; only the person credential is revoked.
        const ApiResponse response =
            sendAccessRequest(QStringLiteral("DELETE"), path + QStringLiteral("?release_device_session=false&release_pin=false"),
                              currentInstallationId().toUtf8(), {}, headers);
        // A settled revocation leaves the store's queue; any other response keeps it owed for a
        // later run.
        if (revocationSettled(response))
            store.finishRevoke(credential);
        else
            owed.append(credential);
    }
    return owed;
}

} // namespace

int runAccountLogin()
{
    // Status 2 marks usage and input problems, 3 an unreachable service, 4 a refused challenge, 5
    // a refused code or account, 6 an unwritable settings folder.
    if (!inputIsInteractive())
        return failWith(QStringLiteral("`kyo login` signs in interactively (it prompts for your email and an\n"
                                       "emailed code), but stdin is not a terminal.\n\n"
                                       "To store a Developer API key instead, run: kyo login <API_KEY>\n"),
                        2);
    if (const QString problem = accessEndpointProblem(accessEndpointUrl()); !problem.isEmpty())
        return failWith(problem + QStringLiteral("\n"), 2);
    if (const FolderWriteCheck check = settingsFolderProblem(); !check.writable)
        return failWith(QStringLiteral("Kyo can't save your sign-in: ") + folderProblemText(check), 6);

    QTextStream input(stdin);
    const QString typedEmail = prompted("Email: ", input);
    if (!looksLikeEmailAddress(typedEmail))
        return failWith(QStringLiteral("That doesn't look like an email address.\n"), 2);

    SignInRequest request;
    request.emailAddress = typedEmail;
    request.installationId = currentInstallationId();
    const ApiResponse challenge = sendAccessRequest(QStringLiteral("POST"), QStringLiteral("/otp-challenges"), {},
                                                    compactJson(challengeRequestBody(request)));
    // A status of 0 is treated as no answer at all; any other non-2xx status is a refusal.
    if (challenge.status == 0)
        return failWith(accountUnreachableText() + QStringLiteral("\n"), 3);
    if (challenge.status < 200 || challenge.status > 299)
        return failWith(accountServiceErrorText(challenge, QStringLiteral("Kyo couldn't email a sign-in code")) + "\n",
                        4);
    // An unusable challenge id becomes empty and the sign-in goes on without it.
    request.challengeId = challengeIdFromReply(QJsonDocument::fromJson(challenge.body).object());

    const QString code = prompted("We emailed you a code.\nCode: ", input);
    if (code.isEmpty())
        return failWith(QStringLiteral("No code was entered.\n"), 2);
    request.code = code;
    request.appVersion = QCoreApplication::applicationVersion();
    const ApiResponse verification =
        sendAccessRequest(QStringLiteral("POST"), QStringLiteral("/otp-verifications"),
                          currentInstallationId().toUtf8(), compactJson(verificationRequestBody(request)));
    if (verification.status == 0)
        return failWith(accountUnreachableText()
                            + QStringLiteral("\nThe emailed code stays valid. Run `kyo login` again.\n"),
                        3);
    QString refusedHeadline = QStringLiteral("That code wasn't accepted");
    if (verification.status < 200 || verification.status > 299)
        return failWith(accountServiceErrorText(verification, refusedHeadline) + "\n", 5);
    QVariantMap reply = replyMap(verification.body);
    const ApiResponse *replied = &verification;
    ApiResponse selection;

    if (accountChoiceRequired(reply)) {
        if (const int status = chooseAccount(reply, input, &selection); status != 0)
            return status;
        // The selection reply is moved out and the shared value left empty, so a later call cannot
        // reuse it.
        reply = std::exchange(accountSelectionReply(), QVariantMap());
        replied = &selection;
        refusedHeadline = QStringLiteral("Kyo couldn't use that account");
    }

    QSettings settings;
    // A reply that names nobody (also one that is not JSON) signs nobody in:
    // unless the previous sign-in here was for the same account, and stays,
    // it is a failed reply, and nothing here changes.
    // Without a credential held here, nothing of the previous sign-in stays
    // to sign in with.
    KyoPersonCredentialStore &store = KyoPersonCredentialStore::instance();
    const QByteArray storedCredential = store.currentCredential().first;
    const bool personNamed = replyNamesPerson(reply);
    // A reply naming nobody passes only for the same email as before with a credential held; for
    // another email, or with nothing stored, it fails with status 5.
    if (!personNamed && (!sameAccountAsPrevious(settings, typedEmail) || storedCredential.isEmpty()))
        return failWith(accountServiceErrorText(*replied, refusedHeadline) + "\n", 5);

    const QString shownEmail = [&] {
        const QString email = signedInEmailAddress(reply);
        return email.isEmpty() ? typedEmail : email;
    }();
    const QByteArray newCredential = issuedPersonCredential(reply);
    const QVariantMap person = reply.value(QStringLiteral("person")).toMap();
    const QString newPersonId = person.value(QStringLiteral("person_id")).toString().trimmed();
    // The marker slot of the previous person's credential queued by this
    // run: -1 none, 0 kept for this run only.
    int previousPersonSlot = -1;
    bool credentialKept = false;

    // The stored credential is queued for revocation only when a different new credential arrives
    // and the stored owner differs from the new person id.
    if (!newCredential.isEmpty() && !storedCredential.isEmpty() && newCredential != storedCredential
        && storedPersonDiffers(settings, newPersonId))
        previousPersonSlot = store.queueRevokeInSlot(storedCredential);

    const QString newEmail = person.value(QStringLiteral("email_address")).toString().trimmed();
    const bool sameEmail = sameAccountAsPrevious(settings, newEmail);
    if (!newCredential.isEmpty()) {
        credentialKept = store.storeCredential(newCredential, newPersonId);
    } else if (!newPersonId.isEmpty() && !storedCredential.isEmpty() && !sameEmail) {
        if (storedPersonDiffers(settings, newPersonId)) {
            previousPersonSlot = store.queueRevokeInSlot(storedCredential);
            store.forgetCredential();
        }
    }
    // A named person with no new credential becomes the owner of the credential still held.
    if (personNamed && newCredential.isEmpty())
        store.bindCredentialOwner(newPersonId);

    // Sends every queued revocation, older ones included; the messages below appear only when this
    // run queued one.
    const QList<QByteArray> owed = sendOwedRevocations(store);
    if (!owed.isEmpty() && previousPersonSlot >= 0) {
        // Which credential stayed owed: the previous person's, or only older
        // ones that earlier sign-ins here queued.
        if (owed.contains(storedCredential)) {
            // Slot 0 selects releaseNotKeptText instead of the retry text.
            errorStream << "Kyo couldn't reach your Kyo account to sign the previous person out here. ";
            if (previousPersonSlot == 0)
                errorStream << releaseNotKeptText();
            else
                errorStream << tryAgainText;
        } else {
            // Only older revocations failed; with two of them this reads "2 earlier sign-outs".
            errorStream << "The previous person was signed out here, but Kyo couldn't reach your Kyo account to "
                           "finish "
                        << (owed.size() == 1 ? QStringLiteral("an earlier sign-out")
                                             : QStringLiteral("%1 earlier sign-outs").arg(owed.size()))
                        << ". " << tryAgainText;
        }
    }

    // The person settings are written only now: every save the credential
    // store makes above writes the whole settings file, and the person must
    // reach it with the final save below, not before.
    if (personNamed)
        storeSignedInPerson(settings, reply);
    const QVariantMap joinRequest = reply.value(QStringLiteral("join_request")).toMap();
    const QString joinRequestId = joinRequest.value(QStringLiteral("join_request_id")).toString().trimmed();
    if (!joinRequestId.isEmpty())
        storeJoinRequest(settings, joinRequestId, joinRequestAccountRecord(joinRequest));

    // sync writes the file and reports failure through status(); only a clean save prints the
    // signed-in email and any pending join request.
    settings.sync();
    if (settings.status() == QSettings::NoError) {
        outputStream << "Signed in as " << cleanDisplayText(shownEmail) << ".\n";
        if (!joinRequestId.isEmpty())
            outputStream << "Asked to join. You are signed in to your own account until the owner approves.\n";
        outputStream.flush();
        errorStream.flush();
        return 0;
    }
    // A credential stored by this run is forgotten again when the settings could not be saved.
    if (credentialKept)
        store.forgetCredential();
    // The folder is checked again to choose between disk advice and folder-permission advice.
    const FolderWriteCheck check = settingsFolderProblem();
    errorStream << "Signing in worked, but Kyo couldn't save it to " << settings.fileName();
    if (check.writable)
        errorStream << ".\nCheck that the disk isn't full and that the file can be written, then run kyo login "
                       "again.\n";
    else
        errorStream << ": " << folderProblemText(check);
    errorStream.flush();
    return 6;
}

} // namespace kyo
