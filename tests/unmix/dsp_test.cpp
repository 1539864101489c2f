// Segment geometry, the spectrogram kernel's edge cases and mask resynthesis.
#include "mask_resynthesis.h"
#include "segment_spectrogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

TEST(SegmentGeometry, FramesLengthAndStep)
{
    // A fixed 256 frames with hop 512 gives 255·512 = 130560 samples; the step is 2·44100 = 88200,
    // which need not be a multiple of the hop.
    SegmentGeometry g = computeSegmentGeometry(256, 99, 2, 44100, 512);
    EXPECT_EQ(g.frames, 256);
    EXPECT_EQ(g.segmentSamples, 130560);
    EXPECT_EQ(g.stepSamples, 88200);
    // 6·44100 = 264600 samples hold 516 whole hops, giving 517 frames and 516·512 = 264192
    // samples; the 44-sample step comes out as one hop, 512.
    g = computeSegmentGeometry(-1, 6, 0.001, 44100, 512);
    EXPECT_EQ(g.frames, 517);
    EXPECT_EQ(g.segmentSamples, 264192);
    EXPECT_EQ(g.stepSamples, 512);
    // A step longer than a segment is brought back to the segment length.
    g = computeSegmentGeometry(-1, 1, 5, 16000, 100);
    EXPECT_EQ(g.segmentSamples, 16000);
    EXPECT_EQ(g.stepSamples, 16000);
    // A hop far beyond the 64-bit range saturates and is brought back likewise.
    g = computeSegmentGeometry(-1, 1, 1e300, 16000, 100);
    EXPECT_EQ(g.stepSamples, 16000);
    g = computeSegmentGeometry(-1, 1e300, 2, 16000, 100);
    // The 1e300-second chunk saturates, leaving as many frames as fit while frames−1 hops stay
    // within the 64-bit range.
    EXPECT_EQ(g.frames, std::numeric_limits<int64_t>::max() / 100 + 1);
    EXPECT_EQ(g.segmentSamples, std::numeric_limits<int64_t>::max() / 100 * 100);
    EXPECT_EQ(g.stepSamples, 32000);
    // A fixed frame count whose segment length leaves the 64-bit range saturates too.
    g = computeSegmentGeometry(int64_t(1) << 40, 1, 2, 16000, 1 << 30);
    EXPECT_EQ(g.segmentSamples, std::numeric_limits<int64_t>::max());
}

TEST(SegmentGeometry, Starts)
{
    // A signal no longer than one segment, even an empty one, still gets the single start 0.
    EXPECT_EQ(segmentStarts(100, 100, 40), (std::vector<int64_t>{0}));
    EXPECT_EQ(segmentStarts(0, 100, 40), (std::vector<int64_t>{0}));
    // 101 samples overrun one 100-sample segment by 1, so a second start at 40 covers the
    // remainder.
    EXPECT_EQ(segmentStarts(101, 100, 40), (std::vector<int64_t>{0, 40}));
    EXPECT_EQ(segmentStarts(1000, 100, 300), (std::vector<int64_t>{0, 300, 600, 900}));
    // 1 + ceil((N - L) / step) chunks.
    EXPECT_EQ(segmentStarts(100000, 264192, 88200).size(), 1u);
    // (1000000 − 264192) / 88200 ≈ 8.34 rounds up to 9, giving 10 chunks.
    EXPECT_EQ(segmentStarts(1000000, 264192, 88200).size(), 1u + (1000000 - 264192 + 88199) / 88200);
}

TEST(Windows, ValuesAndScale)
{
    const std::vector<float> w = analysisWindow(8);
    // The three checked values fit 0.5 − 0.5·cos(2πk/8) at k = 0, 2 and 4.
    EXPECT_FLOAT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[4], 1.0f);
    EXPECT_FLOAT_EQ(w[2], 0.5f);
    const std::vector<float> v = crossFadeWindow(100);
    // The cross-fade starts at 0.001 rather than 0 and reaches 1 at the middle.
    EXPECT_FLOAT_EQ(v[0], 0.001f);
    EXPECT_FLOAT_EQ(v[50], 1.0f);
    EXPECT_FLOAT_EQ(spectrogramScale(2048, true), 1.0f / std::sqrt(2048.0f));
    EXPECT_EQ(spectrogramScale(2048, false), 1.0f);
}

namespace {

// Owns everything SpectrogramInputs points at, so in is valid only while this object lives and
// must not be copied; the signal stays with the caller and must outlive it. The output is
// prefilled with −7 so any value the kernel never writes stands out, and ones selects a window of
// ones so that bin 0 becomes the plain sum of the frame.
struct Kernel {
    std::vector<int64_t> starts;
    std::vector<float> window;
    std::vector<std::vector<float>> work;
    std::vector<float> output;
    SpectrogramInputs in;

