#include "frontend/sign_out.h"

#include "account/account_services.h"
#include "account/person_credential_store.h"
#include "frontend/api_base_url.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/folder_write_check.h"

#include <QSettings>
#include <QUrl>

namespace kyo {

int runLogout()
{
    QSettings settings;
    const bool signedIn = accountSignedIn(settings);
    bool keyringLocked = false;
    if (signedIn) {
        KyoPersonCredentialStore &store = KyoPersonCredentialStore::instance();
        QByteArray credential = store.currentCredential().first;
        if (credential.isEmpty() && store.isUnanswered()) {
            if (store.readAgain() == 3) {
                credential = store.currentCredential().first;
                keyringLocked = false;
            } else {
                keyringLocked = store.isUnanswered();
            }
        }
        if (!credential.isEmpty()) {
            const QString path = QStringLiteral("/person-credentials/current");
            HeaderList headers;
            const int policy = accessCredentialPolicy(path, QStringLiteral("DELETE"));
            if (policy != 0 && policy != 7)
                headers.append({QByteArrayLiteral("X-Kyo-Person-Credential"), credential});
            const QUrl url(accessEndpointUrl() + path
                           + QStringLiteral("?release_device_session=true&release_pin=true"));
            const ApiResponse response = sendApiRequest(QStringLiteral("DELETE"), url,
                                                        currentInstallationId().toUtf8(), {}, headers);
            if (response.status == 0) {
                errorStream << "Kyo couldn't reach your Kyo account to tell it about this sign-out. "
                               "It is removed from this machine anyway.\n";
            } else if (response.status < 200 || response.status > 299) {
                errorStream << "Kyo couldn't tell your Kyo account about this sign-out (HTTP "
                            << response.status << "). It is removed from this machine anyway.\n";
            }
            errorStream.flush();
        }
        store.forgetCredential();
        clearPersonSettings(settings);
    }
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
        removeStoredApiKey();
        return 6;
    }
    removeStoredApiKey();
    if (signedIn) {
        if (keyringLocked) {
            errorStream << "This machine is signed out of Kyo. The keyring that keeps its Kyo sign-in is "
                           "still locked, so Kyo couldn't tell your Kyo account about this sign-out, and "
                           "the sign-in stays in that keyring. Kyo never asks to unlock it.\n";
            errorStream.flush();
        }
        outputStream << "Signed out. The account credential and any stored API key were removed.\n";
    } else {
        outputStream << "Kyo API credential removed.\n";
    }
    outputStream.flush();
    return 0;
}

} // namespace kyo
