#include "core/ctc.hpp"

#include <emmintrin.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "core/error.hpp"
#include "driver/progress.hpp"

namespace kyo {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

inline bool finite(float x) { return std::fabs(x) <= FLT_MAX; }  // false for NaN

// One frame of the recurrence for states [from, to): cur[s] and the choice
// ch[s] from prev (which has two -inf cells before it), the skip additions
// and the emissions.
inline void step_scalar(const float* prev, const float* skip_add, const float* e, float* cur, std::int32_t* ch,
                        std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t s = from; s < to; ++s) {
        const float a = prev[s];
        const float b = prev[static_cast<std::int64_t>(s) - 1];
        const float c = prev[static_cast<std::int64_t>(s) - 2] + skip_add[s];
        // Strictly greater only: ties keep stay over s-1 and the earlier
        // choice over s-2; NaN never wins and is never replaced.
        float best = a;
        std::int32_t k = 0;
        if (b > best) {
            best = b;
            k = 1;
        }
        if (c > best) {
            best = c;
            k = 2;
        }
        const bool ok = finite(best);
        cur[s] = ok ? best + e[s] : kNegInf;
        ch[s] = ok ? k : 0;
    }
}

// The same, four states at a time. The SSE comparisons are ordered ("greater
// than" and "less or equal" are false when either side is NaN), exactly like
// the scalar ones.
void step(const float* prev, const float* skip_add, const float* e, float* cur, std::int32_t* ch, std::uint64_t S) {
    const __m128 neg_inf = _mm_set1_ps(kNegInf);
    const __m128 max_finite = _mm_set1_ps(FLT_MAX);
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128i one = _mm_set1_epi32(1);
    const __m128i two = _mm_set1_epi32(2);
    std::uint64_t s = 0;
    for (; s + 4 <= S; s += 4) {
        const __m128 a = _mm_loadu_ps(prev + s);
        const __m128 b = _mm_loadu_ps(prev + s - 1);
        const __m128 c = _mm_add_ps(_mm_loadu_ps(prev + s - 2), _mm_loadu_ps(skip_add + s));
        const __m128 gb = _mm_cmpgt_ps(b, a);
        __m128 best = _mm_or_ps(_mm_and_ps(gb, b), _mm_andnot_ps(gb, a));
        __m128i k = _mm_and_si128(_mm_castps_si128(gb), one);
        const __m128 gc = _mm_cmpgt_ps(c, best);
        best = _mm_or_ps(_mm_and_ps(gc, c), _mm_andnot_ps(gc, best));
        k = _mm_or_si128(_mm_and_si128(_mm_castps_si128(gc), two), _mm_andnot_si128(_mm_castps_si128(gc), k));
        const __m128 ok = _mm_cmple_ps(_mm_andnot_ps(sign, best), max_finite);
        const __m128 score = _mm_add_ps(best, _mm_loadu_ps(e + s));
        _mm_storeu_ps(cur + s, _mm_or_ps(_mm_and_ps(ok, score), _mm_andnot_ps(ok, neg_inf)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ch + s), _mm_and_si128(_mm_castps_si128(ok), k));
    }
    step_scalar(prev, skip_add, e, cur, ch, s, S);
}

}  // namespace

