// Account sign-in services that the front end calls: the sign-in entry, the
// access endpoint, its credential policy, the person settings and the
// installation id.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>

class QSettings;

namespace kyo {

// `kyo login` without an API key; returns the exit status.
int runAccountLogin();

// The account endpoint's base URL without trailing "/".
QString accessEndpointUrl();

// The proof kind (0 to 7) of an access-endpoint request; kinds other than 0
// and 7 carry the header X-Kyo-Person-Credential.
int accessCredentialPolicy(const QString &path, const QString &method);

// The person-state keys written at sign-in and removed at sign-out.
const QStringList &personSettingsKeys();
void clearPersonSettings(QSettings &settings);
// Whether the sign-in recorded a signed-in account in these settings.
bool accountSignedIn(QSettings &settings);

using InstallationIdHook = void (*)(const QString &newId, QSettings &settings);
extern std::atomic<InstallationIdHook> installationIdHook;
void dropStaleCredentials(const QString &newId, QSettings &settings);

struct InstallationIdInputs {
    QByteArray machineId;
    QString realUserId;
    bool inContainer = false;
    bool isolatedProfile = false;
};

// The installation id of these settings; makes and stores a new one when
// none is recorded (calling installationIdHook first).
QString installationId(QSettings &settings, const QString &clientWord,
                       const InstallationIdInputs &inputs);
// The id this process already settled for the settings file, or empty.
QString cachedInstallationId(const QString &settingsFileName);

} // namespace kyo
