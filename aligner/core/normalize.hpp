// Transcript normalisation: the transcript reduced to a plain list of words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyo {

struct NormalizedWord {
    std::uint64_t index = 0;  // position among the words kept
    std::string text;         // what the tokenizer reads
    std::string display;      // what the outputs show (same text here)
};

// NFKC, full lower-casing, everything but letters, numbers and U+0027 turned
// into spaces, split at white space, apostrophes trimmed from both ends,
// empty words dropped. Never fails; the result may be empty.
std::vector<NormalizedWord> normalize_transcript(std::string_view transcript);

}  // namespace kyo
