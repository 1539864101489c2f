/*
 * Keeps each credential entry as a file named by its normalised key inside one private folder.
 * Reads reopen the folder without following links. They check that the folder and the file belong
 * to the effective user and narrow their permissions before reading. Writes go through QSaveFile
 * with owner-only permissions, and only write creates the folder, through ensureFolder.
 */
#include "account/file_credential_backend.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kyo {

namespace {

// A credential is 48 bytes, so a read takes at most 257 bytes and an oversized file is cut, not
// loaded whole; the cut value then fails the credential-form check in the routing.
constexpr qsizetype largestEntry = 257;

// A file descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

bool isSymbolicLink(const QString &path)
{
    // lstat looks at the path itself, not a link's target; a path that does not exist counts as no
    // link.
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Refuses (with one log line) a folder or file that another user owns, or
// that group or others can still use after it was narrowed to `mode`.
bool ownerOnly(int fd, struct stat &info, const QString &path, const char *what, mode_t mode)
{
    // Compared with the effective uid, the same one geteuid reports for the files this process
    // creates.
    if (info.st_uid != ::geteuid()) {
        qWarning().noquote() << QStringLiteral("person credential: refusing the credential %1 %2, owned by uid %3")
                                    .arg(QLatin1String(what), path)
                                    .arg(info.st_uid);
        return false;
    }
    if ((info.st_mode & 077) == 0)
        return true;
    ::fchmod(fd, mode);
    if (::fstat(fd, &info) == 0 && (info.st_mode & 077) == 0)
        return true;
    qWarning().noquote() << QStringLiteral("person credential: refusing the credential %1 %2, which others can "
                                           "still read")
                                .arg(QLatin1String(what), path);
    return false;
}

// Opens the folder itself (never through a link), checks its owner and
// narrows it to mode 0700; -1 when it can't be used.
int openFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || !ownerOnly(fd, info, folder, "folder", 0700)) {
        ::close(fd);
        return -1;
    }
    // ownerOnly clears only group and other bits. This also resets set-id, sticky and missing
    // owner bits, so 0500 becomes 0700.
    if ((info.st_mode & 07777) != 0700)
        ::fchmod(fd, 0700);
    return fd;
}

} // namespace

KyoPersonCredentialStore::FileBackend::FileBackend(const QString &folder) : folder_(folder) {}

QString KyoPersonCredentialStore::FileBackend::entryPath(const QString &key) const
{
    return folder_ + QLatin1Char('/') + key;
}

QByteArray KyoPersonCredentialStore::FileBackend::read(const QString &key)
{
    if (folder_.isEmpty() || key.isEmpty())
        return {};
    const Descriptor folder(openFolder(folder_));
    if (!folder.valid())
        return {};
    // Opened relative to the checked folder's descriptor, so the checked folder is the one read
    // from. O_NOFOLLOW refuses a linked entry, and O_NONBLOCK keeps a FIFO from blocking the open
    // before S_ISREG refuses it.
    const Descriptor file(::openat(folder.get(), QFile::encodeName(key).constData(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        return {};
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)
        || !ownerOnly(file.get(), info, entryPath(key), "file", 0600))
        return {};
    QByteArray data(largestEntry, '\0');
    qsizetype filled = 0;
    // read may return fewer bytes than asked, so it loops. EINTR retries, while an error or end of
    // file stops with what has been read so far.
    while (filled < largestEntry) {
        const ssize_t got = ::read(file.get(), data.data() + filled, size_t(largestEntry - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += got;
    }
    data.truncate(filled);
    return data.trimmed();
}

// The file store always answers; a missing or unreadable file is just empty bytes.
QByteArray KyoPersonCredentialStore::FileBackend::read(const QString &key, bool *answered)
{
    if (answered)
        *answered = true;
    return read(key);
}

bool KyoPersonCredentialStore::FileBackend::ensureFolder()
{
    if (folder_.isEmpty())
        return false;
    // Checked before exists(), because QFileInfo follows links.
    if (isSymbolicLink(folder_)) {
        qWarning().noquote() << QStringLiteral("person credential: refusing a linked credential folder");
        return false;
    }
    const QFileInfo info(folder_);
    if (!info.exists()) {
        // Parents get mkpath's default mode, and only the folder itself is made with 0700. EEXIST
        // is tolerated when another process created the folder first.
        if (!QDir().mkpath(info.absolutePath()))
            return false;
        if (::mkdir(QFile::encodeName(folder_).constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // Opening checks the owner and narrows the folder to 0700; the descriptor is closed right
    // away.
    const Descriptor folder(openFolder(folder_));
    return folder.valid();
}

bool KyoPersonCredentialStore::FileBackend::write(const QString &key, const QByteArray &value)
{
    if (key.isEmpty() || !ensureFolder())
        return false;
    const QString path = entryPath(key);
    // A link at the entry path is deleted first, so the entry is written as a plain file in the
    // folder.
    if (isSymbolicLink(path))
        QFile::remove(path);
    QSaveFile file(path);
    // With the direct-write fallback off, a folder where no temporary file can be made fails the
    // write, and the entry is never overwritten in place.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // QSaveFile creates its file with 0666 less the umask: narrow it before
    // the credential goes in.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        return false;
    }
    if (file.write(value) != value.size()) {
        file.cancelWriting();
        return false;
    }
    // commit renames the finished file into place; a failure before this leaves the old entry
    // whole.
    return file.commit();
}

bool KyoPersonCredentialStore::FileBackend::remove(const QString &key)
{
    if (key.isEmpty())
        return true;
    const QByteArray path = QFile::encodeName(entryPath(key));
    struct stat info {};
    // A missing file or missing folder counts as removed; any other lstat error is a failure.
    // unlink removes a link itself, never its target.
    if (::lstat(path.constData(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return ::unlink(path.constData()) == 0;
}

} // namespace kyo
