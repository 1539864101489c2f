#include "commands/job_result_saving.h"

#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"
#include "frontend/result_files.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kyo {

namespace result_naming {

namespace {

bool isKindWord(const QString &piece)
{
    static const QSet<QString> words{
        QStringLiteral("partial"), QStringLiteral("burned-in"), QStringLiteral("transcript"),
        QStringLiteral("vocals"),  QStringLiteral("drums"),     QStringLiteral("bass"),
        QStringLiteral("other"),   QStringLiteral("sdh"),       QStringLiteral("cc"),
        QStringLiteral("forced"),  QStringLiteral("hi")};
    return words.contains(piece);
}

bool isKnownLanguage(const QString &code)
{
    const QString lower = code.toLower();
    if (lower.size() == 2)
        return QLocale::codeToLanguage(lower, QLocale::ISO639Part1) != QLocale::AnyLanguage;
    if (lower.size() == 3)
        return QLocale::codeToLanguage(lower, QLocale::ISO639Part2 | QLocale::ISO639Part3)
            != QLocale::AnyLanguage;
    return false;
}

bool isLanguagePiece(const QString &piece)
{
    static const QRegularExpression pattern(QStringLiteral("^([a-z]{2,3})(?:[-_][a-z0-9]{2,8})*$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(piece.trimmed());
    return match.hasMatch() && isKnownLanguage(match.captured(1));
}

} // namespace

QString contentDispositionFileName(const QByteArray &header)
{
    const QString text = QString::fromLatin1(header);
    static const QRegularExpression extended(QStringLiteral("filename\\*\\s*=\\s*UTF-8''([^;\\s]+)"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression quoted(QStringLiteral("filename\\s*=\\s*\"([^\"]*)\""),
                                           QRegularExpression::CaseInsensitiveOption);
    QRegularExpressionMatch match = extended.match(text);
    if (match.hasMatch())
        return QString::fromUtf8(QByteArray::fromPercentEncoding(match.captured(1).toLatin1()));
    match = quoted.match(text);
    return match.hasMatch() ? match.captured(1) : QString();
}

QString cleanedFileName(const QString &name)
{
    // Only the last path component is kept and characters file names may not
    // hold (control characters among them) become "_"; then the remaining
    // terminal controls and format characters go, so that nothing the server
    // sends can hide in the name.
    QString cleaned = name.trimmed();
    cleaned = cleaned.mid(cleaned.lastIndexOf(QLatin1Char('/')) + 1);
    static const QRegularExpression forbidden(QStringLiteral("[<>:\"/\\\\|?*\\x00-\\x1F]"));
    cleaned.replace(forbidden, QStringLiteral("_"));
    cleaned = cleanDisplayText(cleaned);
    qsizetype dots = 0;
    while (dots < cleaned.size() && cleaned.at(dots) == QLatin1Char('.'))
        ++dots;
    return cleaned.mid(dots).trimmed();
}

QString fallbackFileName(const QString &jobId, const QByteArray &body)
{
    const QByteArray trimmed = body.trimmed();
    QString extension = QStringLiteral("srt");
    if (trimmed.startsWith('[') || trimmed.startsWith('{'))
        extension = QStringLiteral("json");
    else if (trimmed.contains("WEBVTT"))
        extension = QStringLiteral("vtt");
    return cleanedFileName(jobId) + QLatin1Char('.') + extension;
}

QPair<QString, QString> splitStemAndSuffix(const QString &fileName)
{
    const QStringList pieces = fileName.split(QLatin1Char('.'));
    if (pieces.size() == 1)
        return {fileName, QString()};
    qsizetype first = pieces.size() - 1; // first piece of the suffix
    for (qsizetype i = pieces.size() - 2; i >= 1; --i) {
        if (!isKindWord(pieces.at(i)) && !isLanguagePiece(pieces.at(i)))
            break;
        first = i;
    }
    return {pieces.mid(0, first).join(QLatin1Char('.')),
            QLatin1Char('.') + pieces.mid(first).join(QLatin1Char('.'))};
}

} // namespace result_naming

namespace {

// The path goes out exactly as it is on disk, for scripts to use: a name
// that came from the server was already cleaned when it was made.
int reportSaved(const QString &path, QString *savedPath, bool printPath = true)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (savedPath)
        *savedPath = absolute;
    if (printPath) {
        outputStream << absolute << "\n";
        outputStream.flush();
    }
    return 0;
}

int reportNotWritten(const QString &path, const QString &reason)
{
    // A name the server proposed can be very long: the message keeps both
    // ends of it.
    errorStream << "Could not write " << shortenedForDisplay(cleanDisplayText(path), 300) << ".";
    if (!reason.isEmpty())
        errorStream << " " << shortenedForDisplay(cleanDisplayText(reason), 1000);
    errorStream << "\n";
    errorStream.flush();
    return 7;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const QString onlyFilesText =
    QStringLiteral("kyo-cli saves a result only into a regular file, a FIFO or a character device.");

QString notAFileReason(mode_t mode)
{
    // A FIFO or device path that another program swapped for a file
    // between the check and the open is not written into.
    if (S_ISREG(mode))
        return QStringLiteral("It became a regular file while it was being opened; nothing was written.");
    const char *kind = S_ISDIR(mode) ? "a folder" : S_ISSOCK(mode) ? "a socket" : S_ISBLK(mode) ? "a block device"
                                                                                                   : "no regular file";
    return QStringLiteral("It is %1; ").arg(QLatin1String(kind)) + onlyFilesText;
}

// The result goes into the program's own standard output as it is open
// (after what was printed before, appended where it was opened for
// appending), without the path line after it: replacing the file behind it
// would lose what the shell put there.
int writeIntoStandardOutput(const QString &absolute, const QByteArray &body, QString *savedPath)
{
    outputStream.flush();
    if (!writeWhole(STDOUT_FILENO, body.constData(), body.size()))
        return reportNotWritten(absolute, systemReason(errno) + QLatin1Char('.'));
    return reportSaved(absolute, savedPath, false);
}

// A FIFO or character device (/dev/null, a terminal) gets the bytes written
// straight into it: replacing it with a file would take it away from
// everyone who uses it.
int writeIntoDevice(const QString &absolute, const QByteArray &body, QString *savedPath)
{
    const int fd = ::open(QFile::encodeName(absolute).constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return reportNotWritten(absolute, systemReason(errno) + QLatin1Char('.'));
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        const int number = errno;
        ::close(fd);
        return reportNotWritten(absolute, systemReason(number) + QLatin1Char('.'));
    }
    if (!(S_ISFIFO(opened.st_mode) || S_ISCHR(opened.st_mode))) {
        ::close(fd);
        return reportNotWritten(absolute, notAFileReason(opened.st_mode));
    }
    const bool written = writeWhole(fd, body.constData(), body.size());
    const int writeError = errno;
    // A device may report a write it could not complete only when closed.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed)
        return reportNotWritten(absolute, systemReason(written ? errno : writeError) + QLatin1Char('.'));
    return reportSaved(absolute, savedPath);
}

// The body goes whole into a new file beside the target, which then
// replaces it in one rename; a link at the path stays a link, and the file
// it leads to gets the result, with that file's owner, group and mode where
// the process may keep them. The rename replaces this one name: another
// hard link to the old file keeps the old content. Every write
// and the close are checked, so a write error that the file system reports
// only at the close leaves the old file as it was rather than a part of the
// result under its name. A signal meanwhile removes the new file.
int saveIntoRegularFile(const QString &absolute, const QByteArray &body, QString *savedPath)
{
    QFileInfo target(absolute);
    for (int links = 0; target.isSymLink(); ++links) {
        if (links == 40)
            return reportNotWritten(absolute, systemReason(ELOOP) + QLatin1Char('.'));
        target.setFile(target.symLinkTarget());
    }
    const QString folder = target.absolutePath();
    struct stat folderInfo {};
    const int folderError = ::stat(QFile::encodeName(folder).constData(), &folderInfo) != 0 ? errno
        : S_ISDIR(folderInfo.st_mode)                                                     ? 0
                                                                                          : ENOTDIR;
    if (folderError != 0)
        return reportNotWritten(absolute,
                                QStringLiteral("The folder %1 can't be used: %2.").arg(folder, systemReason(folderError)));
    struct stat replaced {};
    const bool replacing =
        ::stat(QFile::encodeName(target.absoluteFilePath()).constData(), &replaced) == 0 && S_ISREG(replaced.st_mode);
    QString error;
    const QString temporary = writeResultFile(folder, body, &error, replacing ? &replaced : nullptr);
    if (temporary.isEmpty())
        return reportNotWritten(absolute, error);
    if (!replaceWithResultFile(temporary, target.absoluteFilePath(), &error))
        return reportNotWritten(absolute, error);
    return reportSaved(absolute, savedPath);
}

int saveToOutputPath(const QString &outputPath, const QByteArray &body, QString *savedPath)
{
    const QString absolute = QFileInfo(outputPath).absoluteFilePath();
    struct stat existing {};
    if (::stat(QFile::encodeName(absolute).constData(), &existing) != 0) {
        // Nothing there yet is fine; what cannot be looked at (a chain of
        // too many links among the reasons) is not replaced blindly.
        if (errno != ENOENT)
            return reportNotWritten(absolute, QStringLiteral("What it is could not be learnt (%1); ")
                                                  .arg(systemReason(errno))
                                                  + onlyFilesText);
    } else {
        struct stat standardOutput {};
        if (::fstat(STDOUT_FILENO, &standardOutput) == 0 && sameFile(existing, standardOutput))
            return writeIntoStandardOutput(absolute, body, savedPath);
        if (S_ISFIFO(existing.st_mode) || S_ISCHR(existing.st_mode))
            return writeIntoDevice(absolute, body, savedPath);
        if (!S_ISREG(existing.st_mode))
            return reportNotWritten(absolute, notAFileReason(existing.st_mode));
    }
    return saveIntoRegularFile(absolute, body, savedPath);
}

bool isRegularFile(const QString &path, struct stat *info)
{
    return ::stat(QFile::encodeName(path).constData(), info) == 0 && S_ISREG(info->st_mode);
}

// Whether the server on this machine already stored this very result at the
// target: same path, or the same file under another path.
bool alreadyInPlace(const QString &resultPath, const QString &target, qint64 size)
{
    struct stat stored {};
    struct stat wanted {};
    if (resultPath.isEmpty() || !isRegularFile(resultPath, &stored) || !isRegularFile(target, &wanted))
        return false;
    if (stored.st_size != size)
        return false;
    if (QDir::cleanPath(QFileInfo(resultPath).absoluteFilePath())
        == QDir::cleanPath(QFileInfo(target).absoluteFilePath()))
        return true;
    return sameFile(stored, wanted);
}

} // namespace

int saveJobResult(const QString &jobId, const ApiResponse &result, const QJsonObject &job,
                  const QString &outputPath, QString *savedPath)
{
    if (!outputPath.isEmpty())
        return saveToOutputPath(outputPath, result.body, savedPath);

    const QJsonValue jobName = job.value(QLatin1String("result_file_name"));
    QString name = jobName.isString() ? jobName.toString() : QString();
    if (name.isEmpty())
        name = result_naming::contentDispositionFileName(result.contentDisposition);
    name = result_naming::cleanedFileName(name);
    if (name.isEmpty())
        name = result_naming::fallbackFileName(jobId, result.body);

    const QString folder = QDir::currentPath();
    const QString target = QDir(folder).absoluteFilePath(name);
    const QJsonValue resultPath = job.value(QLatin1String("result_path"));
    if (alreadyInPlace(resultPath.isString() ? resultPath.toString() : QString(), target,
                       result.body.size()))
        return reportSaved(target, savedPath);

    const auto [stem, suffix] = result_naming::splitStemAndSuffix(name);
    QString error;
    const QString temporary = writeResultFile(folder, result.body, &error);
    const QString saved = temporary.isEmpty()
        ? QString()
        : chooseResultFileName(temporary, folder, stem, suffix, {}, &error, 1,
                               result_naming::cleanedFileName(jobId));
    if (saved.isEmpty())
        return reportNotWritten(target, error);
    return reportSaved(saved, savedPath);
}

} // namespace kyo