CtcAlignment viterbi_align(const EmissionMatrix& emissions, std::uint64_t blank_id,
                           const std::vector<std::uint64_t>& targets, std::uint64_t max_cells) {
    const std::uint64_t T = emissions.frame_count();
    if (T == 0) throw Error("CTC emissions are empty");
    const std::uint64_t L = targets.size();
    if (L == 0) throw Error("target token sequence is empty");
    const std::uint64_t V = emissions.vocab_size();
    if (blank_id >= V)
        throw Error("blank id " + std::to_string(blank_id) + " outside emission vocab size " + std::to_string(V));
    for (std::uint64_t id : targets) {
        if (id >= V)
            throw Error("target token id " + std::to_string(id) + " outside emission vocab size " + std::to_string(V));
    }
    // A blank among the targets would be aligned as if it were silence.
    for (std::uint64_t i = 0; i < L; ++i) {
        if (targets[i] == blank_id)
            throw Error("target token index " + std::to_string(i) + " has the blank id " + std::to_string(blank_id) +
                        "; the blank cannot be a target");
    }
    const std::uint64_t S = 2 * L + 1;
    if (S > std::numeric_limits<std::uint64_t>::max() / T) throw Error("alignment matrix is too large");
    const std::uint64_t cells = T * S;
    if (cells > max_cells)
        throw Error("alignment matrix too large: " + std::to_string(T) + " frames x " + std::to_string(S) +
                    " states = " + std::to_string(cells) +
                    " cells; use chunked input or raise alignment.max_alignment_cells in the bundle");

    // Labels, and for every state what a skip over the blank two states back
    // adds: 0 where it is allowed (into a token state whose token differs from
    // the previous token), -inf elsewhere. A disallowed candidate becomes -inf
    // or NaN, and neither ever wins a strict comparison.
    std::vector<std::uint64_t> label(S);
    std::vector<float> skip_add(S, kNegInf);
    for (std::uint64_t s = 0; s < S; ++s) {
        label[s] = (s % 2 == 0) ? blank_id : targets[(s - 1) / 2];
        if (s % 2 == 1 && s >= 3 && targets[(s - 1) / 2] != targets[(s - 3) / 2]) skip_add[s] = 0.0f;
    }

    // Back-pointers: 2 bits a cell (0 stay, 1 from s-1, 2 from s-2), packed
    // four to a byte, one row of bytes per frame.
    const std::uint64_t stride = (S + 3) / 4;
    std::vector<std::uint8_t> back;
    std::vector<float> prev_buf, cur_buf, em;
    std::vector<std::int32_t> choice;
    std::vector<std::uint32_t> label32;
    try {
        back.assign(T * stride, 0);
        prev_buf.assign(S + 2, kNegInf);
        cur_buf.assign(S + 2, kNegInf);
        em.resize(S);
        choice.assign(4 * stride, 0);
        if (V <= std::numeric_limits<std::uint32_t>::max()) label32.assign(label.begin(), label.end());
    } catch (const std::bad_alloc&) {
        throw Error("alignment matrix is too large");
    } catch (const std::length_error&) {
        throw Error("alignment matrix is too large");
    }
    float* prev = prev_buf.data() + 2;  // prev[-1] and prev[-2] stay -inf
    float* cur = cur_buf.data() + 2;

    {
        const float* row = emissions.frame_values(0);
        prev[0] = row[blank_id];
        prev[1] = row[targets[0]];
    }

    const float* sk = skip_add.data();
    float* e = em.data();
    std::int32_t* ch = choice.data();
    for (std::uint64_t t = 1; t < T; ++t) {
        const float* row = emissions.frame_values(t);
        if (!label32.empty()) {
            const std::uint32_t* lab = label32.data();
            for (std::uint64_t s = 0; s < S; ++s) e[s] = row[lab[s]];
        } else {
            for (std::uint64_t s = 0; s < S; ++s) e[s] = row[label[s]];
        }
        step(prev, sk, e, cur, ch, S);
        std::uint8_t* out = back.data() + t * stride;
        for (std::uint64_t q = 0; q < stride; ++q) {
            const std::int32_t* c4 = ch + 4 * q;
            out[q] = static_cast<std::uint8_t>(c4[0] | (c4[1] << 2) | (c4[2] << 4) | (c4[3] << 6));
        }
        std::swap(prev, cur);
        if (t % 256 == 0) progress::add_work(1);
    }

    const float final_blank = prev[S - 1];
    const float final_token = prev[S - 2];
    const std::uint64_t end_state = (final_blank >= final_token) ? S - 1 : S - 2;
    if (!finite(prev[end_state])) throw Error("CTC alignment failed; emissions cannot cover target transcript");

    std::vector<std::uint64_t> path(T);
    path[T - 1] = end_state;
    for (std::uint64_t t = T - 1; t >= 1; --t) {
        const std::uint64_t s = path[t];
        const unsigned k = (back[t * stride + s / 4] >> ((s % 4) * 2)) & 3u;
        path[t - 1] = s - k;
    }

    CtcAlignment out;
    out.frame_count = T;
    out.state_count = S;

    struct Acc {
        std::uint64_t n = 0, first = 0, last = 0;
        float sum = 0.0f;
    };
    std::vector<Acc> acc(L);
    float path_sum = 0.0f;
    for (std::uint64_t t = 0; t < T; ++t) {
        const std::uint64_t s = path[t];
        const float lp = emissions.frame_values(t)[label[s]] - emissions.frame_normalizer(t);
        path_sum += lp;
        if (s % 2 == 1) {
            Acc& a = acc[(s - 1) / 2];
            if (a.n == 0) a.first = t;
            a.last = t;
            ++a.n;
            a.sum += lp;
        }
    }
    out.path_mean_log_prob = path_sum / static_cast<float>(T);

    out.spans.reserve(L);
    for (std::uint64_t i = 0; i < L; ++i) {
        const Acc& a = acc[i];
        if (a.n == 0) throw Error("CTC path skipped target token index " + std::to_string(i));
        TokenSpan sp;
        sp.token_index = i;
        sp.token_id = targets[i];
        sp.start_frame = a.first;
        sp.end_frame = a.last + 1;
        sp.mean_log_prob = a.sum / static_cast<float>(a.n);
        sp.confidence = std::fmin(1.0f, std::exp(sp.mean_log_prob));
        out.spans.push_back(sp);
    }
    return out;
}

}  // namespace kyo