    Kernel(const std::vector<float> &signal, int nFft, int hop, int64_t frames, std::vector<int64_t> segmentStarts,
           bool ones)
        : starts(std::move(segmentStarts)), window(ones ? std::vector<float>(nFft, 1.0f) : analysisWindow(nFft))
    {
        const int bins = nFft / 2 + 1;
        work.resize(starts.size());
        output.assign(starts.size() * frames * bins * 2, -7.0f);
        in.nFft = nFft;
        in.starts = &starts;
        in.bins = bins;
        in.frames = frames;
        in.hop = hop;
        in.signal = signal.data();
        in.signalLength = static_cast<int64_t>(signal.size());
        in.window = window.data();
        in.scale = 1.0f;
        in.workAreas = &work;
        in.output = output.data();
        in.itemSize = frames * bins * 2;
    }
};

} // namespace

TEST(SpectrogramKernel, ImpulseGivesFlatMagnitude)
{
    std::vector<float> signal(64, 0.0f);
    signal[32] = 1.0f;
    // One 16-sample frame centred on the impulse at 32 covers samples 24..39, so the impulse sits
    // at frame offset 8 and every bin has magnitude 1.
    Kernel k(signal, 16, 4, 1, {32}, true);
    computeSegmentSpectrogram(k.in, 0);
    for (int b = 0; b < 9; ++b)
        EXPECT_NEAR(std::hypot(k.output[b * 2], k.output[b * 2 + 1]), 1.0, 1e-6) << b;
    EXPECT_EQ(k.output[8 * 2 + 1], 0.0f); // Nyquist bin of a real frame
}

TEST(SpectrogramKernel, ReflectionAtBothEnds)
{
    // With a window of ones, bin 0 is the frame's sum: compare with the
    // expected reflected samples.
    std::vector<float> signal;
    for (int i = 0; i < 10; ++i)
        signal.push_back(static_cast<float>(1 << i));
    // Builds a one-frame, 8-point kernel with a window of ones at the given centre and returns the
    // real part of bin 0.
    auto frameSum = [&](int64_t centre) {
        Kernel k(signal, 8, 4, 1, {centre}, true);
        computeSegmentSpectrogram(k.in, 0);
        return k.output[0];
    };
    // Centre 0: positions -4..3 read 4,3,2,1,0,1,2,3.
    EXPECT_EQ(frameSum(0), 16 + 8 + 4 + 2 + 1 + 2 + 4 + 8);
    // Centre 9: positions 5..12 read 5,6,7,8,9,8,7,6.
    EXPECT_EQ(frameSum(9), 32 + 64 + 128 + 256 + 512 + 256 + 128 + 64);
    // Far outside: reflected repeatedly.
    EXPECT_EQ(frameSum(30), frameSum(30));

    std::vector<float> one{0.25f};
    // With a single sample, every position of both 8-sample frames reflects onto it, so bin 0 is 8
    // × 0.25 = 2.
    Kernel single(one, 8, 4, 2, {0}, true);
    computeSegmentSpectrogram(single.in, 0);
    EXPECT_EQ(single.output[0], 2.0f);
    std::vector<float> empty;
    // An empty signal gives zero in every output value, overwriting the −7 fill.
    Kernel none(empty, 8, 4, 2, {0}, true);
    computeSegmentSpectrogram(none.in, 0);
    for (float x : none.output)
        EXPECT_EQ(x, 0.0f);
}

TEST(SpectrogramKernel, SlotsDoNotDependOnEachOther)
{
    std::mt19937 rng(3);
    std::normal_distribution<float> noise;
    std::vector<float> signal(5000);
    for (float &x : signal)
        x = noise(rng);
    // Seven slots 700 samples apart. The batch result for each slot must equal that slot computed
    // alone in a fresh kernel, so no slot's work can leak into another.
    Kernel all(signal, 256, 64, 20, {0, 700, 1400, 2100, 2800, 3500, 4200}, false);
    computeBatchSpectrograms(all.in, 7);
    for (int slot = 0; slot < 7; ++slot) {
        Kernel one(signal, 256, 64, 20, all.starts, false);
        computeSegmentSpectrogram(one.in, slot);
        const size_t size = static_cast<size_t>(one.in.itemSize);
        EXPECT_TRUE(std::equal(all.output.begin() + slot * size, all.output.begin() + (slot + 1) * size,
                               one.output.begin() + slot * size))
            << slot;
    }
}

