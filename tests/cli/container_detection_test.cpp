/*
 * Tests how the frontend reads the server port from the command line of a container's first
 * process. Launchers (init programs, env, shells) are stepped over until the wrapped program is
 * reached, and that program must be the server or the start script in the install folder. A
 * fixture builds the image layout in a temporary folder and rewrites each case's paths into it.
 * Other tests cover PATH lookup, relative program paths, each launcher's option syntax,
 * mount-namespace comparison and reading a NUL-separated argument list.
 */
#include "frontend/container_detection.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kyo;

namespace {

// Returns the text of a /proc namespace symlink. readlink writes no terminating NUL, so the
// returned size sets the length, and a failure (-1) gives an empty string.
QString namespaceLink(const QString &path)
{
    char buffer[256] = {};
    const ssize_t size = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer - 1);
    return size > 0 ? QString::fromLatin1(buffer, size) : QString();
}

// The container image layout: D/app/kyo-cli, D/app/kyo-server and the start
// script D/entrypoint.sh; "/app" and "/entrypoint.sh" in the cases stand for
// those paths.
class ContainerLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every path below is built from root_, so a failed temporary folder must end the test
        // here.
        ASSERT_TRUE(dir_.isValid());
        // The canonical path is used so that paths resolved by the code under test compare equal
        // to the ones built here.
        root_ = QDir(dir_.path()).canonicalPath();
        QDir().mkpath(root_ + "/app");
        QDir().mkpath(root_ + "/elsewhere");
        for (const QString &file : {root_ + "/app/kyo-cli", root_ + "/app/kyo-server", root_ + "/entrypoint.sh",
                                    root_ + "/elsewhere/kyo-server", root_ + "/elsewhere/entrypoint.sh"}) {
            QFile f(file);
            f.open(QIODevice::WriteOnly);
            f.write("#!/bin/sh\n");
            f.close();
            // Each file is given owner read, write and execute, as a program file would have.
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        // One test overwrites PATH, so it is saved here and restored in TearDown.
        savedPath_ = qgetenv("PATH");
    }
    void TearDown() override { qputenv("PATH", savedPath_); }

    // Rewrites the short paths of a case into the temporary layout. The install folder passed is
    // root_/app, and "/proc/self" serves as the process folder.
    int port(const QString &commandLine)
    {
        QString text = commandLine;
        text.replace("/app/", root_ + "/app/");
        text.replace("/entrypoint.sh", root_ + "/entrypoint.sh");
        text.replace("/elsewhere/", root_ + "/elsewhere/");
        return serverPortFromCommandLine(text.split(' ', Qt::SkipEmptyParts), root_ + "/app", "/proc/self");
    }

    QTemporaryDir dir_;
    QString root_;
    QByteArray savedPath_;
};

} // namespace

