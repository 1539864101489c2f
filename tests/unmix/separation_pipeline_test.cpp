// Pieces of the separation attempt and attempts run in-process with the real
// ONNX Runtime and ffmpeg (cancel checkpoints, short decodes).
#include "separation_pipeline.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Parses a JSON object literal into the map form readAudioSettings takes.
QVariantMap map(const char *json) { return QJsonDocument::fromJson(json).object().toVariantMap(); }

} // namespace

TEST(SeparationPipeline, AudioSettings)
{
    // With no "audio" object the defaults are 44100 Hz, n_fft 2048, hop 512 and normalized
    // spectrograms; bins() is n_fft / 2 + 1, here 1025.
    AudioSettings s = readAudioSettings(map("{}"));
    EXPECT_EQ(s.sampleRate, 44100);
    EXPECT_EQ(s.nFft, 2048);
    EXPECT_EQ(s.hopLength, 512);
    EXPECT_TRUE(s.spectrogramNormalized);
    EXPECT_EQ(s.bins(), 1025);
    // Each field must have the right JSON type and a usable value: a fractional n_fft, a hop given
    // as text, a rate of 1e12 and "false" as a string are all dropped, leaving the defaults, and
    // only a real JSON false turns normalization off.
    s = readAudioSettings(map(R"({"audio":{"n_fft":2048.5,"hop_length":"256","sample_rate":1e12,"spectrogram_normalized":"false"}})"));
    EXPECT_EQ(s.nFft, 2048);
    EXPECT_EQ(s.hopLength, 512);
    EXPECT_EQ(s.sampleRate, 44100);
    EXPECT_TRUE(s.spectrogramNormalized);
    EXPECT_FALSE(readAudioSettings(map(R"({"audio":{"spectrogram_normalized":false}})")).spectrogramNormalized);

    EXPECT_TRUE(checkAudioSettings(AudioSettings()).isEmpty());
    struct Case {
        int rate, nFft, hop;
        const char *text;
    };
    // checkAudioSettings returns an empty string for valid settings and otherwise a message naming
    // the bad field and its value; n_fft 1000, 1 and 0 all fail the power-of-two test.
    const Case bad[] = {
        {44100, 1000, 512, "runtime.json audio n_fft 1000 is not a power of two of at least 2"},
        {44100, 1, 512, "runtime.json audio n_fft 1 is not a power of two of at least 2"},
        {44100, 0, 512, "runtime.json audio n_fft 0 is not a power of two of at least 2"},
        {44100, 2048, 0, "runtime.json audio hop_length 0 is not positive"},
        {0, 2048, 512, "runtime.json audio sample_rate 0 is not positive"},
    };
    for (const Case &c : bad) {
        AudioSettings a;
        a.sampleRate = c.rate;
        a.nFft = c.nFft;
        a.hopLength = c.hop;
        EXPECT_EQ(checkAudioSettings(a), QLatin1String(c.text));
    }
}

