/*
 * Finds the single most likely CTC alignment of a known target sequence to per-frame logits, and
 * reports for each target token the frames it covers and a confidence. ctc_viterbi_align checks
 * its inputs and builds the blank-interleaved state sequence. It then runs a max-product pass over
 * frames, keeping one byte of backpointer per frame and state. Walking those backpointers back
 * from the last frame recovers one state per frame. Only that final path is scored with
 * log-probabilities from ctc_log_normalizer, and write_alignment_tsv writes the result as a header
 * line, a column line and one row per token.
 */
#include "align_table.hpp"

#include "status.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

// Log-sum-exp of a row: subtracting the maximum m first keeps every exp term at most 1, so the sum
// cannot overflow; e.g. row {2, 0} gives m = 2, s = 1 + e^-2 ≈ 1.135, result ≈ 2.127.
float ctc_log_normalizer(const float *row, size_t n) {
    float m = -std::numeric_limits<float>::infinity();
    for (size_t v = 0; v < n; ++v)
        if (row[v] > m) m = row[v];
    float s = 0.0f;
    for (size_t v = 0; v < n; ++v) s += std::exp(row[v] - m);
    if (!(s >= 1e-30f)) s = 1e-30f;  // also a NaN sum
    return m + std::log(s);
}

// logits is frames × vocab, row-major; result is assigned only on success, and each failure sets
// error instead.
bool ctc_viterbi_align(const float *logits, int64_t frames, int64_t vocab, int32_t blank,
                       const std::vector<int32_t> &targets, uint64_t max_cells,
                       CtcAlignmentResult &result, std::string &error) {
    if (!logits || frames < 1 || vocab < 1) {
        error = "empty CTC logits";
        return false;
    }
    if (blank < 0 || blank >= vocab) {
        error = "blank id outside vocab";
        return false;
    }
    if (targets.empty()) {
        error = "empty CTC target";
        return false;
    }
    for (int32_t id : targets) {
        if (id < 0 || id >= vocab) {
            error = "target id outside vocab";
            return false;
        }
    }
    const uint64_t T = uint64_t(frames);
    const uint64_t S = 2 * uint64_t(targets.size()) + 1;
    // The division test keeps T * S from overflowing before it is compared with max_cells, which
    // bounds the one-byte backpointer matrix; capping S lets state indices fit the int32 and
    // uint32 fields used below.
    if (S > uint64_t(INT32_MAX) || T > std::numeric_limits<uint64_t>::max() / S || T * S > max_cells) {
        error = "CTC alignment matrix too large";
        return false;
    }

    const float NEG_INF = -std::numeric_limits<float>::infinity();
    std::vector<int32_t> label;
    std::vector<float> norm, prev, cur;
    std::vector<uint8_t> back;  // 0: stay, 1: from s - 1, 2: from s - 2
    try {
        label.resize(S);
        norm.resize(T);
        prev.assign(S, NEG_INF);
        cur.assign(S, NEG_INF);
        back.assign(T * S, 0);
    } catch (const std::bad_alloc &) {
        error = "CTC alignment matrix too large";
        return false;
    }
    // Even states are blanks and odd states are targets; e.g. targets {5, 7} give S = 5 with
    // labels {blank, 5, blank, 7, blank}.
    for (uint64_t s = 0; s < S; ++s) label[s] = (s % 2 == 0) ? blank : targets[s / 2];
    for (uint64_t t = 0; t < T; ++t) norm[t] = ctc_log_normalizer(logits + t * vocab, size_t(vocab));

    // Only the leading blank and the first target can start a path. Raw logits are enough here and
    // in the loop, because every path adds one logit per frame, so a frame's normalizer shifts all
    // paths equally and cannot change the best one.
    prev[0] = logits[blank];
    prev[1] = logits[targets[0]];
    for (uint64_t t = 1; t < T; ++t) {
        const float *row = logits + t * vocab;
        uint8_t *bk = back.data() + t * S;
        for (uint64_t s = 0; s < S; ++s) {
            float best = prev[s];
            uint8_t choice = 0;
            if (s >= 1 && prev[s - 1] > best) {
                best = prev[s - 1];
                choice = 1;
            }
            // Skipping the blank between two targets is allowed only when their labels differ;
            // with targets {4, 4} the blank between them must be visited, or the two tokens would
            // read as one.
            if (s >= 2 && label[s] != blank && label[s] != label[s - 2] && prev[s - 2] > best) {
                best = prev[s - 2];
                choice = 2;
            }
            // A state that no predecessor reaches stays -inf; its backpointer is never followed,
            // since backtracking starts at a finite state and every finite state's choice points
            // to a finite predecessor.
            if (std::isfinite(best)) {
                cur[s] = best + row[label[s]];
                bk[s] = choice;
            } else {
                cur[s] = NEG_INF;
                bk[s] = 0;
            }
        }
        prev.swap(cur);
        if (t % 256 == 0) omni_progress_step();
    }

    // A complete path ends in the final blank or the last target; the strict comparison gives ties
    // to the final blank.
    uint64_t state = S - 1;
    if (prev[S - 2] > prev[S - 1]) state = S - 2;
    if (!std::isfinite(prev[state])) {
        error = "CTC alignment failed";
        return false;
    }
    std::vector<uint32_t> path(T);
    path[T - 1] = uint32_t(state);
    // Each backpointer is the step back in state index (0, 1 or 2) taken to reach the state at
    // frame t, so subtracting it gives the state at frame t - 1.
    for (uint64_t t = T - 1; t >= 1; --t) {
        state -= back[t * S + state];
        path[t - 1] = uint32_t(state);
    }

    const size_t L = targets.size();
    std::vector<float> span_sum(L, 0.0f);
    std::vector<int64_t> span_n(L, 0), span_first(L, -1), span_last(L, -1);
    float path_sum = 0.0f;
    for (uint64_t t = 0; t < T; ++t) {
        const uint32_t s = path[t];
        const float lp = logits[t * vocab + label[s]] - norm[t];
        path_sum += lp;
        // Blank frames count only in the path mean; target j owns state 2j + 1, e.g. s = 3 is
        // target 1.
        if (s % 2 == 1) {
            const size_t j = s / 2;
            span_sum[j] += lp;
            ++span_n[j];
            if (span_first[j] < 0) span_first[j] = int64_t(t);
            span_last[j] = int64_t(t);
        }
    }
    CtcAlignmentResult r;
    r.frames = int32_t(frames);
    r.states = int32_t(S);
    r.path_mean_log_prob = path_sum / float(T);
    r.spans.reserve(L);
    for (size_t j = 0; j < L; ++j) {
        if (span_n[j] == 0) {
            error = "CTC path skipped target token";
            return false;
        }
        CtcTokenSpan sp;
        sp.token_index = int32_t(j);
        sp.token_id = targets[j];
        sp.start_frame = int32_t(span_first[j]);
        // end_frame is exclusive: a token seen at frames 3 to 5 gets start 3, end 6.
        sp.end_frame = int32_t(span_last[j] + 1);
        sp.mean_log_prob = span_sum[j] / float(span_n[j]);
        // The exp of a mean log-probability is the geometric mean of the per-frame probabilities,
        // e.g. mean -0.105 gives ≈ 0.90; fmin keeps rounding from reporting more than 1.
        sp.confidence = std::fmin(1.0f, std::exp(sp.mean_log_prob));
        r.spans.push_back(sp);
    }
    result = std::move(r);
    return true;
}

// Returns false when the file cannot be opened, any write fails or closing fails, in which case a
// partly written file may remain; %.9g prints enough digits to read each float back unchanged.
bool write_alignment_tsv(const std::string &path, const CtcAlignmentResult &result) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fprintf(f, "kyo_align_ctc_v1\tframes\t%d\tstates\t%d\tpath_mean_log_prob\t%.9g\n",
                           result.frames, result.states, double(result.path_mean_log_prob)) > 0;
    ok = ok && std::fprintf(f, "token_index\ttoken_id\tstart_frame\tend_frame\tconfidence\tmean_log_prob\n") > 0;
    for (size_t i = 0; ok && i < result.spans.size(); ++i) {
        const CtcTokenSpan &s = result.spans[i];
        ok = std::fprintf(f, "%d\t%d\t%d\t%d\t%.9g\t%.9g\n", s.token_index, s.token_id, s.start_frame,
                          s.end_frame, double(s.confidence), double(s.mean_log_prob)) > 0;
    }
    if (std::fclose(f) != 0) ok = false;
    return ok;
}
