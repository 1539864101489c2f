/*
 * Turns a model's complex masks back into a waveform. Segment geometry and segmentStarts cut the
 * signal into overlapping segments. For each segment, synthesizeSegmentInto applies the summed
 * masks to the spectrogram, runs an inverse FFT per frame and overlap-adds the frames.
 * blendSegment then adds the segment, weighted by the cross-fade window, into shared running sums.
 * finishVocalsInto divides those sums into the output. The FFTs are in-place radix-2 and expect a
 * power-of-two length.
 */
#include "mask_resynthesis.h"

#include "ort_call_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Calls f(i, r) for every index i below n whose bit reversal r is larger.
template <class F>
void forEachBitReversedPair(int n, F &&f)
{
    // r is kept as the bit reversal of i, incremented from the top bit by clearing carried ones.
    // For n=8 the pairs are (1,4) and (3,6). Only i<r is emitted, so each pair is swapped once.
    int r = 0;
    for (int i = 1; i < n; ++i) {
        int bit = n >> 1;
        while (r & bit) {
            r &= ~bit;
            bit >>= 1;
        }
        r |= bit;
        if (i < r)
            f(i, r);
    }
}

void bitReverse(float *re, float *im, int n)
{
    forEachBitReversedPair(n, [&](int i, int r) {
        std::swap(re[i], re[r]);
        std::swap(im[i], im[r]);
    });
}

// Iterative decimation-in-time stages; sign -1 gives the forward transform and +1 the inverse.
// Each twiddle comes from the previous one by complex multiplication rather than a fresh cos/sin,
// so rounding accumulates in float.
void butterflies(float *re, float *im, int n, double sign)
{
    for (int span = 2; span <= n; span <<= 1) {
        const double angle = sign * 2.0 * M_PI / span;
        const float wr = static_cast<float>(std::cos(angle));
        const float wi = static_cast<float>(std::sin(angle));
        const int half = span / 2;
        for (int group = 0; group < n; group += span) {
            float tr = 1.0f;
            float ti = 0.0f;
            for (int k = 0; k < half; ++k) {
                const int a = group + k;
                const int b = a + half;
                const float vr = tr * re[b] - ti * im[b];
                const float vi = tr * im[b] + ti * re[b];
                re[b] = re[a] - vr;
                im[b] = im[a] - vi;
                re[a] = re[a] + vr;
                im[a] = im[a] + vi;
                const float nr = tr * wr - ti * wi;
                const float ni = tr * wi + ti * wr;
                tr = nr;
                ti = ni;
            }
        }
    }
}

// Halves away from zero; values beyond the 64-bit range saturate (a chunk or
// hop of absurd length must not wrap around).
int64_t roundHalfAway(double value)
{
    // NaN gives 0; the ±9.2e18 bounds lie inside the int64 range, so llround never receives a
    // value it cannot represent.
    if (std::isnan(value))
        return 0;
    if (value >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::llround(value));
}

} // namespace

// n must be a power of two; below 2 the data is left unchanged.
void fftForward(float *re, float *im, int n)
{
    if (n < 2)
        return;
    bitReverse(re, im, n);
    butterflies(re, im, n, -1.0);
}

// The result is n times the true inverse; callers divide by n themselves.
void fftInverseUnscaled(float *re, float *im, int n)
{
    if (n < 2)
        return;
    bitReverse(re, im, n);
    butterflies(re, im, n, +1.0);
}

// Precomputes the swap pairs and each stage's twiddles, stored stage after stage: half a span per
// stage, e.g. n=8 stores 1+2+4=7.
FftPlan::FftPlan(int n, bool inverse) : n_(n)
{
    if (n < 2)
        return;
    forEachBitReversedPair(n, [&](int i, int r) { swaps_.emplace_back(i, r); });
    const double sign = inverse ? 1.0 : -1.0;
    for (int span = 2; span <= n; span <<= 1) {
        const double angle = sign * 2.0 * M_PI / span;
        const float wr = static_cast<float>(std::cos(angle));
        const float wi = static_cast<float>(std::sin(angle));
        float tr = 1.0f;
        float ti = 0.0f;
        for (int k = 0; k < span / 2; ++k) {
            twiddleRe_.push_back(tr);
            twiddleIm_.push_back(ti);
            const float nr = tr * wr - ti * wi;
            const float ni = tr * wi + ti * wr;
            tr = nr;
            ti = ni;
        }
    }
}

void FftPlan::run(float *re, float *im) const
{
    if (n_ < 2)
        return;
    for (const auto &[i, r] : swaps_) {
        std::swap(re[i], re[r]);
        std::swap(im[i], im[r]);
    }
    size_t offset = 0;
    for (int span = 2; span <= n_; span <<= 1) {
        const int half = span / 2;
        const float *__restrict twr = twiddleRe_.data() + offset;
        const float *__restrict twi = twiddleIm_.data() + offset;
        for (int group = 0; group < n_; group += span) {
            // Four disjoint ranges: the halves of the group in both arrays.
            float *__restrict ar = re + group;
            float *__restrict ai = im + group;
            float *__restrict br = re + group + half;
            float *__restrict bi = im + group + half;
            for (int k = 0; k < half; ++k) {
                const float vr = twr[k] * br[k] - twi[k] * bi[k];
                const float vi = twr[k] * bi[k] + twi[k] * br[k];
                br[k] = ar[k] - vr;
                bi[k] = ai[k] - vi;
                ar[k] = ar[k] + vr;
                ai[k] = ai[k] + vi;
            }
        }
        // Moves to the next stage's twiddles, matching the order the constructor pushed them.
        offset += static_cast<size_t>(half);
    }
}

