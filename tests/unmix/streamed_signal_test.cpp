// The separation's signal held a few segments at a time gives bit for bit
// what the whole signal gives: the stretch each segment reads, the decoded
// file read in stretches, the overlap-add finished stretch by stretch, and
// the raw vocals file.
#include "mask_resynthesis.h"
#include "segment_spectrogram.h"
#include "streamed_signal.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

struct Layout {
    int64_t length; // N
    int nFft;
    int hop;
    int64_t frames; // T
    int64_t step;
};

// Segment lengths below, equal to and far above the signal, steps short and
// as long as a segment, a signal of one n_fft (ends reflected repeatedly),
// and steps over half a segment, whose last segment reads reflected samples
// from before its own start.
const Layout kLayouts[] = {
    {5000, 64, 16, 41, 200},  {5000, 64, 16, 41, 640},  {700, 64, 16, 41, 100},
    {640, 64, 16, 41, 100},   {64, 64, 16, 41, 16},     {3001, 32, 48, 9, 384},
    {1000, 16, 4, 301, 1200}, {12345, 128, 32, 61, 500}, {5000, 64, 16, 41, 600},
    {700, 64, 16, 41, 600},
};

std::vector<float> testSignal(int64_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(n));
    for (float &v : x)
        v = dist(gen);
    return x;
}

SpectrogramInputs inputsFor(const Layout &l, const std::vector<int64_t> &starts, const std::vector<float> &window,
                            std::vector<std::vector<float>> &work, std::vector<float> &out)
{
    SpectrogramInputs in;
    in.nFft = l.nFft;
    in.starts = &starts;
    in.bins = l.nFft / 2 + 1;
    in.frames = l.frames;
    in.hop = l.hop;
    in.signalLength = l.length;
    in.window = window.data();
    in.scale = spectrogramScale(l.nFft, true);
    in.workAreas = &work;
    in.itemSize = in.bins * l.frames * 2;
    out.assign(static_cast<size_t>(in.itemSize), 0.0f);
    in.output = out.data();
    work.resize(1);
    return in;
}

} // namespace

TEST(StreamedSignal, SegmentsReadOnlyTheirRangeThroughTheFile)
{
    QTemporaryDir dir;
    for (const Layout &l : kLayouts) {
        SCOPED_TRACE(l.length * 1000 + l.step);
        const std::vector<float> x = testSignal(l.length, static_cast<unsigned>(l.length));
        const QString path = dir.filePath(QStringLiteral("in.f32"));
        // Three trailing bytes are not a sample.
        writeFile(path, QByteArray(reinterpret_cast<const char *>(x.data()), static_cast<qsizetype>(x.size() * 4)) + "xyz");
        DecodedSignalFile file;
        ASSERT_TRUE(file.open(path, l.nFft));
        ASSERT_EQ(file.length(), l.length);

        const std::vector<int64_t> starts = segmentStarts(l.length, (l.frames - 1) * l.hop, l.step);
        const std::vector<float> window = analysisWindow(l.nFft);
        std::vector<std::vector<float>> work;
        std::vector<float> whole, held, poisoned;
        SpectrogramInputs in = inputsFor(l, starts, window, work, whole);
        for (size_t k = 0; k < starts.size(); ++k) {
            in.base = k;
            in.signal = x.data();
            in.signalFirst = 0;
            in.output = whole.data();
            computeSegmentSpectrogram(in, 0);

            const SampleRange r = segmentReadRange(starts[k], l.nFft, l.frames, l.hop, l.length);
            ASSERT_LE(0, r.first);
            ASSERT_LE(r.end, l.length);
            // Every sample outside the range is NaN: a read beyond it shows.
            std::vector<float> poison(x.size(), std::numeric_limits<float>::quiet_NaN());
            std::copy(x.begin() + r.first, x.begin() + r.end, poison.begin() + r.first);
            poisoned.assign(whole.size(), 0.0f);
            in.signal = poison.data();
            in.output = poisoned.data();
            computeSegmentSpectrogram(in, 0);
            ASSERT_EQ(std::memcmp(whole.data(), poisoned.data(), whole.size() * 4), 0) << "segment " << k;

            QString error;
            ASSERT_TRUE(file.cover(r.first, r.end, error)) << error.toStdString();
            EXPECT_EQ(file.readToEnd(), r.end == l.length);
            held.assign(whole.size(), 0.0f);
            in.signal = file.data();
            in.signalFirst = file.heldFirst();
            in.output = held.data();
            computeSegmentSpectrogram(in, 0);
            ASSERT_EQ(std::memcmp(whole.data(), held.data(), whole.size() * 4), 0) << "segment " << k;
        }
        EXPECT_TRUE(file.readToEnd());
    }
}

