// CTC Viterbi forced alignment: the most probable CTC path that spells the
// target tokens, and every token's frames and confidence.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/emissions.hpp"

namespace kyo {

struct TokenSpan {
    std::uint64_t token_index = 0;
    std::uint64_t token_id = 0;
    std::uint64_t start_frame = 0;
    std::uint64_t end_frame = 0;  // exclusive
    float confidence = 0.0f;      // min(1, e^mean_log_prob)
    float mean_log_prob = 0.0f;
};

struct CtcAlignment {
    std::vector<TokenSpan> spans;
    std::uint64_t frame_count = 0;
    std::uint64_t state_count = 0;
    float path_mean_log_prob = 0.0f;
};

// Aligns `targets` (token ids, none equal to `blank_id`) through the
// emissions. Refuses more than `max_cells` frames x states. Throws kyo::Error.
CtcAlignment viterbi_align(const EmissionMatrix& emissions, std::uint64_t blank_id,
                           const std::vector<std::uint64_t>& targets, std::uint64_t max_cells);

}  // namespace kyo
