// Runtime envelope search and the description of runtime roots.
#include "runtime_envelope.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The library names each stub envelope gets; a test drops one through skip to provoke a rejection,
// and the versioned cuBLAS and CUDA runtime names are what pattern searches such as libcublas.so.*
// must find.
const char *const kFiles[] = {"libonnxruntime_providers_cuda.so", "libonnxruntime.so.1.20.1",
                              "libonnxruntime_providers_shared.so", "libcudnn.so.9", "libcublas.so.12",
                              "libcudart.so.12"};

// A small envelope of empty files (enough for the search, not for loading).
void makeStubEnvelope(const QString &folder, const QByteArray &manifest, const QStringList &skip = {},
                      const QString &libFolder = QStringLiteral("lib"))
{
    writeFile(QDir(folder).filePath(QStringLiteral("runtime-manifest.json")), manifest);
    for (const char *name : kFiles) {
        if (!skip.contains(QLatin1String(name)))
            writeFile(QDir(folder).filePath(libFolder + QLatin1Char('/') + QLatin1String(name)), QByteArray());
    }
}

// Builds the manifest by plain concatenation with no escaping; extra goes in raw before the
// closing brace, so it must start with a comma. manifest("x") gives
// {"runtime_id":"x","provider":"cuda"}.
QByteArray manifest(const char *id, const char *provider = "cuda", const char *extra = "")
{
    return QByteArray("{\"runtime_id\":\"") + id + "\",\"provider\":\"" + provider + "\"" + extra + "}";
}

} // namespace

// The id is trimmed and hashed with SHA-256, and the path is root/objects/<first two hex
// digits>/<all 64 hex digits>; a blank root or a blank id gives an empty path.
TEST(RuntimeEnvelope, ObjectPath)
{
    const QString digest = QString::fromLatin1(QCryptographicHash::hash("abc", QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(runtimeObjectPath(QStringLiteral("/r"), QStringLiteral(" abc ")),
              QStringLiteral("/r/objects/%1/%2").arg(digest.left(2), digest));
    EXPECT_TRUE(runtimeObjectPath(QStringLiteral(" "), QStringLiteral("abc")).isEmpty());
    EXPECT_TRUE(runtimeObjectPath(QStringLiteral("/r"), QStringLiteral("  ")).isEmpty());
}

// The provider "CUDA " is accepted after trimming and case folding and maps to
// CUDAExecutionProvider; with no library_paths, the lib folder gives both the provider library and
// the only library folder.
TEST(RuntimeEnvelope, ProviderAndLibraryFolders)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    makeStubEnvelope(root + QStringLiteral("/a"), manifest("upper", "CUDA "));
    QStringList unusable;
    RuntimeEnvelope found = findRuntimeEnvelope(QString(), {root}, &unusable);
    EXPECT_EQ(found.runtimeId, QStringLiteral("upper"));
    EXPECT_EQ(found.root, root + QStringLiteral("/a"));
    EXPECT_EQ(found.executionProvider, QStringLiteral("CUDAExecutionProvider"));
    EXPECT_EQ(found.providerLibrary, root + QStringLiteral("/a/lib/libonnxruntime_providers_cuda.so"));
    EXPECT_EQ(found.libraryDirs, QStringList{root + QStringLiteral("/a/lib")});
    EXPECT_TRUE(unusable.isEmpty());

    // library_paths: a missing folder, then an existing one.
    QTemporaryDir dir2;
    // Of the library_paths entries, the padded missing name, the empty string and the number 3
    // drop out, and "libs" is resolved against the envelope folder.
    makeStubEnvelope(dir2.path(), manifest("paths", "tensorrt", ",\"library_paths\":[\" nowhere \",\"\",3,\"libs\"]"),
                     {}, QStringLiteral("libs"));
    found = findRuntimeEnvelope(QString(), {dir2.path()});
    EXPECT_EQ(found.libraryDirs, QStringList{dir2.path() + QStringLiteral("/libs")});
}

// Each case holds one rejected envelope in its own root; its reason must be appended after the
// existing entry as "<runtime_id>: <reason>", with no provider library returned.
TEST(RuntimeEnvelope, RejectedEnvelopes)
{
    struct Case {
        const char *name;
        QByteArray manifest;
        QStringList skip;
        const char *line;
    };
    // Unparsable JSON leaves id and provider empty, hence the line starting ": "; a missing
    // provider library is named exactly, missing cuBLAS by its pattern.
    const Case cases[] = {
        {"webgpu", manifest("w", "webgpu"), {}, "w: provider 'webgpu' has no in-process execution provider"},
        {"badjson", "not json", {}, ": provider '' has no in-process execution provider"},
        {"nolib", manifest("n"), {}, "n: no library directory"},
        {"noprov", manifest("p"), {"libonnxruntime_providers_cuda.so"}, "p: missing libonnxruntime_providers_cuda.so"},
        {"nocublas", manifest("c"), {"libcublas.so.12"}, "c: missing libcublas.so.*"},
    };
    for (const Case &c : cases) {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QLatin1String(c.name));
        // The nolib case writes the manifest alone, so there is no library folder.
        if (QByteArray(c.name) == "nolib")
            writeFile(folder + QStringLiteral("/runtime-manifest.json"), c.manifest);
        else
            makeStubEnvelope(folder, c.manifest, c.skip);
        MessageCapture capture;
        QStringList unusable{QStringLiteral("earlier")};
        const RuntimeEnvelope found = findRuntimeEnvelope(QString(), {dir.path()}, &unusable);
        EXPECT_TRUE(found.providerLibrary.isEmpty()) << c.name;
        EXPECT_EQ(unusable, (QStringList{QStringLiteral("earlier"), QLatin1String(c.line)})) << c.name;
        // Only the missing-cuBLAS rejection is also logged as a warning.
        const bool warned = capture.contains(QStringLiteral("unmix: skipping runtime envelope %1 - missing").arg(folder));
        EXPECT_EQ(warned, QByteArray(c.name) == "nocublas") << c.name;
    }
}

