/*
 * Provides the account services of this build: the endpoint, the person settings keys and the
 * installation id. Sign-in only reports that it is unavailable. Installation ids are remembered
 * per settings file name in a process-wide table. One mutex guards that table and the settings
 * writes, so repeated and concurrent calls for the same file agree on one id.
 */
#include "account/account_services.h"

#include "frontend/cli_streams.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QSettings>
#include <QUuid>

#include <mutex>

namespace kyo {

// An optional callback, loaded atomically, called once for each newly generated id before that id
// is written to the settings.
std::atomic<InstallationIdHook> installationIdHook{nullptr};

namespace {
std::mutex installationIdMutex;
QHash<QString, QString> &installationIdTable()
{
    static QHash<QString, QString> table;
    return table;
}
} // namespace

int runAccountLogin()
{
    errorStream << "Signing in to a Kyo account is not available in this build of kyo-cli yet. "
                   "Store a Developer API key with kyo login API_KEY instead.\n";
    errorStream.flush();
    // The exit status of the refused sign-in.
    return 2;
}

QString accessEndpointUrl()
{
    QString url = qEnvironmentVariable("KYO_ACCESS_ENDPOINT").trimmed();
    if (url.isEmpty())
        url = QStringLiteral("https://account.kyo.app/access/v1");
    // Every trailing slash is removed, so a value ending in "v1//" ends in "v1".
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

// Only DELETE of exactly /person-credentials/current gets policy 1. Method and path are compared
// case-sensitively, so a trailing slash or query gives 0.
int accessCredentialPolicy(const QString &path, const QString &method)
{
    if (method == QLatin1String("DELETE") && path == QLatin1String("/person-credentials/current"))
        return 1;
    return 0;
}

// Includes account/recordEmail, outside the person group, so clearing the person also forgets the
// record address.
const QStringList &personSettingsKeys()
{
    static const QStringList keys{
        QStringLiteral("person/id"),          QStringLiteral("person/email"),
        QStringLiteral("person/accountId"),   QStringLiteral("person/role"),
        QStringLiteral("person/credentialId"), QStringLiteral("person/memberships"),
        QStringLiteral("person/issueUnavailableUntil"), QStringLiteral("person/joinRequestId"),
        QStringLiteral("person/joinRequestAccount"), QStringLiteral("account/recordEmail")};
    return keys;
}

void clearPersonSettings(QSettings &settings)
{
    for (const QString &key : personSettingsKeys())
        settings.remove(key);
}

// Only a stored, non-blank person id is checked; no credential is looked at.
bool accountSignedIn(QSettings &settings)
{
    return !settings.value(QStringLiteral("person/id")).toString().trimmed().isEmpty();
}

void dropStaleCredentials(const QString &newId, QSettings &settings)
{
    Q_UNUSED(newId);
    Q_UNUSED(settings);
    // No credential store keeps entries in this build, so none can be stale.
}

// Gives what an earlier installationId call recorded for that settings file, or empty; it never
// creates an id.
QString cachedInstallationId(const QString &settingsFileName)
{
    std::lock_guard<std::mutex> lock(installationIdMutex);
    return installationIdTable().value(settingsFileName);
}

QString installationId(QSettings &settings, const QString &clientWord,
                       const InstallationIdInputs &inputs)
{
    std::lock_guard<std::mutex> lock(installationIdMutex);
    // A stored id always wins and overwrites the table entry, so an id changed in the settings
    // file replaces the one remembered.
    const QString stored = settings.value(QStringLiteral("recommendations/deviceId")).toString().trimmed();
    if (!stored.isEmpty()) {
        installationIdTable().insert(settings.fileName(), stored);
        return stored;
    }
    // The settings hold none, but this process already made one for the same file: the same id is
    // returned and is not written back.
    if (const QString known = installationIdTable().value(settings.fileName()); !known.isEmpty())
        return known;
    // "KYO-" followed by a random UUID in upper case, without braces.
    const QString id = QStringLiteral("KYO-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // The hook runs while the mutex is held, so it must not call installationId or
    // cachedInstallationId, which would lock the same non-recursive mutex again.
    if (InstallationIdHook hook = installationIdHook.load())
        hook(id, settings);
    settings.setValue(QStringLiteral("recommendations/deviceId"), id);
    settings.setValue(QStringLiteral("recommendations/deviceIdCreatedAt"),
                      QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    settings.setValue(QStringLiteral("recommendations/deviceIdSource"), QStringLiteral("random"));
    settings.setValue(QStringLiteral("recommendations/deviceIdCreatedBy"), clientWord);
    settings.setValue(QStringLiteral("recommendations/deviceIdCreatedVersion"),
                      QCoreApplication::applicationVersion());
    Q_UNUSED(inputs);
    installationIdTable().insert(settings.fileName(), id);
    return id;
}

} // namespace kyo
