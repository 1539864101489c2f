/*
 * Tests viterbi_align, the CTC forced aligner, against two independent implementations. Exhaustive
 * path enumeration covers small random inputs, and a plain table-based Viterbi with explicit tie
 * rules covers inputs full of ties, NaN and infinities. Further tests pin tie-breaking,
 * confidence, agreement between log-probability rows and raw logits, the input checks with their
 * exact messages, and NaN handling. States use the CTC layout: even state 2k is a blank, odd state
 * 2i+1 is target i, and S = 2L+1.
 */
#include "core/ctc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "test_util.hpp"

namespace kyo {
namespace {

using test::error_of;
// Marks unreachable cells and emissions that can never be chosen.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Wraps per-frame log-probability rows as an EmissionMatrix, the same way for every test.
EmissionMatrix rows_matrix(std::vector<std::vector<float>> rows) {
    return EmissionMatrix::from_log_probs(std::move(rows), "test", 0.02f);
}

// The best valid CTC path by enumeration (no ties expected), as states.
std::vector<std::uint64_t> brute_force(const std::vector<std::vector<float>>& rows, std::uint64_t blank,
                                       const std::vector<std::uint64_t>& targets, float* best_score) {
    // With L targets there are S = 2L+1 states, for example 5 states for two targets.
    const size_t T = rows.size();
    const size_t S = 2 * targets.size() + 1;
    // For targets {5, 7}, states 0 to 4 have the labels blank, 5, blank, 7, blank.
    auto label = [&](size_t s) { return s % 2 == 0 ? blank : targets[(s - 1) / 2]; };
    std::vector<std::uint64_t> path(T), best;
    float best_val = -kInf;
    // Exponential enumeration, kept small by the caller: at most 8 frames and 7 states, so no more
    // than 3^8 paths.
    std::function<void(size_t, float)> go = [&](size_t t, float score) {
        if (t == T) {
            // A valid path ends in the final blank or the last target. The strict comparison keeps
            // the first best path found.
            if ((path[T - 1] == S - 1 || path[T - 1] == S - 2) && score > best_val) {
                best_val = score;
                best = path;
            }
            return;
        }
        std::vector<size_t> next;
        // A path starts in the leading blank or on the first target.
        if (t == 0) {
            next = {0, 1};
        } else {
            size_t p = path[t - 1];
            next.push_back(p);
            if (p + 1 < S) next.push_back(p + 1);
            // The skip over a blank lands only on an odd (target) state whose label differs from
            // p's. For targets {1, 1} this blocks state 1 going to 3, which forces a blank between
            // them.
            if (p + 2 < S && (p + 2) % 2 == 1 && label(p + 2) != label(p)) next.push_back(p + 2);
        }
        for (size_t s : next) {
            path[t] = s;
            // Each frame adds the emission of the chosen state's label.
            go(t + 1, score + rows[t][label(s)]);
        }
    };
    go(0, 0.0f);
    *best_score = best_val;
    return best;
}

TEST(Viterbi, MatchesBruteForceOnRandomInputs) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> dist(-6.0f, 0.0f);
    for (int trial = 0; trial < 300; ++trial) {
        const size_t V = 2 + rng() % 4;
        const size_t L = 1 + rng() % 3;
        const size_t T = L + rng() % 6;
        std::vector<std::uint64_t> targets(L);
        // Targets are drawn from 1 to V-1, so none is the blank 0.
        for (auto& x : targets) x = 1 + rng() % (V - 1);
        std::vector<std::vector<float>> rows(T, std::vector<float>(V));
        for (auto& r : rows)
            for (auto& x : r) x = dist(rng);
        float best = 0;
        const auto path = brute_force(rows, 0, targets, &best);
        // Emissions are finite here, so an empty result only comes from repeated targets lacking
        // frames for their blanks. viterbi_align must then throw the exact message.
        if (path.empty()) {
            EXPECT_EQ(error_of([&] { viterbi_align(rows_matrix(rows), 0, targets, 1000); }),
                      "CTC alignment failed; emissions cannot cover target transcript");
            continue;
        }
        // The cell limit of 1000 is far above the largest T times S here (8 x 7 = 56), so the
        // limit never fires.
        const CtcAlignment a = viterbi_align(rows_matrix(rows), 0, targets, 1000);
        ASSERT_EQ(a.spans.size(), L);
        EXPECT_EQ(a.frame_count, T);
        EXPECT_EQ(a.state_count, 2 * L + 1);
        for (size_t i = 0; i < L; ++i) {
            // first starts at T so that std::min finds the earliest frame.
            std::uint64_t first = T, last = 0;
            float sum = 0;
            int n = 0;
            for (size_t t = 0; t < T; ++t) {
                // Every valid path passes through every odd state, so n is at least 1 and the mean
                // below is defined. Spans end one past their last frame.
                if (path[t] == 2 * i + 1) {
                    first = std::min<std::uint64_t>(first, t);
                    last = t;
                    sum += rows[t][targets[i]];
                    ++n;
                }
            }
            EXPECT_EQ(a.spans[i].token_index, i);
            EXPECT_EQ(a.spans[i].token_id, targets[i]);
            EXPECT_EQ(a.spans[i].start_frame, first) << "trial " << trial;
            EXPECT_EQ(a.spans[i].end_frame, last + 1) << "trial " << trial;
            EXPECT_FLOAT_EQ(a.spans[i].mean_log_prob, sum / static_cast<float>(n));
        }
        // The path mean is the total path score divided by T, compared with a tolerance for float
        // summation order.
        EXPECT_NEAR(a.path_mean_log_prob, best / static_cast<float>(T), 1e-4);
    }
}

// The alignment written plainly from its definition: full score and
// back-pointer tables, state by state.
CtcAlignment reference_align(const std::vector<std::vector<float>>& rows, std::uint64_t blank,
                             const std::vector<std::uint64_t>& targets) {
    const size_t T = rows.size(), L = targets.size(), S = 2 * L + 1;
    auto label = [&](size_t s) { return s % 2 == 0 ? blank : targets[(s - 1) / 2]; };
    // Cells start at -inf, which marks them unreachable; back-pointers default to 0.
    std::vector<std::vector<float>> score(T, std::vector<float>(S, -kInf));
    std::vector<std::vector<size_t>> back(T, std::vector<size_t>(S, 0));
    // Frame 0 may start only in state 0 or state 1.
    score[0][0] = rows[0][blank];
    score[0][1] = rows[0][targets[0]];
    for (size_t t = 1; t < T; ++t) {
        for (size_t s = 0; s < S; ++s) {
            // Ties are broken in this order: stay first, then s-1, then s-2. Each later candidate
            // replaces only when strictly greater. Comparisons with NaN are false, so a NaN
            // candidate never replaces the current choice.
            size_t choice = s;
            float best = score[t - 1][s];
            if (s >= 1 && score[t - 1][s - 1] > best) {
                best = score[t - 1][s - 1];
                choice = s - 1;
            }
            // label(s) != blank selects odd states, and the label check forbids skipping between
            // equal neighbours.
            if (s >= 2 && label(s) != blank && label(s) != label(s - 2) && score[t - 1][s - 2] > best) {
                best = score[t - 1][s - 2];
                choice = s - 2;
            }
            // A non-finite best (NaN, +inf or -inf) leaves the cell at -inf with back-pointer 0. A
            // finite best plus a NaN or infinite emission can still make the cell non-finite.
            if (std::isfinite(best)) {
                score[t][s] = best + rows[t][label(s)];
                back[t][s] = choice;
            }
        }
    }
    // The final blank wins ties (>=). If either score is NaN the comparison is false and S-2 is
    // chosen.
    size_t end = score[T - 1][S - 1] >= score[T - 1][S - 2] ? S - 1 : S - 2;
    // The message must match viterbi_align's exactly, because the test compares the two error
    // strings.
    if (!std::isfinite(score[T - 1][end])) throw Error("CTC alignment failed; emissions cannot cover target transcript");
    std::vector<size_t> path(T);
    path[T - 1] = end;
    // t is unsigned, so the loop stops at 1 and never wraps. With T = 1 it does not run at all.
    for (size_t t = T - 1; t >= 1; --t) path[t - 1] = back[t][path[t]];
    CtcAlignment out;
    for (size_t i = 0; i < L; ++i) {
        // Only the frame bounds are filled; the test compares nothing else from these spans.
        TokenSpan sp{i, targets[i], 0, 0, 0, 0};
        size_t n = 0;
        for (size_t t = 0; t < T; ++t) {
            if (path[t] != 2 * i + 1) continue;
            if (n++ == 0) sp.start_frame = t;
            sp.end_frame = t + 1;
        }
        if (n == 0) throw Error("CTC path skipped target token index " + std::to_string(i));
        out.spans.push_back(sp);
    }
    return out;
}

TEST(Viterbi, MatchesReferenceWithTiesAndSpecialValues) {
    // Few distinct values make ties frequent; NaN and infinities appear too.
    std::mt19937 rng(99);
    // Repeating -1 and -2 weights the draw toward them. The first five values are finite; only
    // special trials reach -inf, NaN and +inf.
    const float values[] = {0.0f, -1.0f, -1.0f, -2.0f, -2.0f, -kInf, std::nanf(""), kInf};
    for (int trial = 0; trial < 400; ++trial) {
        const size_t V = 2 + rng() % 3;
        const size_t L = 1 + rng() % 9;
        // T may be smaller than L, which exercises the cover error.
        const size_t T = 1 + rng() % 30;
        // Every fourth trial, 100 of the 400, draws from all eight values.
        const bool special = trial % 4 == 0;
        std::vector<std::uint64_t> targets(L);
        for (auto& x : targets) x = 1 + rng() % (V - 1);
        std::vector<std::vector<float>> rows(T, std::vector<float>(V));
        for (auto& r : rows)
            for (auto& x : r) x = values[rng() % (special ? 8 : 5)];
        std::string want_error, got_error;
        CtcAlignment want, got;
        try {
            want = reference_align(rows, 0, targets);
        } catch (const Error& e) {
            want_error = e.what();
        }
        try {
            // A limit of 100000 is above the largest T times S here (30 x 19 = 570).
            got = viterbi_align(rows_matrix(rows), 0, targets, 100000);
        } catch (const Error& e) {
            got_error = e.what();
        }
        // Both implementations must either succeed together or fail with the same message.
        ASSERT_EQ(got_error, want_error) << "trial " << trial;
        if (!want_error.empty()) continue;
        ASSERT_EQ(got.spans.size(), want.spans.size());
        for (size_t i = 0; i < L; ++i) {
            EXPECT_EQ(got.spans[i].start_frame, want.spans[i].start_frame) << "trial " << trial;
            EXPECT_EQ(got.spans[i].end_frame, want.spans[i].end_frame) << "trial " << trial;
        }
    }
}

TEST(Viterbi, RowsAndRawLogitsAgree) {
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 3.0f);
    // Both paths get the same frames, and the raw logits are a row-major T x V array.
    const size_t T = 40, V = 6;
    std::vector<float> logits(T * V);
    for (auto& x : logits) x = dist(rng);
    std::vector<std::vector<float>> rows(T);
    for (size_t t = 0; t < T; ++t)
        rows[t] = log_softmax(std::vector<float>(logits.begin() + t * V, logits.begin() + (t + 1) * V));
    const std::vector<std::uint64_t> targets = {1, 2, 2, 5, 3};
    const CtcAlignment a = viterbi_align(rows_matrix(rows), 0, targets, 100000);
    // The raw-logit matrix gets the same T and V; the results must agree on frames and within 1e-5
    // on the scores.
    const CtcAlignment b =
        viterbi_align(EmissionMatrix::from_raw_logits(logits, T, V, "raw", 0.02f), 0, targets, 100000);
    ASSERT_EQ(a.spans.size(), b.spans.size());
    for (size_t i = 0; i < a.spans.size(); ++i) {
        EXPECT_EQ(a.spans[i].start_frame, b.spans[i].start_frame);
        EXPECT_EQ(a.spans[i].end_frame, b.spans[i].end_frame);
        EXPECT_NEAR(a.spans[i].mean_log_prob, b.spans[i].mean_log_prob, 1e-5);
        EXPECT_NEAR(a.spans[i].confidence, b.spans[i].confidence, 1e-5);
    }
    EXPECT_NEAR(a.path_mean_log_prob, b.path_mean_log_prob, 1e-5);
}

