// Retry rules, with a recording stand-in for the separation attempt.
#include "separation_retry.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Every attempt's options are recorded here; the fixture resets these globals and the hook before
// each test.
std::vector<KyoAudioSeparatorA::Options> g_calls;
std::vector<SeparationResult> g_results;
bool g_throwStd = false;
bool g_throwOther = false;

// Replaces the real attempt: it records the options, throws a standard exception on the first call
// only or an int on every call when asked, and otherwise returns the result at the call's
// position, repeating the last one once calls outnumber results.
SeparationResult recordingAttempt(const KyoAudioSeparatorA::Options &options)
{
    g_calls.push_back(options);
    if (g_throwStd && g_calls.size() == 1)
        throw std::runtime_error("no kernel image is available");
    if (g_throwOther)
        throw 42;
    const size_t i = std::min(g_calls.size(), g_results.size()) - 1;
    return g_results[i];
}

SeparationResult failed(const char *error, bool cancelled = false)
{
    SeparationResult r;
    r.error = QString::fromUtf8(error);
    r.cancelled = cancelled;
    return r;
}

struct AttemptFixture : ::testing::Test {
    void SetUp() override
    {
        g_calls.clear();
        g_results.clear();
        g_throwStd = g_throwOther = false;
        // The hook is installed for each test and cleared in TearDown, so no test's attempt
        // outlives it.
        setSeparationAttemptForTesting(&recordingAttempt);
    }
    void TearDown() override { setSeparationAttemptForTesting(nullptr); }
};

KyoAudioSeparatorA::Options request(const char *device, bool requireGpu, QVariantMap config)
{
    KyoAudioSeparatorA::Options options;
    options.device = QLatin1String(device);
    options.requireGpu = requireGpu;
    options.runtimeConfig = config;
    return options;
}

// Error text that the log treats as an invalid CUDA Graph output binding.
const char kBinding[] = "The ort_value must contain a constructed tensor or sparse tensor";

} // namespace

TEST(RetryRules, Predicates)
{
    const QVariantMap graph{{QStringLiteral("cuda_graph"), true}};
    // The binding text matches case-insensitively inside longer text, but a retry is wanted only
    // when the config has cuda_graph true, the device is "cuda" rather than " CPU ", and the
    // config was not already marked by markCudaGraphRetry.
    EXPECT_TRUE(cudaGraphRetryWanted(QStringLiteral("  x the ORT_VALUE must contain a constructed tensor or sparse tensor "), graph, QStringLiteral("cuda")));
    EXPECT_FALSE(cudaGraphRetryWanted(QLatin1String(kBinding), {}, QStringLiteral("cuda")));
    EXPECT_FALSE(cudaGraphRetryWanted(QLatin1String(kBinding), graph, QStringLiteral(" CPU ")));
    EXPECT_FALSE(cudaGraphRetryWanted(QLatin1String(kBinding), markCudaGraphRetry(graph), QStringLiteral("cuda")));
    // Architecture faults are recognized by any of these phrases regardless of case; a plain
    // out-of-memory message is not one.
    for (const char *text : {"inference failed: NO KERNEL IMAGE is available", "invalid device function",
                             "CUDA_ERROR_NO_BINARY_FOR_GPU", "cudaErrorNoKernelImageForDevice", "no binary for GPU",
                             "CUBLAS_STATUS_ARCH_MISMATCH"})
        EXPECT_TRUE(isCudaArchitectureError(QLatin1String(text))) << text;
    EXPECT_FALSE(isCudaArchitectureError(QStringLiteral("out of memory")));

    // Marking turns cuda_graph off and sets both internal markers while keeping other keys, so a
    // marked config allows neither another graph retry nor, as the "marker" case below shows, a
    // processor retry.
    const QVariantMap marked = markCudaGraphRetry({{QStringLiteral("profile"), QStringLiteral("fast")}});
    EXPECT_EQ(marked.value(QStringLiteral("cuda_graph")), QVariant(false));
    EXPECT_EQ(marked.value(QStringLiteral("kyo_internal_cuda_graph_retry")), QVariant(true));
    EXPECT_EQ(marked.value(QStringLiteral("kyo_internal_architecture_cpu_retry")), QVariant(true));
    EXPECT_EQ(marked.value(QStringLiteral("profile")), QVariant(QStringLiteral("fast")));

    // routeToCpu writes "cpu" under all six backend and provider keys, drops device_index and
    // keeps the rest.
    const QVariantMap cpu = routeToCpu({{QStringLiteral("device_index"), 0}, {QStringLiteral("chunk_seconds"), 4},
                                        {QStringLiteral("backend"), QStringLiteral("cuda")}});
    for (const char *key : {"runtime_backend", "backend", "execution_provider", "provider", "device", "runtime_provider"})
        EXPECT_EQ(cpu.value(QLatin1String(key)), QVariant(QStringLiteral("cpu"))) << key;
    EXPECT_FALSE(cpu.contains(QStringLiteral("device_index")));
    EXPECT_EQ(cpu.value(QStringLiteral("chunk_seconds")), QVariant(4));
}

