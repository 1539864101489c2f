/*
 * Separates vocals from one source file with an ONNX model and writes them as a 16 kHz mono 16-bit
 * WAV in the workspace. isolateVocalsBody prepares the bundle, reads its audio settings, builds an
 * ONNX Runtime session on the chosen execution provider and checks the model's input shape. It
 * then has ffmpeg decode the source, through open descriptors, into an unnamed raw float file. The
 * signal is cut into overlapping segments; a batch at a time, these are turned into spectrograms,
 * run through the model, resynthesised from its masks and overlap-added, and the finished samples
 * are appended to a second unnamed file. ffmpeg then encodes that file to the WAV, which gets its
 * fixed name only once it is complete.
 */
#include "separation_pipeline.h"

#include "chunking_plan.h"
#include "execution_provider.h"
#include "ffmpeg_runner.h"
#include "large_buffer.h"
#include "mask_resynthesis.h"
#include "ort_call_layer.h"
#include "runtime_envelope.h"
#include "segment_spectrogram.h"
#include "separation_bundle.h"
#include "source_file.h"
#include "streamed_signal.h"
#include "unnamed_file.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QtConcurrent/QtConcurrentMap>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

namespace {

// The first bytes that tell an MPEG program or transport stream.
constexpr qint64 kMpegProbeBytes = 8192;

// The provider names that are compared with the execution provider actually selected.
const QString kCpuProvider = QStringLiteral("CPUExecutionProvider");
const QString kCudaProvider = QStringLiteral("CUDAExecutionProvider");

// Reads a numeric JSON member as an int. A missing, non-numeric, non-finite or out-of-range value
// gives the fallback; 1e10, for instance, gives the fallback.
int wholeSetting(const QJsonObject &audio, const char *key, int fallback)
{
    const QJsonValue value = audio.value(QLatin1String(key));
    if (!value.isDouble())
        return fallback;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d < -2147483648.0 || d >= 2147483648.0)
        return fallback;
    return static_cast<int>(d); // a fraction is dropped: 2048.5 reads 2048
}

// Receives each ONNX Runtime log message for the environment and forwards it to Qt logging.
// Warnings and worse go to qWarning and the rest to qInfo; a null message becomes an empty line.
void ortLog(void *, OrtLoggingLevel severity, const char *, const char *, const char *, const char *message)
{
    const QString line = QStringLiteral("unmix: onnxruntime: %1").arg(QString::fromUtf8(message ? message : ""));
    if (severity >= ORT_LOGGING_LEVEL_WARNING)
        qWarning().noquote() << line;
    else
        qInfo().noquote() << line;
}

// Device buffers of the CUDA-graph path, given back with cudaFree.
struct DeviceBuffer {
    // The table of CUDA functions used to free the pointer; nothing is freed when it or its free
    // function is missing.
    const CudaRuntimeFunctions *cuda = nullptr;
    void *pointer = nullptr;
    // Freeing on destruction gives the device buffers back on each early return from the
    // separation.
    ~DeviceBuffer()
    {
        if (pointer && cuda && cuda->free)
            cuda->free(pointer);
    }
};

// A mask is read as 16-bit floats (float16) or else as 32-bit floats; an
// element type narrower than 32 bits (other than float16) or without plain
// numeric storage would be read past the end of the output.
bool maskReadable(ONNXTensorElementDataType type)
{
    switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128:
        return true;
    default:
        return false;
    }
}

std::vector<int64_t> tensorShape(const Ort::ConstTensorTypeAndShapeInfo &info) { return info.GetShape(); }

} // namespace

// Missing or mistyped settings take defaults: 44100 Hz, n_fft 2048, hop 512 and normalised
// spectrograms. A runtime.json without an audio object therefore still yields settings.
AudioSettings readAudioSettings(const QVariantMap &runtimeDescription)
{
    const QJsonObject audio = QJsonObject::fromVariantMap(variantObject(runtimeDescription.value(QStringLiteral("audio"))));
    AudioSettings s;
    s.sampleRate = wholeSetting(audio, "sample_rate", 44100);
    s.nFft = wholeSetting(audio, "n_fft", 2048);
    s.hopLength = wholeSetting(audio, "hop_length", 512);
    const QJsonValue normalised = audio.value(QLatin1String("spectrogram_normalized"));
    s.spectrogramNormalized = normalised.isBool() ? normalised.toBool() : true;
    return s;
}

