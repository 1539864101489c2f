#include "source_file.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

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

// The source name's extension when it is one that a format could be named by
// (ffmpeg's lists hold letters, digits, '_' and '+': "g723_1", "ty+"); empty
// otherwise, and then no format's extension matches the name either.
QString formatExtension(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix();
    if (suffix.isEmpty() || suffix.size() > 32)
        return QString();
    for (const QChar c : suffix) {
        const char16_t u = c.unicode();
        const bool asciiAlnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!asciiAlnum && u != '_' && u != '+')
            return QString();
    }
    return suffix;
}

} // namespace

SourceFile::~SourceFile() { close(); }

void SourceFile::close()
{
    probeName_.clear();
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
    const QString extension = formatExtension(path);
    probeName_ = extension.isEmpty() ? QStringLiteral("source") : QStringLiteral("source.") + extension;
    return true;
}

QString SourceFile::childPath() const { return descriptorPath(fd_); }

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

QString namingSource(const QString &text, const QString &childPath, const QString &sourcePath)
{
    // "file:/proc/self/fd/7" or a bare "/proc/self/fd/7", never the start of
    // "/proc/self/fd/71"; replaced in one pass, so a source whose own path
    // looks like a descriptor's is not replaced again.
    const QRegularExpression named(QStringLiteral("(file:)?") + QRegularExpression::escape(childPath) +
                                   QStringLiteral("(?![0-9])"));
    const QString absolute = QFileInfo(sourcePath).absoluteFilePath();
    QString out;
    qsizetype from = 0;
    for (auto it = named.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(text).mid(from, match.capturedStart() - from);
        out += match.capturedLength(1) > 0 ? QStringLiteral("file:") + absolute : absolute;
        from = match.capturedEnd();
    }
    out += QStringView(text).mid(from);
    return out;
}