// The longest name loses; .11 and .12 tie at 15 characters and .11, first in name order, is
// expected. The second check matches the pattern without regard to case.
TEST(RuntimeEnvelope, ShortestCudaRuntimeName)
{
    QTemporaryDir dir;
    makeStubEnvelope(dir.path(), manifest("x"));
    writeFile(dir.filePath(QStringLiteral("lib/libcudart.so.12.4.127")), QByteArray());
    writeFile(dir.filePath(QStringLiteral("lib/libcudart.so.11")), QByteArray());
    EXPECT_EQ(findRuntimeEnvelope(QString(), {dir.path()}).cudaRuntimeLibrary, dir.filePath(QStringLiteral("lib/libcudart.so.11")));
    EXPECT_EQ(shortestMatchingFile(dir.filePath(QStringLiteral("lib")), QStringLiteral("LIBCUDART.so.*")),
              dir.filePath(QStringLiteral("lib/libcudart.so.11")));
}

// A symbolic link to a path that does not exist does not count as a library.
TEST(RuntimeEnvelope, DanglingLinksAreNoFiles)
{
    QTemporaryDir dir;
    makeStubEnvelope(dir.path(), manifest("d"), {QStringLiteral("libcublas.so.12")});
    const QString lib = dir.filePath(QStringLiteral("lib"));
    ASSERT_TRUE(QFile::link(lib + QStringLiteral("/nowhere"), lib + QStringLiteral("/libcublas.so.12")));
    QStringList unusable;
    EXPECT_TRUE(findRuntimeEnvelope(QString(), {dir.path()}, &unusable).providerLibrary.isEmpty());
    EXPECT_EQ(unusable, QStringList{QStringLiteral("d: missing libcublas.so.*")});

    // A dangling shorter name is passed over; a link to a file counts.
    writeFile(lib + QStringLiteral("/libcublas.so.12.1"), QByteArray());
    // The shorter libcudart.so.1 dangles and is skipped; libcudart.so.11 links to the existing
    // libcudart.so.12 and is returned under its own link name, not its target's.
    ASSERT_TRUE(QFile::link(lib + QStringLiteral("/nowhere"), lib + QStringLiteral("/libcudart.so.1")));
    ASSERT_TRUE(QFile::link(lib + QStringLiteral("/libcudart.so.12"), lib + QStringLiteral("/libcudart.so.11")));
    const RuntimeEnvelope found = findRuntimeEnvelope(QString(), {dir.path()});
    EXPECT_EQ(found.cudaRuntimeLibrary, lib + QStringLiteral("/libcudart.so.11"));
}

