/*
 * Explains why a folder or file cannot be written and suggests a repair. diagnoseFolderWritability
 * first probes the folder by creating it and writing a temporary file, then checks write access to
 * the given file. When either fails, it records the path at fault, the owner of that path, whether
 * its volume is read-only, and a one-line problem. ownershipRepairCommand turns the result into a
 * chmod or chown command, and writeAccessAdvice into advice text, worded differently for container
 * mount folders and system top folders. settingsFolderProblem runs the check for the QSettings
 * file.
 */
#include "frontend/folder_write_check.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kyo {

namespace {

// A path inside one of these folders gets advice about the host folder mounted there, and no
// command to run inside the container.
const char *const containerMountFolders[] = {"/config", "/out", "/models", "/data"};

QString containerMountOf(const QString &path)
{
    for (const char *mount : containerMountFolders) {
        const QString folder = QLatin1String(mount);
        // Matches the folder itself or anything below it, but not a name that merely begins the
        // same way: /outputs is not under /out.
        if (path == folder || path.startsWith(folder + QLatin1Char('/')))
            return folder;
    }
    return {};
}

// "/" and the folders right below it (/etc, /usr, /home, ...) hold the
// whole system: no advice suggests changing everything below them.
bool isSystemTopFolder(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    if (clean == QLatin1String("/"))
        return true;
    // A clean absolute path with exactly one slash is a direct child of "/": /etc qualifies,
    // /etc/kyo has two slashes and does not.
    return clean.startsWith(QLatin1Char('/')) && clean.count(QLatin1Char('/')) == 1;
}

QString shellQuoted(const QString &path)
{
    // A path made only of the listed characters is printed bare. Any other path goes in single
    // quotes, with each ' written as '\'' so the shell rebuilds it. An empty path becomes ''.
    bool plain = !path.isEmpty();
    for (const QChar ch : path) {
        const char16_t u = ch.unicode();
        const bool safe = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
            || u == '%' || u == '+' || u == ',' || u == '-' || u == '.' || u == '/' || u == ':'
            || u == '=' || u == '@' || u == '_';
        if (!safe) {
            plain = false;
            break;
        }
    }
    if (plain)
        return path;
    QString quoted = path;
    quoted.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString ownerAndGroup(const FolderWriteCheck &check)
{
    // A negative group falls back to the user id: euid 1000 with no group gives 1000:1000.
    return QStringLiteral("%1:%2").arg(QString::number(check.euid),
                                        QString::number(check.egid >= 0 ? check.egid : check.euid));
}

QString advicePath(const FolderWriteCheck &check)
{
    return check.problemPath.isEmpty() ? check.folder : check.problemPath;
}

} // namespace

FolderWriteCheck settingsFolderProblem()
{
    FolderWriteCheck check;
    const QString fileName = QSettings().fileName();
    // An empty or relative settings file name cannot be placed, so a default, unexamined check is
    // returned.
    if (fileName.isEmpty() || QFileInfo(fileName).isRelative())
        return check;
    const QString absolute = QFileInfo(fileName).absoluteFilePath();
    return diagnoseFolderWritability(QFileInfo(absolute).absolutePath(), absolute);
}

FolderWriteCheck diagnoseFolderWritability(const QString &folder, const QString &file)
{
    FolderWriteCheck check;
    check.examined = true;
    check.writable = true;
    check.folder = QDir::cleanPath(QDir::current().absoluteFilePath(folder));
    check.file = file;
    check.euid = ::geteuid();
    check.egid = ::getegid();

    bool aboutFile = false;
    bool probed = false;
    // The probe actually creates and writes a file, so it also catches cases such as a read-only
    // mount.
    if (QDir().mkpath(check.folder)) {
        QTemporaryFile probe(check.folder + QStringLiteral("/.kyo-write-probe-XXXXXX"));
        probe.setAutoRemove(true);
        if (probe.open() && probe.write("x", 1) == 1 && probe.flush()) {
            probe.close();
            probed = true;
        }
    }
    if (probed) {
        const QString absoluteFile = file.isEmpty() ? QString() : QFileInfo(file).absoluteFilePath();
        // With the folder writable, an existing file that the effective ids cannot write becomes
        // the problem; in every other case the check passes.
        if (!file.isEmpty() && QFileInfo::exists(absoluteFile)
            && ::faccessat(AT_FDCWD, QFile::encodeName(absoluteFile).constData(), W_OK, AT_EACCESS) != 0) {
            check.writable = false;
            check.problemPath = absoluteFile;
            aboutFile = true;
        } else {
            return check;
        }
    } else {
        check.writable = false;
        // For a folder that could not be used, the code walks up to the nearest ancestor that
        // exists, since that is where permission must change; a missing /srv/kyo/data under an
        // existing /srv gives /srv. The walk stops after at most 256 steps.
        QString path = check.folder;
        for (int step = 0; step < 256; ++step) {
            if (path.isEmpty() || QFileInfo::exists(path))
                break;
            const QString parent = QFileInfo(path).path();
            if (parent == path)
                break;
            path = parent;
        }
        check.problemPath = path;
    }

    const QByteArray problemPath = QFile::encodeName(check.problemPath);
    struct stat info {};
    if (check.euid >= 0 && !check.problemPath.isEmpty() && ::stat(problemPath.constData(), &info) == 0)
        check.owner = info.st_uid;
    struct statvfs volume {};
    // A read-only mount is reported first, because no change of owner or mode would help there.
    if (!check.problemPath.isEmpty() && ::statvfs(problemPath.constData(), &volume) == 0
        && (volume.f_flag & ST_RDONLY)) {
        check.readOnlyMount = true;
        check.problem = QStringLiteral("%1 is on a read-only mount").arg(check.problemPath);
        return check;
    }
    if (check.euid < 0) {
        check.problem = QStringLiteral("%1 can't be written to").arg(check.problemPath);
        return check;
    }
    // An owner is recorded only when the stat above succeeded, so an unknown owner falls through
    // to the generic wording.
    if (check.owner >= 0 && check.owner != check.euid) {
        check.problem = QStringLiteral("%1 is owned by uid %2, but Kyo runs as uid %3")
                            .arg(check.problemPath, QString::number(check.owner), QString::number(check.euid));
        return check;
    }
    check.problem = (aboutFile ? QStringLiteral("%1 is read-only for uid %2")
                               : QStringLiteral("%1 is not writable by uid %2"))
                        .arg(check.problemPath, QString::number(check.euid));
    return check;
}

QString ownershipRepairCommand(const FolderWriteCheck &check)
{
    // No command is given for a writable path, a read-only mount, an unknown user, a container
    // mount folder or a system top folder.
    if (check.writable || check.readOnlyMount || check.euid < 0)
        return {};
    const QString path = advicePath(check);
    if (path.isEmpty())
        return {};
    if (!containerMountOf(path).isEmpty())
        return {};
    if (isSystemTopFolder(path))
        return {};
    const QString quoted = shellQuoted(path);
    // The owner is already this user, so only the mode needs to change; X adds execute only to
    // folders and to files that are already executable.
    if (check.owner >= 0 && check.owner == check.euid)
        return QStringLiteral("chmod -R u+rwX %1").arg(quoted);
    // sudo is added only when another user is known to own the path and Kyo does not run as root.
    const QString sudo = (check.owner >= 0 && check.owner != check.euid && check.euid != 0)
        ? QStringLiteral("sudo ")
        : QString();
    return QStringLiteral("%1chown -R %2 %3").arg(sudo, ownerAndGroup(check), quoted);
}

QString writeAccessAdvice(const FolderWriteCheck &check, const QString &followUp)
{
    if (check.writable)
        return {};
    const QString path = advicePath(check);
    const QString mount = containerMountOf(path);
    QString advice;
    if (check.readOnlyMount) {
        advice = mount.isEmpty() ? QStringLiteral("Mount %1 read-write.").arg(path)
                                 : QStringLiteral("Remove the read-only (:ro) option from the %1 mount.").arg(mount);
    } else if (check.euid < 0) {
        advice = QStringLiteral("Make sure %1 can be written to.").arg(path);
    } else {
        if (!mount.isEmpty()) {
            // /config maps to the kyo-config host name; any other mount just drops its slash, so
            // /out gives out.
            const QString hostName = mount == QLatin1String("/config") ? QStringLiteral("kyo-config") : mount.mid(1);
            advice = QStringLiteral("Give the user Kyo runs as (uid %1) write access to the folder mounted at "
                                    "%2, for example: chown -R %3 /path/on/host/%4.")
                         .arg(QString::number(check.euid), mount, ownerAndGroup(check), hostName);
            if (mount == QLatin1String("/config"))
                advice += QStringLiteral(" Or use a named volume (-v kyo-config:/config).");
        } else if (isSystemTopFolder(path)) {
            advice = QStringLiteral("Give the user Kyo runs as (uid %1) write access to the folder it needs "
                                    "inside %2; %2 is a system folder, so change only that folder, never "
                                    "everything below %2.")
                         .arg(QString::number(check.euid), path);
        } else {
            advice = QStringLiteral("Give the user Kyo runs as (uid %1) write access to %2, for example: %3.")
                         .arg(QString::number(check.euid), path, ownershipRepairCommand(check));
        }
        // owner > 0 leaves out a root-owned path, so running as root is never suggested.
        if (check.owner > 0 && check.owner != check.euid)
            advice += QStringLiteral(" Or run Kyo as the folder's owner (uid %1) with PUID or --user.")
                          .arg(check.owner);
    }
    if (!followUp.isEmpty())
        advice += QLatin1Char(' ') + followUp;
    return advice;
}

} // namespace kyo
