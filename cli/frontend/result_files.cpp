#include "frontend/result_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtDebug>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kyo {

namespace {

int systemRenameNoReplace(const char *from, const char *to)
{
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int systemLink(const char *from, const char *to)
{
    return ::link(from, to);
}

bool pathPresent(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

bool isSymbolicLink(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

void removePath(const QString &path)
{
    ::unlink(QFile::encodeName(path).constData());
}

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(qMin<qint64>(size, 1 << 30)));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool isUnsafeNameCharacter(QChar ch)
{
    const char16_t u = ch.unicode();
    return u < 0x20 || u == '<' || u == '>' || u == ':' || u == '"' || u == '/' || u == '\\'
        || u == '|' || u == '?' || u == '*';
}

QString cleanedNamePart(const QString &text)
{
    QString result = text;
    for (QChar &ch : result) {
        if (isUnsafeNameCharacter(ch))
            ch = QLatin1Char('_');
    }
    result = result.trimmed();
    while (result.startsWith(QLatin1Char('.')))
        result.remove(0, 1);
    result = result.trimmed();
    while (result.endsWith(QLatin1Char('.')))
        result.chop(1);
    if (result.isEmpty())
        result = QStringLiteral("subtitles");
    return result;
}

QString shortenedStem(QString stem, qsizetype room)
{
    if (room <= 0)
        return QStringLiteral("subtitles");
    while (stem.toUtf8().size() > room && !stem.isEmpty()) {
        stem.chop(1);
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
    }
    stem = stem.trimmed();
    if (stem.isEmpty())
        stem = QStringLiteral("subtitles");
    return stem;
}

struct PlaceContext {
    QString folder;
    const QSet<QString> &replaceable;
    QString temporaryFile;
    QString savedPath;
    QString error;
};

PlaceOutcome placeResultFile(const QString &name, PlaceContext &context)
{
    const QString target = QDir::cleanPath(QDir(context.folder).absoluteFilePath(name));
    const bool taken = pathPresent(target);
    int errorNumber = 0;
    bool moved = false;
    if (context.replaceable.contains(target) && !isSymbolicLink(target) && taken) {
        if (::rename(QFile::encodeName(context.temporaryFile).constData(),
                     QFile::encodeName(target).constData()) == 0)
            moved = true;
        else
            errorNumber = errno;
    } else if (taken) {
        return PlaceOutcome::Taken;
    } else {
        moved = moveWithoutReplacing(context.temporaryFile, target, &errorNumber);
    }
    if (moved) {
        context.savedPath = target;
        return PlaceOutcome::Saved;
    }
    if (pathPresent(target))
        return PlaceOutcome::Taken;
    if (errorNumber == ENAMETOOLONG)
        return PlaceOutcome::TooLong;
    context.error = QStringLiteral("The file %1 could not be written.").arg(target);
    return PlaceOutcome::Failed;
}

int nextBudget(int budget)
{
    if (budget > 143)
        return 143;
    if (budget > 100)
        return 100;
    if (budget > 64)
        return 64;
    return 0;
}

} // namespace

ResultFileCalls &resultFileCalls()
{
    static ResultFileCalls calls{systemRenameNoReplace, systemLink};
    return calls;
}

void resetResultFileCalls()
{
    resultFileCalls() = ResultFileCalls{systemRenameNoReplace, systemLink};
}

QString resultFileName(const QString &stem, const QString &suffix, int counter, int budget)
{
    const qsizetype room = budget - 7 - suffix.toUtf8().size();
    QString name = shortenedStem(cleanedNamePart(stem), room);
    if (counter >= 2)
        name += QStringLiteral(" (%1)").arg(counter);
    return name + suffix;
}

QString taggedResultFileName(const QString &stem, const QString &suffix, const QString &tag, int budget)
{
    const QString tagText = QStringLiteral(" (%1)").arg(cleanedNamePart(tag));
    const qsizetype room = budget - tagText.toUtf8().size() - suffix.toUtf8().size();
    return shortenedStem(cleanedNamePart(stem), room) + tagText + suffix;
}

QString writeResultFile(const QString &folder, const QByteArray &bytes, QString *error)
{
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("The folder %1 could not be created.").arg(folder);
        return {};
    }
    int fd = -1;
    QString path;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const quint64 number = QRandomGenerator::system()->generate64();
        path = QDir(folder).filePath(
            QStringLiteral(".kyo-output-%1.tmp").arg(number, 16, 16, QLatin1Char('0')));
        fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("A new file could not be created in %1.").arg(folder);
        return {};
    }
    // Write through the descriptor of the exclusive create: the file that was
    // made is the file that gets the bytes.
    const bool written = writeAll(fd, bytes.constData(), bytes.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        removePath(path);
        if (error)
            *error = QStringLiteral("The file could not be written in %1.").arg(folder);
        return {};
    }
    return path;
}

