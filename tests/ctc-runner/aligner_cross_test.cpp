// The runner's frame normaliser and forced alignment against kyo-aligner's
// emission builder and Viterbi: both sides must read the same logits alike.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "align_table.hpp"
#include "core/ctc.hpp"
#include "driver/emissions.hpp"

// Bitwise comparison on edge rows (zeros, 1000, all minus infinity, NaN, plus infinity, -1e30, a
// single value) plus 200 random rows of 1 to 40 values with a spread of 30.
TEST(AlignerCross, NormalizerIsTheSameFunction) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::nanf("");
    std::vector<std::vector<float>> rows{
        {0.0f, 0.0f},         {1000.0f, 0.0f},       {-inf, -inf},       {nan, 1.0f, 2.0f},
        {nan, nan},           {-inf, 0.0f, -inf},    {inf, 0.0f},        {-200.0f, -300.0f, -250.0f},
        {3.5f, -2.25f, 7.0f}, {-1e30f, -1e30f, 0.0f}, {0.0f}};
    // Fixed seeds make every run see the same rows.
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 30.0f);
    for (int i = 0; i < 200; ++i) {
        std::vector<float> r(1 + rng() % 40);
        for (float &x : r) x = nd(rng);
        rows.push_back(r);
    }
    for (const auto &r : rows) {
        const float a = ctc_log_normalizer(r.data(), r.size());
        const float b = kyo::log_normalizer(r.data(), r.size());
        // memcmp demands identical bits, so even +0 against -0 fails; two NaNs pass whatever their
        // bits.
        EXPECT_TRUE(std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)))
            << a << " vs " << b << " for a row of " << r.size();
    }
}

TEST(AlignerCross, SameAlignmentOnRandomLogits) {
    std::mt19937 rng(17);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    int compared = 0;
    for (int iter = 0; iter < 400; ++iter) {
        // T from 1 to 40 frames, V from 2 to 7 classes, L from 1 to 6 labels.
        const int T = 1 + int(rng() % 40), V = 2 + int(rng() % 6), L = 1 + int(rng() % 6);
        std::vector<float> lg(size_t(T) * size_t(V));
        for (float &x : lg) x = nd(rng);
        // Every seventh iteration, one whole frame is set to minus infinity.
        if (iter % 7 == 0) {  // a frame of minus infinity
            const int t = int(rng() % uint32_t(T));
            for (int v = 0; v < V; ++v) lg[size_t(t * V + v)] = -std::numeric_limits<float>::infinity();
        }
        std::vector<int32_t> tg(static_cast<size_t>(L));
        std::vector<std::uint64_t> tg64;
        for (auto &x : tg) {
            // Labels run from 1 to V-1, so none equals the 0 passed to both aligners.
            x = 1 + int32_t(rng() % uint32_t(V - 1));
            tg64.push_back(std::uint64_t(x));
        }
        CtcAlignmentResult r;
        std::string err;
        const bool ok = ctc_viterbi_align(lg.data(), T, V, 0, tg, 100000000, r, err);
        bool kyo_ok = true;
        kyo::CtcAlignment k;
        // The kyo side reports failure by throwing and the runner by returning false; both are
        // folded into a bool.
        try {
            k = kyo::viterbi_align(kyo::EmissionMatrix::from_raw_logits(lg, std::uint64_t(T), std::uint64_t(V), "x", 0.02f),
                                   0, tg64, 100000000);
        } catch (const std::exception &) {
            kyo_ok = false;
        }
        // Both must accept or both reject the same case.
        ASSERT_EQ(ok, kyo_ok) << "iteration " << iter << ": " << err;
        if (!ok) continue;
        ++compared;
        EXPECT_EQ(std::uint64_t(r.frames), k.frame_count);
        EXPECT_EQ(std::uint64_t(r.states), k.state_count);
        // Scores are compared with exact float equality, not a tolerance.
        EXPECT_EQ(r.path_mean_log_prob, k.path_mean_log_prob);
        ASSERT_EQ(r.spans.size(), k.spans.size());
        for (size_t j = 0; j < r.spans.size(); ++j) {
            EXPECT_EQ(std::uint64_t(r.spans[j].start_frame), k.spans[j].start_frame);
            EXPECT_EQ(std::uint64_t(r.spans[j].end_frame), k.spans[j].end_frame);
            EXPECT_EQ(r.spans[j].mean_log_prob, k.spans[j].mean_log_prob);
            EXPECT_EQ(r.spans[j].confidence, k.spans[j].confidence);
        }
    }
    // At least 150 of the 400 cases must align, so the comparison is not vacuous.
    EXPECT_GT(compared, 150);
}
