// Execution provider selection with the real ONNX Runtime loaded from a
// runtime envelope whose CUDA libraries are empty stand-ins: the CUDA route is
// followed up to the provider-library load, which fails on this machine.
#include "execution_provider.h"
#include "ort_call_layer.h"
#include "runtime_envelope.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Sets KYO_UNMIX_RUNTIME_ROOT for one scope, or clears it for an empty root; the destructor always
// clears it rather than restoring an earlier value, so a nested guard leaves the variable unset
// when it ends.
struct RootGuard {
    explicit RootGuard(const QString &root)
    {
        if (root.isEmpty())
            qunsetenv("KYO_UNMIX_RUNTIME_ROOT");
        else
            qputenv("KYO_UNMIX_RUNTIME_ROOT", root.toUtf8());
    }
    ~RootGuard() { qunsetenv("KYO_UNMIX_RUNTIME_ROOT"); }
};

// Options for one selection: the device text, whether a GPU is required, and the runtime
// configuration map.
KyoAudioSeparatorA::Options request(const char *device, bool requireGpu, QVariantMap config = {})
{
    KyoAudioSeparatorA::Options options;
    options.device = QLatin1String(device);
    options.requireGpu = requireGpu;
    options.runtimeConfig = config;
    return options;
}

// choice is empty when selection failed, and failure then holds the reason.
struct Outcome {
    std::optional<ProviderChoice> choice;
    QString failure;
};

Outcome select(const KyoAudioSeparatorA::Options &options)
{
    // Called before Ort::SessionOptions is built; its return value is not used here.
    loadedEnvelopeFolder();
    Ort::SessionOptions sessionOptions;
    Outcome out;
    out.choice = selectExecutionProvider(options, sessionOptions, out.failure);
    return out;
}

// sizeof counts the terminating NUL, so the prefix itself is sizeof - 1 = 39 characters.
const char kCouldNotStart[] = "CUDAExecutionProvider could not start (";

} // namespace

// The device text is trimmed and matched without regard to case; requiring a GPU turns the
// processor route into a failure.
TEST(ExecutionProvider, ProcessorRoute)
{
    RootGuard root{QString()};
    Outcome out = select(request(" CPU ", false));
    ASSERT_TRUE(out.choice);
    EXPECT_EQ(out.choice->provider, QStringLiteral("CPUExecutionProvider"));
    EXPECT_EQ(out.choice->fallbackReason, QStringLiteral("the route asked for the processor"));
    out = select(request("cpu", true));
    EXPECT_FALSE(out.choice);
    EXPECT_EQ(out.failure, QStringLiteral("local separation was routed to CPU on a GPU-equipped device"));
}

TEST(ExecutionProvider, NoEnvelopeInstalled)
{
    RootGuard root{QString()};
    // With the root variable cleared there are no roots: the CUDA route falls back to the
    // processor unless a GPU is required, and the failure text then embeds the roots' description
    // and the required id.
    Outcome out = select(request("cuda", false));
    ASSERT_TRUE(out.choice);
    EXPECT_EQ(out.choice->fallbackReason, QStringLiteral("no GPU runtime envelope is installed"));
    out = select(request("cuda", true, {{QStringLiteral("runtime_id"), QStringLiteral("abc")}}));
    EXPECT_EQ(out.failure, QStringLiteral("local separation GPU runtime envelope is not installed (searched: "
                                          "no runtime roots (required runtime_id=abc))"));
    // The CUDA-graph retry marker turns the fallback into a failure.
    out = select(request("cuda", false, {{QStringLiteral("kyo_internal_cuda_graph_retry"), true}}));
    EXPECT_FALSE(out.choice);
    EXPECT_TRUE(out.failure.startsWith(QStringLiteral("local separation GPU runtime envelope is not installed")));

    QTemporaryDir dir;
    // A rocm manifest in a plain subfolder: the root exists but has no object folder for abc, and
    // the walk records the rocm rejection, both of which appear in the failure text.
    writeFile(dir.filePath(QStringLiteral("x/runtime-manifest.json")), R"({"runtime_id":"abc","provider":"rocm"})");
    RootGuard root2(dir.path());
    out = select(request("cuda", true, {{QStringLiteral("runtime_id"), QStringLiteral("abc")}}));
    const QString object = runtimeObjectPath(dir.path(), QStringLiteral("abc")).mid(dir.path().size() + 1);
    EXPECT_EQ(out.failure, QStringLiteral("local separation GPU runtime envelope is not installed (searched: %1 [no %2]"
                                          " (required runtime_id=abc) (unusable: abc: provider 'rocm' has no in-process "
                                          "execution provider))")
                               .arg(dir.path(), object));
}

// An envelope in another folder than the one whose ONNX Runtime this process loaded cannot be used
// in-process; the reason names the loaded libonnxruntime by its canonical path, as a fallback
// reason or, with requireGpu, as the failure.
TEST(ExecutionProvider, ForeignEnvelope)
{
    QTemporaryDir dir;
    makeEnvelope(dir.filePath(QStringLiteral("other")));
    RootGuard root(dir.path());
    const QString text = QStringLiteral("the separation GPU provider must run in the separation worker with the "
                                        "runtime's own ONNX Runtime (this process uses %1)")
                             .arg(QFileInfo(loadedEnvelopeFolder() + QStringLiteral("/lib/libonnxruntime.so.1.20.1"))
                                      .canonicalFilePath());
    Outcome out = select(request("cuda", false));
    ASSERT_TRUE(out.choice);
    EXPECT_EQ(out.choice->provider, QStringLiteral("CPUExecutionProvider"));
    EXPECT_EQ(out.choice->fallbackReason, text);
    out = select(request("cuda", true));
    EXPECT_EQ(out.failure, text);
}