TEST(SeparationPipeline, ThreadsAndArguments)
{
    // The expected counts match half the given count clamped between 2 and 8: 32 gives 8, 8 gives
    // 4, and 2 and 0 give 2.
    EXPECT_EQ(intraOpThreadCount(32), 8);
    EXPECT_EQ(intraOpThreadCount(17), 8);
    EXPECT_EQ(intraOpThreadCount(18), 8);
    EXPECT_EQ(intraOpThreadCount(16), 8);
    EXPECT_EQ(intraOpThreadCount(8), 4);
    EXPECT_EQ(intraOpThreadCount(2), 2);
    EXPECT_EQ(intraOpThreadCount(0), 2);

    // Source and output are prefixed with "file:" so a name starting with "-" is not read as an
    // option, stream index 2 becomes "-map 0:2", the fourth and fifth arguments become -ac and
    // -ar, and the final true adds a second output that copies the first video stream into the
    // null muxer.
    const QStringList decode = decodeArguments(QString(), QStringLiteral("/m/-in put.ts"), 2, 1, 44100,
                                               QStringLiteral("/w/unmix-in.f32"), true);
    EXPECT_EQ(decode, (QStringList{"-i", "file:/m/-in put.ts", "-map", "0:2", "-vn", "-af",
                                   "aresample=min_comp=0.05:first_pts=0", "-ac", "1", "-ar", "44100", "-f", "f32le",
                                   "file:/w/unmix-in.f32", "-map", "0:v:0?", "-c", "copy", "-f", "null", "-"}));
    // A stream index of -1 adds no -map, so "-vn" follows the input directly.
    EXPECT_EQ(decodeArguments(QString(), QStringLiteral("/a.wav"), -1, 1, 16000, QStringLiteral("o"), false).mid(0, 3),
              (QStringList{"-i", "file:/a.wav", "-vn"}));
    // The format ffmpeg chose for the source's name goes before the input.
    EXPECT_EQ(decodeArguments(QStringLiteral("mov,mp4,m4a,3gp,3g2,mj2"), QStringLiteral("/proc/self/fd/7"), -1, 1,
                              16000, QStringLiteral("o"), false)
                  .mid(0, 5),
              (QStringList{"-f", "mov,mp4,m4a,3gp,3g2,mj2", "-i", "file:/proc/self/fd/7", "-vn"}));
    // encodeArguments reads the raw mono float32 file at its own sample rate and writes 16 kHz
    // 16-bit PCM WAV.
    EXPECT_EQ(encodeArguments(QStringLiteral("/w/v.f32"), 44100, 1, QStringLiteral("/w/v.wav")),
              (QStringList{"-f", "f32le", "-ar", "44100", "-ac", "1", "-i", "file:/w/v.f32", "-ar", "16000", "-ac",
                           "1", "-c:a", "pcm_s16le", "-f", "wav", "file:/w/v.wav"}));
    // A relative output path reaches ffmpeg absolute: never taken for an option.
    EXPECT_EQ(decodeArguments(QString(), QStringLiteral("/a.wav"), -1, 1, 16000, QStringLiteral("-o.f32"), false).last(),
              QStringLiteral("file:") + QDir::current().absoluteFilePath(QStringLiteral("-o.f32")));
}

namespace {

struct AttemptSetup {
    QTemporaryDir dir;
    KyoAudioSeparatorA::Options options;
    // Builds a fresh bundle with the fixture script, using n_fft 512 so the identity model's 257
    // bins equal 512 / 2 + 1, and a 16 kHz WAV of the given length, then points the options at
    // them with 0.5 s chunks every 0.25 s on CPU.
    AttemptSetup(double seconds, const char *modelArgs = "identity --bins 257")
    {
        loadedEnvelopeFolder();
        QStringList bundleArgs{QStringLiteral(KYO_UNMIX_FIXTURES), QStringLiteral("bundle"), dir.filePath(QStringLiteral("bundle"))};
        bundleArgs += QString::fromLatin1(modelArgs).split(QLatin1Char(' '));
        bundleArgs += {QStringLiteral("--audio"), QStringLiteral(R"({"sample_rate":16000,"n_fft":512,"hop_length":128})")};
        EXPECT_TRUE(runPython(bundleArgs));
        EXPECT_TRUE(runPython({QStringLiteral(KYO_UNMIX_FIXTURES), QStringLiteral("wav"), dir.filePath(QStringLiteral("in.wav")),
                               QString::number(seconds)}));
        QDir().mkpath(dir.filePath(QStringLiteral("ws")));
        options.source = dir.filePath(QStringLiteral("in.wav"));
        options.bundle = dir.filePath(QStringLiteral("bundle"));
        options.workspace = dir.filePath(QStringLiteral("ws"));
        options.ffmpeg = QStringLiteral(KYO_FFMPEG);
        options.device = QStringLiteral("cpu");
        options.runtimeConfig = {{QStringLiteral("chunk_seconds"), 0.5}, {QStringLiteral("hop_seconds"), 0.25},
                                 {QStringLiteral("device_index"), 0}};
        // Each setup gets its own cancel flag so a test can set it from a callback.
        options.cancelFlag = std::make_shared<std::atomic_bool>(false);
    }
};

} // namespace