TEST(StreamedSignal, DecodedFileThatIsShortOrNotAFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("in.f32"));
    writeFile(path, QByteArray(4 * 64 - 1, '\0'));
    EXPECT_FALSE(DecodedSignalFile().open(path, 64));
    EXPECT_FALSE(DecodedSignalFile().open(dir.filePath(QStringLiteral("missing")), 1));
    // A FIFO is refused without waiting for a writer.
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_FALSE(DecodedSignalFile().open(fifo, 1));

    // A file that shrinks under the reader: the read names the file.
    writeFile(path, QByteArray(4 * 100, '\0'));
    DecodedSignalFile file;
    ASSERT_TRUE(file.open(path, 64));
    ASSERT_TRUE(QFile::resize(path, 4 * 50));
    QString error;
    EXPECT_FALSE(file.cover(0, 100, error));
    EXPECT_EQ(error, QStringLiteral("cannot read decoded audio %1: the file became shorter").arg(path));
}

TEST(StreamedSignal, OverlapAddFinishedStretchByStretch)
{
    for (const Layout &l : kLayouts) {
        SCOPED_TRACE(l.length * 1000 + l.step);
        const int64_t L = (l.frames - 1) * l.hop;
        const std::vector<int64_t> starts = segmentStarts(l.length, L, l.step);
        const std::vector<float> fade = crossFadeWindow(L);
        std::vector<double> a(static_cast<size_t>(l.length), 0.0), g(static_cast<size_t>(l.length), 0.0);
        OverlapAddWindow window(l.length);
        std::vector<float> streamed, part;
        for (size_t k = 0; k < starts.size(); ++k) {
            const std::vector<float> segment = testSignal(L, static_cast<unsigned>(k + 7));
            blendSegment(segment, starts[k], fade.data(), a, g);
            window.blend(segment, starts[k], fade.data());
            // Batches of three segments.
            if (k % 3 == 2 || k + 1 == starts.size()) {
                window.finishBefore(k + 1 < starts.size() ? starts[k + 1] : l.length, part);
                streamed.insert(streamed.end(), part.begin(), part.end());
                EXPECT_EQ(window.origin(), static_cast<int64_t>(streamed.size()));
            }
        }
        const std::vector<float> whole = finishVocals(a, g);
        ASSERT_EQ(streamed.size(), whole.size());
        EXPECT_EQ(std::memcmp(streamed.data(), whole.data(), whole.size() * 4), 0);
    }
}

TEST(StreamedSignal, RawVocalsFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("v.f32"));
    writeFile(path, "an earlier file, longer than what follows");
    RawVocalsFile raw;
    ASSERT_TRUE(raw.open(path));
    QString error;
    const float a[] = {1.0f, -2.0f}, b[] = {0.5f};
    ASSERT_TRUE(raw.append(a, error));
    ASSERT_TRUE(raw.append(b, error));
    ASSERT_TRUE(raw.close(error));
    const float want[] = {1.0f, -2.0f, 0.5f};
    EXPECT_EQ(readFile(path), QByteArray(reinterpret_cast<const char *>(want), sizeof want));

    // A device that is always full.
    const QString full = dir.filePath(QStringLiteral("full"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), full));
    RawVocalsFile onFull;
    ASSERT_TRUE(onFull.open(full));
    EXPECT_FALSE(onFull.append(a, error));
    EXPECT_EQ(error, QString::fromLocal8Bit(std::strerror(ENOSPC)));
    // A FIFO without a reader is refused at once.
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_FALSE(RawVocalsFile().open(fifo));
    EXPECT_FALSE(RawVocalsFile().open(dir.filePath(QStringLiteral("no/such/v.f32"))));
}

TEST(StreamedSignal, ReadStretchesGiveTheirStorageBack)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("in.f32"));
    const std::vector<float> x = testSignal(262144, 3); // 1 MiB
    writeFile(path, QByteArray(reinterpret_cast<const char *>(x.data()), static_cast<qsizetype>(x.size() * 4)));
    const auto storedBytes = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        return static_cast<int64_t>(st.st_blocks) * 512;
    };
    ASSERT_GE(storedBytes(), int64_t(1) << 20);
    // Open for writing, as the worker's own scratch file is.
    DecodedSignalFile file;
    ASSERT_TRUE(file.open(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC), path, 64));
    QString error;
    ASSERT_TRUE(file.cover(0, 1000, error));
    ASSERT_TRUE(file.cover(200000, 201000, error));
    EXPECT_EQ(std::memcmp(file.data(), x.data() + 200000, 1000 * 4), 0);
    // The first 200000 samples (781 KiB) are no longer stored.
    EXPECT_LE(storedBytes(), 300 * 1024);
    ASSERT_TRUE(file.cover(262000, 262144, error));
    EXPECT_EQ(std::memcmp(file.data(), x.data() + 262000, 144 * 4), 0);
    // Samples already given back are never read as the zeros they now are.
    EXPECT_FALSE(file.cover(100000, 100010, error));
    EXPECT_EQ(error, QStringLiteral("cannot read decoded audio %1: samples from 100000 were already released").arg(path));
}
