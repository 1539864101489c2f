#include "unnamed_file.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

QByteArray localName(const QString &path) { return QFile::encodeName(path); }

constexpr char kHiddenPrefix[] = ".kyo-unmix-";
constexpr int kHiddenDigits = 16;

QString hiddenName(const QString &folder)
{
    return QDir(folder).filePath(QLatin1String(kHiddenPrefix) +
                                 QStringLiteral("%1").arg(QRandomGenerator::global()->generate64(), kHiddenDigits,
                                                          16, QLatin1Char('0')));
}

bool isHiddenName(const char *name)
{
    const size_t prefix = sizeof kHiddenPrefix - 1;
    if (std::strncmp(name, kHiddenPrefix, prefix) != 0 || std::strlen(name) != prefix + kHiddenDigits)
        return false;
    for (const char *digit = name + prefix; *digit; ++digit) {
        if (!std::isxdigit(static_cast<unsigned char>(*digit)) || std::isupper(static_cast<unsigned char>(*digit)))
            return false;
    }
    return true;
}

// Removes the regular file name in the folder open as folderFd when no
// process holds its lock; false when it stays.
bool removeWhenUnheld(int folderFd, const char *name)
{
    struct stat before {};
    if (::fstatat(folderFd, name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode))
        return false;
    // Open for writing: on NFS an exclusive lock needs a descriptor that can write.
    const int fd = ::openat(folderFd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat opened {};
    bool removed = false;
    if (::fstat(fd, &opened) == 0 && opened.st_dev == before.st_dev && opened.st_ino == before.st_ino &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        removed = ::unlinkat(folderFd, name, 0) == 0;
    ::close(fd);
    return removed;
}

// A file under a hidden name in folder that no file held yet, made with mode
// 0666 less the umask; -1 with errno on failure. The name is held for removal
// on a signal from before it exists.
int createHidden(const QString &folder, QString &name, RemovalOnSignal &removal)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = hiddenName(folder);
        removal.hold(name);
        const int fd = ::open(localName(name).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0)
                removal.release();
            return fd;
        }
    }
    removal.release();
    errno = EEXIST;
    return -1;
}

// Moves fd to 3 or above, so that a child's standard streams never replace it.
int aboveStandardStreams(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

bool unnamedUnsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Takes a hidden name in folder for the file at path: a second link to it,
// or, where the file system has no hard links, the file itself moved there.
// True with keptName set (and held in removal, to be renamed back to path by
// an ending signal), or left empty when nothing is at path; false with the
// reason.
bool takeHiddenName(const QString &path, const QString &folder, QString &keptName, RemovalOnSignal &removal,
                    bool &moved, QString &error)
{
    for (int attempt = 0; attempt <= 100; ++attempt) {
        const QString name = hiddenName(folder);
        // Ended by a signal before the run's outcome is settled, the kept
        // file goes back to its path.
        removal.hold(name, path);
        // A link is made to the entry itself, also when it is a symbolic link.
        int rc = ::linkat(AT_FDCWD, localName(path).constData(), AT_FDCWD, localName(name).constData(), 0);
        moved = false;
        if (rc != 0 && errno != EEXIST && errno != ENOENT) {
            rc = ::rename(localName(path).constData(), localName(name).constData());
            moved = true;
        }
        if (rc == 0) {
            keptName = name;
            return true;
        }
        const int saved = errno;
        removal.release();
        if (saved == ENOENT)
            return true;
        if (saved != EEXIST || attempt == 100) {
            error = systemErrorText(saved);
            return false;
        }
    }
    return false;
}

} // namespace

QString systemErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

void removeStaleHiddenNames(const QString &folder)
{
    const QString where = folder.isEmpty() ? QStringLiteral(".") : folder;
    DIR *entries = ::opendir(localName(where).constData());
    if (!entries)
        return;
    const int folderFd = ::dirfd(entries);
    while (const dirent *entry = ::readdir(entries)) {
        if (isHiddenName(entry->d_name) && removeWhenUnheld(folderFd, entry->d_name))
            qInfo().noquote() << QStringLiteral("unmix: removed %1, left by an earlier run that was ended")
                                     .arg(QDir(where).filePath(QFile::decodeName(entry->d_name)));
    }
    ::closedir(entries);
}

UnnamedFile::~UnnamedFile() { close(); }