TEST(RuntimeEnvelope, RequiredIdAndObjectFolderFirst)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    makeStubEnvelope(root + QStringLiteral("/aaa"), manifest("other"));
    makeStubEnvelope(root + QStringLiteral("/bbb"), manifest("want", "webgpu"));
    makeStubEnvelope(runtimeObjectPath(root, QStringLiteral("want")), manifest("want"));
    // Hidden folders are not searched.
    makeStubEnvelope(root + QStringLiteral("/.hidden"), manifest("want"));

    QStringList unusable;
    // The trimmed id's object folder is tried before the walk; it is usable, so the webgpu
    // envelope in bbb is never recorded.
    RuntimeEnvelope found = findRuntimeEnvelope(QStringLiteral(" want "), {root}, &unusable);
    EXPECT_EQ(found.root, runtimeObjectPath(root, QStringLiteral("want")));
    EXPECT_TRUE(unusable.isEmpty());

    // Without the object folder, the walk finds the rejected one once.
    QDir(root + QStringLiteral("/objects")).removeRecursively();
    unusable.clear();
    // The root given twice still yields one rejection line.
    found = findRuntimeEnvelope(QStringLiteral("want"), {root, root}, &unusable);
    EXPECT_TRUE(found.providerLibrary.isEmpty());
    EXPECT_EQ(unusable, QStringList{QStringLiteral("want: provider 'webgpu' has no in-process execution provider")});

    // The first usable envelope of the walk, in name order.
    found = findRuntimeEnvelope(QString(), {root});
    // Without a required id the walk takes the first usable envelope: aaa sorts before bbb.
    EXPECT_EQ(found.runtimeId, QStringLiteral("other"));

    unusable.clear();
    // An empty root list finds and records nothing, and an empty root string finds nothing.
    EXPECT_TRUE(findRuntimeEnvelope(QStringLiteral("want"), {}, &unusable).providerLibrary.isEmpty());
    EXPECT_TRUE(unusable.isEmpty());
    EXPECT_TRUE(findRuntimeEnvelope(QString(), {QString()}).providerLibrary.isEmpty());
}

TEST(RuntimeEnvelope, ObjectFolderManifestIsExaminedOnce)
{
    QTemporaryDir dir;
    // The object folder lies inside the root it is searched from; its rejection is listed once.
    makeStubEnvelope(runtimeObjectPath(dir.path(), QStringLiteral("id")), manifest("id", "webgpu"));
    QStringList unusable;
    EXPECT_TRUE(findRuntimeEnvelope(QStringLiteral("id"), {dir.path()}, &unusable).providerLibrary.isEmpty());
    EXPECT_EQ(unusable, QStringList{QStringLiteral("id: provider 'webgpu' has no in-process execution provider")});
}

TEST(RuntimeEnvelope, FolderWithColonIsOneRoot)
{
    QTemporaryDir dir;
    // The colon is part of the folder name; the root is not split at it.
    const QString root = dir.filePath(QStringLiteral("a:b"));
    makeStubEnvelope(root, manifest("colon"));
    EXPECT_EQ(findRuntimeEnvelope(QString(), {root}).runtimeId, QStringLiteral("colon"));
}

TEST(RuntimeEnvelope, DescribeRoots)
{
    // Each root gets a bracketed state and roots are joined by " | ": missing, present when no id
    // is asked for, or no/has plus the object folder relative to the root.
    EXPECT_EQ(describeRuntimeRoots({}, QStringLiteral("x")), QStringLiteral("no runtime roots"));
    EXPECT_EQ(describeRuntimeRoots({QStringLiteral("/no/such/root")}, QStringLiteral("x")),
              QStringLiteral("/no/such/root [missing]"));
    QTemporaryDir dir;
    const QString object = runtimeObjectPath(dir.path(), QStringLiteral("id"));
    // objects/<two hex digits>/<digest>, the object path with the root and the slash after it cut
    // off.
    const QString relative = object.mid(dir.path().size() + 1);
    EXPECT_EQ(describeRuntimeRoots({dir.path()}, QString()), dir.path() + QStringLiteral(" [present]"));
    EXPECT_EQ(describeRuntimeRoots({dir.path()}, QStringLiteral("id")),
              dir.path() + QStringLiteral(" [no %1]").arg(relative));
    QDir().mkpath(object);
    EXPECT_EQ(describeRuntimeRoots({dir.path(), QStringLiteral("/nope")}, QStringLiteral("id")),
              dir.path() + QStringLiteral(" [has %1] | /nope [missing]").arg(relative));
}

TEST(RuntimeEnvelope, LoaderFailuresBeforeLoading)
{
    // Both failures overwrite the old text; an empty folder leaves nothing after "in ", and a
    // rejected envelope's unusable line follows the colon.
    QString error = QStringLiteral("old");
    EXPECT_FALSE(loadRuntimeOnnxRuntime(QString(), &error));
    EXPECT_EQ(error, QStringLiteral("no separation GPU runtime in "));
    QTemporaryDir dir;
    makeStubEnvelope(dir.path(), manifest("w", "webgpu"));
    EXPECT_FALSE(loadRuntimeOnnxRuntime(dir.path(), &error));
    EXPECT_EQ(error, QStringLiteral("the separation GPU runtime is not usable: w: provider 'webgpu' has no in-process execution provider"));
}
