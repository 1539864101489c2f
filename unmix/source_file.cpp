#include "source_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a file of this mode is, when it is refused; null when it is read.
const char *refusedKind(mode_t mode)
{
    return S_ISFIFO(mode)   ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISDIR(mode)  ? "a folder"
                            : nullptr;
}

QString refusal(const QString &path, const char *kind)
{
    return QStringLiteral("source %1 is not a regular file: it is %2").arg(path, QLatin1String(kind));
}

QString openFailure(const QString &path, int error)
{
    return QStringLiteral("cannot open source %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

QString descriptorPath(int fd) { return QStringLiteral("/proc/self/fd/%1").arg(fd); }

// The source name's extension when it is one a format could be named by: a
// few letters and digits.
QString formatExtension(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix();
    if (suffix.isEmpty() || suffix.size() > 16)
        return QString();
    for (const QChar c : suffix) {
        if (c.unicode() > 0x7f || !c.isLetterOrNumber())
            return QString();
    }
    return suffix;
}

// Makes a link in the temporary folder whose name ends in .extension and
// that leads to the descriptor in whichever process opens it; empty when
// none could be made (the descriptor's own path serves then).
QString makeNamedLink(int fd, const QString &extension, RemovalOnSignal &removal)
{
    const QByteArray target = QFile::encodeName(descriptorPath(fd));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString link = QDir(QDir::tempPath())
                                 .filePath(QStringLiteral("kyo-unmix-source-%1.%2")
                                               .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'))
                                               .arg(extension));
        removal.hold(link);
        if (::symlink(target.constData(), QFile::encodeName(link).constData()) == 0)
            return link;
        removal.release();
        if (errno != EEXIST)
            break;
    }
    return QString();
}

} // namespace

SourceFile::~SourceFile() { close(); }

void SourceFile::close()
{
    if (!link_.isEmpty())
        (void)::unlink(QFile::encodeName(link_).constData());
    link_.clear();
    linkRemoval_.release();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool SourceFile::open(const QString &path, QString &error)
{
    const QByteArray name = QFile::encodeName(path);
    // What is refused by its kind is not even opened ...
    struct stat st;
    if (::stat(name.constData(), &st) == 0) {
        if (const char *kind = refusedKind(st.st_mode)) {
            error = refusal(path, kind);
            return false;
        }
    }
    // ... and a FIFO put in its place meanwhile opens at once without a
    // writer, to be refused by the look at what was opened.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = openFailure(path, errno);
        return false;
    }
    const char *kind = nullptr;
    int flags = -1;
    if (::fstat(fd, &st) != 0 || (kind = refusedKind(st.st_mode)) != nullptr ||
        (flags = ::fcntl(fd, F_GETFL)) < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = kind ? refusal(path, kind) : openFailure(path, errno);
        ::close(fd);
        return false;
    }
    close();
    fd_ = fd;
    if (const QString extension = formatExtension(path); !extension.isEmpty())
        link_ = makeNamedLink(fd_, extension, linkRemoval_);
    return true;
}

QString SourceFile::childPath() const { return link_.isEmpty() ? descriptorPath(fd_) : link_; }

QByteArray SourceFile::head(qint64 maxBytes) const
{
    QByteArray bytes(maxBytes, '\0');
    qint64 total = 0;
    while (fd_ >= 0 && total < maxBytes) {
        const ssize_t n = ::pread(fd_, bytes.data() + total, static_cast<size_t>(maxBytes - total), total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += n;
    }
    bytes.truncate(total);
    return bytes;
}