TEST(Viterbi, TieRules) {
    // All zero: every path scores the same. State 2 is first reached from
    // state 1 at frame 1 and then stays (stay wins ties); the end prefers the
    // final blank on a tie, so the token holds frame 0 only.
    const auto z = std::vector<std::vector<float>>(5, std::vector<float>(3, 0.0f));
    // 5 frames x 3 states = 15 cells, within the limit of 100.
    CtcAlignment a = viterbi_align(rows_matrix(z), 0, {1}, 100);
    ASSERT_EQ(a.spans.size(), 1u);
    EXPECT_EQ(a.spans[0].start_frame, 0u);
    EXPECT_EQ(a.spans[0].end_frame, 1u);
    EXPECT_EQ(a.spans[0].confidence, 1.0f);

    // Targets 1, 2 over 3 all-zero frames: state 3 is reached at frame 1 by
    // the skip from state 1 and then stays (stay beats s-1 and s-2 on ties).
    CtcAlignment b = viterbi_align(rows_matrix(std::vector<std::vector<float>>(3, std::vector<float>(3, 0.0f))), 0,
                                   {1, 2}, 100);
    EXPECT_EQ(b.spans[0].start_frame, 0u);
    EXPECT_EQ(b.spans[0].end_frame, 1u);
    EXPECT_EQ(b.spans[1].start_frame, 1u);
    EXPECT_EQ(b.spans[1].end_frame, 2u);

    // From s-1 and from s-2 with equal scores: advance by one. At frame 2,
    // state 3 ties between state 2 and state 1 (both 0); stay is -inf.
    CtcAlignment c = viterbi_align(rows_matrix({{0, 0, -kInf}, {0, 0, -kInf}, {-kInf, -kInf, 0}}), 0, {1, 2}, 100);
    EXPECT_EQ(c.spans[0].end_frame, 1u);  // frame 1 is the blank
    EXPECT_EQ(c.spans[1].start_frame, 2u);
}