TEST(SeparationPipeline, ProgressAndCancelAtABatch)
{
    AttemptSetup setup(2.0, "identity --bins 257 --batch 3");
    std::vector<double> progress;
    QStringList providers;
    setup.options.providerCallback = [&](const QString &p) { providers << p; };
    // Setting the flag inside the first progress report makes cancellation land between batches.
    setup.options.progressCallback = [&](double v) {
        progress.push_back(v);
        setup.options.cancelFlag->store(true);
    };
    MessageCapture capture;
    const SeparationResult r = isolateVocalsBody(setup.options);
    // A cancelled attempt still reports the provider it used, through both the result and the
    // callback, and leaves no raw vocals file behind.
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.error, QStringLiteral("cancelled"));
    EXPECT_TRUE(r.vocals.isEmpty());
    EXPECT_EQ(r.provider, QStringLiteral("CPUExecutionProvider"));
    EXPECT_EQ(providers, QStringList{QStringLiteral("CPUExecutionProvider")});
    // 2 s in 0.5 s segments (7936 samples) every 0.25 s: 8 chunks; the flag
    // set after the first batch of 3 stops the second.
    EXPECT_EQ(progress, std::vector<double>{3.0 / 8.0});
    EXPECT_FALSE(QFileInfo::exists(setup.options.workspace + QStringLiteral("/unmix-vocals.f32")));
    // Cancellation is not logged as a warning, while the run summary is, showing fp32 and profile
    // balanced when the config names no profile.
    EXPECT_FALSE(capture.contains(QStringLiteral("unmix: cancelled")));
    EXPECT_TRUE(capture.contains(QStringLiteral("unmix: 8 chunks of 0.5s (hop 0.25s), batch 3, fp32, profile balanced, CPUExecutionProvider")));
}

TEST(SeparationPipeline, CancelBeforeTheFirstBatchAndDuringDecode)
{
    AttemptSetup setup(1.0);
    // With the flag already set, the attempt ends cancelled without producing the 16 kHz WAV.
    setup.options.cancelFlag->store(true);
    SeparationResult r = isolateVocalsBody(setup.options);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(QFileInfo::exists(setup.options.workspace + QStringLiteral("/unmix-vocals-16k.wav")));

    // A decode that is still running when the flag is seen.
    const QString slow = setup.dir.filePath(QStringLiteral("slow-ffmpeg"));
    // A script that only sleeps replaces ffmpeg; the flag is still set from above, so the attempt
    // must come back cancelled, again without a warning line.
    writeFile(slow, "#!/bin/sh\nexec sleep 20\n");
    QFile(slow).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    setup.options.ffmpeg = slow;
    MessageCapture capture;
    r = isolateVocalsBody(setup.options);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.error, QStringLiteral("cancelled"));
    EXPECT_TRUE(capture.lines().filter(QStringLiteral("unmix: cancelled")).isEmpty());
}

TEST(SeparationPipeline, DecodedLengthLimit)
{
    AttemptSetup setup(1.0);
    // A stand-in decode that writes exactly n_fft floats, then one float fewer.
    for (int floats : {512, 511}) {
        const QString fake = setup.dir.filePath(QStringLiteral("ffmpeg-%1").arg(floats));
        // The script finds its last argument; for the decode call, recognized by "aresample", it
        // writes floats × 4 zero bytes to that path with the "file:" prefix stripped, and hands
        // any other call, the encode, to the real ffmpeg.
        const QString body = QStringLiteral(
                                 "#!/bin/sh\nfor last; do :; done\n"
                                 "case \"$*\" in *aresample*) head -c %1 /dev/zero > \"${last#file:}\"; exit 0;; esac\n"
                                 "exec %2 \"$@\"\n")
                                 .arg(floats * 4)
                                 .arg(QStringLiteral(KYO_FFMPEG));
        writeFile(fake, body.toUtf8());
        QFile(fake).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        setup.options.ffmpeg = fake;
        MessageCapture capture;
        const SeparationResult r = isolateVocalsBody(setup.options);
        const QStringList left = QDir(setup.options.workspace).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        // Exactly n_fft samples is the shortest accepted decode: it yields vocals and leaves only
        // the 16 kHz WAV in the workspace, while one sample fewer fails and leaves the workspace
        // empty.
        if (floats == 512) {
            EXPECT_FALSE(r.vocals.isEmpty()) << r.error.toStdString();
            EXPECT_EQ(left, QStringList{QStringLiteral("unmix-vocals-16k.wav")});
            QFile::remove(r.vocals);
        } else {
            EXPECT_EQ(r.error, QStringLiteral("decoded audio is empty or too short"));
            EXPECT_EQ(left, QStringList());
        }
    }
}

TEST(SeparationPipeline, NotLoadedAndMissingRuntimeJson)
{
    AttemptSetup setup(0.5);
    // Without runtime.json the attempt fails with this message and reports no provider.
    QFile::remove(setup.options.bundle + QStringLiteral("/runtime.json"));
    const SeparationResult r = isolateVocalsBody(setup.options);
    EXPECT_EQ(r.error, QStringLiteral("bundle has no runtime.json"));
    EXPECT_TRUE(r.provider.isEmpty());
}