TEST(ExecutionProvider, CudaProviderLoadFailure)
{
    const QString envelope = loadedEnvelopeFolder();
    // Rooting the search at the loaded envelope's parent folder finds it, but its empty CUDA
    // provider library cannot load, so the CUDA route falls back with the runtime's text in
    // parentheses.
    RootGuard root(QFileInfo(envelope).absolutePath());
    MessageCapture capture;
    Outcome out = select(request("cuda", false, {{QStringLiteral("runtime_id"), QStringLiteral("test-runtime")}}));
    ASSERT_TRUE(out.choice);
    EXPECT_EQ(out.choice->provider, QStringLiteral("CPUExecutionProvider"));
    EXPECT_TRUE(out.choice->fallbackReason.startsWith(QLatin1String(kCouldNotStart))) << out.choice->fallbackReason.toStdString();
    EXPECT_TRUE(out.choice->fallbackReason.endsWith(QLatin1Char(')')));
    // The runtime's text is cut to 200 characters inside the reason.
    EXPECT_LE(out.choice->fallbackReason.size(), int(sizeof kCouldNotStart) - 1 + 200 + 1);
    // No CUDA Graph was asked for, so no CUDA Graph warning appears.
    EXPECT_FALSE(capture.contains(QStringLiteral("CUDA Graph requested")));

    out = select(request("cuda", true));
    EXPECT_FALSE(out.choice);
    EXPECT_TRUE(out.failure.startsWith(QStringLiteral("local separation GPU provider could not initialize: "))) << out.failure.toStdString();
    // The retry marker changes the failure prefix, whether given as true or as the string "1", and
    // with or without requireGpu.
    out = select(request("cuda", true, {{QStringLiteral("kyo_internal_cuda_graph_retry"), true}}));
    EXPECT_TRUE(out.failure.startsWith(QStringLiteral("CUDA Graph recovery could not reopen the routed GPU: ")));
    out = select(request("cuda", false, {{QStringLiteral("kyo_internal_cuda_graph_retry"), "1"}}));
    EXPECT_TRUE(out.failure.startsWith(QStringLiteral("CUDA Graph recovery could not reopen the routed GPU: ")));
}

TEST(ExecutionProvider, CudaGraphRuntimeFunctions)
{
    const QString envelope = loadedEnvelopeFolder();
    RootGuard root(QFileInfo(envelope).absolutePath());
    const QVariantMap graph{{QStringLiteral("cuda_graph"), true}};
    {
        // The envelope's libcudart is an empty stand-in: it does not load.
        MessageCapture capture;
        // With cuda_graph set, the envelope's empty libcudart cannot load, so CUDA Graph is not
        // usable and exactly one warning says ordinary CUDA is used.
        Outcome out = select(request("cuda", false, graph));
        ASSERT_TRUE(out.choice);
        EXPECT_FALSE(out.choice->cudaGraphUsable);
        EXPECT_EQ(capture.count(QStringLiteral("unmix: CUDA Graph requested but persistent device I/O could not be "
                                               "initialized; using ordinary CUDA")),
                  1);
    }
    // A stand-in CUDA runtime with the four functions, in a second envelope
    // whose library folder is the loaded one.
    QTemporaryDir dir;
    const QString lib = envelope + QStringLiteral("/lib");
    // Named libcudart.so.1, the copy is shorter than libcudart.so.12 and so is the CUDA runtime
    // the shortest-name search picks.
    QFile::copy(QStringLiteral(KYO_FAKE_CUDART), lib + QStringLiteral("/libcudart.so.1"));
    // The second envelope has no libraries of its own; its library_paths entry is the absolute
    // path of the loaded envelope's lib folder.
    writeFile(dir.filePath(QStringLiteral("e/runtime-manifest.json")),
              QStringLiteral(R"({"runtime_id":"graph","provider":"cuda","library_paths":["%1"]})").arg(lib).toUtf8());
    RootGuard root2(dir.path());
    for (bool setDeviceFails : {false, true}) {
        // Set before each selection, this variable decides whether cudaSetDevice fails in the
        // copied library.
        qputenv("KYO_FAKE_CUDA_SET_DEVICE_FAILS", setDeviceFails ? "1" : "0");
        MessageCapture capture;
        Outcome out = select(request("cuda", false, graph));
        ASSERT_TRUE(out.choice);
        // The provider library itself still cannot load, so the attempt falls
        // back and capture is off again; only a failing cudaSetDevice warns.
        EXPECT_TRUE(out.choice->fallbackReason.startsWith(QLatin1String(kCouldNotStart)));
        EXPECT_FALSE(out.choice->cudaGraphUsable);
        EXPECT_EQ(capture.contains(QStringLiteral("CUDA Graph requested but persistent")), setDeviceFails);
    }
    // Clears the variable and removes the copy so later tests see the loaded envelope's library
    // folder as it was.
    qunsetenv("KYO_FAKE_CUDA_SET_DEVICE_FAILS");
    QFile::remove(lib + QStringLiteral("/libcudart.so.1"));
}
