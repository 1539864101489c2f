/*
 * Works out whether process 1 of this container runs the kyo-server that sits beside this
 * executable, and on which port. containerServerPort reads process 1's NUL-separated argument
 * list, passes it to serverPortFromCommandLine, and keeps the port only when process 1 shares this
 * process's mount namespace. serverPortFromCommandLine walks through at most three launcher layers
 * (init wrappers, env, a shell). For each layer, containerInitCommand gives the launcher's option
 * syntax and wrappedProgramIndex skips its options, until the walk reaches an entrypoint.sh or
 * kyo-server that resolves to the expected path. Any unknown launcher, unknown option, path
 * mismatch or disallowed layering yields 0.
 */
#include "frontend/container_detection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace kyo {

namespace {

// The part after the last slash: the whole path when there is none, and an empty string when the
// path ends in a slash.
QString fileNameOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

// An empty path gives an empty result at once. A path that does not exist also gives an empty
// result, as canonicalFilePath returns, so comparisons against a missing expected path can never
// match.
QString canonical(const QString &path)
{
    if (path.isEmpty())
        return {};
    return QFileInfo(path).canonicalFilePath();
}

// The value of the first "--port" in words, when it is a port number.
int portOption(const QStringList &words)
{
    const qsizetype at = words.indexOf(QStringLiteral("--port"));
    if (at < 0 || at + 1 >= words.size())
        return 0;
    bool ok = false;
    const int port = words.at(at + 1).toInt(&ok, 10);
    // Zero, negative values, values above 65535 and non-decimal text all give 0, the same as a
    // missing option. "--port=8080" is not seen at all, because only a separate "--port" word is
    // searched for.
    if (!ok || port < 1 || port > 65535)
        return 0;
    return port;
}

} // namespace

