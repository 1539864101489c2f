/*
 * Runs the separation attempt through a replaceable function pointer and passes any result that
 * was not cancelled to decideRetry. decideRetry reruns isolateVocals on an altered copy of the
 * request in two cases: the error names an invalid CUDA Graph output binding, or it names a GPU
 * kernel fault. Each rerun writes internal flags into runtime_config that stop it from retrying
 * again. Thrown exceptions become error results.
 */
#include "separation_retry.h"

#include "separation_pipeline.h"

#include <QDebug>

#include <exception>

namespace {

// Searched for in the trimmed, lower-cased error, so this text must stay all lower case.
const char kInvalidBinding[] = "the ort_value must contain a constructed tensor or sparse tensor";
// Matched as substrings of the lower-cased error; an entry with upper-case letters could never
// match.
const char *const kArchitectureTexts[] = {
    "no kernel image", "invalid device function", "cuda_error_no_binary_for_gpu",
    "cudaerrornokernelimagefordevice", "no binary for gpu", "cublas_status_arch_mismatch",
};

// Starts as the real pipeline body; setSeparationAttemptForTesting swaps it.
SeparationAttempt g_attempt = &isolateVocalsBody;

SeparationResult decideRetry(const KyoAudioSeparatorA::Options &request, const SeparationResult &result)
{
    const QVariantMap &config = request.runtimeConfig;
    // The graph rule comes first. markCudaGraphRetry also sets the CPU-retry flag, so the rerun
    // without graph capture cannot fall back to CPU afterwards.
    if (cudaGraphRetryWanted(result.error, config, request.device)) {
        KyoAudioSeparatorA::Options copy = request;
        copy.runtimeConfig = markCudaGraphRetry(config);
        // Read only for the log line; a missing index is shown as 0.
        const QVariant index = config.value(QStringLiteral("device_index"));
        qWarning().noquote()
            << QStringLiteral("unmix: CUDA Graph output binding was invalid; rebuilding the same GPU session "
                              "without graph capture (runtime=%1, device=%2)")
                   .arg(mapText(config, QStringLiteral("runtime_id")),
                        index.isValid() ? variantText(index) : QStringLiteral("0"));
        return isolateVocals(copy);
    }
    // With requireGpu set, a kernel fault is returned as it is. The flag test keeps a CPU run that
    // reports the same text from retrying again.
    if (!request.requireGpu && !mapBool(config, QStringLiteral("kyo_internal_architecture_cpu_retry")) &&
        isCudaArchitectureError(result.error)) {
        KyoAudioSeparatorA::Options copy = request;
        copy.device = QStringLiteral("cpu");
        copy.runtimeConfig = routeToCpu(config);
        copy.runtimeConfig.insert(QStringLiteral("kyo_internal_architecture_cpu_retry"), true);
        qWarning().noquote() << QStringLiteral("unmix: CUDA runtime has no kernel for this GPU; retrying isolation on CPU");
        return isolateVocals(copy);
    }
    return result;
}

} // namespace

// A null pointer puts back the real attempt.
void setSeparationAttemptForTesting(SeparationAttempt attempt) { g_attempt = attempt ? attempt : &isolateVocalsBody; }

// All four conditions must hold. The device is compared trimmed and lower-cased, so " CPU " also
// blocks the retry.
bool cudaGraphRetryWanted(const QString &error, const QVariantMap &runtimeConfig, const QString &device)
{
    return error.trimmed().toLower().contains(QLatin1String(kInvalidBinding)) &&
           mapBool(runtimeConfig, QStringLiteral("cuda_graph")) &&
           !mapBool(runtimeConfig, QStringLiteral("kyo_internal_cuda_graph_retry")) &&
           device.trimmed().toLower() != QLatin1String("cpu");
}

bool isCudaArchitectureError(const QString &error)
{
    const QString lower = error.toLower();
    for (const char *text : kArchitectureTexts) {
        if (lower.contains(QLatin1String(text)))
            return true;
    }
    return false;
}

QVariantMap markCudaGraphRetry(QVariantMap runtimeConfig)
{
    runtimeConfig.insert(QStringLiteral("cuda_graph"), false);
    runtimeConfig.insert(QStringLiteral("kyo_internal_cuda_graph_retry"), true);
    runtimeConfig.insert(QStringLiteral("kyo_internal_architecture_cpu_retry"), true);
    return runtimeConfig;
}

QVariantMap routeToCpu(QVariantMap runtimeConfig)
{
    // Every key a backend choice might be read from is overwritten and device_index is dropped, so
    // no GPU selection survives in the copied config.
    for (const char *key : {"runtime_backend", "backend", "execution_provider", "provider", "device", "runtime_provider"})
        runtimeConfig.insert(QLatin1String(key), QStringLiteral("cpu"));
    runtimeConfig.remove(QStringLiteral("device_index"));
    return runtimeConfig;
}

SeparationResult isolateVocals(const KyoAudioSeparatorA::Options &request)
{
    SeparationResult result;
    try {
        result = g_attempt(request);
        // A cancelled result is never retried.
        if (result.cancelled)
            return result;
        return decideRetry(request, result);
    } catch (const std::exception &e) {
        // Reset, so the result holds only the exception text.
        result = SeparationResult();
        result.error = QStringLiteral("separation engine exception: %1").arg(QString::fromUtf8(e.what()));
        qWarning().noquote() << QStringLiteral("unmix: %1").arg(result.error);
    } catch (...) {
        result = SeparationResult();
        result.error = QStringLiteral("separation engine exception: unknown");
        qWarning().noquote() << QStringLiteral("unmix: %1").arg(result.error);
        // An unknown exception is returned at once without the retry rules, while a std::exception
        // falls through to them.
        return result;
    }
    try {
        // The message of a std::exception from the attempt still goes through the retry rules, so
        // text such as "invalid device function" starts the CPU retry.
        return decideRetry(request, result);
    } catch (const std::exception &e) {
        // An exception thrown during a retry becomes a fresh result holding only its text.
        SeparationResult fresh;
        fresh.error = QStringLiteral("separation engine exception: %1").arg(QString::fromUtf8(e.what()));
        qWarning().noquote() << QStringLiteral("unmix: %1").arg(fresh.error);
        return fresh;
    } catch (...) {
        SeparationResult fresh;
        fresh.error = QStringLiteral("separation engine exception: unknown");
        qWarning().noquote() << QStringLiteral("unmix: %1").arg(fresh.error);
        return fresh;
    }
}
