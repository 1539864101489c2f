/*
 * Finds or makes the installation id kept under recommendations/deviceId in a QSettings file.
 * installationId reads the stored value first, then looks again while holding a lock file beside
 * the settings file, and only then makes an id. That id is a UUID v5 derived from the normalised
 * machine id and the real user id, or a random UUID when randomInstallationIdReason names a cause.
 * If the settings cannot be saved, the id is kept in a per-file process cache so later calls in
 * this process agree.
 */
#include "account/installation_id.h"

#include "account/account_constants.h"
#include "account/person_settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QSettings>
#include <QUuid>

#include <mutex>

namespace kyo {

// Loaded atomically, so start-up can set it while other threads call installationId; nullptr means
// no hook runs.
std::atomic<InstallationIdHook> installationIdHook{nullptr};

namespace {

std::mutex cacheMutex;

// Maps a settings file name to the id made for it when saving failed; every access holds
// cacheMutex.
QHash<QString, QString> &cache()
{
    static QHash<QString, QString> table;
    return table;
}

// Gives "KYO-" followed by the UUID in upper case without braces.
QString idText(const QUuid &uuid)
{
    return QStringLiteral("KYO-%1").arg(uuid.toString(QUuid::WithoutBraces).toUpper());
}

// Appends the executable's file name when an application object exists, so creatorWord "setup" and
// file "tool" give "setup (tool)"; otherwise it returns just the word.
QString createdBy(const QString &creatorWord)
{
    if (QCoreApplication::instance()) {
        const QString file = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        if (!file.isEmpty())
            return QStringLiteral("%1 (%2)").arg(creatorWord, file);
    }
    return creatorWord;
}

} // namespace

QString cachedInstallationId(const QString &settingsFileName)
{
    std::lock_guard<std::mutex> lock(cacheMutex);
    return cache().value(settingsFileName);
}

QString storedInstallationId(QSettings &settings)
{
    // A non-blank stored id wins over the cache, so the cache is only consulted while nothing has
    // been saved.
    const QString stored = settings.value(QStringLiteral("recommendations/deviceId")).toString().trimmed();
    if (!stored.isEmpty())
        return stored;
    return cachedInstallationId(settings.fileName());
}

// Keeps ASCII letters and digits, lower-casing capitals and dropping everything else, so "AB-12"
// gives "ab12".
QByteArray normalisedMachineId(const QByteArray &machineId)
{
    QByteArray normal;
    for (const char byte : machineId) {
        if (byte >= 'A' && byte <= 'Z')
            normal.append(char(byte - 'A' + 'a'));
        else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))
            normal.append(byte);
    }
    return normal;
}

// The checks run in this order and the first match decides. The machine checks use the normalised
// id, so sixteen '0' characters pass the length check but count as degenerate, because every byte
// equals the first.
QString randomInstallationIdReason(const InstallationIdInputs &inputs)
{
    const QByteArray machine = normalisedMachineId(inputs.machineId);
    if (inputs.isolatedProfile)
        return QStringLiteral("isolated_profile");
    if (inputs.inContainer)
        return QStringLiteral("container");
    if (machine.isEmpty())
        return QStringLiteral("machine_id_missing");
    if (machine.size() < 16)
        return QStringLiteral("machine_id_too_short");
    if (machine.count(machine.at(0)) == machine.size())
        return QStringLiteral("machine_id_degenerate");
    if (inputs.realUserId.trimmed().isEmpty())
        return QStringLiteral("user_id_missing");
    return {};
}

// The same machine and user always give the same id, so separate programs sharing the settings
// file derive equal ids; the user id is trimmed first.
QString derivedInstallationId(const QByteArray &normalisedMachine, const QString &userId)
{
    const QByteArray data = QByteArray(account::installationIdPrefix) + normalisedMachine + '/'
        + userId.trimmed().toUtf8();
    return idText(QUuid::createUuidV5(QUuid(QLatin1String(account::installationIdNamespace)), data));
}

QString installationId(QSettings &settings, const QString &creatorWord, const InstallationIdInputs &inputs)
{
    if (const QString stored = storedInstallationId(settings); !stored.isEmpty())
        return stored;
    // Another program, or another kyo-cli, may be making the id right now:
    // look again under a lock file beside the settings file, and keep it
    // while the id is written.
    const QFileInfo file(settings.fileName());
    // The lock file needs its folder to exist; a relative settings name gets neither a folder nor
    // a lock.
    if (file.isAbsolute())
        QDir().mkpath(file.absolutePath());
    QLockFile lock(settings.fileName() + QStringLiteral(".id-lock"));
    // A lock older than 15 seconds is treated as left behind; tryLock below waits at most 5
    // seconds.
    lock.setStaleLockTime(15000);
    // Returns empty without reading when the lock cannot be taken, and the id is then made without
    // it. On success the lock stays held until unlock or return. sync reloads what another process
    // may have written meanwhile.
    const auto storedUnderLock = [&] {
        if (!file.isAbsolute() || !lock.tryLock(5000))
            return QString();
        settings.sync();
        return storedInstallationId(settings);
    };
    if (const QString stored = storedUnderLock(); !stored.isEmpty())
        return stored;
    const QString reason = randomInstallationIdReason(inputs);
    const bool derived = reason.isEmpty();
    QString id = derived ? derivedInstallationId(normalisedMachineId(inputs.machineId), inputs.realUserId)
                         : idText(QUuid::createUuid());
    // Random ids and profiles with a signed-in account skip the hook.
    if (derived && !accountSignedIn(settings)) {
        if (InstallationIdHook hook = installationIdHook.load()) {
            // The hook may wait on the keyring and may read the installation
            // id itself: neither the lock file nor any lock of this module is
            // held while it runs.
            lock.unlock();
            hook(id, settings);
            // Looks again after the hook, since another process may have stored an id while the
            // lock was free; this also retakes the lock for the writes below.
            if (const QString stored = storedUnderLock(); !stored.isEmpty())
                return stored;
        }
    }
    settings.setValue(QStringLiteral("recommendations/deviceId"), id);
    settings.setValue(QStringLiteral("recommendations/deviceIdCreatedAt"),
                      QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    settings.setValue(QStringLiteral("recommendations/deviceIdSource"),
                      derived ? QStringLiteral("derived") : QStringLiteral("random"));
    // When the new id is derived, a random reason left over from an earlier id is removed.
    if (derived)
        settings.remove(QStringLiteral("recommendations/deviceIdRandomReason"));
    else
        settings.setValue(QStringLiteral("recommendations/deviceIdRandomReason"), reason);
    settings.setValue(QStringLiteral("recommendations/deviceIdCreatedBy"), createdBy(creatorWord));
    settings.setValue(QStringLiteral("recommendations/deviceIdCreatedVersion"),
                      QCoreApplication::applicationVersion());
    settings.sync();
    // If saving failed, the first id this process made for this file is reused and cached, so
    // repeated calls do not hand out different random ids.
    if (settings.status() != QSettings::NoError) {
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (const QString earlier = cache().value(settings.fileName()); !earlier.isEmpty()) {
            id = earlier;
            settings.setValue(QStringLiteral("recommendations/deviceId"), id);
        } else {
            cache().insert(settings.fileName(), id);
        }
    }
    return id;
}

} // namespace kyo
