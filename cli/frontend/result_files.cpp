#include "frontend/result_files.h"

#include "frontend/leftover_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtDebug>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// From a successful exclusive create until the file is moved or removed,
// an interrupt, termination, hang-up or quit removes the temporary file
// first.
void holdTemporaryFile(const QString &path)
{
    holdLeftover(LeftoverSlot::ResultTemporary, QFile::encodeName(path));
}

void releaseTemporaryFile()
{
    releaseLeftover(LeftoverSlot::ResultTemporary);
}

// Gives the file open at fd the owner, group and mode of replaced, as cp -p
// does: an owner the process may not give (EPERM for anyone but root) is
// left as it is, the group kept where it can be, and then the set-user-id,
// set-group-id and sticky bits are not carried over. The owner goes first,
// since changing it clears the set-id bits. False with errno set when the
// bits cannot be set.
bool keepOwnerAndMode(int fd, const struct stat &replaced)
{
    mode_t mode = replaced.st_mode & 07777;
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
        const int number = errno;
        (void)::fchown(fd, uid_t(-1), replaced.st_gid);
        errno = number;
        mode &= ~mode_t(S_ISUID | S_ISGID | S_ISVTX);
    }
    return ::fchmod(fd, mode) == 0;
}

// Makes a rename in folder last through a power cut. The file is already
// whole under its name, so a folder that cannot be synced (some file
// systems refuse it) changes nothing about the result.
void syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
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
    qsizetype dots = 0;
    while (dots < result.size() && result.at(dots) == QLatin1Char('.'))
        ++dots;
    result = result.mid(dots).trimmed();
    while (result.endsWith(QLatin1Char('.')))
        result.chop(1);
    if (result.isEmpty())
        result = QStringLiteral("subtitles");
    return result;
}

// The bytes that the last UTF-16 unit of text adds to its UTF-8 form, as
// QString::toUtf8 writes it: a pair of surrogates takes four bytes, a
// surrogate without its partner one.
qsizetype lastUnitUtf8Bytes(const QString &text)
{
    const QChar last = text.back();
    if (last.isLowSurrogate() && text.size() >= 2 && text.at(text.size() - 2).isHighSurrogate())
        return 3; // the pair's four bytes less the one of the high surrogate left alone
    if (last.isSurrogate())
        return 1;
    const char16_t unit = last.unicode();
    return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
}

// Cuts text from its end until its UTF-8 form has at most room bytes,
// never inside a character: a high surrogate left last goes with its pair.
QString cutToBytes(QString text, qsizetype room)
{
    // The byte count follows each cut, so a long text costs one pass.
    qsizetype bytes = text.toUtf8().size();
    auto chopLast = [&] {
        bytes -= lastUnitUtf8Bytes(text);
        text.chop(1);
    };
    while (bytes > room && !text.isEmpty()) {
        chopLast();
        if (!text.isEmpty() && text.back().isHighSurrogate())
            chopLast();
    }
    return text;
}

QString shortenedStem(const QString &stem, qsizetype room)
{
    if (room <= 0)
        return QStringLiteral("subtitles");
    const QString cut = cutToBytes(stem, room).trimmed();
    return cut.isEmpty() ? QStringLiteral("subtitles") : cut;
}

