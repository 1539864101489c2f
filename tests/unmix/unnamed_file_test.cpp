// Workspace and result files that have no name until they are whole, the
// names that an ending signal removes, and the stale names a later run removes.
#include "removal_on_signal.h"
#include "test_support.h"
#include "unnamed_file.h"
#include "unmix_worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace {

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

TEST(UnnamedFile, NoNameUntilPublished)
{
    QTemporaryDir dir;
    for (const UnnamedFile::Use use : {UnnamedFile::Scratch, UnnamedFile::Outcome}) {
        SCOPED_TRACE(use);
        UnnamedFile file;
        QString error;
        ASSERT_TRUE(file.create(dir.path(), use, error)) << error.toStdString();
        EXPECT_GT(file.descriptor(), 2);
        EXPECT_TRUE(::fcntl(file.descriptor(), F_GETFD) & FD_CLOEXEC);
        ASSERT_TRUE(file.write("vocals", 6, error));
        EXPECT_EQ(entries(dir.path()), QStringList());
        // What a child opens by the child path is this same file.
        EXPECT_EQ(readFile(file.childPath()), QByteArray("vocals"));
        file.close();
        EXPECT_EQ(entries(dir.path()), QStringList());
    }

    // Published, it replaces an earlier file whole and is the only name left.
    const QString path = dir.filePath(QStringLiteral("unmix-vocals-16k.wav"));
    writeFile(path, "an earlier, longer file");
    UnnamedFile file;
    QString error;
    ASSERT_TRUE(file.create(dir.path(), UnnamedFile::Outcome, error));
    ASSERT_TRUE(file.write("new", 3, error));
    ASSERT_TRUE(file.sync(error));
    ASSERT_TRUE(file.publish(path, error)) << error.toStdString();
    EXPECT_EQ(readFile(path), QByteArray("new"));
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("unmix-vocals-16k.wav")});
    file.close();
    EXPECT_EQ(readFile(path), QByteArray("new"));
}

TEST(UnnamedFile, FailuresNameTheReasonAndLeaveNothing)
{
    QTemporaryDir dir;
    QString error;
    UnnamedFile missing;
    EXPECT_FALSE(missing.create(dir.filePath(QStringLiteral("no/such")), UnnamedFile::Scratch, error));
    EXPECT_EQ(error, QString::fromLocal8Bit(std::strerror(ENOENT)));

    // A folder at the final path: the rename fails and no hidden name stays.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("taken")));
    writeFile(dir.filePath(QStringLiteral("taken/x")), "x");
    UnnamedFile file;
    ASSERT_TRUE(file.create(dir.path(), UnnamedFile::Outcome, error));
    EXPECT_FALSE(file.publish(dir.filePath(QStringLiteral("taken")), error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("taken")});

    // The result file: a missing folder gives the reason, and nothing is made.
    EXPECT_EQ(saveResultFile(dir.filePath(QStringLiteral("gone/result.json")), "{}"),
              QString::fromLocal8Bit(std::strerror(ENOENT)));
    EXPECT_EQ(saveResultFile(dir.filePath(QStringLiteral("result.json")), "{}"), QString());
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral("result.json"))), QByteArray("{}"));

    // A link at the result path, to a file elsewhere or to none yet: the link
    // stays and the file it leads to gets the result.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("elsewhere")));
    writeFile(dir.filePath(QStringLiteral("elsewhere/old.json")), "old");
    for (const char *leadsTo : {"elsewhere/old.json", "elsewhere/new.json"}) {
        SCOPED_TRACE(leadsTo);
        const QString link = dir.filePath(QStringLiteral("linked.json"));
        QFile::remove(link);
        ASSERT_TRUE(QFile::link(dir.filePath(QLatin1String(leadsTo)), link));
        EXPECT_EQ(saveResultFile(link, "{\"a\":1}"), QString());
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        EXPECT_EQ(readFile(dir.filePath(QLatin1String(leadsTo))), QByteArray("{\"a\":1}"));
    }
}

TEST(UnnamedFile, StaleHiddenNamesGoOthersStay)
{
    QTemporaryDir dir;
    const auto hidden = [&](const char *digits) { return dir.filePath(QStringLiteral(".kyo-unmix-") + digits); };
    writeFile(hidden("0000000000000001"), "left by a run that was ended");
    // A file that a living run holds, and what is not a file of the worker:
    // a folder, a link, a FIFO under such a name, and other names.
    writeFile(hidden("0000000000000002"), "held");
    const int held = ::open(QFile::encodeName(hidden("0000000000000002")).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral(".kyo-unmix-0000000000000003")));
    writeFile(dir.filePath(QStringLiteral("target")), "target");
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("target")), hidden("0000000000000004")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(hidden("0000000000000005")).constData(), 0600), 0);
    for (const char *other : {".kyo-unmix-unpacked", ".kyo-unmix-000000000000000A", ".kyo-unmix-00000000000000006",
                              "kyo-unmix-0000000000000007"})
        writeFile(dir.filePath(QLatin1String(other)), "other");
    const QStringList before = entries(dir.path());

    const auto listing = [&] { return entries(dir.path()).join(QLatin1Char(' ')).toStdString(); };
    removeStaleHiddenNames(dir.path());
    QStringList expected = before;
    expected.removeOne(QStringLiteral(".kyo-unmix-0000000000000001"));
    EXPECT_EQ(listing(), expected.join(QLatin1Char(' ')).toStdString());
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral("target"))), QByteArray("target"));
    ::close(held);
    removeStaleHiddenNames(dir.path());
    expected.removeOne(QStringLiteral(".kyo-unmix-0000000000000002"));
    EXPECT_EQ(listing(), expected.join(QLatin1Char(' ')).toStdString());
}

