// Figures of the worker's own kernels and of the ONNX Runtime share of a run:
// runs the separation loop (spectrograms, model runs, resynthesis) over a
// synthetic mono signal with per-stage clocks.
//   unmix_bench_kernels ENVELOPE BUNDLE SECONDS
#include "chunking_plan.h"
#include "mask_resynthesis.h"
#include "ort_call_layer.h"
#include "runtime_envelope.h"
#include "segment_spectrogram.h"
#include "separation_pipeline.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QtConcurrent/QtConcurrentMap>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <time.h>

using Clock = std::chrono::steady_clock;

static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the whole process (all threads): less sensitive to a busy machine.
static double cpuSeconds()
{
    // Seconds and nanoseconds are joined into one double: tv_sec 2 and tv_nsec 500000000 give 2.5.
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Loads ONNX Runtime before any Ort object is built, then runs batches of chunks through three
// timed stages and prints wall and CPU totals for each.
int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: unmix_bench_kernels ENVELOPE BUNDLE SECONDS\n");
        return 2;
    }
    QString error;
    if (!loadRuntimeOnnxRuntime(QString::fromLocal8Bit(argv[1]), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const QString bundle = QString::fromLocal8Bit(argv[2]);
    QFile runtimeFile(QDir(bundle).filePath(QStringLiteral("runtime.json")));
    runtimeFile.open(QIODevice::ReadOnly);
    const QVariantMap runtime = QJsonDocument::fromJson(runtimeFile.readAll()).object().toVariantMap();
    const AudioSettings audio = readAudioSettings(runtime);
    // The plan is asked for the CPU execution provider; its chunkSeconds and hopSeconds size the
    // segments below.
    const ChunkingPlan plan = planChunking({}, runtime, QStringLiteral("CPUExecutionProvider"));
    const int bins = audio.bins();

    // SECONDS times the sample rate, truncated: 2.5 s at 44100 Hz gives 110250 samples.
    const int64_t N = static_cast<int64_t>(std::atof(argv[3]) * audio.sampleRate);
    std::vector<float> signal(static_cast<size_t>(N));
    // Two sines of amplitude 0.3 and 0.1 give a signal that never leaves [-0.4, 0.4].
    for (int64_t i = 0; i < N; ++i)
        signal[i] = 0.3f * std::sin(0.0627f * i) + 0.1f * std::sin(0.71f * i);

    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "kyo-unmix-bench");
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(intraOpThreadCount(std::thread::hardware_concurrency()));
    const QByteArray model = QDir(bundle).filePath(QStringLiteral("model.onnx")).toUtf8();
    Ort::Session session(env, model.constData(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    auto inName = session.GetInputNameAllocated(0, allocator);
    auto outName = session.GetOutputNameAllocated(0, allocator);
    const std::vector<int64_t> inDims = session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    // A model with a fixed batch axis sets B; a dynamic axis, reported as zero or negative, falls
    // back to 13.
    const int64_t B = inDims[0] > 0 ? inDims[0] : 13;

    // The model's fourth input dimension is passed as the frame count; the chunk starts then cover
    // all N samples, and their count is the number of chunks.
    SegmentGeometry g = computeSegmentGeometry(inDims[3], plan.chunkSeconds, plan.hopSeconds, audio.sampleRate,
                                               audio.hopLength);
    g.starts = segmentStarts(N, g.segmentSamples, g.stepSamples);
    const int64_t chunks = static_cast<int64_t>(g.starts.size());
    const int64_t T = g.frames;
    const std::vector<float> window = analysisWindow(audio.nFft);
    const std::vector<float> fade = crossFadeWindow(g.segmentSamples);
    const float scale = spectrogramScale(audio.nFft, audio.spectrogramNormalized);
    // Each batch item holds bins times T values, times 2 for the last axis of the shape: for
    // example, 2049 bins and 336 frames give 1,376,928 floats.
    const int64_t itemSize = bins * T * 2;
    std::vector<float> input(static_cast<size_t>(B * itemSize));
    // One work area per batch slot; the spectrogram step fills it, and resynthesis of the same
    // slot k reads it back.
    std::vector<std::vector<float>> work(static_cast<size_t>(B));
    std::vector<std::vector<float>> segments(static_cast<size_t>(B));
    // Double accumulators over the whole signal: blendSegment adds into them and finishVocals
    // turns them into the output.
    std::vector<double> a(static_cast<size_t>(N)), w(static_cast<size_t>(N));
    const std::vector<int64_t> shape{B, 1, bins, T, 2};
    // The tensor built from this wraps input in place, so input has to stay unchanged until Run
    // returns.
    Ort::MemoryInfo host = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

    SpectrogramInputs in;
    in.nFft = audio.nFft;
    in.starts = &g.starts;
    in.bins = bins;
    in.frames = T;
    in.hop = audio.hopLength;
    in.signal = signal.data();
    in.signalLength = N;
    in.window = window.data();
    in.scale = scale;
    in.workAreas = &work;
    in.output = input.data();
    in.itemSize = itemSize;
    ResynthesisSettings rs{audio.nFft, audio.hopLength, bins, scale, window.data(), fade.data()};

    Clock::duration stft{}, ort{}, synth{};
    double stftCpu = 0, ortCpu = 0, synthCpu = 0;
    const char *inNames[] = {inName.get()};
    const char *outNames[] = {outName.get()};
    // The index advances by the batch size actually used: 30 chunks with B 13 run as 13, 13 and 4.
    for (int64_t i = 0; i < chunks;) {
        const int64_t n = std::min<int64_t>(B, chunks - i);
        auto t0 = Clock::now();
        const double c0 = cpuSeconds();
        // The shape always names B items, so zeroing clears the previous batch and slots past n in
        // a short last batch reach the model as zeros.
        std::fill(input.begin(), input.end(), 0.0f);
        // base is the index in g.starts of this batch's first chunk.
        in.base = static_cast<uint64_t>(i);
        computeBatchSpectrograms(in, static_cast<int>(n));
        auto t1 = Clock::now();
        const double c1 = cpuSeconds();
        Ort::Value tensor = Ort::Value::CreateTensor<float>(host, input.data(), input.size(), shape.data(), shape.size());
        auto outputs = session.Run(Ort::RunOptions{nullptr}, inNames, &tensor, 1, outNames, 1);
        auto t2 = Clock::now();
        const double c2 = cpuSeconds();
        const auto dims = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
        MaskView mask;
        mask.f32 = outputs[0].GetTensorData<float>();
        mask.masks = dims[1];
        mask.bins = bins;
        mask.frames = T;
        QList<int64_t> items;
        for (int64_t k = 0; k < n; ++k)
            items.append(k);
        // Resynthesis runs in parallel, with each k touching only work[k] and segments[k];
        // blending adds into the shared a and w, so it stays in the serial loop after.
        QtConcurrent::blockingMap(items, [&](int64_t k) { synthesizeSegmentInto(work[k].data(), mask, k, g, rs, segments[k]); });
        // g.starts[i + k] places slot k at the start of its own chunk in the signal.
        for (int64_t k = 0; k < n; ++k)
            blendSegment(segments[k], g.starts[i + k], fade.data(), a, w);
        auto t3 = Clock::now();
        const double c3 = cpuSeconds();
        stftCpu += c1 - c0;
        ortCpu += c2 - c1;
        synthCpu += c3 - c2;
        stft += t1 - t0;
        ort += t2 - t1;
        synth += t3 - t2;
        i += n;
    }
    // finishVocals is added to resynthesis wall time but to no CPU total.
    auto f0 = Clock::now();
    const std::vector<float> out = finishVocals(a, w);
    synth += Clock::now() - f0;

    // Samples of all segments, with overlap counted each time, are the numerator of every
    // throughput figure.
    const double segmentSamples = static_cast<double>(chunks) * g.segmentSamples;
    std::printf("signal_samples %lld\n", static_cast<long long>(N));
    std::printf("chunks %lld of %lld frames, batch %lld\n", static_cast<long long>(chunks), static_cast<long long>(T),
                static_cast<long long>(B));
    std::printf("stft_seconds %.3f\n", seconds(stft));
    std::printf("onnxruntime_seconds %.3f\n", seconds(ort));
    std::printf("resynthesis_seconds %.3f\n", seconds(synth));
    std::printf("stft_segment_samples_per_second %.0f\n", segmentSamples / seconds(stft));
    std::printf("resynthesis_segment_samples_per_second %.0f\n", segmentSamples / seconds(synth));
    std::printf("stft_cpu_seconds %.3f\n", stftCpu);
    std::printf("onnxruntime_cpu_seconds %.3f\n", ortCpu);
    std::printf("resynthesis_cpu_seconds %.3f\n", synthCpu);
    std::printf("stft_segment_samples_per_cpu_second %.0f\n", segmentSamples / stftCpu);
    std::printf("resynthesis_segment_samples_per_cpu_second %.0f\n", segmentSamples / synthCpu);
    // Prints output minus input at the middle sample, so the pipeline's result shows up in what is
    // printed.
    std::printf("check %.6f\n", static_cast<double>(out[static_cast<size_t>(N / 2)] - signal[static_cast<size_t>(N / 2)]));
    return 0;
}