TEST_F(AttemptFixture, ArchitectureFaultRetriesOnTheProcessorOnce)
{
    // The first architecture fault triggers one rerun with device "cpu", the marker set and
    // device_index removed; that rerun's own fault is returned without a third attempt, and the
    // notice is logged once.
    g_results = {failed("inference failed: No Kernel Image"), failed("inference failed: no kernel image")};
    MessageCapture capture;
    const SeparationResult r = isolateVocals(request("cuda", false, {{QStringLiteral("device_index"), 0}}));
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].device, QStringLiteral("cpu"));
    EXPECT_EQ(g_calls[1].runtimeConfig.value(QStringLiteral("kyo_internal_architecture_cpu_retry")), QVariant(true));
    EXPECT_FALSE(g_calls[1].runtimeConfig.contains(QStringLiteral("device_index")));
    EXPECT_EQ(r.error, QStringLiteral("inference failed: no kernel image"));
    EXPECT_EQ(capture.count(QStringLiteral("unmix: CUDA runtime has no kernel for this GPU; retrying isolation on CPU")), 1);
}

TEST_F(AttemptFixture, NoRetryCases)
{
    struct Case {
        const char *name;
        KyoAudioSeparatorA::Options options;
        SeparationResult result;
    };
    const QVariantMap graph{{QStringLiteral("cuda_graph"), true}};
    // Each case must stop after one attempt and return its result untouched: require_gpu or an
    // existing marker blocks the processor retry, and a cancelled result, graph capture off, a CPU
    // device or an unrelated error each block the graph retry.
    const Case cases[] = {
        {"require_gpu", request("cuda", true, {}), failed("no kernel image")},
        {"marker", request("cuda", false, {{QStringLiteral("kyo_internal_architecture_cpu_retry"), true}}), failed("no kernel image")},
        {"cancelled", request("cuda", false, graph), failed(kBinding, true)},
        {"graph off", request("cuda", false, {}), failed(kBinding)},
        {"graph on cpu", request(" CPU ", false, graph), failed(kBinding)},
        {"other error", request("cuda", false, graph), failed("out of memory")},
    };
    for (const Case &c : cases) {
        g_calls.clear();
        g_results = {c.result};
        const SeparationResult r = isolateVocals(c.options);
        EXPECT_EQ(g_calls.size(), 1u) << c.name;
        EXPECT_EQ(r.error, c.result.error) << c.name;
        EXPECT_EQ(r.cancelled, c.result.cancelled) << c.name;
    }
}

TEST_F(AttemptFixture, CudaGraphRetryThenNoProcessorRetry)
{
    g_results = {failed(kBinding), failed("inference failed: no kernel image")};
    MessageCapture capture;
    // require_gpu is set, so after the graph retry the architecture fault ends the run at two
    // attempts.
    KyoAudioSeparatorA::Options options =
        request("cuda", true, {{QStringLiteral("cuda_graph"), true}, {QStringLiteral("runtime_id"), QStringLiteral("rt")},
                               {QStringLiteral("device_index"), 0}});
    int progress = 0;
    options.progressCallback = [&progress](double) { ++progress; };
    const SeparationResult r = isolateVocals(options);
    ASSERT_EQ(g_calls.size(), 2u);
    // The graph retry keeps the GPU device and the progress callback and only turns cuda_graph
    // off, and its log line names runtime_id and device_index.
    EXPECT_EQ(g_calls[1].device, QStringLiteral("cuda"));
    EXPECT_EQ(g_calls[1].runtimeConfig.value(QStringLiteral("cuda_graph")), QVariant(false));
    EXPECT_TRUE(g_calls[1].progressCallback);
    EXPECT_EQ(r.error, QStringLiteral("inference failed: no kernel image"));
    EXPECT_EQ(capture.count(QStringLiteral("unmix: CUDA Graph output binding was invalid; rebuilding the same GPU session "
                                           "without graph capture (runtime=rt, device=0)")),
              1);
    // The caller's record is unchanged.
    EXPECT_EQ(options.runtimeConfig.value(QStringLiteral("cuda_graph")), QVariant(true));
}

TEST_F(AttemptFixture, EscapingExceptions)
{
    // An escaping std::exception is logged as "separation engine exception: " plus its text, and
    // that text then decides the retry like any failed result.
    g_throwStd = true;
    g_results = {failed("second attempt")};
    MessageCapture capture;
    SeparationResult r = isolateVocals(request("cuda", false, {}));
    // The escaped text names an architecture fault, so the processor retry follows.
    EXPECT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(r.error, QStringLiteral("second attempt"));
    EXPECT_TRUE(capture.contains(QStringLiteral("unmix: separation engine exception: no kernel image is available")));

    g_calls.clear();
    g_throwStd = false;
    // Anything thrown that is not a standard exception is reported as "unknown", and that text
    // triggers no retry.
    g_throwOther = true;
    r = isolateVocals(request("cuda", false, {}));
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(r.error, QStringLiteral("separation engine exception: unknown"));
}
