// The isolated profile (KYO_ISOLATED_PROFILE_DIR) and the data folders.
#pragma once

#include <QStandardPaths>
#include <QString>

namespace kyo {

// The cleaned absolute profile folder, or empty without an isolated
// profile. Worked out once per process.
QString isolatedProfileFolder();

// Start-up step: makes the profile's folders and points settings, temporary
// files and caches into it. False (with the reason in message) when a
// folder cannot be made.
bool prepareProfileFolders(QString *message = nullptr);

// The folder of a standard location kind under root.
QString locationUnderProfile(const QString &root, int kind);
QString profileLocation(QStandardPaths::StandardLocation kind);
QString supportFolderPath();

} // namespace kyo