TEST(Viterbi, ConfidenceAndEqualNeighbours) {
    // Token frames with log-probability ln(0.5).
    const float h = std::log(0.5f);
    // The token's emission ln 0.5 beats the blank's -9 on both frames, so the token holds frames 0
    // and 1 and the path ends in state 1.
    CtcAlignment a = viterbi_align(rows_matrix({{-9, h}, {-9, h}}), 0, {1}, 100);
    EXPECT_NEAR(a.spans[0].confidence, 0.5f, 1e-6);
    EXPECT_EQ(a.spans[0].start_frame, 0u);
    EXPECT_EQ(a.spans[0].end_frame, 2u);
    // Two equal neighbours need a blank between them.
    EXPECT_EQ(error_of([&] { viterbi_align(rows_matrix({{0, 0}, {0, 0}}), 0, {1, 1}, 100); }),
              "CTC alignment failed; emissions cannot cover target transcript");
    // Frames 0 and 2 favour the token and frame 1 the blank, so the path is token, blank, token
    // and the second span starts at 2.
    CtcAlignment c = viterbi_align(rows_matrix({{-5, 0}, {0, -5}, {-5, 0}}), 0, {1, 1}, 100);
    EXPECT_EQ(c.spans[1].start_frame, 2u);
    // Fewer frames than targets.
    EXPECT_EQ(error_of([&] { viterbi_align(rows_matrix({{0, 0, 0}}), 0, {1, 2}, 100); }),
              "CTC alignment failed; emissions cannot cover target transcript");
    // T = 1 with one target ends in state 1.
    CtcAlignment d = viterbi_align(rows_matrix({{-1, -2}}), 0, {1}, 100);
    EXPECT_EQ(d.spans[0].end_frame, 1u);
    EXPECT_FLOAT_EQ(d.path_mean_log_prob, -2.0f);
    // Unreachable token (-inf everywhere) cannot be covered.
    EXPECT_EQ(error_of([&] { viterbi_align(rows_matrix({{0, -kInf}, {0, -kInf}}), 0, {1}, 100); }),
              "CTC alignment failed; emissions cannot cover target transcript");
}

