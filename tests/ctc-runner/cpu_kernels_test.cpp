// The vector loops of the CPU network code against plain loops in the stated
// summation order: every variant this processor runs gives the same bits.
#include "cpu_kernels.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Normal values with a spread of 1; each seed gives the same vector on every run.
std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto &x : v) x = d(rng);
    return v;
}

// The AVX2 variant is always tested; the AVX-512 one only when its getter returns a non-null
// pointer.
std::vector<const omni_cpu_kernels *> variants() {
    std::vector<const omni_cpu_kernels *> v{&omni_cpu_kernels_avx2()};
    if (omni_cpu_kernels_avx512()) v.push_back(omni_cpu_kernels_avx512());
    return v;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

TEST(CpuKernels, ConvFramesInStatedOrder) {
    struct Case {
        int64_t I, K, S, O, nt;
    };
    // Widths and frame counts that fill whole tiles, part tiles and no vector at all.
    for (const Case c : {Case{1, 10, 5, 64, 37}, Case{8, 3, 2, 48, 13}, Case{5, 2, 2, 7, 9}, Case{16, 3, 2, 40, 1},
                         Case{3, 1, 1, 33, 17}}) {
        // Input frames needed for nt outputs; for nt=37, S=5, K=10 that is 36*5+10=190.
        const int64_t n_in = (c.nt - 1) * c.S + c.K;
        const auto x = random_floats(size_t(n_in * c.I), 1);
        const auto w = random_floats(size_t(c.I * c.K * c.O), 2);  // [o][c][j]
        // Weights are repacked into tiles of 16 outputs, zero-padded up to a multiple of 16; O=33
        // gives 48 rows.
        std::vector<float> wt(size_t((c.O + 15) / 16 * 16 * c.I * c.K), 0.0f);
        for (int64_t o = 0; o < c.O; ++o)
            for (int64_t kk = 0; kk < c.I * c.K; ++kk)
                wt[size_t(((o / 16) * c.I * c.K + kk) * 16 + o % 16)] = w[size_t(o * c.I * c.K + kk)];
        const auto bias = random_floats(size_t(c.O), 3);
        std::vector<float> want(size_t(c.nt * c.O));
        for (int64_t t = 0; t < c.nt; ++t)
            for (int64_t o = 0; o < c.O; ++o) {
                // volatile makes each product and sum round to float in this order: the bias
                // first, then channels, then taps, with no fusing or reordering.
                volatile float a = bias[size_t(o)];
                for (int64_t ci = 0; ci < c.I; ++ci)
                    for (int64_t j = 0; j < c.K; ++j) {
                        volatile float prod = x[size_t((t * c.S + j) * c.I + ci)] * w[size_t((o * c.I + ci) * c.K + j)];
                        a = a + prod;
                    }
                want[size_t(t * c.O + o)] = a;
            }
        for (const auto *k : variants()) {
            // Prefilled with -1 so any output the kernel skips shows up as a mismatch.
            std::vector<float> got(want.size(), -1.0f);
            k->conv_frames(x.data(), c.S * c.I, c.I, c.K, wt.data(), bias.data(), c.O, c.nt, got.data());
            EXPECT_TRUE(same_bits(got, want)) << k->name << " I=" << c.I << " K=" << c.K << " O=" << c.O
                                              << " frames=" << c.nt;
        }
    }
}

TEST(CpuKernels, PositionalSumsInStatedOrder) {
    struct Case {
        int64_t C, K, T, k0, nk, t0, nt;
    };
    for (const Case c : {Case{6, 8, 200, 6, 6, 4, 150}, Case{4, 5, 90, 0, 3, 2, 37}, Case{3, 16, 64, 3, 3, 8, 49},
                         Case{8, 4, 300, 8, 5, 2, 130}}) {
        // p = K/2 centres the taps; for K=8, frame f reads positions t0+f-4 to t0+f+3.
        const int64_t p = c.K / 2, groups = 2;
        const auto xc = random_floats(size_t(groups * c.C * c.T), 4);
        const auto w = random_floats(size_t(groups * c.C * c.C * c.K), 5);
        const auto bias = random_floats(size_t(groups * c.C), 6);
        // k0/C picks the group that holds channel k0; for C=6 and k0=6 the rows start at the
        // second group, 6*200 floats in.
        const float *rows = xc.data() + c.k0 / c.C * c.C * c.T;
        std::vector<float> want(size_t(c.nk * c.nt));
        for (int64_t i = 0; i < c.nk; ++i)
            for (int64_t f = 0; f < c.nt; ++f) {
                // Bias and weights are indexed by the absolute channel k0+i, while rows start at
                // the group.
                volatile float a = bias[size_t(c.k0 + i)];
                for (int64_t ci = 0; ci < c.C; ++ci)
                    for (int64_t j = 0; j < c.K; ++j) {
                        volatile float prod = w[size_t(((c.k0 + i) * c.C + ci) * c.K + j)] *
                                              rows[ci * c.T + c.t0 + f - p + j];
                        a = a + prod;
                    }
                want[size_t(i * c.nt + f)] = a;
            }
        for (const auto *k : variants()) {
            std::vector<float> got(want.size(), -1.0f);
            // The kernel writes nk channels of nt frames each, channel-major, like want.
            k->pos_conv_sums(rows, c.T, w.data(), bias.data(), c.C, c.K, p, c.k0, c.nk, c.t0, c.nt, got.data());
            EXPECT_TRUE(same_bits(got, want)) << k->name << " C=" << c.C << " K=" << c.K << " channels=" << c.nk
                                              << " frames=" << c.nt;
        }
    }
}
