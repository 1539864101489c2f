/*
 * Signs this machine out for `kyo logout`. runLogout takes the credential from
 * KyoPersonCredentialStore, asking the store once more when it gave none and is still unanswered.
 * It passes any credential to releaseAtAccount, which sends a DELETE to the account and queues the
 * credential in the store when the answer does not settle the release. The store then forgets the
 * credential and the person settings are cleared. The settings are synced afterwards, and the
 * stored API key is removed whether or not that sync worked.
 */
#include "frontend/sign_out.h"

#include "account/account_errors.h"
#include "account/account_services.h"
#include "account/person_credential_store.h"
#include "frontend/api_base_url.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/folder_write_check.h"

#include <QSettings>

namespace kyo {

namespace {

// Tells the account that this installation's credential is released. An
// answer that does not settle it leaves the credential queued for the next
// sign-in, so that the only copy of a live credential is never dropped.
void releaseAtAccount(KyoPersonCredentialStore &store, const QByteArray &credential)
{
    // The bare path picks the credential policy; the release query parameters are appended only
    // for the request itself.
    const QString path = QStringLiteral("/person-credentials/current");
    // A non-empty problem means no request is sent: the problem is printed, and the credential is
    // queued below because the release cannot have settled.
    const QString problem = accessEndpointProblem(accessEndpointUrl());
    ApiResponse response;
    if (problem.isEmpty()) {
        HeaderList headers;
        // The credential travels as a header only when the policy for a DELETE of this path says
        // so; the installation ID is passed either way.
        if (policyCarriesCredential(accessCredentialPolicy(path, QStringLiteral("DELETE"))))
            headers.append({QByteArrayLiteral("X-Kyo-Person-Credential"), credential});
        response = sendAccessRequest(QStringLiteral("DELETE"),
                                     path + QStringLiteral("?release_device_session=true&release_pin=true"),
                                     currentInstallationId().toUtf8(), {}, headers);
        // Status 0 is taken as no answer at all, and any status outside 200 to 299 as a refusal.
        // In both cases the local sign-out still goes on.
        if (response.status == 0) {
            errorStream << "Kyo couldn't reach your Kyo account to tell it about this sign-out. "
                           "It is removed from this machine anyway.\n";
        } else if (response.status < 200 || response.status > 299) {
            errorStream << "Kyo couldn't tell your Kyo account about this sign-out (HTTP " << response.status
                        << "). It is removed from this machine anyway.\n";
        }
    } else {
        errorStream << problem << "\n";
    }
    // Only a reachable endpoint whose answer revocationSettled accepts ends here without queueing
    // anything.
    if (problem.isEmpty() && revocationSettled(response)) {
        errorStream.flush();
        return;
    }
    // A 2xx status that still did not settle the release means the body could not be read as an
    // answer.
    if (problem.isEmpty() && response.status >= 200 && response.status <= 299)
        errorStream << "Kyo couldn't read your Kyo account's answer to this sign-out.\n";
    // A slot above zero means the credential was queued for the next sign-in; otherwise the user
    // is told it was not kept.
    const int slot = store.queueRevokeInSlot(credential);
    if (slot > 0)
        errorStream << "Kyo tells your Kyo account about it the next time you sign in here.\n";
    else
        errorStream << releaseNotKeptText();
    errorStream.flush();
}

} // namespace

int runLogout()
{
    QSettings settings;
    const bool signedIn = accountSignedIn(settings);
    bool keyringLocked = false;
    // Starts true so that the messages below treat "nothing to remove" as removed; only a
    // signed-in run overwrites it.
    bool credentialRemoved = true;
    if (signedIn) {
        KyoPersonCredentialStore &store = KyoPersonCredentialStore::instance();
        QByteArray credential = store.currentCredential().first;
        // The store is asked again only when it gave no credential and has not answered yet. A
        // read that returns 3 is taken as success: the credential is fetched anew and the keyring
        // no longer counts as locked.
        if (credential.isEmpty() && store.isUnanswered()) {
            if (store.readAgain() == 3) {
                credential = store.currentCredential().first;
                keyringLocked = false;
            } else {
                // Any other result leaves the keyring locked exactly when the store is still
                // unanswered.
                keyringLocked = store.isUnanswered();
            }
        }
        // Without a credential nothing is sent to the account, but the store is still told to
        // forget and the settings are still cleared.
        if (!credential.isEmpty())
            releaseAtAccount(store, credential);
        credentialRemoved = store.forgetCredential();
        clearPersonSettings(settings);
    }
    // Synced in both cases, but a failed write is reported only for a signed-in run, since only
    // then was anything changed.
    settings.sync();
    if (signedIn && settings.status() != QSettings::NoError) {
        const FolderWriteCheck check = settingsFolderProblem();
        errorStream << "Kyo couldn't remove the saved sign-in from " << settings.fileName();
        if (check.writable) {
            errorStream << ".\nCheck that the disk isn't full and that the file can be written, then run "
                           "kyo logout again.\n";
        } else {
            errorStream << ": " << check.problem << ".\n"
                        << writeAccessAdvice(check, QStringLiteral("Then run kyo logout again.")) << "\n";
        }
        errorStream.flush();
        // The API key is removed even though the run ends with 6, so that a settings failure never
        // leaves the key behind.
        removeStoredApiKey();
        return 6;
    }
    removeStoredApiKey();
    if (signedIn) {
        // The locked-keyring note goes to the error stream; the one-line result below goes to
        // standard output and picks its text from credentialRemoved first, then keyringLocked.
        if (keyringLocked) {
            errorStream << "This machine is signed out of Kyo. The keyring that keeps its Kyo sign-in is "
                           "still locked, so Kyo couldn't tell your Kyo account about this sign-out, and "
                           "the sign-in stays in that keyring. Kyo never asks to unlock it.\n";
            errorStream.flush();
        }
        if (credentialRemoved)
            outputStream << "Signed out. The account credential and any stored API key were removed.\n";
        else if (keyringLocked)
            outputStream << "Signed out. Any stored API key was removed; the Kyo sign-in stays in the locked "
                            "keyring.\n";
        else
            outputStream << "Signed out. Any stored API key was removed, but the account credential may still "
                            "be stored on this machine.\n";
    } else {
        outputStream << "Kyo API credential removed.\n";
    }
    outputStream.flush();
    return 0;
}

} // namespace kyo
