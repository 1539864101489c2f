// Tokenizer: normalised words to the target token ids of the CTC alignment,
// one token per known character, with an optional separator between words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/manifest.hpp"
#include "core/normalize.hpp"

namespace kyo {

struct TargetToken {
    std::optional<std::uint64_t> word_index;  // none for a word separator
    std::string token;                        // vocabulary text of token_id
    std::uint64_t token_id = 0;
};

struct TokenizedTranscript {
    std::vector<NormalizedWord> words;
    std::vector<TargetToken> tokens;  // position = token index
};

// The display texts of the words that got no token (no character of theirs
// is in the vocabulary), in transcript order.
std::vector<std::string> words_without_tokens(const TokenizedTranscript& tokenized);

struct Tokenizer {
    std::optional<std::uint64_t> word_separator_id;
    std::optional<std::uint64_t> unknown_id;
    std::vector<std::string> vocabulary;
    std::unordered_map<std::string, std::uint64_t> ids_by_token;
    std::uint64_t blank_id = 0;

    // Builds the tokenizer from the bundle's vocabulary file (`token_table`,
    // relative to `bundle_root`). Throws kyo::Error.
    static Tokenizer from_config(const std::filesystem::path& bundle_root, const TokenizerConfig& config);

    // Throws "transcript contains no tokens supported by this bundle" when no
    // token results.
    TokenizedTranscript tokenize_words(std::vector<NormalizedWord> words) const;
};

}  // namespace kyo
