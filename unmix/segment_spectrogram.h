// Short-time Fourier transform of one segment into its slot of the batch buffer.
#pragma once

#include <cstdint>
#include <vector>

struct SpectrogramInputs {
    int nFft = 0;
    const std::vector<int64_t> *starts = nullptr;
    uint64_t base = 0;
    int bins = 0;
    int64_t frames = 0;
    int hop = 0;
    // The samples held in memory: signal[0] is sample signalFirst of a signal
    // of signalLength samples; they cover segmentReadRange of every slot.
    const float *signal = nullptr;
    int64_t signalFirst = 0;
    int64_t signalLength = 0;
    const float *window = nullptr;
    float scale = 1.0f;
    std::vector<std::vector<float>> *workAreas = nullptr;
    float *output = nullptr;
    int64_t itemSize = 0;
};

// Position i of a signal of length samples (at least 2), reflected about the
// first and the last sample until it falls inside.
int64_t reflectedPosition(int64_t length, int64_t i);

// The samples [first, end) that the frames of the segment centred at centre
// read, reflections included.
struct SampleRange {
    int64_t first = 0;
    int64_t end = 0;
};
SampleRange segmentReadRange(int64_t centre, int nFft, int64_t frames, int hop, int64_t length);

void computeSegmentSpectrogram(const SpectrogramInputs &in, int slot);

// All slots 0 .. count-1 as a parallel map on the global thread pool.
void computeBatchSpectrograms(const SpectrogramInputs &in, int count);
