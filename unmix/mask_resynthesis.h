// Segmenting of the decoded signal, the windows and scale shared with the
// spectrogram kernel, mask application, inverse transform, overlap-add and
// the cross-fade of segments into one signal.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

struct SegmentGeometry {
    int64_t frames = 0;          // T
    int64_t segmentSamples = 0;  // L = (T - 1) * hop
    int64_t stepSamples = 0;
    std::vector<int64_t> starts;
};

// T, L and the step; the step is kept within one segment length so that
// consecutive segments always meet.
SegmentGeometry computeSegmentGeometry(int64_t modelFrames, double chunkSeconds, double hopSeconds,
                                       int sampleRate, int hop);
std::vector<int64_t> segmentStarts(int64_t signalLength, int64_t segmentSamples, int64_t stepSamples);

std::vector<float> analysisWindow(int nFft);
std::vector<float> crossFadeWindow(int64_t segmentSamples);
float spectrogramScale(int nFft, bool normalised);

// The model's mask tensor [B][S][C][F][T][2], 32-bit or 16-bit floats.
struct MaskView {
    const float *f32 = nullptr;
    const uint16_t *f16 = nullptr;
    int64_t masks = 1;    // S
    int64_t channels = 1; // C
    int64_t bins = 0;     // F
    int64_t frames = 0;   // T
};

struct ResynthesisSettings {
    int nFft = 0;
    int hop = 0;
    int bins = 0;
    float scale = 1.0f;
    const float *window = nullptr;     // n_fft values
    const float *crossFade = nullptr;  // L values
};

// Masks item k's spectrogram and turns it back into the L samples of its
// segment (weighted overlap-add, normalised by the window-square sum).
std::vector<float> synthesizeSegment(const float *spectrogram, const MaskView &mask, int64_t item,
                                     const SegmentGeometry &geometry, const ResynthesisSettings &settings);
// The same into a caller's buffer (reused from batch to batch, so no fresh
// memory is touched for every segment).
void synthesizeSegmentInto(const float *spectrogram, const MaskView &mask, int64_t item,
                           const SegmentGeometry &geometry, const ResynthesisSettings &settings,
                           std::vector<float> &segment);
// Adds a synthesised segment starting at p0 into the accumulators.
void blendSegment(const std::vector<float> &segment, int64_t p0, const float *crossFade,
                  std::span<double> weighted, std::span<double> weights);
void resynthesizeSegment(const float *spectrogram, const MaskView &mask, int64_t item, int64_t p0,
                         const SegmentGeometry &geometry, const ResynthesisSettings &settings,
                         std::span<double> weighted, std::span<double> weights);
std::vector<float> finishVocals(std::span<const double> weighted, std::span<const double> weights);
// The same into a caller's buffer of as many samples.
void finishVocalsInto(std::span<const double> weighted, std::span<const double> weights, std::span<float> out);

// In-place radix-2 transforms with twiddles advanced by multiplication.
void fftForward(float *re, float *im, int n);
void fftInverseUnscaled(float *re, float *im, int n);

// The same transforms with the bit-reversal swaps and the twiddle sequence of
// every stage computed once (by the same repeated multiplication, so the
// results are bit for bit those of the functions above).
class FftPlan {
public:
    FftPlan(int n, bool inverse);
    void run(float *re, float *im) const;

private:
    int n_;
    std::vector<std::pair<int, int>> swaps_;
    std::vector<float> twiddleRe_;
    std::vector<float> twiddleIm_;
};