QStringList processArgumentList(const QString &cmdlinePath)
{
    QFile file(cmdlinePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    QStringList list;
    // Each argument in a cmdline file ends with a NUL, so splitting leaves one trailing empty
    // entry, which is removed below. An empty file splits into a single empty entry and so becomes
    // an empty list.
    for (const QByteArray &part : data.split('\0'))
        list.append(QString::fromLocal8Bit(part));
    if (!list.isEmpty() && list.constLast().isEmpty())
        list.removeLast();
    return list;
}

int containerServerPort(const QString &executableFolder)
{
    const QString processOne = QStringLiteral("/proc") + QStringLiteral("/1");
    const QStringList arguments = processArgumentList(processOne + QStringLiteral("/cmdline"));
    const int port = serverPortFromCommandLine(arguments, executableFolder, processOne);
    // A port is accepted only when process 1 sees the same mounts as this process, so that its
    // kyo-server path means the same file here.
    if (port > 0 && sharesMountNamespace(processOne, QStringLiteral("/proc/self")))
        return port;
    return 0;
}

LauncherKind containerInitCommand(const QString &program, LauncherSyntax &syntax)
{
    // Only the file name decides, not the folder: /sbin/tini, ./tini and any name starting with
    // tini- are all taken as tini. syntax is reset first, so a None result leaves it empty.
    const QString name = fileNameOf(program);
    syntax = LauncherSyntax{};
    if (name == QLatin1String("tini") || name == QLatin1String("docker-init")
        || name.startsWith(QLatin1String("tini-"))) {
        syntax.shortFlags = QStringLiteral("hsvwgl");
        syntax.shortValueOptions = QStringLiteral("pe");
        return LauncherKind::Init;
    }
    if (name == QLatin1String("dumb-init")) {
        syntax.shortFlags = QStringLiteral("hvVc");
        syntax.shortValueOptions = QStringLiteral("r");
        syntax.longFlags = {QStringLiteral("--single-child"), QStringLiteral("--verbose"),
                            QStringLiteral("--version"), QStringLiteral("--help")};
        syntax.longValueOptions = {QStringLiteral("--rewrite")};
        return LauncherKind::Init;
    }
    if (name == QLatin1String("catatonit") || name == QLatin1String("podman-init")) {
        syntax.shortFlags = QStringLiteral("ghLPV");
        return LauncherKind::Init;
    }
    if (name == QLatin1String("env")) {
        syntax.shortFlags = QStringLiteral("iv0");
        syntax.shortValueOptions = QStringLiteral("uC");
        syntax.longFlags = {QStringLiteral("--ignore-environment"), QStringLiteral("--null"),
                            QStringLiteral("--debug")};
        syntax.longValueOptions = {QStringLiteral("--unset"), QStringLiteral("--chdir")};
        syntax.assignments = true;
        syntax.loneDashSkipped = true;
        return LauncherKind::Env;
    }
    if (name == QLatin1String("bash") || name == QLatin1String("sh")) {
        syntax.shortFlags = QStringLiteral("abefhikmptuvxBCEHPT");
        syntax.shortValueOptions = QStringLiteral("oO");
        syntax.longFlags = {QStringLiteral("--norc"),      QStringLiteral("--noprofile"),
                            QStringLiteral("--login"),     QStringLiteral("--posix"),
                            QStringLiteral("--noediting"), QStringLiteral("--restricted"),
                            QStringLiteral("--verbose")};
        syntax.longValueOptions = {QStringLiteral("--rcfile"), QStringLiteral("--init-file")};
        syntax.plusClusters = true;
        syntax.loneDashEndsOptions = true;
        return LauncherKind::Shell;
    }
    return LauncherKind::None;
}

// Returns the index of the word the launcher runs, or -1 when the words end first or a word is an
// option the syntax does not know. Example with the env syntax and [env, -u, HOME, FOO=1,
// kyo-server], start 1: u is the last letter of "-u", so a becomes 3; FOO=1 is an assignment, so a
// becomes 4; kyo-server is then returned as 4.
int wrappedProgramIndex(const QStringList &arguments, int start, const LauncherSyntax &syntax)
{
    int a = start;
    while (a >= 0 && a < arguments.size()) {
        const QString &word = arguments.at(a);
        // "--" ends the options; the word after it is the program, and -1 is returned when there
        // is none.
        if (word == QLatin1String("--"))
            return a + 1 < arguments.size() ? a + 1 : -1;
        if (word == QLatin1String("-")) {
            if (syntax.loneDashEndsOptions)
                return a + 1 < arguments.size() ? a + 1 : -1;
            if (syntax.loneDashSkipped) {
                ++a;
                continue;
            }
            return a;
        }
        if (word.startsWith(QLatin1String("--"))) {
            if (syntax.longFlags.contains(word)) {
                ++a;
                continue;
            }
            // "--name=value" carries its value in the same word, so one word is skipped; "--name"
            // on its own takes the next word as its value, so two words are skipped.
            const qsizetype equals = word.indexOf(QLatin1Char('='));
            const QString name = equals < 0 ? word : word.left(equals);
            if (syntax.longValueOptions.contains(name)) {
                a += equals >= 0 ? 1 : 2;
                continue;
            }
            // An unknown long option gives -1 rather than a guess about whether it takes a value.
            return -1;
        }
        if (word.size() > 1
            && (word.startsWith(QLatin1Char('-'))
                || (syntax.plusClusters && word.startsWith(QLatin1Char('+'))))) {
            // Letters are read left to right and flags go on. The first value letter ends the
            // cluster: its value is the rest of the word, or the next word when it is the last
            // letter. So "-uHOME" skips one word and "-iu HOME" skips two. A letter that is
            // neither a flag nor a value letter gives -1.
            int next = -1;
            for (qsizetype c = 1; c < word.size(); ++c) {
                const QChar ch = word.at(c);
                if (syntax.shortValueOptions.contains(ch)) {
                    next = c == word.size() - 1 ? a + 2 : a + 1;
                    break;
                }
                if (!syntax.shortFlags.contains(ch))
                    return -1;
            }
            a = next >= 0 ? next : a + 1;
            continue;
        }
        if (syntax.assignments && word.contains(QLatin1Char('='))) {
            ++a;
            continue;
        }
        // The first plain word is the program.
        return a;
    }
    return -1;
}

QString resolveProgramPath(const QString &program, const QString &processFolder)
{
    // An absolute name is made canonical directly. A name with a slash is taken relative to the
    // process's working folder, read through its cwd link. A bare name is looked up in this
    // process's own PATH, which skips relative entries, and the first executable regular file
    // found wins.
    if (program.isEmpty())
        return {};
    if (program.startsWith(QLatin1Char('/')))
        return canonical(program);
    if (program.contains(QLatin1Char('/'))) {
        if (processFolder.isEmpty())
            return {};
        const QString workingFolder = canonical(processFolder + QStringLiteral("/cwd"));
        if (workingFolder.isEmpty())
            return {};
        return canonical(workingFolder + QLatin1Char('/') + program);
    }
    const QStringList entries = qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        if (!entry.startsWith(QLatin1Char('/')))
            continue;
        const QFileInfo info(entry + QLatin1Char('/') + program);
        if (info.isFile() && info.isExecutable())
            return info.canonicalFilePath();
    }
    return {};
}