// Returns an empty string when all three settings are usable, and otherwise the first problem
// found. The power-of-two test clears the lowest set bit: 2048 & 2047 is 0 and passes, while 1536
// & 1535 is 1024 and fails.
QString checkAudioSettings(const AudioSettings &s)
{
    if (s.nFft < 2 || (s.nFft & (s.nFft - 1)) != 0)
        return QStringLiteral("runtime.json audio n_fft %1 is not a power of two of at least 2").arg(s.nFft);
    if (s.hopLength < 1)
        return QStringLiteral("runtime.json audio hop_length %1 is not positive").arg(s.hopLength);
    if (s.sampleRate < 1)
        return QStringLiteral("runtime.json audio sample_rate %1 is not positive").arg(s.sampleRate);
    return QString();
}

// Uses half the hardware threads, at least 2 and at most 8. For example, 3 threads give 2, 12 give
// 6, and 16 or more give 8; an unknown count of 0 gives 2.
int intraOpThreadCount(unsigned hardwareThreads)
{
    if (hardwareThreads > 17)
        return 8;
    return std::max(2, static_cast<int>(hardwareThreads / 2));
}

// Returns an empty string when the workspace names an existing folder.
QString workspaceProblem(const QString &workspace)
{
    if (workspace.isEmpty())
        return QStringLiteral("the request names no workspace folder");
    const QFileInfo info(workspace);
    if (!info.exists())
        return QStringLiteral("workspace folder %1 does not exist").arg(workspace);
    if (!info.isDir())
        return QStringLiteral("workspace %1 is not a folder").arg(workspace);
    return QString();
}

// Builds the ffmpeg arguments that decode one audio stream to raw 32-bit little-endian floats at
// the model's sample rate and channel count. A probed input format is forced with -f, and a
// negative stream index leaves the choice of stream to ffmpeg.
QStringList decodeArguments(const QString &inputFormat, const QString &source, int audioStreamIndex, int channels,
                            int sampleRate, const QString &decodedPath, bool mpegStream)
{
    // Every path reaches ffmpeg as a plain file, whatever its name looks like.
    QStringList args;
    if (!inputFormat.isEmpty())
        args << QStringLiteral("-f") << inputFormat;
    args << QStringLiteral("-i") << ffmpegFileArgument(source);
    if (audioStreamIndex >= 0)
        args << QStringLiteral("-map") << QStringLiteral("0:%1").arg(audioStreamIndex);
    // The aresample options make ffmpeg compensate timestamp drift and start the output at time
    // zero.
    args << QStringLiteral("-vn") << QStringLiteral("-af") << QStringLiteral("aresample=min_comp=0.05:first_pts=0")
         << QStringLiteral("-ac") << QString::number(channels) << QStringLiteral("-ar") << QString::number(sampleRate)
         << QStringLiteral("-f") << QStringLiteral("f32le") << ffmpegFileArgument(decodedPath);
    // An MPEG stream gets extra output arguments appended; the decode retries without them if
    // ffmpeg fails.
    if (mpegStream)
        args += nullVideoOutputArguments();
    return args;
}

// HLS and DASH playlists (segments), IMF compositions (assets) and ffconcat
// lists (entries).
bool isPlaylistFormat(const QString &format)
{
    // Compares against the four format names listed in the comment above.
    for (const char *name : {"hls", "dash", "imf", "concat"}) {
        if (format == QLatin1String(name))
            return true;
    }
    return false;
}

// Reads the raw vocals at the model's rate and channel count and writes 16 kHz mono 16-bit PCM.
QStringList encodeArguments(const QString &rawVocals, int sampleRate, int channels, const QString &wavPath)
{
    return QStringList{QStringLiteral("-f"),  QStringLiteral("f32le"),    QStringLiteral("-ar"),
                       QString::number(sampleRate), QStringLiteral("-ac"), QString::number(channels),
                       QStringLiteral("-i"),  ffmpegFileArgument(rawVocals), QStringLiteral("-ar"),
                       QStringLiteral("16000"), QStringLiteral("-ac"),    QStringLiteral("1"),
                       QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"),
                       // Named by its format: the output path need not end in .wav.
                       QStringLiteral("-f"),  QStringLiteral("wav"),       ffmpegFileArgument(wavPath)};
}

// Marks the result cancelled with the error "cancelled" and returns a copy, so a caller can return
// it directly.
SeparationResult cancelSeparation(SeparationResult &result)
{
    result.cancelled = true;
    result.error = QStringLiteral("cancelled");
    return result;
}