// Model frames win when positive; otherwise hop must be positive. For example 6 s at 44100 Hz with
// hop 1024 gives r=264600, frames=259 and segmentSamples=264192.
SegmentGeometry computeSegmentGeometry(int64_t modelFrames, double chunkSeconds, double hopSeconds,
                                       int sampleRate, int hop)
{
    SegmentGeometry g;
    if (modelFrames > 0) {
        g.frames = modelFrames;
    } else {
        const int64_t r = roundHalfAway(chunkSeconds * sampleRate);
        g.frames = r / hop + 1;
    }
    // Saturates rather than wraps for absurd frame counts; the pipeline refuses such segments.
    g.segmentSamples = hop > 0 && g.frames - 1 > std::numeric_limits<int64_t>::max() / hop
                           ? std::numeric_limits<int64_t>::max()
                           : (g.frames - 1) * hop;
    // The step is at least one hop and at most one segment, so consecutive segments touch or
    // overlap. A 2 s hop at 44100 Hz gives 88200.
    g.stepSamples = std::max<int64_t>(roundHalfAway(hopSeconds * sampleRate), hop);
    if (g.segmentSamples > 0)
        g.stepSamples = std::min(g.stepSamples, g.segmentSamples);
    return g;
}

std::vector<int64_t> segmentStarts(int64_t signalLength, int64_t segmentSamples, int64_t stepSamples)
{
    // Always holds at least the start 0, even for an empty signal. For a signal of 600000 with
    // segment 264192 and step 88200, the starts are 0, 88200, 176400, 264600 and 352800.
    std::vector<int64_t> starts;
    int64_t u = 0;
    for (;;) {
        starts.push_back(u);
        if (u + segmentSamples >= signalLength || stepSamples <= 0)
            break;
        u += stepSamples;
    }
    return starts;
}

// Periodic Hann window: it divides by nFft, not nFft-1.
std::vector<float> analysisWindow(int nFft)
{
    std::vector<float> w(static_cast<size_t>(std::max(nFft, 0)));
    for (int j = 0; j < nFft; ++j) {
        const float c = static_cast<float>(std::cos(2.0 * M_PI * j / nFft));
        w[j] = 0.5f - 0.5f * c;
    }
    return w;
}

std::vector<float> crossFadeWindow(int64_t segmentSamples)
{
    std::vector<float> v(static_cast<size_t>(std::max<int64_t>(segmentSamples, 0)));
    for (int64_t i = 0; i < segmentSamples; ++i) {
        const float c = static_cast<float>(std::cos(2.0 * M_PI * static_cast<double>(i) / segmentSamples));
        // Hann window lifted into [0.001, 1], so even a segment's edge sample keeps a nonzero
        // weight.
        v[i] = (0.5f - 0.5f * c) * 0.999f + 0.001f;
    }
    return v;
}

float spectrogramScale(int nFft, bool normalised)
{
    // synthesizeSegmentInto divides the spectrogram by this scale to undo the normalisation.
    return normalised ? 1.0f / std::sqrt(static_cast<float>(nFft)) : 1.0f;
}

std::vector<float> synthesizeSegment(const float *spectrogram, const MaskView &mask, int64_t item,
                                     const SegmentGeometry &geometry, const ResynthesisSettings &s)
{
    std::vector<float> segment;
    synthesizeSegmentInto(spectrogram, mask, item, geometry, s, segment);
    return segment;
}