TEST(UnnamedFile, OutcomeOfALivingRunKeepsItsHiddenName)
{
    // An outcome file under a hidden name (as the fallback and publish give
    // it) is held by its run: another run's sweep must leave it while this
    // one lives, and take it only once the file is closed.
    QTemporaryDir dir;
    UnnamedFile file;
    QString error;
    ASSERT_TRUE(file.create(dir.path(), UnnamedFile::Outcome, error)) << error.toStdString();
    ASSERT_TRUE(file.write("vocals", 6, error));
    const QString hidden = dir.filePath(QStringLiteral(".kyo-unmix-00000000000000ab"));
    ASSERT_EQ(::linkat(AT_FDCWD, QFile::encodeName(file.childPath()).constData(), AT_FDCWD,
                       QFile::encodeName(hidden).constData(), AT_SYMLINK_FOLLOW),
              0);
    removeStaleHiddenNames(dir.path());
    EXPECT_EQ(readFile(hidden), QByteArray("vocals"));
    file.close();
    removeStaleHiddenNames(dir.path());
    EXPECT_FALSE(QFile::exists(hidden));
}

TEST(UnnamedFile, ReplacedFileIsKeptUntilSettled)
{
    // The file a publish replaces stays, locked, under a hidden name: put
    // back, it is the file at the path again (the published one gone); let
    // go, only the published file is left.
    struct Row {
        const char *earlier; // nothing, a file, a link to a file
        bool restore;
    };
    for (const Row row : {Row{"none", true}, Row{"file", true}, Row{"file", false}, Row{"link", true},
                          Row{"link", false}}) {
        SCOPED_TRACE(std::string(row.earlier) + (row.restore ? " restored" : " let go"));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("unmix-vocals-16k.wav"));
        const QString target = dir.filePath(QStringLiteral("target"));
        if (std::string(row.earlier) == "file")
            writeFile(path, "earlier vocals");
        if (std::string(row.earlier) == "link") {
            writeFile(target, "earlier vocals");
            ASSERT_TRUE(QFile::link(target, path));
        }
        QStringList before = entries(dir.path());
        std::shared_ptr<ReplacedFile> replaced;
        {
            UnnamedFile file;
            QString error;
            ASSERT_TRUE(file.create(dir.path(), UnnamedFile::Outcome, error));
            ASSERT_TRUE(file.write("new vocals", 10, error));
            ASSERT_TRUE(file.publish(path, error, &replaced)) << error.toStdString();
        }
        EXPECT_EQ(readFile(path), QByteArray("new vocals"));
        EXPECT_FALSE(QFileInfo(path).isSymLink());
        ASSERT_EQ(replaced != nullptr, std::string(row.earlier) != "none");
        if (!replaced) {
            EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("unmix-vocals-16k.wav")});
            continue;
        }
        EXPECT_EQ(entries(dir.path()).size(), before.size() + 1);
        removeStaleHiddenNames(dir.path()); // another run's sweep leaves the kept file
        EXPECT_EQ(entries(dir.path()).size(), before.size() + 1);
        if (row.restore) {
            QString error;
            ASSERT_TRUE(replaced->restore(error)) << error.toStdString();
            EXPECT_EQ(readFile(path), QByteArray("earlier vocals"));
            EXPECT_EQ(QFileInfo(path).isSymLink(), std::string(row.earlier) == "link");
        }
        replaced.reset();
        EXPECT_EQ(readFile(path), row.restore ? QByteArray("earlier vocals") : QByteArray("new vocals"));
        EXPECT_EQ(entries(dir.path()), before);
    }
}

TEST(RemovalOnSignal, EndingSignalsRemoveHeldNames)
{
    QTemporaryDir dir;
    installRemovalOnSignals();
    struct Row {
        int signal;
        bool ignoredBefore; // the starting program ignored it (nohup)
    };
    for (const Row row : {Row{SIGTERM, false}, Row{SIGINT, false}, Row{SIGHUP, false}, Row{SIGHUP, true}}) {
        SCOPED_TRACE(row.signal);
        const QString held = dir.filePath(QStringLiteral("held"));
        const QString released = dir.filePath(QStringLiteral("released"));
        const QString kept = dir.filePath(QStringLiteral("kept"));
        const QString home = dir.filePath(QStringLiteral("home"));
        writeFile(held, "x");
        writeFile(released, "x");
        writeFile(kept, "kept");
        writeFile(home, "published");
        RemovalOnSignal holdIt(held);
        RemovalOnSignal bringBack(kept, home); // renamed back to home instead
        {
            RemovalOnSignal gone(released);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (row.ignoredBefore) {
                ::signal(row.signal, SIG_IGN);
                installRemovalOnSignals();
            }
            ::raise(row.signal);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (row.ignoredBefore) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_TRUE(QFile::exists(held));
            EXPECT_EQ(readFile(home), QByteArray("published"));
        } else {
            // Ended by the same signal, as without the handler.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal) << status;
            EXPECT_FALSE(QFile::exists(held));
            EXPECT_FALSE(QFile::exists(kept));
            EXPECT_EQ(readFile(home), QByteArray("kept"));
        }
        EXPECT_TRUE(QFile::exists(released));
        for (const QString &path : {held, released, kept, home})
            QFile::remove(path);
    }
}