bool UnnamedFile::create(const QString &folder, Use use, QString &error)
{
    close();
    folder_ = folder.isEmpty() ? QStringLiteral(".") : folder;
    int fd = ::open(localName(folder_).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0 && unnamedUnsupported(errno)) {
        fd = createHidden(folder_, temporaryName_, removal_);
        if (fd < 0 || use == Scratch) {
            if (fd >= 0)
                (void)::unlink(localName(temporaryName_).constData());
            temporaryName_.clear();
            removal_.release();
        }
    }
    fd_ = aboveStandardStreams(fd);
    if (fd_ < 0) {
        error = systemErrorText(errno);
        close();
        return false;
    }
    // Held while the file is open here or in a child, so that a later run
    // tells a name of this one from a name of a run that was ended.
    if (use == Outcome)
        (void)::flock(fd_, LOCK_EX | LOCK_NB);
    return true;
}

QString UnnamedFile::childPath() const { return QStringLiteral("/proc/self/fd/%1").arg(fd_); }

bool UnnamedFile::write(const char *bytes, qint64 size, QString &error)
{
    while (size > 0) {
        const ssize_t put = ::write(fd_, bytes, static_cast<size_t>(size));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            error = systemErrorText(put < 0 ? errno : ENOSPC);
            return false;
        }
        bytes += put;
        size -= put;
    }
    return true;
}

bool UnnamedFile::sync(QString &error)
{
    if (::fsync(fd_) == 0)
        return true;
    error = systemErrorText(errno);
    return false;
}

bool UnnamedFile::publish(const QString &path, QString &error, std::shared_ptr<ReplacedFile> *replaced)
{
    if (fd_ < 0) {
        error = systemErrorText(EBADF);
        return false;
    }
    if (temporaryName_.isEmpty()) {
        // Linked under a hidden name first: a link never replaces a file.
        const QByteArray self = localName(QStringLiteral("/proc/self/fd/%1").arg(fd_));
        for (int attempt = 0;; ++attempt) {
            const QString name = hiddenName(folder_);
            removal_.hold(name);
            if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, localName(name).constData(), AT_SYMLINK_FOLLOW) == 0) {
                temporaryName_ = name;
                break;
            }
            const int saved = errno;
            removal_.release();
            if (saved != EEXIST || attempt == 100) {
                error = systemErrorText(saved);
                return false;
            }
        }
    }
    std::shared_ptr<ReplacedFile> kept;
    if (replaced) {
        replaced->reset();
        struct stat there {};
        if (::lstat(localName(path).constData(), &there) == 0 && !S_ISDIR(there.st_mode)) {
            kept = std::make_shared<ReplacedFile>();
            kept->path_ = path;
            if (!takeHiddenName(path, folder_, kept->keptName_, kept->removal_, kept->moved_, error))
                return false;
            if (kept->keptName_.isEmpty()) {
                kept.reset();
            } else if (S_ISREG(there.st_mode)) {
                // Open for writing where it can be: on NFS an exclusive lock needs it.
                const QByteArray name = localName(kept->keptName_);
                int fd = ::open(name.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0)
                    fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    (void)::flock(fd, LOCK_EX | LOCK_NB);
                kept->lockFd_ = aboveStandardStreams(fd);
            }
        }
    }
    if (::rename(localName(temporaryName_).constData(), localName(path).constData()) != 0) {
        error = systemErrorText(errno);
        if (kept && kept->moved_) {
            QString ignored;
            (void)kept->restore(ignored);
        }
        (void)::unlink(localName(temporaryName_).constData());
        temporaryName_.clear();
        removal_.release();
        return false;
    }
    temporaryName_.clear();
    removal_.release();
    if (replaced)
        *replaced = std::move(kept);
    return true;
}

ReplacedFile::~ReplacedFile()
{
    if (!keptName_.isEmpty())
        (void)::unlink(localName(keptName_).constData());
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

bool ReplacedFile::restore(QString &error)
{
    if (keptName_.isEmpty()) {
        error = systemErrorText(ENOENT);
        return false;
    }
    if (::rename(localName(keptName_).constData(), localName(path_).constData()) != 0) {
        error = systemErrorText(errno);
        return false;
    }
    keptName_.clear();
    removal_.release();
    return true;
}

void UnnamedFile::close()
{
    if (!temporaryName_.isEmpty())
        (void)::unlink(localName(temporaryName_).constData());
    temporaryName_.clear();
    removal_.release();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}
