#include "core/ctc.hpp"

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

inline bool finite(float x) { return std::fabs(x) <= FLT_MAX; }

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

    // Labels and the states that may be entered by skipping over a blank.
    std::vector<std::uint64_t> label(S);
    std::vector<std::uint8_t> skip(S, 0);
    for (std::uint64_t s = 0; s < S; ++s) {
        label[s] = (s % 2 == 0) ? blank_id : targets[(s - 1) / 2];
        if (s % 2 == 1 && s >= 3 && targets[(s - 1) / 2] != targets[(s - 3) / 2]) skip[s] = 1;
    }

    // Back-pointers: 2 bits a cell (0 stay, 1 from s-1, 2 from s-2).
    const std::uint64_t stride = (S + 3) / 4;
    std::vector<std::uint8_t> back;
    std::vector<float> prev_buf, cur_buf, em;
    std::vector<std::uint8_t> choice;
    try {
        back.assign(T * stride, 0);
        prev_buf.assign(S + 2, kNegInf);
        cur_buf.assign(S + 2, kNegInf);
        em.resize(S);
        choice.assign(S + 3, 0);
    } catch (const std::bad_alloc&) {
        throw Error("alignment matrix is too large");
    } catch (const std::length_error&) {
        throw Error("alignment matrix is too large");
    }
    float* prev = prev_buf.data() + 2;  // prev[-1], prev[-2] stay at -inf
    float* cur = cur_buf.data() + 2;

    {
        const float* row = emissions.frame_values(0);
        prev[0] = row[blank_id];
        prev[1] = row[targets[0]];
    }

    const std::uint64_t* lab = label.data();
    const std::uint8_t* sk = skip.data();
    float* e = em.data();
    std::uint8_t* ch = choice.data();
    for (std::uint64_t t = 1; t < T; ++t) {
        const float* row = emissions.frame_values(t);
        for (std::uint64_t s = 0; s < S; ++s) e[s] = row[lab[s]];
        for (std::uint64_t s = 0; s < S; ++s) {
            const float a = prev[s];
            const float b = prev[static_cast<std::int64_t>(s) - 1];
            const float c = sk[s] ? prev[static_cast<std::int64_t>(s) - 2] : kNegInf;
            float best = a;
            std::uint8_t k = 0;
            // Strictly greater only: ties keep stay over s-1 and the earlier
            // choice over s-2; NaN never wins and is never replaced.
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
        std::uint8_t* out = back.data() + t * stride;
        for (std::uint64_t q = 0; q < stride; ++q) {
            const std::uint8_t* c4 = ch + 4 * q;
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