bool sharesMountNamespace(const QString &processFolderA, const QString &processFolderB)
{
    struct stat a {};
    struct stat b {};
    const QByteArray pathA = QFile::encodeName(processFolderA + QStringLiteral("/ns/mnt"));
    const QByteArray pathB = QFile::encodeName(processFolderB + QStringLiteral("/ns/mnt"));
    // The ns/mnt links of two processes in the same mount namespace stat to the same device and
    // inode. When either stat fails, the code compares the mountinfo files byte for byte instead,
    // and an unreadable or empty file counts as different.
    if (::stat(pathA.constData(), &a) == 0 && ::stat(pathB.constData(), &b) == 0)
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    QFile fileA(processFolderA + QStringLiteral("/mountinfo"));
    QFile fileB(processFolderB + QStringLiteral("/mountinfo"));
    if (!fileA.open(QIODevice::ReadOnly) || !fileB.open(QIODevice::ReadOnly))
        return false;
    const QByteArray contentA = fileA.readAll();
    const QByteArray contentB = fileB.readAll();
    return !contentA.isEmpty() && contentA == contentB;
}

int serverPortFromCommandLine(const QStringList &arguments, const QString &executableFolder,
                              const QString &processFolder)
{
    // The expected paths are entrypoint.sh in the parent of the executable folder and kyo-server
    // beside the executable. A word counts as either one only when its file name matches and it
    // resolves to that exact path.
    const QString entryPath = canonical(canonical(executableFolder) + QStringLiteral("/../entrypoint.sh"));
    const QString serverPath = canonical(canonical(executableFolder) + QStringLiteral("/kyo-server"));
    int i = 0;
    int hops = 0;
    LauncherKind previous = LauncherKind::None;
    for (;;) {
        if (i < 0 || i >= arguments.size())
            return 0;
        const QString &word = arguments.at(i);
        const QStringList rest = arguments.mid(i + 1);
        if (fileNameOf(word) == QLatin1String("entrypoint.sh") && !entryPath.isEmpty()
            && resolveProgramPath(word, processFolder) == entryPath) {
            // entrypoint.sh with no argument, or with an empty one, runs as serve. serve and watch
            // read the port from the words after them, and so does a matching kyo-server given as
            // the first argument.
            QString first = rest.isEmpty() ? QString() : rest.first();
            if (first.isEmpty())
                first = QStringLiteral("serve");
            if (first == QLatin1String("serve") || first == QLatin1String("watch"))
                return portOption(rest.mid(1));
            if (fileNameOf(first) == QLatin1String("kyo-server") && !serverPath.isEmpty()
                && resolveProgramPath(first, processFolder) == serverPath)
                return portOption(rest.mid(1));
            return 0;
        }
        // After a shell, only entrypoint.sh is accepted; any other program the shell runs,
        // kyo-server included, gives 0.
        if (previous == LauncherKind::Shell)
            return 0;
        if (fileNameOf(word) == QLatin1String("kyo-server") && !serverPath.isEmpty()
            && resolveProgramPath(word, processFolder) == serverPath)
            return portOption(rest);
        LauncherSyntax syntax;
        const LauncherKind kind = containerInitCommand(word, syntax);
        // An init launcher is accepted only as the first word, and env is not accepted directly
        // under env.
        if (kind == LauncherKind::None || (kind == LauncherKind::Init && hops > 0)
            || (kind == LauncherKind::Env && previous == LauncherKind::Env))
            return 0;
        i = wrappedProgramIndex(arguments, i + 1, syntax);
        ++hops;
        // The fourth launcher layer ends the walk with 0, as does a launcher whose program could
        // not be found.
        if (hops >= 4 || i == -1)
            return 0;
        previous = kind;
    }
}

} // namespace kyo
