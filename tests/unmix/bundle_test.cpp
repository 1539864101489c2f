// Separation bundle folders and archives.
#include "separation_bundle.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Builds one tar entry: a 512-byte header with the name (cut to 100 bytes) at offset 0, the size
// as 11 octal digits at 124, the type flag at 156 and the ustar magic at 257, followed by the data
// zero-padded to whole 512-byte blocks. For 1500 bytes the size field reads 00000002734, and 36
// padding bytes bring the data to 1536 bytes.
QByteArray tarEntry(const QByteArray &name, const QByteArray &data, char type = '0')
{
    QByteArray header(512, '\0');
    std::memcpy(header.data(), name.constData(), std::min<qsizetype>(name.size(), 100));
    char size[13];
    // The 13-byte buffer holds 11 digits and the terminating zero, and the first 12 of those bytes
    // fill the header's size field.
    std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(data.size()));
    std::memcpy(header.data() + 124, size, 12);
    header[156] = type;
    std::memcpy(header.data() + 257, "ustar", 5);
    QByteArray padded = data;
    // The outer modulo stops data that is already a whole number of blocks, including empty data,
    // from gaining an extra block of zeros.
    padded.append(QByteArray((512 - data.size() % 512) % 512, '\0'));
    return header + padded;
}

// Two zero blocks end an archive, and some tests leave them out to check archives that stop early.
QByteArray endBlocks() { return QByteArray(1024, '\0'); }

} // namespace

