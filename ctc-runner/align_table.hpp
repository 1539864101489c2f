// CTC forced alignment over raw logits and its kyo_align_ctc_v1 table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CtcTokenSpan {
    int32_t token_index = 0;
    int32_t token_id = 0;
    int32_t start_frame = 0;
    int32_t end_frame = 0;
    float confidence = 0;
    float mean_log_prob = 0;
};

struct CtcAlignmentResult {
    int32_t frames = 0;
    int32_t states = 0;
    float path_mean_log_prob = 0;
    std::vector<CtcTokenSpan> spans;
};

// Log normaliser of one row of logits: m + ln(max(sum exp(x - m), 1e-30)), with
// NaN values ignored for the maximum and a NaN sum counted as below the floor.
float ctc_log_normalizer(const float *row, size_t n);

bool ctc_viterbi_align(const float *logits, int64_t frames, int64_t vocab, int32_t blank,
                       const std::vector<int32_t> &targets, uint64_t max_cells,
                       CtcAlignmentResult &result, std::string &error);

bool write_alignment_tsv(const std::string &path, const CtcAlignmentResult &result);