TEST(Viterbi, Checks) {
    // Four frames over a vocabulary of 3, all at -1, serve every check below.
    const auto m = rows_matrix(std::vector<std::vector<float>>(4, std::vector<float>(3, -1.0f)));
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { viterbi_align(m, 0, {}, 100); }, "target token sequence is empty"},
        {[&] { viterbi_align(m, 3, {1}, 100); }, "blank id 3 outside emission vocab size 3"},
        {[&] { viterbi_align(m, 0, {1, 7, 9}, 100); }, "target token id 7 outside emission vocab size 3"},
        {[&] { viterbi_align(m, 0, {1, 0}, 100); },
         "target token index 1 has the blank id 0; the blank cannot be a target"},
        {[&] { viterbi_align(m, 0, {1, 2}, 19); },
         "alignment matrix too large: 4 frames x 5 states = 20 cells; use chunked input or raise "
         "alignment.max_alignment_cells in the bundle"},
        {[&] { viterbi_align(m, 0, {1, 2}, 20); }, ""},
    };
    for (const auto& [fn, message] : cases) EXPECT_EQ(error_of(fn), message);
    // A default EmissionMatrix given empty rows must be refused before any sizing.
    EmissionMatrix empty;
    empty.values = LogProbRows{};
    EXPECT_EQ(error_of([&] { viterbi_align(empty, 0, {1}, 100); }), "CTC emissions are empty");
    // T x S beyond 64 bits.
    RawLogits huge;
    // 2^62 frames x 5 states exceeds 2^64. With the largest possible limit, only the overflow
    // check can fire.
    huge.frames = std::uint64_t{1} << 62;
    huge.vocab = 3;
    EmissionMatrix big;
    big.values = huge;
    EXPECT_EQ(error_of([&] { viterbi_align(big, 0, {1, 2}, ~std::uint64_t{0}); }), "alignment matrix is too large");
}

TEST(Viterbi, NaNPredecessorNeverWins) {
    // A NaN score at state 0 (frame 0 blank) must not replace anything and
    // a NaN current choice is not replaced: state 0 stays NaN -> -inf.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN blank at frame 0 never wins, so the path still enters the token at frame 0.
    CtcAlignment a = viterbi_align(rows_matrix({{nan, -1}, {-1, -1}, {-1, -1}}), 0, {1}, 100);
    EXPECT_EQ(a.spans[0].start_frame, 0u);
}

}  // namespace
}  // namespace kyo