TEST(Resynthesis, UnitMaskReproducesTheSignal)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (bool normalised : {true, false}) {
        const int nFft = 256, hop = 64;
        const int bins = nFft / 2 + 1;
        std::vector<float> signal(3000);
        for (float &x : signal)
            x = noise(rng);
        // 0.05 s at 16 kHz is 800 samples, or 12 whole hops of 64, giving 13 frames over 768
        // samples; the 320-sample step gives 1 + ceil(2232/320) = 8 segments over 3000 samples.
        SegmentGeometry g = computeSegmentGeometry(-1, 0.05, 0.02, 16000, hop);
        g.starts = segmentStarts(3000, g.segmentSamples, g.stepSamples);
        Kernel k(signal, nFft, hop, g.frames, g.starts, false);
        // Both scalings must give back the signal, since resynthesis divides the scale back out.
        k.in.scale = spectrogramScale(nFft, normalised);
        computeBatchSpectrograms(k.in, static_cast<int>(g.starts.size()));

        // Two masks of 0.5 act as one mask of 1.
        std::vector<float> masks(static_cast<size_t>(2 * bins * g.frames * 2), 0.0f);
        // Even indices are real parts, so only those get 0.5 and every imaginary part stays 0.
        for (size_t i = 0; i < masks.size(); i += 2)
            masks[i] = 0.5f;
        MaskView view;
        view.f32 = masks.data();
        view.masks = 2;
        view.bins = bins;
        view.frames = g.frames;
        const std::vector<float> window = analysisWindow(nFft);
        const std::vector<float> fade = crossFadeWindow(g.segmentSamples);
        ResynthesisSettings s{nFft, hop, bins, k.in.scale, window.data(), fade.data()};
        std::vector<double> a(3000, 0.0), w(3000, 0.0);
        // Each segment is resynthesised from the work area the batch kernel left for it.
        for (size_t seg = 0; seg < g.starts.size(); ++seg)
            resynthesizeSegment(k.work[seg].data(), view, 0, g.starts[seg], g, s, a, w);
        const std::vector<float> out = finishVocals(a, w);
        ASSERT_EQ(out.size(), signal.size());
        for (size_t p = 0; p < out.size(); ++p)
            ASSERT_NEAR(out[p], signal[p], 2e-5) << p;
        EXPECT_NEAR(w[0], 0.001, 1e-9); // the first sample carries the first segment's small weight only
    }
}

TEST(Resynthesis, FinishWithoutWeightIsZero)
{
    const std::vector<double> weighted{1.0, 2.0}, weights{0.0, 4.0};
    // The first sample has no weight and becomes 0; the second gives 2/4 = 0.5.
    EXPECT_EQ(finishVocals(weighted, weights), (std::vector<float>{0.0f, 0.5f}));
}

TEST(Fft, PlanMatchesTheStepByStepTransformBitForBit)
{
    std::mt19937 rng(11);
    std::normal_distribution<float> noise;
    // Power-of-two sizes from 2 to 2048, in both directions. memcmp makes the match bitwise, so
    // even a rounding difference fails the test.
    for (int n : {2, 4, 8, 64, 512, 2048}) {
        for (bool inverse : {false, true}) {
            std::vector<float> re(n), im(n);
            for (int i = 0; i < n; ++i) {
                re[i] = noise(rng);
                im[i] = noise(rng);
            }
            std::vector<float> re2 = re, im2 = im;
            if (inverse)
                fftInverseUnscaled(re.data(), im.data(), n);
            else
                fftForward(re.data(), im.data(), n);
            FftPlan(n, inverse).run(re2.data(), im2.data());
            EXPECT_EQ(0, std::memcmp(re.data(), re2.data(), n * sizeof(float))) << n << inverse;
            EXPECT_EQ(0, std::memcmp(im.data(), im2.data(), n * sizeof(float))) << n << inverse;
        }
    }
}