// A suffix over limit bytes is cut so that the name keeps its extension:
// the pieces before the last "." lose their end; an extension that does not
// fit even alone is all that stays, cut at its end.
QString fittedSuffix(const QString &suffix, qsizetype limit)
{
    if (suffix.toUtf8().size() <= limit)
        return suffix;
    const qsizetype dot = suffix.lastIndexOf(QLatin1Char('.'));
    const QString extension = suffix.mid(qMax<qsizetype>(dot, 0));
    const qsizetype extensionBytes = extension.toUtf8().size();
    if (extensionBytes >= limit)
        return cutToBytes(extension, limit);
    QString head = cutToBytes(suffix.left(dot), limit - extensionBytes);
    while (head.endsWith(QLatin1Char('.')))
        head.chop(1);
    return head + extension;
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
        syncFolder(context.folder);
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

// The names of one stem that is cleaned once: each budget shortens it once,
// whatever the number of counters tried. Every name fits its budget: the
// stem keeps up to half of it when the suffix is long, and a long suffix or
// tag is cut instead.
class CandidateNames
{
public:
    CandidateNames(const QString &stem, const QString &suffix, const QString &tag)
        : stem_(cleanedNamePart(stem)),
          stemBytes_(stem_.toUtf8().size()),
          suffix_(suffix),
          tag_(cleanedNamePart(tag))
    {
    }

    QString numbered(int counter, int budget)
    {
        const QString &suffix = fittedSuffixFor(numberedSuffix_, budget, 7);
        QString name = fittedStem(numberedStem_, budget - 7 - suffix.toUtf8().size());
        if (counter >= 2)
            name += QStringLiteral(" (%1)").arg(counter);
        return name + suffix;
    }

    QString tagged(int budget)
    {
        const QString tagText = QStringLiteral(" (%1)").arg(cutToBytes(tag_, budget / 4 - 3));
        const qsizetype tagBytes = tagText.toUtf8().size();
        const QString &suffix = fittedSuffixFor(taggedSuffix_, budget, tagBytes);
        return fittedStem(taggedStem_, budget - tagBytes - suffix.toUtf8().size()) + tagText + suffix;
    }

private:
    struct Fitted {
        qsizetype room = -1;
        QString text;
    };

    const QString &fittedStem(Fitted &cache, qsizetype room)
    {
        if (cache.room != room || cache.text.isNull()) {
            cache.text = shortenedStem(stem_, room);
            cache.room = room;
        }
        return cache.text;
    }

    // The suffix for a budget of which reserved bytes go to the counter or
    // the tag.
    const QString &fittedSuffixFor(Fitted &cache, int budget, qsizetype reserved)
    {
        const qsizetype limit = budget - reserved - qMin<qsizetype>(stemBytes_, budget / 2);
        if (cache.room != limit || cache.text.isNull()) {
            cache.text = fittedSuffix(suffix_, limit);
            cache.room = limit;
        }
        return cache.text;
    }

    const QString stem_;
    const qsizetype stemBytes_;
    const QString suffix_;
    const QString tag_;
    Fitted numberedStem_;
    Fitted taggedStem_;
    Fitted numberedSuffix_;
    Fitted taggedSuffix_;
};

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

QString systemReason(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

bool writeWhole(int fd, const char *data, qint64 size)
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

QString resultFileName(const QString &stem, const QString &suffix, int counter, int budget)
{
    return CandidateNames(stem, suffix, QString()).numbered(counter, budget);
}

QString taggedResultFileName(const QString &stem, const QString &suffix, const QString &tag, int budget)
{
    return CandidateNames(stem, suffix, tag).tagged(budget);
}

QString writeResultFile(const QString &folder, const QByteArray &bytes, QString *error,
                        const struct stat *replaced)
{
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("The folder %1 could not be created.").arg(folder);
        return {};
    }
    int fd = -1;
    int createError = 0;
    QString path;
    {
        // A signal that comes between the create and the hold waits until
        // the file is held, so that it is removed on the way out.
        const LeftoverSignalsHeld held;
        // A file to be replaced may be readable by its owner alone: the
        // content is never more open than that before its bits are set.
        const mode_t mode = replaced ? 0600 : 0666;
        for (int attempt = 0; attempt < 16; ++attempt) {
            const quint64 number = QRandomGenerator::system()->generate64();
            path = QDir(folder).filePath(
                QStringLiteral(".kyo-output-%1.tmp").arg(number, 16, 16, QLatin1Char('0')));
            fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            createError = errno;
            if (fd >= 0 || createError != EEXIST)
                break;
        }
        if (fd >= 0)
            holdTemporaryFile(path);
    }
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("A new file could not be created in %1: %2.").arg(folder, systemReason(createError));
        return {};
    }
    // Write through the descriptor of the exclusive create: the file that was
    // made is the file that gets the bytes. The owner and bits are set after
    // the writes, which would clear the set-id bits, and before the sync.
    int writeError = 0;
    if (!writeWhole(fd, bytes.constData(), bytes.size())
        || (replaced && !keepOwnerAndMode(fd, *replaced)) || ::fsync(fd) != 0)
        writeError = errno ? errno : EIO;
    if (::close(fd) != 0 && writeError == 0)
        writeError = errno ? errno : EIO;
    if (writeError != 0) {
        removePath(path);
        releaseTemporaryFile();
        if (error)
            *error = QStringLiteral("The file could not be written in %1: %2.").arg(folder, systemReason(writeError));
        return {};
    }
    return path;
}

