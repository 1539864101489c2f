// Log-mel front end: 16 kHz samples -> normalised 128-band log-mel spectrogram.
#pragma once

#include <cstdint>
#include <vector>

struct MelFrontend {
    static constexpr double pi = 3.141592653589793;

    int32_t n_fft = 400;
    int32_t hop = 160;
    int32_t n_mels = 128;
    int32_t bins = 201;
    std::vector<float> mel_filters;  // bin-major: bin k, band m at k * n_mels + m
    std::vector<double> window;
    std::vector<double> cos_t, sin_t;  // bins rows of n_fft values

    // Fills window and the DFT tables.
    void init();
    // Sample at position j of the signal extended by reflection at both ends.
    static double reflect(const float* samples, int32_t n, int64_t j);
    // Spectrogram of one chunk, band-major (band m, frame t at m * frames + t).
    std::vector<float> log_mel(const float* samples, int32_t n, int32_t& frames) const;
};