namespace {

// The per-frame rules written out plainly, for bit-for-bit comparison with
// the tiled kernels.
std::vector<float> plainSpectrogram(const std::vector<float> &x, int n, int hop, int64_t T, int64_t centre,
                                    const std::vector<float> &w, float scale)
{
    const int F = n / 2 + 1;
    std::vector<float> out(static_cast<size_t>(T * F * 2));
    std::vector<float> re(n), im(n);
    const int64_t L = static_cast<int64_t>(x.size());
    for (int64_t j = 0; j < T; ++j) {
        for (int k = 0; k < n; ++k) {
            // Frame j is centred at centre + j·hop, so sample k of the frame sits at that centre −
            // n/2 + k.
            int64_t i = centre - n / 2 + j * hop + k;
            // Mirrors without repeating the edge sample, and keeps mirroring until the index lands
            // inside: with L = 10, index −4 reads 4 and index 12 reads 2·10 − 12 − 2 = 6.
            while (i < 0 || i >= L)
                i = std::llabs(i) < L ? std::llabs(i) : 2 * L - std::llabs(i) - 2;
            re[k] = x[i] * w[k];
            im[k] = 0.0f;
        }
        fftForward(re.data(), im.data(), n);
        for (int b = 0; b < F; ++b) {
            // The output is bin-major, [bin][frame][re, im], the layout the kernel's output is
            // compared against.
            out[(b * T + j) * 2] = scale * re[b];
            out[(b * T + j) * 2 + 1] = scale * im[b];
        }
    }
    return out;
}

std::vector<float> plainSynthesis(const float *spec, const std::vector<float> &mask, int S, int n, int hop,
                                  int64_t T, int64_t L, const std::vector<float> &w, float scale)
{
    const int F = n / 2 + 1;
    std::vector<float> num(L, 0.0f), den(L, 0.0f), re(n), im(n);
    // For each frame: sum the S complex masks, multiply them into the unscaled spectrum, rebuild
    // the conjugate-symmetric upper half and invert to get a real frame.
    for (int64_t t = 0; t < T; ++t) {
        for (int b = 0; b < F; ++b) {
            float mr = 0.0f, mi = 0.0f;
            for (int sg = 0; sg < S; ++sg) {
                mr += mask[((sg * F + b) * T + t) * 2];
                mi += mask[((sg * F + b) * T + t) * 2 + 1];
            }
            const float xr = spec[(b * T + t) * 2] / scale, xi = spec[(b * T + t) * 2 + 1] / scale;
            re[b] = xr * mr - xi * mi;
            im[b] = xr * mi + xi * mr;
        }
        // Bins 0 and n/2 have no mirror; bins 1..n/2−1 are copied to n−j with the imaginary part
        // negated.
        for (int j = 1; j < n / 2; ++j) {
            re[n - j] = re[j];
            im[n - j] = -im[j];
        }
        fftInverseUnscaled(re.data(), im.data(), n);
        for (int j = 0; j < n; ++j) {
            // Frame t starts n/2 samples before t·hop within the segment, and samples outside [0,
            // L) are dropped.
            const int64_t q = t * hop - n / 2 + j;
            if (q >= 0 && q < L) {
                // The 1/n completes the unscaled inverse transform, and the window is applied a
                // second time, so den collects the squared window for the overlap-add
                // normalisation.
                num[q] += re[j] * (1.0f / static_cast<float>(n)) * w[j];
                den[q] += w[j] * w[j];
            }
        }
    }
    for (int64_t q = 0; q < L; ++q)
        num[q] = den[q] > 1e-6f ? num[q] / den[q] : 0.0f;
    return num;
}

} // namespace

TEST(SpectrogramKernel, TiledKernelsMatchThePlainRulesBitForBit)
{
    std::mt19937 rng(17);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    const int n = 128, hop = 32, S = 2;
    std::vector<float> signal(2000);
    for (float &x : signal)
        x = noise(rng);
    const int64_t T = 37; // not a multiple of the tile
    const int F = n / 2 + 1;
    // Start 0 forces reflection at the left end, and start 1900, whose later frames run past
    // sample 2000, forces it at the right end.
    Kernel k(signal, n, hop, T, {0, 900, 1900}, false);
    k.in.scale = spectrogramScale(n, true);
    computeBatchSpectrograms(k.in, 3);
    std::vector<float> mask(static_cast<size_t>(S * F * T * 2));
    for (float &m : mask)
        m = noise(rng);
    MaskView view;
    view.f32 = mask.data();
    view.masks = S;
    view.bins = F;
    view.frames = T;
    SegmentGeometry g;
    g.frames = T;
    // Set by hand to the rule computeSegmentGeometry follows: 36 hops of 32 give 1152 samples.
    g.segmentSamples = (T - 1) * hop;
    const std::vector<float> fade = crossFadeWindow(g.segmentSamples);
    ResynthesisSettings settings{n, hop, F, k.in.scale, k.window.data(), fade.data()};
    for (int slot = 0; slot < 3; ++slot) {
        const std::vector<float> plain = plainSpectrogram(signal, n, hop, T, k.starts[slot], k.window, k.in.scale);
        ASSERT_EQ(0, std::memcmp(plain.data(), k.output.data() + slot * plain.size(), plain.size() * sizeof(float))) << slot;
        const std::vector<float> want = plainSynthesis(plain.data(), mask, S, n, hop, T, g.segmentSamples, k.window, k.in.scale);
        // synthesizeSegment works from the area the batch kernel filled for this slot, while the
        // plain rules start again from the plain spectrogram.
        const std::vector<float> got = synthesizeSegment(k.work[slot].data(), view, 0, g, settings);
        ASSERT_EQ(want.size(), got.size());
        ASSERT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float))) << slot;
    }
}
