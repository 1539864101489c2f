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
    const float *signal = nullptr;
    int64_t signalLength = 0;
    const float *window = nullptr;
    float scale = 1.0f;
    std::vector<std::vector<float>> *workAreas = nullptr;
    float *output = nullptr;
    int64_t itemSize = 0;
};

void computeSegmentSpectrogram(const SpectrogramInputs &in, int slot);

// All slots 0 .. count-1 as a parallel map on the global thread pool.
void computeBatchSpectrograms(const SpectrogramInputs &in, int count);
