// Aligned tokens and words (times in seconds, word-timing rules) and the
// words.json / alignment.json writers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ctc.hpp"
#include "core/manifest.hpp"
#include "core/tokenizer.hpp"

namespace kyo {

struct AlignedToken {
    std::optional<std::uint64_t> word_index;  // none for a word separator
    std::string token;
    std::uint64_t token_id = 0;
    float start = 0.0f;
    float end = 0.0f;
    float confidence = 0.0f;
};

struct AlignedWord {
    std::string word;
    float start = 0.0f;
    float end = 0.0f;
    float confidence = 0.0f;
    std::string source;
};

// x to thousandths: x * 1000 rounded half away from zero, / 1000 (32-bit).
float quant(float x);

// Letters and numbers of `text` (ASCII letters/digits, Alphabetic from
// U+00AA, category Number from U+00B2).
std::uint64_t alignment_word_char_count(std::string_view text);

// One token per span, in span order. Throws kyo::Error (internal error) for
// a span whose token_index names no target token.
std::vector<AlignedToken> build_aligned_tokens(const TokenizedTranscript& transcript,
                                               const std::vector<TokenSpan>& spans, float shift, float duration);

// One word per transcript word that received a span, after the word-timing
// rules of `config`. Throws like build_aligned_tokens.
std::vector<AlignedWord> build_aligned_words(const TokenizedTranscript& transcript,
                                             const std::vector<TokenSpan>& spans, const WordTimingConfig& config,
                                             float shift, float duration);

struct AudioInfo {
    std::uint32_t sample_rate = 0;
    float duration = 0.0f;
};

struct TranscriptInfo {
    std::uint64_t word_count = 0;
    std::uint64_t target_token_count = 0;
};

struct AlignmentInfo {
    std::uint64_t frame_count = 0;
    float frame_shift = 0.0f;
    std::uint64_t state_count = 0;
    float path_mean_log_prob = 0.0f;
};

struct AlignmentDocument {
    std::string schema_version;
    std::string source;
    std::string runtime;
    std::string task;
    std::string model_id;
    std::string backend;
    AudioInfo audio;
    TranscriptInfo transcript;
    AlignmentInfo alignment;
    std::vector<AlignedWord> words;
    std::vector<AlignedToken> tokens;
    std::vector<std::string> warnings;
};

AlignmentDocument alignment_document(std::string model_id, std::string backend, std::vector<AlignedWord> words,
                                     std::vector<AlignedToken> tokens, std::vector<std::string> warnings,
                                     std::uint64_t word_count, std::uint64_t target_token_count,
                                     std::uint64_t frame_count, std::uint64_t state_count, std::uint32_t sample_rate,
                                     float duration_sec, float frame_shift_sec, float path_mean_log_prob);

// A 32-bit float as JSON text: the shortest decimal that reads back to the
// same float. Plain notation (always with a fractional part, "1.0") when the
// magnitude is 0 or within [1e-5, 1e16); otherwise an exponent with an
// explicit sign ("1e-7", "1.5e+20"). NaN and infinities are "null".
std::string json_float(float x);

// The pretty JSON texts (two-space indent, no final line break).
std::string words_json(const std::vector<AlignedWord>& words);
std::string alignment_json(const AlignmentDocument& doc);

// Write the texts above. Errors: "create {}" / "write {}" over the system error.
void write_words_json(const std::filesystem::path& path, const std::vector<AlignedWord>& words);
void write_alignment_json(const std::filesystem::path& path, const AlignmentDocument& doc);

}  // namespace kyo