TEST_F(ContainerLayout, PortFromProcessOneCommandLine)
{
    // The port is read only from "--port N" with a separate value in 1 to 65535, and the first
    // occurrence wins. The start script also needs "serve" or "watch". Repeating a launcher kind,
    // "sh -c", a shell running the server binary directly, unknown launcher options, an
    // interpreter or a copy outside the install folder all give 0.
    const struct {
        const char *commandLine;
        int port;
    } cases[] = {
        {"/app/kyo-server serve --port 9000", 9000},
        {"/app/kyo-server --port 9000", 9000},
        {"tini -- /entrypoint.sh serve --port 8100", 8100},
        {"/entrypoint.sh watch --port 8100", 8100},
        {"/entrypoint.sh /app/kyo-server serve --port 8100", 8100},
        {"/entrypoint.sh", 0},
        {"/entrypoint.sh serve", 0},
        {"/entrypoint.sh help --port 8100", 0},
        {"tini -s -p SIGTERM -- env A=1 /bin/bash -e /entrypoint.sh serve --port 7000", 7000},
        {"dumb-init --rewrite 15:2 /app/kyo-server --port 7100", 7100},
        {"/usr/bin/env -i - A=1 /app/kyo-server --port 7200", 7200},
        {"sh +x /entrypoint.sh serve --port 7300", 7300},
        {"bash -o pipefail -- /entrypoint.sh serve --port 7400", 7400},
        {"/bin/sh -c /app/kyo-server serve --port 9000", 0},
        {"/bin/sh /app/kyo-server --port 9000", 0},
        {"env env /app/kyo-server --port 9000", 0},
        {"dumb-init tini /app/kyo-server --port 9000", 0},
        {"tini -x -- /app/kyo-server --port 9000", 0},
        {"tini env bash /entrypoint.sh serve --port 9000", 9000},
        {"tini env bash sh /entrypoint.sh serve --port 9000", 0},
        {"/app/kyo-server --port=9000", 0},
        {"/app/kyo-server --port 0", 0},
        {"/app/kyo-server --port 70000", 0},
        {"/app/kyo-server --port abc", 0},
        {"/app/kyo-server --port", 0},
        {"/app/kyo-server --port 9000 --port 9001", 9000},
        {"/elsewhere/kyo-server --port 9000", 0},
        {"/elsewhere/entrypoint.sh serve --port 9000", 0},
        {"python3 /app/kyo-server --port 9000", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(port(c.commandLine), c.port) << c.commandLine;
}

TEST_F(ContainerLayout, BareServerNameIsLookedUpOnPath)
{
    // The first usable kyo-server on PATH is the one in /elsewhere, which is not the install
    // folder, so the port is 0.
    qputenv("PATH", "relative:" + QFile::encodeName(root_ + "/elsewhere"));
    EXPECT_EQ(port("kyo-server --port 9000"), 0);
    // Empty PATH entries do not stop the search, and the copy in the install folder is found.
    qputenv("PATH", "::" + QFile::encodeName(root_ + "/app") + ":/usr/bin");
    EXPECT_EQ(port("kyo-server --port 9000"), 9000);
    qputenv("PATH", "");
    EXPECT_EQ(port("kyo-server --port 9000"), 0);
}

TEST_F(ContainerLayout, RelativeProgramResolvesAgainstProcessFolder)
{
    const QString saved = QDir::currentPath();
    QDir::setCurrent(root_);
    // A relative name resolves against the current folder of the process named by the /proc
    // folder. With no process folder, or when the file is missing, the result is empty.
    EXPECT_EQ(resolveProgramPath("app/kyo-server", "/proc/self"), root_ + "/app/kyo-server");
    EXPECT_EQ(resolveProgramPath("app/kyo-server", ""), QString());
    EXPECT_EQ(resolveProgramPath("./missing/x", "/proc/self"), QString());
    QDir::setCurrent(saved);
}

TEST(ContainerDetection, WrappedProgramIndex)
{
    LauncherSyntax syntax;
    // Launchers are recognised by their final path component, matched case-sensitively ("Bash" is
    // not a shell). The call fills syntax, which the following index calls then use.
    EXPECT_EQ(containerInitCommand("/sbin/tini-static", syntax), LauncherKind::Init);
    // Scanning starts at index 1. tini takes bundled flags ("-sg") and attached values
    // ("-pSIGTERM"), and a bare "-p" with nothing after it gives -1.
    EXPECT_EQ(wrappedProgramIndex({"tini", "-sg", "-pSIGTERM", "prog"}, 1, syntax), 3);
    EXPECT_EQ(wrappedProgramIndex({"tini", "-p"}, 1, syntax), -1);
    EXPECT_EQ(containerInitCommand("env", syntax), LauncherKind::Env);
    // For env, "--unset=A", "--chdir /", "-uB" and the assignment "X=1" are skipped. An unknown
    // long option gives -1.
    EXPECT_EQ(wrappedProgramIndex({"env", "--unset=A", "--chdir", "/", "-uB", "X=1", "prog"}, 1, syntax), 6);
    EXPECT_EQ(wrappedProgramIndex({"env", "--bogus", "prog"}, 1, syntax), -1);
    EXPECT_EQ(containerInitCommand("/bin/bash", syntax), LauncherKind::Shell);
    // For bash, "-" ends the options and "--rcfile" consumes "f". After catatonit's "-g", a lone
    // "-" is itself returned as the program.
    EXPECT_EQ(wrappedProgramIndex({"bash", "-", "prog"}, 1, syntax), 2);
    EXPECT_EQ(wrappedProgramIndex({"bash", "--norc", "--rcfile", "f", "prog"}, 1, syntax), 4);
    EXPECT_EQ(containerInitCommand("Bash", syntax), LauncherKind::None);
    EXPECT_EQ(containerInitCommand("catatonit", syntax), LauncherKind::Init);
    EXPECT_EQ(wrappedProgramIndex({"catatonit", "-g", "-"}, 1, syntax), 2);
}

TEST(ContainerDetection, MountNamespace)
{
    EXPECT_TRUE(sharesMountNamespace("/proc/self", "/proc/self"));
    EXPECT_FALSE(sharesMountNamespace("/proc/self", "/nonexistent"));
    QProcess other;
    // unshare -m gives the child its own mount namespace, unless the environment forbids it.
    other.start("unshare", {"-m", "sleep", "20"});
    ASSERT_TRUE(other.waitForStarted());
    const QString folder = QStringLiteral("/proc/%1").arg(other.processId());
    QString link;
    // Waits up to 100 × 20 ms, because until unshare has taken effect the child still shows this
    // process's namespace.
    for (int i = 0; i < 100; ++i) {
        link = namespaceLink(folder + "/ns/mnt");
        if (!link.isEmpty() && link != namespaceLink("/proc/self/ns/mnt"))
            break;
        QThread::msleep(20);
    }
    // An unchanged link means the namespace could not be split. The child is killed first so the
    // skipped test does not leave a 20-second sleep running.
    if (link == namespaceLink("/proc/self/ns/mnt")) {
        other.kill();
        other.waitForFinished();
        GTEST_SKIP() << "unshare -m is not allowed here";
    }
    EXPECT_FALSE(sharesMountNamespace(folder, "/proc/self"));
    other.kill();
    other.waitForFinished();
}

TEST(ContainerDetection, ArgumentListOfAProcess)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("cmdline"));
    file.open(QIODevice::WriteOnly);
    // The size is given explicitly because the literal has embedded NULs. The double NUL encodes
    // an empty argument, and the final NUL adds no extra entry.
    file.write(QByteArray("/bin/sh\0-e\0\0x\0", 14));
    file.close();
    EXPECT_EQ(processArgumentList(file.fileName()), QStringList({"/bin/sh", "-e", "", "x"}));
    EXPECT_TRUE(processArgumentList(dir.filePath("missing")).isEmpty());
}
