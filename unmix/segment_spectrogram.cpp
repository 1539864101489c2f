/*
 * Fills each slot of a batch buffer with the short-time Fourier transform of one segment. Frames
 * start n_fft / 2 before the segment's start position, are windowed, padded by reflection past
 * either signal end, and transformed with an FftPlan. The scaled bins are stored bin-major as
 * [F][T][re, im] in a per-slot work area and then copied into the slot. segmentReadRange gives the
 * samples that the caller must hold in memory for this. Slots run in parallel, each with its own
 * work area.
 */
#include "segment_spectrogram.h"

#include "mask_resynthesis.h"

#include <QList>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cstring>

namespace {

// A one-sample signal repeats its only sample, as reflectedPosition needs at least two.
float reflectedSample(const SpectrogramInputs &in, int64_t i)
{
    if (in.signalLength == 0)
        return 0.0f;
    if (in.signalLength == 1)
        return in.signal[-in.signalFirst];
    return in.signal[reflectedPosition(in.signalLength, i) - in.signalFirst];
}

} // namespace

// Folds about both ends until inside: for length 5, -2 gives 2 and 6 gives 2; for length 3, 7
// gives -3, then 1. A length of 1 would never settle.
int64_t reflectedPosition(int64_t length, int64_t i)
{
    while (i < 0 || i >= length) {
        const int64_t m = i < 0 ? -i : i;
        i = m < length ? m : 2 * length - m - 2;
    }
    return i;
}

SampleRange segmentReadRange(int64_t centre, int nFft, int64_t frames, int hop, int64_t length)
{
    // Too short to reflect or no frames: only sample 0, if any, is read.
    if (length < 2 || frames < 1)
        return {0, std::min<int64_t>(length, 1)};
    const int64_t first = centre - nFft / 2;
    const int64_t end = first + (frames - 1) * hop + nFft;
    // Starts empty, with first past the end, and widens to cover each position taken.
    SampleRange r{length, 0};
    const auto take = [&r](int64_t lo, int64_t hi) {
        r.first = std::min(r.first, lo);
        r.end = std::max(r.end, hi);
    };
    if (first < length && end > 0)
        take(std::max<int64_t>(first, 0), std::min(end, length));
    // Positions outside the signal: at most n_fft / 2 before it and one
    // segment after it.
    for (int64_t i = first; i < std::min<int64_t>(end, 0); ++i) {
        // Each reflected position is added singly, because reflection can land anywhere, including
        // parts of the signal that no frame reads directly.
        const int64_t p = reflectedPosition(length, i);
        take(p, p + 1);
    }
    for (int64_t i = std::max(first, length); i < end; ++i) {
        const int64_t p = reflectedPosition(length, i);
        take(p, p + 1);
    }
    return r;
}

void computeSegmentSpectrogram(const SpectrogramInputs &in, int slot)
{
    // Each slot owns its work area, so parallel slots never write the same memory.
    std::vector<float> &work = (*in.workAreas)[slot];
    const int64_t T = in.frames;
    const int F = in.bins;
    work.assign(static_cast<size_t>(T * F * 2), 0.0f);
    const int n = in.nFft;
    // Frames are transformed a tile at a time and stored bin by bin, so the
    // bin-major work area is written along its rows.
    constexpr int64_t kTile = 16;
    std::vector<float> tileRe(static_cast<size_t>(kTile * n)), tileIm(static_cast<size_t>(kTile * n));
    const FftPlan forward(n, false);
    const int64_t centre = (*in.starts)[in.base + slot];
    // For centre 0, n_fft 8 and hop 4, frame j reads samples -4 + 4j onward.
    const int64_t s = centre - n / 2;
    for (int64_t j0 = 0; j0 < T; j0 += kTile) {
        const int64_t jEnd = std::min(T, j0 + kTile);
        for (int64_t j = j0; j < jEnd; ++j) {
            float *re = tileRe.data() + (j - j0) * n;
            float *im = tileIm.data() + (j - j0) * n;
            const int64_t frameStart = s + j * in.hop;
            // Frames wholly inside the signal read the held samples directly, offset by
            // signalFirst; the rest reflect sample by sample.
            if (frameStart >= 0 && frameStart + n <= in.signalLength) {
                const float *src = in.signal + (frameStart - in.signalFirst);
                for (int k = 0; k < n; ++k)
                    re[k] = src[k] * in.window[k];
            } else {
                for (int k = 0; k < n; ++k)
                    re[k] = reflectedSample(in, frameStart + k) * in.window[k];
            }
            // The input is real, so the imaginary parts start at zero.
            std::fill(im, im + n, 0.0f);
            forward.run(re, im);
        }
        float *dst = work.data();
        // Only the first F bins of each transform are kept, each multiplied by the scale.
        for (int b = 0; b < F; ++b) {
            for (int64_t j = j0; j < jEnd; ++j) {
                const int64_t at = (static_cast<int64_t>(b) * T + j) * 2;
                dst[at] = in.scale * tileRe[(j - j0) * n + b];
                dst[at + 1] = in.scale * tileIm[(j - j0) * n + b];
            }
        }
    }
    // At most itemSize floats are copied; if the slot is larger, its remainder is left untouched.
    const int64_t copy = std::min<int64_t>(in.itemSize, static_cast<int64_t>(work.size()));
    std::memcpy(in.output + slot * in.itemSize, work.data(), static_cast<size_t>(copy) * sizeof(float));
}

void computeBatchSpectrograms(const SpectrogramInputs &in, int count)
{
    QList<int> slots;
    for (int i = 0; i < count; ++i)
        slots.append(i);
    // Returns only after every slot has been computed.
    QtConcurrent::blockingMap(slots, [&in](int slot) { computeSegmentSpectrogram(in, slot); });
}
