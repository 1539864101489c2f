/*
 * Chooses the ONNX Runtime execution provider for one separation attempt and, when it is CUDA,
 * appends it to the session options. A request routed to the processor is settled at once.
 * Otherwise a runtime envelope is located, and the ONNX Runtime library already loaded in this
 * process must sit in one of the envelope's library directories. Only then are CUDA provider
 * options built, with CUDA Graph enabled when the envelope's CUDA runtime can also be loaded. A
 * strict request (GPU required, or the internal CUDA Graph retry marker set) turns each fallback
 * into a failure.
 */
#include "execution_provider.h"

#include "ort_call_layer.h"
#include "runtime_envelope.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

#include <exception>

namespace {

// Same text as ProviderChoice's default provider, so a choice that never left the processor
// compares equal to it in the final GPU check.
const QString kCpu = QStringLiteral("CPUExecutionProvider");

// Releases the CUDA provider options on every exit from the try block, including when a step
// throws.
struct CudaOptionsHolder {
    OrtCUDAProviderOptionsV2 *options = nullptr;
    ~CudaOptionsHolder()
    {
        if (options)
            ortApi().ReleaseCUDAProviderOptions(options);
    }
};

// Opens the CUDA runtime, resolves four entry points and selects the device; out is written only
// when every step succeeds.
bool loadCudaRuntime(const QString &library, int device, CudaRuntimeFunctions &out)
{
    if (library.isEmpty())
        return false;
    void *handle = dlopen(QFile::encodeName(library).constData(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle)
        return false; // never unloaded once loaded
    CudaRuntimeFunctions f;
    f.setDevice = reinterpret_cast<int (*)(int)>(dlsym(handle, "cudaSetDevice"));
    f.malloc = reinterpret_cast<int (*)(void **, size_t)>(dlsym(handle, "cudaMalloc"));
    f.free = reinterpret_cast<int (*)(void *)>(dlsym(handle, "cudaFree"));
    f.memcpy = reinterpret_cast<int (*)(void *, const void *, size_t, int)>(dlsym(handle, "cudaMemcpy"));
    if (!f.setDevice || !f.malloc || !f.free || !f.memcpy)
        return false;
    // Zero is the CUDA runtime's success code; any other value means the device could not be
    // selected.
    if (f.setDevice(device) != 0)
        return false;
    out = f;
    return true;
}

} // namespace

std::optional<ProviderChoice> selectExecutionProvider(const KyoAudioSeparatorA::Options &request,
                                                      OrtSessionOptions *sessionOptions, QString &failure)
{
    ProviderChoice choice;
    const QVariantMap &config = request.runtimeConfig;
    // A negative index becomes 0 and one above INT_MAX becomes INT_MAX, e.g. -3 gives device 0.
    const qint64 index = variantWholeNumber(config.value(QStringLiteral("device_index")));
    choice.deviceIndex = index < 0 ? 0 : static_cast<int>(std::min<qint64>(index, INT_MAX));
    const bool retryMarker = mapBool(config, QStringLiteral("kyo_internal_cuda_graph_retry"));
    // When strict, a missing envelope or a mismatched ONNX Runtime fails the attempt instead of
    // falling back to the processor.
    const bool strict = request.requireGpu || retryMarker;

    // Matched after trimming and lowercasing, so " CPU" also routes to the processor.
    if (request.device.trimmed().toLower() == QLatin1String("cpu")) {
        if (request.requireGpu) {
            failure = QStringLiteral("local separation was routed to CPU on a GPU-equipped device");
            return std::nullopt;
        }
        choice.fallbackReason = QStringLiteral("the route asked for the processor");
        return choice;
    }

    const QString runtimeId = mapText(config, QStringLiteral("runtime_id")).trimmed();
    QStringList roots;
    // When set, the environment variable supplies the only explicit root; otherwise the list
    // passed is empty.
    const QString root = qEnvironmentVariable("KYO_UNMIX_RUNTIME_ROOT").trimmed();
    if (!root.isEmpty())
        roots.append(root);
    QStringList rejected;
    const RuntimeEnvelope envelope = findRuntimeEnvelope(runtimeId, roots, &rejected);

    // An envelope without a provider library counts as none found; the searched text is only used
    // in the strict failure.
    if (envelope.providerLibrary.isEmpty()) {
        QString searched = describeRuntimeRoots(roots, runtimeId);
        if (!runtimeId.isEmpty())
            searched += QStringLiteral(" (required runtime_id=%1)").arg(runtimeId);
        if (!rejected.isEmpty())
            searched += QStringLiteral(" (unusable: %1)").arg(rejected.join(QStringLiteral("; ")));
        // Not strict: the choice keeps the processor provider, and since requireGpu is false the
        // final check passes it through.
        if (!strict) {
            choice.fallbackReason = QStringLiteral("no GPU runtime envelope is installed");
        } else {
            failure = QStringLiteral("local separation GPU runtime envelope is not installed (searched: %1)")
                          .arg(searched);
            return std::nullopt;
        }
    } else {
        const QString loaded = LoadedOnnxRuntime().libraryPath;
        bool matches = false;
        // The loaded library's folder is compared with each envelope directory's canonical path;
        // an unknown loaded path never matches.
        if (!loaded.isEmpty()) {
            const QString loadedFolder = QFileInfo(loaded).absolutePath();
            for (const QString &dir : envelope.libraryDirs) {
                const QString canonical = QFileInfo(dir).canonicalFilePath();
                if (!canonical.isEmpty() && canonical == loadedFolder) {
                    matches = true;
                    break;
                }
            }
        }
        if (!matches) {
            const QString text =
                QStringLiteral("the separation GPU provider must run in the separation worker with the "
                               "runtime's own ONNX Runtime (this process uses %1)")
                    .arg(loaded.isEmpty() ? QStringLiteral("an unknown copy") : loaded);
            if (strict) {
                failure = text;
                return std::nullopt;
            }
            choice.fallbackReason = text;
        } else {
            try {
                const OrtApi &api = ortApi();
                CudaOptionsHolder holder;
                checkOrtStatus(api.CreateCUDAProviderOptions(&holder.options));
                // CUDA Graph is enabled only when the config asks and the CUDA runtime loads;
                // otherwise the function pointers are reset to null.
                if (mapBool(config, QStringLiteral("cuda_graph"))) {
                    if (loadCudaRuntime(envelope.cudaRuntimeLibrary, choice.deviceIndex, choice.cudaRuntime)) {
                        choice.cudaGraphUsable = true;
                    } else {
                        choice.cudaRuntime = CudaRuntimeFunctions();
                        qWarning().noquote() << QStringLiteral(
                            "unmix: CUDA Graph requested but persistent device I/O could not be "
                            "initialized; using ordinary CUDA");
                    }
                }
                const QByteArray device = QByteArray::number(choice.deviceIndex);
                // The three keys and values pair up by position, and the count passed below must
                // equal their length.
                const char *keys[] = {"device_id", "arena_extend_strategy", "enable_cuda_graph"};
                const char *values[] = {device.constData(), "kSameAsRequested",
                                        choice.cudaGraphUsable ? "1" : "0"};
                checkOrtStatus(api.UpdateCUDAProviderOptions(holder.options, keys, values, 3));
                checkOrtStatus(api.SessionOptionsAppendExecutionProvider_CUDA_V2(sessionOptions, holder.options));
                // The provider is named only after the options were appended, so a throw before
                // this leaves the processor in place.
                choice.provider = envelope.executionProvider;
                const char *version = LoadedOnnxRuntime().apiBase->GetVersionString();
                qInfo().noquote() << QStringLiteral("unmix: %1 via runtime envelope %2 (ONNX Runtime %3, device %4)")
                                         .arg(choice.provider,
                                              envelope.runtimeId.isEmpty()
                                                  ? QDir::toNativeSeparators(envelope.root)
                                                  : envelope.runtimeId,
                                              version ? QString::fromLatin1(version) : QString(),
                                              QString::number(choice.deviceIndex));
            } catch (const std::exception &e) {
                const QString what = QString::fromUtf8(e.what()).left(200);
                // The retry marker is checked before requireGpu, so a failed recovery gets its own
                // message.
                if (retryMarker) {
                    failure = QStringLiteral("CUDA Graph recovery could not reopen the routed GPU: %1").arg(what);
                    return std::nullopt;
                }
                if (request.requireGpu) {
                    failure = QStringLiteral("local separation GPU provider could not initialize: %1").arg(what);
                    return std::nullopt;
                }
                // Every GPU field is reset, so the fallback choice carries no CUDA Graph state.
                choice.fallbackReason =
                    QStringLiteral("%1 could not start (%2)").arg(envelope.executionProvider, what);
                choice.provider = kCpu;
                choice.cudaGraphUsable = false;
                choice.cudaRuntime = CudaRuntimeFunctions();
            }
        }
    }

    // Also catches an envelope whose executionProvider is the processor's own name while a GPU is
    // required.
    if (request.requireGpu && choice.provider == kCpu) {
        failure = QStringLiteral("local separation GPU runtime is unavailable");
        return std::nullopt;
    }
    return choice;
}