QString chooseResultFileName(const QString &temporaryFile, const QString &folder, const QString &stem,
                             const QString &suffix, const QSet<QString> &replaceablePaths,
                             QString *error, int firstCounter, const QString &tag)
{
    // However this ends, the temporary file is moved or removed.
    struct Release {
        ~Release() { releaseTemporaryFile(); }
    } release;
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
    CandidateNames names(stem, suffix, tag);
    int budget = 255;
    int counter = qMax(1, firstCounter);
    const QString firstName = names.numbered(1, 255);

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
            const QString name = names.numbered(counter, budget);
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
        const QString name = names.tagged(budget);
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

bool replaceWithResultFile(const QString &temporaryFile, const QString &target, QString *error)
{
    const bool moved =
        ::rename(QFile::encodeName(temporaryFile).constData(), QFile::encodeName(target).constData()) == 0;
    const int number = errno;
    if (moved)
        syncFolder(QFileInfo(target).absolutePath());
    else
        removePath(temporaryFile);
    releaseTemporaryFile();
    if (!moved && error)
        *error = QStringLiteral("The file %1 could not be written: %2.").arg(target, systemReason(number));
    return moved;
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

    // Neither primitive: the content goes to the disk first, then the name is
    // claimed with an empty file made exclusively, and the complete file is
    // renamed over that claim. The name never holds part of the content. Only
    // a kill (SIGKILL, power loss) between the claim and the rename leaves the
    // empty claim behind; an interrupt, termination or hang-up there removes
    // it. Should another program replace the claim in that moment, its file
    // is left alone, except in the instant between the check and the rename.
    const int in = ::open(source.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return failWith(errno);
    const bool synced = ::fsync(in) == 0;
    const int syncError = errno ? errno : EIO;
    ::close(in);
    if (!synced)
        return failWith(syncError);

    int claim = -1;
    int claimError = 0;
    {
        // A signal that comes between the claim and its hold waits until the
        // claim is held, so that it is removed on the way out.
        const LeftoverSignalsHeld held;
        claim = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        claimError = errno;
        if (claim >= 0) {
            holdLeftover(LeftoverSlot::ClaimSource, source);
            holdLeftover(LeftoverSlot::ClaimTarget, target);
        }
    }
    if (claim < 0)
        return failWith(claimError);
    struct stat claimed {};
    const bool known = ::fstat(claim, &claimed) == 0;
    ::close(claim);
    auto stillClaimed = [&] {
        struct stat now {};
        return ::lstat(target.constData(), &now) == 0 && now.st_dev == claimed.st_dev
            && now.st_ino == claimed.st_ino;
    };
    int failure = 0;
    if (!known || !stillClaimed())
        failure = EEXIST;
    else if (::rename(source.constData(), target.constData()) != 0)
        failure = errno ? errno : EIO;
    if (failure != 0 && known && stillClaimed())
        ::unlink(target.constData());
    releaseLeftover(LeftoverSlot::ClaimSource);
    releaseLeftover(LeftoverSlot::ClaimTarget);
    if (failure != 0)
        return failWith(failure);
    return true;
}

} // namespace kyo
