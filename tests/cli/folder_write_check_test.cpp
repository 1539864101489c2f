/*
 * Tests the help given when a folder cannot be written: a repair command chosen from the folder's
 * owner and the effective uid and gid, and an advice sentence around it. The advice changes for
 * read-only mounts and for the container mount points /config and /out, and falls back to a
 * generic hint. notWritable fills a FolderWriteCheck by hand so the wording can be checked without
 * real permissions. The last test runs the diagnosis on real folders.
 */
#include "frontend/folder_write_check.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kyo;

namespace {
FolderWriteCheck notWritable(const QString &path, long long owner, long long euid, long long egid = -1,
                             bool readOnly = false)
{
    FolderWriteCheck check;
    check.examined = true;
    check.writable = false;
    check.folder = path;
    check.problemPath = path;
    check.owner = owner;
    check.euid = euid;
    check.egid = egid;
    check.readOnlyMount = readOnly;
    return check;
}
// The closing sentence, appended to the advice only when it is not empty.
const QString next = QStringLiteral("Then run kyo logout again.");
} // namespace

TEST(FolderWriteCheck, RepairCommands)
{
    EXPECT_EQ(ownershipRepairCommand(notWritable("/home/u/.config/Kyo", 0, 1000, 1000)),
              "sudo chown -R 1000:1000 /home/u/.config/Kyo");
    EXPECT_EQ(ownershipRepairCommand(notWritable("/home/u/.config/Kyo", 1000, 1000, 1000)),
              "chmod -R u+rwX /home/u/.config/Kyo");
    EXPECT_EQ(ownershipRepairCommand(notWritable("/srv/kyo", 1000, 0, 0)), "chown -R 0:0 /srv/kyo");
    EXPECT_EQ(ownershipRepairCommand(notWritable("/srv/kyo", -1, 1000)), "chown -R 1000:1000 /srv/kyo");
    // Paths with spaces are single-quoted, and an embedded quote becomes '\''.
    EXPECT_EQ(ownershipRepairCommand(notWritable("/home/u/My Files", 1000, 1000)), "chmod -R u+rwX '/home/u/My Files'");
    EXPECT_EQ(ownershipRepairCommand(notWritable("/home/u/it's", 1000, 1000)), "chmod -R u+rwX '/home/u/it'\\''s'");
    // No command is offered for a container mount, a read-only mount or an unknown euid.
    EXPECT_EQ(ownershipRepairCommand(notWritable("/config/Kyo", 0, 911)), "");
    EXPECT_EQ(ownershipRepairCommand(notWritable("/x", 0, 1000, -1, true)), "");
    EXPECT_EQ(ownershipRepairCommand(notWritable("/x", 0, -1)), "");
    // Never a recursive change of "/" or of a folder right below it.
    for (const char *path : {"/", "/home", "/etc", "/usr", "/var/"})
        EXPECT_EQ(ownershipRepairCommand(notWritable(path, 0, 1000)), "") << path;
    FolderWriteCheck writable;
    // A default-constructed check yields neither a command nor advice.
    EXPECT_EQ(ownershipRepairCommand(writable), "");
    EXPECT_EQ(writeAccessAdvice(writable, next), "");
}

TEST(FolderWriteCheck, Advice)
{
    EXPECT_EQ(writeAccessAdvice(notWritable("/home/u/.config/Kyo", 0, 1000, 1000), next),
              "Give the user Kyo runs as (uid 1000) write access to /home/u/.config/Kyo, for example: "
              "sudo chown -R 1000:1000 /home/u/.config/Kyo. Then run kyo logout again.");
    // In these cases the extra sentence about PUID or --user appears only when the owner is a
    // non-zero uid different from the euid.
    EXPECT_EQ(writeAccessAdvice(notWritable("/srv/kyo", 1000, 0, 0), ""),
              "Give the user Kyo runs as (uid 0) write access to /srv/kyo, for example: chown -R 0:0 /srv/kyo. "
              "Or run Kyo as the folder's owner (uid 1000) with PUID or --user.");
    // A read-only /config is told to drop ":ro", while any other read-only folder is told to be
    // mounted read-write.
    EXPECT_EQ(writeAccessAdvice(notWritable("/config", 0, 1000, -1, true), next),
              "Remove the read-only (:ro) option from the /config mount. Then run kyo logout again.");
    EXPECT_EQ(writeAccessAdvice(notWritable("/mnt/x", 0, 1000, -1, true), ""), "Mount /mnt/x read-write.");
    // Under /config or /out the command targets a host path, because the container path does not
    // exist on the host. Only /config also suggests a named volume.
    EXPECT_EQ(writeAccessAdvice(notWritable("/config/Kyo", 1000, 911, 911), ""),
              "Give the user Kyo runs as (uid 911) write access to the folder mounted at /config, for example: "
              "chown -R 911:911 /path/on/host/kyo-config. Or use a named volume (-v kyo-config:/config). "
              "Or run Kyo as the folder's owner (uid 1000) with PUID or --user.");
    EXPECT_EQ(writeAccessAdvice(notWritable("/out/a", 0, 911, 911), ""),
              "Give the user Kyo runs as (uid 911) write access to the folder mounted at /out, for example: "
              "chown -R 911:911 /path/on/host/out.");
    EXPECT_EQ(writeAccessAdvice(notWritable("/x/y", 0, -1), ""), "Make sure /x/y can be written to.");
    // System folders such as /etc get no chown or chmod at all, only wording about the folder
    // inside them.
    const QString system = writeAccessAdvice(notWritable("/etc", 0, 1000, 1000), "");
    EXPECT_FALSE(system.contains("chown")) << system.toStdString();
    EXPECT_FALSE(system.contains("chmod")) << system.toStdString();
    EXPECT_TRUE(system.startsWith("Give the user Kyo runs as (uid 1000) write access to the folder it needs inside /etc"));
}

TEST(FolderWriteCheck, DiagnoseRealFolders)
{
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    // Missing folders are created and then left empty, so any probe written there is removed
    // again.
    FolderWriteCheck check = diagnoseFolderWritability(root + "/new/sub", root + "/new/sub/Kyo.ini");
    EXPECT_TRUE(check.examined);
    EXPECT_TRUE(check.writable);
    EXPECT_TRUE(check.problem.isEmpty());
    EXPECT_TRUE(QDir(root + "/new/sub").exists());
    EXPECT_EQ(QDir(root + "/new/sub").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 0);

    // A regular file in the way makes creation fail. That file, owned by the current euid, becomes
    // problemPath.
    QFile blocker(root + "/blocker");
    blocker.open(QIODevice::WriteOnly);
    blocker.close();
    check = diagnoseFolderWritability(root + "/blocker/a/b", QString());
    EXPECT_FALSE(check.writable);
    EXPECT_EQ(check.problemPath, root + "/blocker");
    EXPECT_EQ(check.owner, (long long)::geteuid());
    EXPECT_EQ(check.problem, QStringLiteral("%1 is not writable by uid %2").arg(root + "/blocker").arg(::geteuid()));
}
