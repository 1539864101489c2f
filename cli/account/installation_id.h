// The installation id: one per user, computer and settings file, shared with
// the Kyo app and kyo-server through recommendations/deviceId.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

class QSettings;

namespace kyo {

// Called with a newly derived id before it is stored on a profile where no
// account is signed in; start-up sets it to dropStaleCredentials.
using InstallationIdHook = bool (*)(const QString &newId, QSettings &settings);
extern std::atomic<InstallationIdHook> installationIdHook;

struct InstallationIdInputs {
    QByteArray machineId;
    QString realUserId;
    bool inContainer = false;
    bool isolatedProfile = false;
};

// The stored id, trimmed, else the id this process made for the settings
// file when it could not be saved, else empty.
QString storedInstallationId(QSettings &settings);
// The installation id of these settings; makes, records and saves a new one
// when none is stored.
QString installationId(QSettings &settings, const QString &creatorWord, const InstallationIdInputs &inputs);
// The id this process made for a settings file that could not be saved.
QString cachedInstallationId(const QString &settingsFileName);

// The derived id of a usable machine id and user id (no checks).
QString derivedInstallationId(const QByteArray &normalisedMachineId, const QString &userId);
// The machine id's lower-case letters and digits.
QByteArray normalisedMachineId(const QByteArray &machineId);
// Why the id must be random ("isolated_profile", "container", ...), or empty.
QString randomInstallationIdReason(const InstallationIdInputs &inputs);

} // namespace kyo
