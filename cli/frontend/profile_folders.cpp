/*
 * Redirects where the program keeps its files when KYO_ISOLATED_PROFILE_DIR names a folder.
 * isolatedProfileFolder reads that variable once, and profileLocation and supportFolderPath map
 * locations to fixed subfolders of it, falling back to QStandardPaths when it is empty.
 * prepareProfileFolders must run at start-up, before settings or temporary files are used, since
 * it creates the folders and repoints QSettings and the environment.
 */
#include "frontend/profile_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <mutex>

namespace kyo {

QString isolatedProfileFolder()
{
    // The value is fixed at the first call, so later changes to the variable or to the working
    // folder do not move it. A relative value is resolved against the working folder at that
    // moment: "prof" in /home/u gives /home/u/prof.
    static std::once_flag once;
    static QString folder;
    std::call_once(once, [] {
        const QString value = qEnvironmentVariable("KYO_ISOLATED_PROFILE_DIR").trimmed();
        if (value.isEmpty())
            return;
        folder = QDir::cleanPath(QDir::current().absoluteFilePath(QDir::fromNativeSeparators(value)));
    });
    return folder;
}

namespace {

// Appends the organisation name and then the application name as folders, skipping either one when
// it is empty: /p/data with Org and App gives /p/data/Org/App.
QString withNames(const QString &path)
{
    QString result = path;
    const QString organisation = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    if (!organisation.isEmpty())
        result += QLatin1Char('/') + organisation;
    if (!application.isEmpty())
        result += QLatin1Char('/') + application;
    return result;
}

} // namespace

// Maps a location number to a fixed folder under root, adding the organisation and application
// names where names is set. An unknown kind goes under other, so 99 gives root/other/99. cleanPath
// also removes a doubled slash when root ends in one.
QString locationUnderProfile(const QString &root, int kind)
{
    QString relative;
    bool names = false;
    switch (kind) {
    case 0: relative = QStringLiteral("home/Desktop"); break;
    case 1: relative = QStringLiteral("home/Documents"); break;
    case 2: relative = QStringLiteral("home/Fonts"); break;
    case 3: relative = QStringLiteral("home/Applications"); break;
    case 4: relative = QStringLiteral("home/Music"); break;
    case 5: relative = QStringLiteral("home/Movies"); break;
    case 6: relative = QStringLiteral("home/Pictures"); break;
    case 7: relative = QStringLiteral("temp"); break;
    case 8: relative = QStringLiteral("home"); break;
    case 9: relative = QStringLiteral("data"); names = true; break;
    case 10: relative = QStringLiteral("cache"); names = true; break;
    case 11: relative = QStringLiteral("data"); break;
    case 12: relative = QStringLiteral("runtime"); break;
    case 13: relative = QStringLiteral("config"); break;
    case 14: relative = QStringLiteral("home/Downloads"); break;
    case 15: relative = QStringLiteral("cache"); break;
    case 16: relative = QStringLiteral("config"); break;
    case 17: relative = QStringLiteral("data"); names = true; break;
    case 18: relative = QStringLiteral("config"); names = true; break;
    case 19: relative = QStringLiteral("home/Public"); break;
    case 20: relative = QStringLiteral("home/Templates"); break;
    case 21: relative = QStringLiteral("state"); names = true; break;
    case 22: relative = QStringLiteral("state"); break;
    default: relative = QStringLiteral("other/%1").arg(kind); break;
    }
    QString path = root + QLatin1Char('/') + relative;
    if (names)
        path = withNames(path);
    return QDir::cleanPath(path);
}

QString profileLocation(QStandardPaths::StandardLocation kind)
{
    const QString profile = isolatedProfileFolder();
    if (!profile.isEmpty())
        return locationUnderProfile(profile, int(kind));
    return QStandardPaths::writableLocation(kind);
}

QString supportFolderPath()
{
    // With a profile, this matches kind 9 plus /support. An empty writable location gives an empty
    // result rather than a bare /support.
    const QString profile = isolatedProfileFolder();
    QString data;
    if (!profile.isEmpty())
        data = QDir::cleanPath(withNames(profile + QStringLiteral("/data")));
    else
        data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (data.isEmpty())
        return {};
    return data + QStringLiteral("/support");
}

bool prepareProfileFolders(QString *message)
{
    const QString profile = isolatedProfileFolder();
    // Without an isolated profile, nothing is changed and start-up goes on.
    if (profile.isEmpty())
        return true;
    const QString settingsFolder = profile + QStringLiteral("/settings");
    const QString systemFolder = profile + QStringLiteral("/settings/system");
    const QString tempFolder = profile + QStringLiteral("/temp");
    const QString runtimeFolder = profile + QStringLiteral("/runtime");
    for (const QString &folder : {settingsFolder, systemFolder, tempFolder, runtimeFolder}) {
        if (!QDir().mkpath(folder)) {
            if (message) {
                *message = QStringLiteral("%1 is set to %2, but that folder cannot be made; Kyo does "
                                          "not start rather than use the profile of this computer's user")
                               .arg(QStringLiteral("KYO_ISOLATED_PROFILE_DIR"),
                                    QDir::toNativeSeparators(profile));
            }
            return false;
        }
    }
    // Only the owner may use the runtime folder; a failure here is not reported.
    QFile::setPermissions(runtimeFolder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsFolder);
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, systemFolder);

    // Writing the cleaned absolute value back gives child processes the same profile folder.
    // Temporary files and the QML cache then move into it, and the scene graph's disk cache is
    // turned off.
    qputenv("KYO_ISOLATED_PROFILE_DIR", profile.toLocal8Bit());
    qputenv("TMP", tempFolder.toLocal8Bit());
    qputenv("TEMP", tempFolder.toLocal8Bit());
    qputenv("TMPDIR", tempFolder.toLocal8Bit());
    qputenv("QML_DISK_CACHE_PATH", (profile + QStringLiteral("/cache/qmlcache")).toLocal8Bit());
    qputenv("QSG_RHI_DISABLE_DISK_CACHE", "1");

    QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);
    return true;
}

} // namespace kyo