SeparationResult isolateVocalsBody(const KyoAudioSeparatorA::Options &request)
{
    SeparationResult result;
    // The runtime must already be loaded into this process; nothing in this function loads it.
    if (!LoadedOnnxRuntime().api)
        return failSeparation(result, QStringLiteral("the separation worker has not loaded the runtime's ONNX Runtime"));

    QString bundleError;
    // An empty folder path is the only sign of failure, and the error then holds the reason.
    const QString bundleFolder = prepareSeparationBundle(request.bundle, request.workspace, bundleError);
    if (bundleFolder.isEmpty())
        return failSeparation(result, bundleError);

    QFile runtimeFile(QDir(bundleFolder).filePath(QStringLiteral("runtime.json")));
    if (!runtimeFile.open(QIODevice::ReadOnly))
        return failSeparation(result, QStringLiteral("bundle has no runtime.json"));
    // Invalid JSON yields an empty object, so every audio setting then takes its default.
    const QVariantMap runtimeDescription = QJsonDocument::fromJson(runtimeFile.readAll()).object().toVariantMap();
    runtimeFile.close();
    const AudioSettings audio = readAudioSettings(runtimeDescription);
    if (const QString bad = checkAudioSettings(audio); !bad.isEmpty())
        return failSeparation(result, bad);
    const int bins = audio.bins();

    // The environment passes ONNX Runtime's own messages at warning level and above to ortLog.
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "kyo-unmix", ortLog, nullptr);
    Ort::SessionOptions sessionOptions;
    sessionOptions.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    // When a GPU is required, the session is told not to fall back to the CPU provider.
    if (request.requireGpu)
        sessionOptions.AddConfigEntry("session.disable_cpu_ep_fallback", "1");
    sessionOptions.SetIntraOpNumThreads(intraOpThreadCount(std::thread::hardware_concurrency()));

    QString providerFailure;
    // The call receives sessionOptions, which the session below is built with. An empty result
    // means no provider can be used, and providerFailure holds the reason.
    const std::optional<ProviderChoice> choice = selectExecutionProvider(request, sessionOptions, providerFailure);
    if (!choice)
        return failSeparation(result, providerFailure);
    const QString provider = choice->provider;
    bool cudaGraph = choice->cudaGraphUsable;

    const ChunkingPlan plan = planChunking(request.runtimeConfig, runtimeDescription, provider);
    // CUDA graph capture stays on only when the provider choice allows it, the chunking plan asks
    // for it and the provider is CUDA.
    if (cudaGraph && !(plan.cudaGraph && provider == kCudaProvider))
        cudaGraph = false;
    result.provider = provider;
    if (!std::isfinite(plan.chunkSeconds) || !std::isfinite(plan.hopSeconds))
        return failSeparation(result, QStringLiteral("chunk_seconds %1 and hop_seconds %2 must be positive and finite")
                                          .arg(plan.chunkSeconds)
                                          .arg(plan.hopSeconds));

    // Running on the processor is logged as information when the route asked for it, and as a
    // warning for any other reason.
    if (provider == kCpuProvider) {
        const QString reason = choice->fallbackReason.isEmpty() ? QStringLiteral("no GPU provider was selected")
                                                                : choice->fallbackReason;
        const QString line = QStringLiteral("unmix: separating on the processor: %1").arg(reason);
        if (choice->fallbackReason == QLatin1String("the route asked for the processor"))
            qInfo().noquote() << line;
        else
            qWarning().noquote() << line;
    }

    // Model.
    const QByteArray modelPath = QDir(bundleFolder).filePath(QStringLiteral("model.onnx")).toUtf8();
    Ort::Session session{nullptr};
    // Model loading throws on failure, and the exception text becomes the separation error.
    try {
        session = Ort::Session(env, modelPath.constData(), sessionOptions);
    } catch (const std::exception &e) {
        return failSeparation(result, QStringLiteral("cannot load model: %1").arg(QString::fromUtf8(e.what())));
    }
    // Called only once the model has loaded on the chosen provider.
    if (request.providerCallback)
        request.providerCallback(provider);

    Ort::AllocatorWithDefaultOptions allocator;
    // Only the model's first input and first output are used.
    Ort::AllocatedStringPtr inputName = session.GetInputNameAllocated(0, allocator);
    Ort::AllocatedStringPtr outputName = session.GetOutputNameAllocated(0, allocator);
    Ort::TypeInfo inputInfo = session.GetInputTypeInfo(0);
    Ort::TypeInfo outputInfo = session.GetOutputTypeInfo(0);
    const auto inputTensorInfo = inputInfo.GetTensorTypeAndShapeInfo();
    const auto outputTensorInfo = outputInfo.GetTensorTypeAndShapeInfo();
    const bool halfInput = inputTensorInfo.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    const std::vector<int64_t> inputDims = tensorShape(inputTensorInfo);
    const std::vector<int64_t> outputDims = tensorShape(outputTensorInfo);
    const ONNXTensorElementDataType outputType = outputTensorInfo.GetElementType();
    qInfo().noquote() << QStringLiteral("unmix: model input %1 %2, output %3")
                             .arg(describeShape(inputDims), halfInput ? QStringLiteral("fp16") : QStringLiteral("fp32"),
                                  describeShape(outputDims));

    // The input must have five dimensions: batch, channels, bins, frames and a last axis of 2.
    if (inputDims.size() != 5)
        return failSeparation(result, QStringLiteral("unexpected model input rank %1").arg(inputDims.size()));
    // A dynamic (non-positive) batch or channel dimension takes a fixed default; either way, only
    // one channel is accepted.
    const int64_t B = inputDims[0] > 0 ? inputDims[0] : 13;
    const int64_t C = inputDims[1] > 0 ? inputDims[1] : 1;
    if (C != 1)
        return failSeparation(result, QStringLiteral("model input has %1 channels; only one-channel models are supported").arg(C));
    // A dynamic bin dimension is not checked here; the mask shape check after inference catches a
    // mismatch.
    if (inputDims[2] > 0 && inputDims[2] != bins)
        return failSeparation(result, QStringLiteral("model freq bins %1 != runtime.json %2").arg(inputDims[2]).arg(bins));

    // Segment frames and sample sizes are derived from the model's time dimension, which may be
    // dynamic, together with the plan's chunk and hop lengths.
    SegmentGeometry geometry = computeSegmentGeometry(inputDims[3], plan.chunkSeconds, plan.hopSeconds,
                                                      audio.sampleRate, audio.hopLength);
    if (geometry.frames < 2)
        return failSeparation(result, QStringLiteral("segments of %1 frames are too short to separate").arg(geometry.frames));
    const int64_t T = geometry.frames;
    // The batch input holds B x C x F x T x 2 floats; a length beyond that range cannot be separated.
    if (static_cast<double>(B) * static_cast<double>(C) * bins * static_cast<double>(T) * 2 * sizeof(float) >= 9.2e18 ||
        static_cast<double>(geometry.segmentSamples) * sizeof(float) >= 9.2e18)
        return failSeparation(result, QStringLiteral("segments of %1 frames are too long to separate").arg(T));

    if (cudaGraph) {
        // The device output buffer is sized once from the output shape, so every output dimension
        // must be fixed.
        bool fixed = !outputDims.empty();
        for (int64_t d : outputDims)
            fixed = fixed && d > 0;
        if (!fixed) {
            qInfo().noquote() << QStringLiteral("unmix: model output is dynamic; rebuilding without CUDA graph "
                                                "capture before decoding (skips the wasted first pass)");
            result.error = QStringLiteral("the ort_value must contain a constructed tensor or sparse tensor");
            return result;
        }
    }

    // Decode.
    if (const QString bad = workspaceProblem(request.workspace); !bad.isEmpty())
        return failSeparation(result, bad);
    // The file looked at is the file decoded: ffmpeg reads it through the
    // open descriptor, in each decode of this attempt.
    SourceFile source;
    if (QString bad; !source.open(request.source, bad))
        return failSeparation(result, bad);
    // Read through a descriptor, the file has no name for ffmpeg to judge it
    // by: ffmpeg is asked first which format it would take it for by its
    // name, and told that format.
    const QByteArray head = source.head(kFormatProbeBytes);
    QString inputFormat;
    // A cancel during probing is reported as a cancel, not as a failure.
    if (QString bad; !probeInputFormat(request.ffmpeg, source.probeName(), head, inputFormat, bad, request.cancelFlag))
        return bad == QLatin1String("cancelled") ? cancelSeparation(result) : failSeparation(result, bad);
    if (isPlaylistFormat(inputFormat))
        return failSeparation(result, QStringLiteral("source %1 is a playlist (%2): the worker reads the source "
                                                     "alone, never the files a playlist names")
                                          .arg(request.source, inputFormat));
    removeStaleHiddenNames(request.workspace);
    // The decoded source, the raw vocals and the encoded vocals have no name
    // in the workspace until the vocals are finished: whatever ends the
    // attempt or the process, no scratch or partial file stays behind.
    UnnamedFile decodedFile;
    QString ioError;
    if (!decodedFile.create(request.workspace, UnnamedFile::Scratch, ioError))
        return failSeparation(result, QStringLiteral("cannot create the decoded audio file in %1: %2")
                                          .arg(request.workspace, ioError));
    // The decode asks for C channels, which is 1 after the check above, at the model's sample
    // rate.
    QStringList args = decodeArguments(inputFormat, source.childPath(), request.audioStreamIndex,
                                       static_cast<int>(C), audio.sampleRate, decodedFile.childPath(),
                                       looksLikeMpegStream(head.left(kMpegProbeBytes)));
    // ffmpeg reaches the decoded file and the source through these descriptors; the arguments name
    // them by their child paths.
    const std::vector<int> decodeDescriptors{decodedFile.descriptor(), source.descriptor()};
    // ffmpeg's reasons name the source by its path, as when it opens it so.
    const auto named = [&](const QString &error) {
        return namingSource(error, source.childPath(), request.source);
    };
    QString ffmpegError;
    // If ffmpeg fails and the arguments end with the extra MPEG output, the decode is retried once
    // without it. A cancel during either run ends as a cancel.
    if (!runFfmpeg(request.ffmpeg, args, ffmpegError, request.cancelFlag, decodeDescriptors)) {
        if (ffmpegError == QLatin1String("cancelled"))
            return cancelSeparation(result);
        if (!endsWithNullVideoOutput(args))
            return failSeparation(result, named(ffmpegError));
        if (!runFfmpeg(request.ffmpeg, withoutNullVideoOutput(args), ffmpegError, request.cancelFlag,
                       decodeDescriptors)) {
            if (ffmpegError == QLatin1String("cancelled"))
                return cancelSeparation(result);
            return failSeparation(result, named(ffmpegError));
        }
    }
    // The source is not needed once it has been decoded.
    source.close();

    // The decoded signal is read a batch's stretch at a time; what has been
    // read gives its space back as the reading moves on.
    DecodedSignalFile signal;
    // A duplicate descriptor (3 or above, closed on exec) lets the signal reader outlive
    // decodedFile, which is closed just below. Opening fails on empty or too-short audio, judged
    // with n_fft.
    if (!signal.open(::fcntl(decodedFile.descriptor(), F_DUPFD_CLOEXEC, 3),
                     QStringLiteral("in %1").arg(request.workspace), audio.nFft))
        return failSeparation(result, QStringLiteral("decoded audio is empty or too short"));
    decodedFile.close();
    const int64_t N = signal.length();

    // Buffers and plan.
    const std::vector<float> window = analysisWindow(audio.nFft);
    const float scale = spectrogramScale(audio.nFft, audio.spectrogramNormalized);
    // The segment start samples, taken over N in steps of stepSamples; their count is the number
    // of chunks.
    geometry.starts = segmentStarts(N, geometry.segmentSamples, geometry.stepSamples);
    const std::vector<float> crossFade = crossFadeWindow(geometry.segmentSamples);
    // Samples are finished and written once no later segment reaches them.
    OverlapAddWindow overlapAdd(N);
    std::vector<float> finished;
    const int64_t chunks = static_cast<int64_t>(geometry.starts.size());

    // Each batch item holds C x bins x T x 2 floats. With C = 1, bins = 1025 and T = 256, that is
    // 524800 floats, and a batch holds B times that.
    const int64_t itemSize = C * bins * T * 2;
    const int64_t inputCount = B * itemSize;
    LargeBuffer<float> input(static_cast<size_t>(inputCount), 0.0f);
    // The float16 copy is allocated only for a half-precision model, and it is refilled from input
    // after each batch's spectrograms.
    LargeBuffer<uint16_t> inputHalf(halfInput ? static_cast<size_t>(inputCount) : 0);
    const std::vector<int64_t> inputShape{B, C, bins, T, 2};
    // One work area and one segment buffer per batch slot, so the parallel synthesis below never
    // shares a buffer between items.
    std::vector<std::vector<float>> workAreas(static_cast<size_t>(B));
    std::vector<std::vector<float>> segments(static_cast<size_t>(B));

    qInfo().noquote() << QStringLiteral("unmix: %1 chunks of %2s (hop %3s), batch %4, %5, profile %6, %7%8")
                             .arg(chunks)
                             .arg(plan.chunkSeconds, 0, 'g', 6)
                             .arg(static_cast<double>(geometry.stepSamples) / audio.sampleRate, 0, 'g', 6)
                             .arg(B)
                             .arg(halfInput ? QStringLiteral("fp16") : QStringLiteral("fp32"), plan.profile, provider,
                                  cudaGraph ? QStringLiteral(", cuda-graph") : QString());

    Ort::MemoryInfo hostMemory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const ONNXTensorElementDataType inputType =
        halfInput ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    // Points at whichever host buffer the model consumes; its byte size is also the size of the
    // device input buffer.
    void *hostInputData = halfInput ? static_cast<void *>(inputHalf.data()) : static_cast<void *>(input.data());
    const size_t hostInputBytes = halfInput ? inputHalf.size() * sizeof(uint16_t) : input.size() * sizeof(float);

    // CUDA-graph I/O: persistent device buffers bound once.
    const CudaRuntimeFunctions &cuda = choice->cudaRuntime;
    DeviceBuffer deviceInput{&cuda, nullptr};
    DeviceBuffer deviceOutput{&cuda, nullptr};
    Ort::MemoryInfo deviceMemory{nullptr};
    Ort::Value deviceInputTensor{nullptr};
    Ort::Value deviceOutputTensor{nullptr};
    Ort::Value hostOutputTensor{nullptr};
    std::vector<unsigned char> hostOutput;
    std::unique_ptr<Ort::IoBinding> binding;
    size_t deviceOutputBytes = 0;
    if (cudaGraph) {
        // outputCount is the product of the fixed output dimensions, at 2 bytes per element for
        // float16 and 4 otherwise.
        int64_t outputCount = 1;
        for (int64_t d : outputDims)
            outputCount *= d;
        const bool halfOutput = outputType == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
        deviceOutputBytes = static_cast<size_t>(outputCount) * (halfOutput ? 2 : 4);
        // On any return from here on, the DeviceBuffer destructors free whatever was allocated.
        if (cuda.malloc(&deviceInput.pointer, hostInputBytes) != 0 ||
            cuda.malloc(&deviceOutput.pointer, deviceOutputBytes) != 0)
            return failSeparation(result, QStringLiteral("CUDA Graph could not allocate persistent device buffers"));
        deviceMemory = Ort::MemoryInfo("Cuda", OrtDeviceAllocator, choice->deviceIndex, OrtMemTypeDefault);
        deviceInputTensor = Ort::Value::CreateTensor(deviceMemory, deviceInput.pointer, hostInputBytes,
                                                     inputShape.data(), inputShape.size(), inputType);
        // Only float and float16 outputs can be copied back into the host tensor.
        if (outputType != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && outputType != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16)
            return failSeparation(result, QStringLiteral("CUDA Graph output has an unsupported tensor type"));
        hostOutput.resize(deviceOutputBytes);
        deviceOutputTensor = Ort::Value::CreateTensor(deviceMemory, deviceOutput.pointer, deviceOutputBytes,
                                                      outputDims.data(), outputDims.size(), outputType);
        hostOutputTensor = Ort::Value::CreateTensor(hostMemory, hostOutput.data(), deviceOutputBytes,
                                                    outputDims.data(), outputDims.size(), outputType);
        // The binding is made once, and every batch refills the same device input and reads the
        // same device output.
        binding = std::make_unique<Ort::IoBinding>(session);
        binding->BindInput(inputName.get(), deviceInputTensor);
        binding->BindOutput(outputName.get(), deviceOutputTensor);
        qInfo().noquote() << QStringLiteral("unmix: CUDA Graph enabled with persistent GPU I/O buffers on device %1")
                                 .arg(choice->deviceIndex);
    }

    // The spectrogram settings hold pointers into geometry, window, workAreas and input, which all
    // outlive the loop; signal, signalFirst and base are set for each batch.
    SpectrogramInputs spectrogram;
    spectrogram.nFft = audio.nFft;
    spectrogram.starts = &geometry.starts;
    spectrogram.bins = bins;
    spectrogram.frames = T;
    spectrogram.hop = audio.hopLength;
    spectrogram.signalLength = N;
    spectrogram.window = window.data();
    spectrogram.scale = scale;
    spectrogram.workAreas = &workAreas;
    // Spectrograms are written straight into the float input buffer, itemSize floats per batch
    // item.
    spectrogram.output = input.data();
    spectrogram.itemSize = itemSize;

    ResynthesisSettings synthesis;
    synthesis.nFft = audio.nFft;
    synthesis.hop = audio.hopLength;
    synthesis.bins = bins;
    synthesis.scale = scale;
    synthesis.window = window.data();
    synthesis.crossFade = crossFade.data();

    UnnamedFile rawFile;
    if (!rawFile.create(request.workspace, UnnamedFile::Scratch, ioError))
        return failSeparation(result, QStringLiteral("cannot write vocals buffer: %1").arg(ioError));
    RawVocalsFile raw;
    // The raw vocals writer gets its own duplicate descriptor, as the signal reader does.
    raw.open(::fcntl(rawFile.descriptor(), F_DUPFD_CLOEXEC, 3));

    const char *inputNames[] = {inputName.get()};
    const char *outputNames[] = {outputName.get()};
    // Each pass handles up to B segments starting at index i, and i then advances by the number
    // handled.
    for (int64_t i = 0; i < chunks;) {
        if (cancelRequested(request.cancelFlag))
            return cancelSeparation(result);
        // The last batch may be partial: with 10 chunks and B = 4, the passes take 4, 4 and 2
        // segments. Zeroing the input fills unused slots with zeros, and the model still runs on
        // the full batch.
        const int64_t n = std::min<int64_t>(B, chunks - i);
        std::fill(input.begin(), input.end(), 0.0f);
        // Starts as an empty range (first N, end 0) and widens to the union of the sample ranges
        // that the batch's segments read.
        SampleRange need{N, 0};
        for (int64_t k = 0; k < n; ++k) {
            const SampleRange r = segmentReadRange(geometry.starts[static_cast<size_t>(i + k)], audio.nFft, T,
                                                   audio.hopLength, N);
            need.first = std::min(need.first, r.first);
            need.end = std::max(need.end, r.end);
        }
        // cover makes the reader hold at least [first, end). The held data may move, so data() and
        // heldFirst() are read again after it.
        if (!signal.cover(need.first, need.end, ioError))
            return failSeparation(result, ioError);
        spectrogram.signal = signal.data();
        spectrogram.signalFirst = signal.heldFirst();
        // base is the index in starts of the batch's first segment.
        spectrogram.base = static_cast<uint64_t>(i);
        computeBatchSpectrograms(spectrogram, static_cast<int>(n));
        if (halfInput)
            convertToHalf(input.data(), inputHalf.data(), input.size());

        Ort::Value runOutput{nullptr};
        try {
            if (cudaGraph) {
                // Copy kinds 1 and 2 are host-to-device and device-to-host; the synchronise calls
                // order the upload and the download around the run.
                if (cuda.memcpy(deviceInput.pointer, hostInputData, hostInputBytes, 1) != 0)
                    return failSeparation(result, QStringLiteral("CUDA Graph input upload failed"));
                binding->SynchronizeInputs();
                session.Run(Ort::RunOptions{nullptr}, *binding);
                binding->SynchronizeOutputs();
                if (cuda.memcpy(hostOutput.data(), deviceOutput.pointer, deviceOutputBytes, 2) != 0)
                    return failSeparation(result, QStringLiteral("CUDA Graph output download failed"));
            } else {
                // Without CUDA graphs, a tensor wraps the host input for each run and the output
                // comes back as a new value.
                Ort::Value tensor = Ort::Value::CreateTensor(hostMemory, hostInputData, hostInputBytes,
                                                             inputShape.data(), inputShape.size(), inputType);
                std::vector<Ort::Value> outputs =
                    session.Run(Ort::RunOptions{nullptr}, inputNames, &tensor, 1, outputNames, 1);
                runOutput = std::move(outputs.front());
            }
        } catch (const std::exception &e) {
            return failSeparation(result, QStringLiteral("inference failed: %1").arg(QString::fromUtf8(e.what())));
        }
        // Either way, the mask is then read from host memory.
        Ort::Value &output = cudaGraph ? hostOutputTensor : runOutput;

        const auto maskInfo = output.GetTensorTypeAndShapeInfo();
        const std::vector<int64_t> maskDims = maskInfo.GetShape();
        // The mask must be [B, S, C, bins, T, 2] with at least one mask S, and every other
        // dimension must match the input.
        if (maskDims.size() != 6)
            return failSeparation(result, QStringLiteral("unexpected mask rank %1").arg(maskDims.size()));
        if (maskDims[0] != B || maskDims[1] < 1 || maskDims[2] != C || maskDims[3] != bins || maskDims[4] != T ||
            maskDims[5] != 2)
            return failSeparation(result, QStringLiteral("unexpected mask shape %1, expected [%2,S,%3,%4,%5,2]")
                                              .arg(describeShape(maskDims))
                                              .arg(B)
                                              .arg(C)
                                              .arg(bins)
                                              .arg(T));
        const ONNXTensorElementDataType maskType = maskInfo.GetElementType();
        if (!maskReadable(maskType))
            return failSeparation(result, QStringLiteral("unexpected mask element type %1").arg(static_cast<int>(maskType)));
        MaskView mask;
        mask.masks = maskDims[1];
        mask.channels = C;
        mask.bins = bins;
        mask.frames = T;
        // A float16 mask is read through f16, and every other accepted type through f32.
        if (maskType == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16)
            mask.f16 = static_cast<const uint16_t *>(output.GetTensorMutableRawData());
        else
            mask.f32 = static_cast<const float *>(output.GetTensorMutableRawData());

        // The segments of a batch are synthesised in parallel and blended in item order.
        QList<int64_t> items;
        for (int64_t k = 0; k < n; ++k)
            items.append(k);
        // blockingMap returns only after every item is synthesised; item k reads its own slice of
        // the mask and writes only workAreas[k] and segments[k].
        QtConcurrent::blockingMap(items, [&](int64_t k) {
            synthesizeSegmentInto(workAreas[static_cast<size_t>(k)].data(), mask, k, geometry, synthesis,
                                  segments[static_cast<size_t>(k)]);
        });
        // Cancellation is checked before each blend.
        for (int64_t k = 0; k < n; ++k) {
            if (cancelRequested(request.cancelFlag))
                return cancelSeparation(result);
            overlapAdd.blend(segments[static_cast<size_t>(k)], geometry.starts[static_cast<size_t>(i + k)],
                             crossFade.data());
        }
        // Samples before the next batch's first start are reached by no later segment and are
        // handed out as finished; after the last batch, everything up to N is. If the next batch
        // starts at sample 88200, every sample below it is finished.
        overlapAdd.finishBefore(i + n < chunks ? geometry.starts[static_cast<size_t>(i + n)] : N, finished);
        // The finished samples are appended, in order, to the raw vocals file.
        if (!raw.append(finished, ioError))
            return failSeparation(result, QStringLiteral("cannot write vocals buffer: %1").arg(ioError));
        i += n;
        // Progress is the share of chunks done, so 8 of 10 chunks gives 0.8.
        if (request.progressCallback)
            request.progressCallback(static_cast<double>(i) / static_cast<double>(chunks));
    }

    // Vocals.
    if (!raw.close(ioError))
        return failSeparation(result, QStringLiteral("cannot write vocals buffer: %1").arg(ioError));
    // The decoded signal is not needed for the encode.
    signal.close();
    UnnamedFile wavFile;
    // An Outcome file, unlike the scratch files, is published under a name once it is complete.
    if (!wavFile.create(request.workspace, UnnamedFile::Outcome, ioError))
        return failSeparation(result,
                              QStringLiteral("cannot create the vocals file in %1: %2").arg(request.workspace, ioError));
    // ffmpeg reads the raw vocals and writes the WAV through these two descriptors.
    const bool encoded = runFfmpeg(request.ffmpeg,
                                   encodeArguments(rawFile.childPath(), audio.sampleRate, static_cast<int>(C),
                                                   wavFile.childPath()),
                                   ffmpegError, request.cancelFlag, {rawFile.descriptor(), wavFile.descriptor()});
    // The raw vocals are dropped whether or not the encode succeeded.
    rawFile.close();
    if (!encoded) {
        if (ffmpegError == QLatin1String("cancelled"))
            return cancelSeparation(result);
        return failSeparation(result, ffmpegError);
    }
    // The vocals always get this fixed name in the workspace.
    const QString wavPath = QDir(request.workspace).filePath(QStringLiteral("unmix-vocals-16k.wav"));
    // The WAV is synced before it is published under its name, and publish sets replacedVocals.
    if (!wavFile.sync(ioError) || !wavFile.publish(wavPath, ioError, &result.replacedVocals))
        return failSeparation(result, QStringLiteral("cannot write %1: %2").arg(wavPath, ioError));
    result.vocals = wavPath;
    return result;
}