void synthesizeSegmentInto(const float *spectrogram, const MaskView &mask, int64_t item,
                           const SegmentGeometry &geometry, const ResynthesisSettings &s, std::vector<float> &num)
{
    const int64_t L = geometry.segmentSamples;
    const int64_t T = geometry.frames;
    const int n = s.nFft;
    const int F = s.bins;
    // The output always has segmentSamples entries; a non-positive length leaves it empty.
    num.assign(static_cast<size_t>(std::max<int64_t>(L, 0)), 0.0f);
    if (L <= 0)
        return;
    // Scratch of the calling pool thread, kept between segments.
    thread_local std::vector<float> den, re, im, tileRe, tileIm;
    den.assign(num.size(), 0.0f);
    re.assign(static_cast<size_t>(n), 0.0f);
    im.assign(static_cast<size_t>(n), 0.0f);
    // The inverse plan is rebuilt on every call.
    const FftPlan inverse(n, true);
    // Mask layout is item, mask, channel, bin, frame, re/im. The cell offset below adds no channel
    // term, so the first channel plane of each mask is read.
    const int64_t planeStride = mask.bins * mask.frames * 2;          // one (item, mask, channel)
    const int64_t maskStride = mask.channels * planeStride;          // one mask of an item
    const int64_t itemBase = item * mask.masks * maskStride;
    const float invN = 1.0f / static_cast<float>(n);
    const int64_t halfN = n / 2;

    // The masked spectrum of a tile of frames is gathered first, reading the
    // bin-major spectrogram and mask along their rows; each frame then reads
    // its own contiguous row.
    constexpr int64_t kTile = 16;
    tileRe.resize(static_cast<size_t>(kTile * F));
    tileIm.resize(static_cast<size_t>(kTile * F));
    for (int64_t t = 0; t < T; ++t) {
        const int64_t slot = t % kTile;
        // A tile is gathered when its first frame is reached; the last tile may cover fewer than
        // 16 frames.
        if (slot == 0) {
            const int64_t tEnd = std::min(T, t + kTile);
            for (int b = 0; b < F; ++b) {
                for (int64_t u = t; u < tEnd; ++u) {
                    float mr = 0.0f;
                    float mi = 0.0f;
                    const int64_t cell = (static_cast<int64_t>(b) * mask.frames + u) * 2;
                    for (int64_t sigma = 0; sigma < mask.masks; ++sigma) {
                        const int64_t at = itemBase + sigma * maskStride + cell;
                        if (mask.f16) {
                            mr += halfToFloat(mask.f16[at]);
                            mi += halfToFloat(mask.f16[at + 1]);
                        } else {
                            mr += mask.f32[at];
                            mi += mask.f32[at + 1];
                        }
                    }
                    const int64_t sx = (static_cast<int64_t>(b) * T + u) * 2;
                    const float xr = spectrogram[sx] / s.scale;
                    const float xi = spectrogram[sx + 1] / s.scale;
                    // Complex product of the unscaled spectrogram cell and the mask summed over
                    // every mask of the item.
                    tileRe[(u - t) * F + b] = xr * mr - xi * mi;
                    tileIm[(u - t) * F + b] = xr * mi + xi * mr;
                }
            }
        }
        std::copy_n(tileRe.data() + slot * F, F, re.data());
        std::copy_n(tileIm.data() + slot * F, F, im.data());
        // Mirrors the bins into the upper half as complex conjugates, so the inverse of the full
        // spectrum is real; only its real part is used.
        for (int j = 1; j < n / 2; ++j) {
            re[n - j] = re[j];
            im[n - j] = -im[j];
        }
        inverse.run(re.data(), im.data());
        // Frame t is centred at t*hop. With hop 1024 and n 4096, frame 0 starts at -2048, so
        // jFirst is 2048.
        const int64_t origin = t * s.hop - halfN;
        const int jFirst = static_cast<int>(std::max<int64_t>(0, -origin));
        // The loop bounds clip the frame to [0, L).
        const int jEnd = static_cast<int>(std::min<int64_t>(n, L - origin));
        for (int j = jFirst; j < jEnd; ++j) {
            const float z = re[j] * invN;
            const int64_t q = origin + j;
            num[q] += z * s.window[j];
            // Accumulates the squared window, the divisor of the weighted overlap-add.
            den[q] += s.window[j] * s.window[j];
        }
    }
    for (int64_t q = 0; q < L; ++q)
        num[q] = den[q] > 1e-6f ? num[q] / den[q] : 0.0f;
}

// Adds the faded segment starting at p0 and drops samples past the end. crossFade must have at
// least as many entries as the segment.
void blendSegment(const std::vector<float> &segment, int64_t p0, const float *crossFade,
                  std::span<double> weighted, std::span<double> weights)
{
    const int64_t N = static_cast<int64_t>(weighted.size());
    const int64_t L = static_cast<int64_t>(segment.size());
    for (int64_t q = 0; q < L && p0 + q < N; ++q) {
        weighted[p0 + q] += static_cast<double>(segment[q]) * crossFade[q];
        weights[p0 + q] += crossFade[q];
    }
}

void resynthesizeSegment(const float *spectrogram, const MaskView &mask, int64_t item, int64_t p0,
                         const SegmentGeometry &geometry, const ResynthesisSettings &settings,
                         std::span<double> weighted, std::span<double> weights)
{
    // Convenience path that allocates a new segment vector on each call.
    blendSegment(synthesizeSegment(spectrogram, mask, item, geometry, settings), p0, settings.crossFade,
                 weighted, weights);
}

std::vector<float> finishVocals(std::span<const double> weighted, std::span<const double> weights)
{
    std::vector<float> out(weighted.size(), 0.0f);
    finishVocalsInto(weighted, weights, out);
    return out;
}

// out needs at least weighted.size() entries; positions whose weight is 1e-9 or less, such as
// those no segment covered, become 0.
void finishVocalsInto(std::span<const double> weighted, std::span<const double> weights, std::span<float> out)
{
    for (size_t p = 0; p < weighted.size(); ++p)
        out[p] = weights[p] > 1e-9 ? static_cast<float>(weighted[p] / weights[p]) : 0.0f;
}