TEST(SeparationBundle, FolderIsUsedUnchanged)
{
    QTemporaryDir dir;
    // Set beforehand so the check after the call proves that a usable folder leaves the error text
    // untouched.
    QString error = QStringLiteral("kept");
    EXPECT_EQ(prepareSeparationBundle(dir.path(), QString(), error), dir.path());
    EXPECT_EQ(error, QStringLiteral("kept"));
    const QString link = dir.filePath(QStringLiteral("dangling"));
    // The link points at a path that is never created, so it exists only as a dangling entry and
    // must be reported as not found.
    QFile::link(dir.filePath(QStringLiteral("nowhere")), link);
    EXPECT_TRUE(prepareSeparationBundle(link, QString(), error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("separation bundle not found: %1").arg(link));
}

TEST(SeparationBundle, PackedProductBundleIsRefused)
{
    QTemporaryDir dir;
    const QString packed = dir.filePath(QStringLiteral("packed.kyo"));
    // A file that starts with exactly this first line, newline included, is refused with a request
    // to unpack it first.
    writeFile(packed, QByteArray("DIZUZIZIR1\nrest"));
    QString error;
    EXPECT_TRUE(prepareSeparationBundle(packed, dir.path(), error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("the separation worker needs the bundle unpacked by Kyo first"));
    // One differing byte or a short file: read as an archive.
    writeFile(packed, QByteArray("DIZUZIZIR1\r"));
    // Here a carriage return replaces the newline, so the line no longer matches; with no readable
    // entries, the result is the missing-model error.
    EXPECT_TRUE(prepareSeparationBundle(packed, dir.filePath(QStringLiteral("ws")), error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("bundle does not contain model.onnx"));
}

TEST(SeparationBundle, ArchiveSelectsTheThreeFiles)
{
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("b/sep.tar"));
    // The entries are a directory (type 5), the three wanted files under a pkg/ prefix, an extra
    // text file, a name that climbs out with ../, and a symbolic link (type 2). Only model.onnx,
    // runtime.json and bundle.json are expected in the result, stored without the prefix.
    writeFile(archive, tarEntry("pkg/", QByteArray(), '5') + tarEntry("pkg/model.onnx", QByteArray(1500, 'm')) +
                           tarEntry("pkg/runtime.json", "{}") + tarEntry("pkg/bundle.json", "{\"a\":1}") +
                           tarEntry("pkg/notes.txt", "skip") + tarEntry("pkg/../model.onnx", "evil") +
                           tarEntry("pkg/link", QByteArray(), '2') + endBlocks());
    QString error = QStringLiteral("old");
    const QString folder = prepareSeparationBundle(archive, dir.path(), error);
    // The unpacked folder sits beside the archive, which is why the archive is placed in its own
    // subfolder b.
    EXPECT_EQ(folder, dir.filePath(QStringLiteral("b/unpacked")));
    EXPECT_TRUE(error.isEmpty());
    // The file still holds 1500 bytes of m, so the climbing entry, which carries different
    // content, did not overwrite model.onnx.
    EXPECT_EQ(readFile(folder + QStringLiteral("/model.onnx")), QByteArray(1500, 'm'));
    EXPECT_EQ(readFile(folder + QStringLiteral("/bundle.json")), QByteArray("{\"a\":1}"));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/notes.txt")));
    // The marker records a finished unpacking; the later steps show that it, the archive and
    // model.onnx together decide whether the folder is reused.
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/.kyo-unmix-unpacked")));
    EXPECT_TRUE(readFile(folder + QStringLiteral("/.kyo-unmix-unpacked")).startsWith("ok"));

    // Reused while the archive is unchanged.
    writeFile(folder + QStringLiteral("/model.onnx"), "edited");
    // The edit survives this call, which proves the folder was reused rather than unpacked again.
    EXPECT_EQ(prepareSeparationBundle(archive, dir.path(), error), folder);
    EXPECT_EQ(readFile(folder + QStringLiteral("/model.onnx")), QByteArray("edited"));

    // A changed archive (size and time) is unpacked again.
    writeFile(archive, tarEntry("model.onnx", "second") + endBlocks());
    // Moving the time five seconds ahead ensures the modification time changes even if the rewrite
    // lands within the same clock tick.
    QFile(archive).setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime);
    EXPECT_EQ(prepareSeparationBundle(archive, dir.path(), error), folder);
    EXPECT_EQ(readFile(folder + QStringLiteral("/model.onnx")), QByteArray("second"));

    // Marker present but model.onnx gone: unpacked again.
    QFile::remove(folder + QStringLiteral("/model.onnx"));
    EXPECT_EQ(prepareSeparationBundle(archive, dir.path(), error), folder);
    EXPECT_EQ(readFile(folder + QStringLiteral("/model.onnx")), QByteArray("second"));
}

TEST(SeparationBundle, ArchiveEndings)
{
    QTemporaryDir dir;
    QString error;
    const QString target = dir.filePath(QStringLiteral("out"));
    const QString archive = dir.filePath(QStringLiteral("a.tar"));
    // No zero block after the last entry.
    writeFile(archive, tarEntry("model.onnx", "m"));
    EXPECT_TRUE(extractBundleArchive(archive, target, error)) << error.toStdString();

    // Cut inside an entry that is not unpacked: reading just ends.
    QDir(target).removeRecursively();
    // The second entry is cut 188 bytes into its 2000 data bytes, just past its header.
    writeFile(archive, tarEntry("model.onnx", "m") + tarEntry("other.bin", QByteArray(2000, 'x')).left(700));
    EXPECT_TRUE(extractBundleArchive(archive, target, error));

    // Cut inside model.onnx: no partial file.
    QDir(target).removeRecursively();
    writeFile(archive, tarEntry("runtime.json", "{}") + tarEntry("x/model.onnx", QByteArray(3000, 'm')).left(1500));
    EXPECT_FALSE(extractBundleArchive(archive, target, error));
    // The message names the entry by its file name alone, without the x/ folder.
    EXPECT_EQ(error, QStringLiteral("truncated bundle entry: model.onnx"));
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/model.onnx")));
    EXPECT_TRUE(QFileInfo::exists(target + QStringLiteral("/runtime.json")));

    // Only a climbing model.onnx: nothing usable.
    QDir(target).removeRecursively();
    writeFile(archive, tarEntry("../model.onnx", "m") + endBlocks());
    EXPECT_FALSE(extractBundleArchive(archive, target, error));
    EXPECT_EQ(error, QStringLiteral("bundle does not contain model.onnx"));
    // Nothing landed in the folder above the target, so the ../ entry was dropped rather than
    // written outside.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("model.onnx"))));

    EXPECT_FALSE(extractBundleArchive(dir.filePath(QStringLiteral("missing.tar")), target, error));
    EXPECT_EQ(error, QStringLiteral("cannot open bundle: %1").arg(dir.filePath(QStringLiteral("missing.tar"))));
}

TEST(SeparationBundle, UnwritableTargetReportsThePath)
{
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("a.tar"));
    writeFile(archive, tarEntry("model.onnx", "m") + endBlocks());
    // A file where the target folder should be.
    writeFile(dir.filePath(QStringLiteral("blocked")), "file");
    QString error;
    EXPECT_FALSE(extractBundleArchive(archive, dir.filePath(QStringLiteral("blocked")), error));
    EXPECT_EQ(error, QStringLiteral("cannot write %1").arg(dir.filePath(QStringLiteral("blocked/model.onnx"))));

    // Beside the archive "unpacked" is a file: the workspace fallback is used.
    writeFile(dir.filePath(QStringLiteral("unpacked")), "file");
    const QString workspace = dir.filePath(QStringLiteral("ws"));
    EXPECT_EQ(prepareSeparationBundle(archive, workspace, error), workspace + QStringLiteral("/unmix-bundle"));
    EXPECT_TRUE(error.isEmpty());
}