QString chooseResultFileName(const QString &temporaryFile, const QString &folder, const QString &stem,
                             const QString &suffix, const QSet<QString> &replaceablePaths,
                             QString *error, int firstCounter, const QString &tag)
{
    auto fail = [&](const QString &text) {
        if (error && !text.isEmpty())
            *error = text;
        removePath(temporaryFile);
        return QString();
    };
    if (suffix.contains(QLatin1Char('/')) || suffix.contains(QChar(0)))
        return fail(QStringLiteral("The name ending %1 can't be part of a file name.")
                        .arg(QString(suffix).replace(QChar(0), QLatin1Char('_'))));

    PlaceContext context{folder, replaceablePaths, temporaryFile, {}, {}};
    int budget = 255;
    int counter = qMax(1, firstCounter);
    const QString firstName = resultFileName(stem, suffix, 1, 255);

    // Steps to the next shorter budget; false when none is left.
    auto shorten = [&](const QString &tried) {
        const int next = nextBudget(budget);
        if (next == 0) {
            fail(QStringLiteral("The folder %1 doesn't accept a name as long as %2.").arg(folder, tried));
            return false;
        }
        qWarning().noquote() << QStringLiteral("output: %1 refuses names longer than %2 bytes; using a %3-byte name")
                                    .arg(folder, QString::number(budget), QString::number(next));
        budget = next;
        return true;
    };

    if (counter <= 999) {
        for (;;) {
            const QString name = resultFileName(stem, suffix, counter, budget);
            switch (placeResultFile(name, context)) {
            case PlaceOutcome::Saved:
                return context.savedPath;
            case PlaceOutcome::Taken:
                if (counter == 999)
                    goto tagged;
                ++counter;
                continue;
            case PlaceOutcome::TooLong:
                if (!shorten(name))
                    return {};
                continue;
            case PlaceOutcome::Failed:
                return fail(context.error);
            }
        }
    }
tagged:
    const QString tooMany = QStringLiteral("Too many files named like %1 already exist in %2.").arg(firstName, folder);
    if (tag.trimmed().isEmpty())
        return fail(tooMany);
    for (;;) {
        const QString name = taggedResultFileName(stem, suffix, tag, budget);
        switch (placeResultFile(name, context)) {
        case PlaceOutcome::Saved:
            qWarning().noquote() << QStringLiteral("output: every copy of %1 is taken in %2; saved as %3")
                                        .arg(firstName, folder, name);
            return context.savedPath;
        case PlaceOutcome::Taken:
            return fail(tooMany);
        case PlaceOutcome::TooLong:
            if (!shorten(name))
                return {};
            continue;
        case PlaceOutcome::Failed:
            return fail(context.error);
        }
    }
}

bool moveWithoutReplacing(const QString &from, const QString &to, int *errorNumber)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    auto failWith = [errorNumber](int number) {
        if (errorNumber)
            *errorNumber = number;
        return false;
    };
    if (resultFileCalls().renameNoReplace(source.constData(), target.constData()) == 0)
        return true;
    int number = errno;
    if (number != EINVAL && number != ENOSYS && number != EOPNOTSUPP)
        return failWith(number);
    if (resultFileCalls().link(source.constData(), target.constData()) == 0) {
        ::unlink(source.constData());
        return true;
    }
    number = errno;
    if (number != EPERM && number != EXDEV && number != EMLINK && number != ENOSYS && number != EOPNOTSUPP)
        return failWith(number);

    const int out = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0)
        return failWith(errno);
    const int in = ::open(source.constData(), O_RDONLY | O_CLOEXEC);
    int failure = in < 0 ? EIO : 0;
    if (in >= 0) {
        static constexpr size_t chunk = 64 * 1024;
        QByteArray buffer(int(chunk), Qt::Uninitialized);
        for (;;) {
            const ssize_t got = ::read(in, buffer.data(), chunk);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                failure = EIO;
                break;
            }
            if (got == 0)
                break;
            if (!writeAll(out, buffer.constData(), got)) {
                failure = errno ? errno : EIO;
                break;
            }
        }
        if (failure == 0 && ::fsync(out) != 0)
            failure = errno ? errno : EIO;
        ::close(in);
    }
    if (failure != 0) {
        ::close(out);
        ::unlink(target.constData());
        return failWith(failure);
    }
    if (::close(out) != 0) {
        const int closeError = errno ? errno : EIO;
        ::unlink(target.constData());
        return failWith(closeError);
    }
    ::unlink(source.constData());
    return true;
}

} // namespace kyo
