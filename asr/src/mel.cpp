/*
 * Turns one chunk of samples into a log-mel spectrogram. init must run first: it fills a periodic
 * Hann window and per-bin cosine and sine tables, and log_mel reuses them for every frame. Each
 * frame is windowed from a reflection-extended signal and passed through a direct DFT. It is then
 * folded into bands through mel_filters, and the whole chunk is clamped and rescaled together.
 */
#include "mel.h"

#include <algorithm>
#include <cmath>

void MelFrontend::init() {
    const double two_pi = 6.283185307179586;
    window.assign(static_cast<size_t>(n_fft), 0.0);
    for (int32_t i = 0; i < n_fft; ++i) window[i] = 0.5 - std::cos(i * two_pi / n_fft) * 0.5;
    cos_t.assign(static_cast<size_t>(bins) * n_fft, 0.0);
    sin_t.assign(static_cast<size_t>(bins) * n_fft, 0.0);
    for (int32_t k = 0; k < bins; ++k) {
        for (int32_t i = 0; i < n_fft; ++i) {
            const double angle = i * (k * two_pi) / n_fft;
            cos_t[static_cast<size_t>(k) * n_fft + i] = std::cos(angle);
            sin_t[static_cast<size_t>(k) * n_fft + i] = std::sin(angle);
        }
    }
}

double MelFrontend::reflect(const float* samples, int32_t n, int64_t j) {
    // A single sample would make the period below zero, so that sample is returned for every j.
    if (n == 1) return samples[0];
    // Mirrors without repeating the end samples: for n = 4 the period is 6, so j = -1 gives
    // samples[1] and j = 4 gives samples[2].
    const int64_t period = 2 * static_cast<int64_t>(n) - 2;
    int64_t r = j % period;
    if (r < 0) r += period;
    return r < n ? samples[r] : samples[period - r];
}

std::vector<float> MelFrontend::log_mel(const float* samples, int32_t n, int32_t& frames) const {
    // With the even default n_fft of 400 this is n / hop, so 64000 samples give 400 frames, each
    // centred on t * hop.
    const int32_t T = n > 0 ? (n - (n_fft % 2)) / hop : 0;
    std::vector<float> out(static_cast<size_t>(T) * n_mels, 0.0f);
    double M = -1e30;
    std::vector<double> x(static_cast<size_t>(n_fft)), power(static_cast<size_t>(bins));
    for (int32_t t = 0; t < T; ++t) {
        const int64_t s = static_cast<int64_t>(t) * hop - n_fft / 2;
        for (int32_t i = 0; i < n_fft; ++i) x[i] = reflect(samples, n, s + i) * window[i];
        for (int32_t k = 0; k < bins; ++k) {
            const double* c = &cos_t[static_cast<size_t>(k) * n_fft];
            const double* sn = &sin_t[static_cast<size_t>(k) * n_fft];
            double re = 0.0, im = 0.0;
            for (int32_t i = 0; i < n_fft; ++i) {
                re += x[i] * c[i];
                im += x[i] * sn[i];
            }
            im = -im;
            power[k] = im * im + re * re;
        }
        for (int32_t m = 0; m < n_mels; ++m) {
            double e = 0.0;
            for (int32_t k = 0; k < bins; ++k)
                e += static_cast<double>(mel_filters[static_cast<size_t>(k) * n_mels + m]) * power[k];
            const double v = std::log10(std::max(e, 1e-10));
            out[static_cast<size_t>(m) * T + t] = static_cast<float>(v);
            M = std::max(M, v);
        }
    }
    // Clamps everything to 8 decades below the chunk's loudest band, then maps v to (v + 4) / 4;
    // with a maximum of 2 the floor -6 becomes -0.5 and the maximum becomes 1.5.
    const double F = M - 8.0;
    for (float& v : out) v = static_cast<float>((std::max(static_cast<double>(v), F) + 4.0) * 0.25);
    frames = T;
    return out;
}
