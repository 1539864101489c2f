/*
 * Tests normalize_transcript by comparing the word texts it returns for each input. words_of also
 * checks that each word's index equals its position and that its text equals its display form. The
 * cases cover punctuation splitting, apostrophes, character folding, lower-casing, scripts other
 * than Latin, and several kinds of whitespace.
 */
#include "core/normalize.hpp"

#include <gtest/gtest.h>

namespace kyo {
namespace {

// Returns only the texts; index and display are checked in place for every word.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    auto words = normalize_transcript(text);
    for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(words[i].index, i);
        EXPECT_EQ(words[i].text, words[i].display);
        out.push_back(words[i].text);
    }
    return out;
}

using W = std::vector<std::string>;

// Input made only of punctuation gives no words. An ASCII apostrophe inside a word is kept
// ("don't", "rock'n'roll"), while apostrophes at word edges and a lone "''" are dropped. Hyphens,
// periods and '%' split or disappear, so "3.14" becomes two words. The U+0130 case gives two words
// because the combining dot left after lower-casing acts as a separator.
TEST(Normalize, Cases) {
    const std::vector<std::pair<std::string, W>> cases = {
        {"", {}},
        {"... !!! --", {}},
        {"Hello, World!", {"hello", "world"}},
        {"Don't", {"don't"}},
        {"Don\xe2\x80\x99t", {"don", "t"}},
        {"'quoted' ''quoted''", {"quoted", "quoted"}},
        {"a '' b", {"a", "b"}},
        {"rock'n'roll", {"rock'n'roll"}},
        {"e-mail 3.14 50%", {"e", "mail", "3", "14", "50"}},
        {"\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3", {"abc"}},          // fullwidth ABC
        {"x\xc2\xb2", {"x2"}},                                        // x²
        {"\xc2\xbd", {"1", "2"}},                                     // ½
        {"\xef\xac\x81ne", {"fine"}},                                 // ﬁ ligature
        {"Ünïcödé", {"ünïcödé"}},
        {"\xe4\xb8\xad\xe6\x96\x87 \xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a", {"\xe4\xb8\xad\xe6\x96\x87", "\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a"}},
        {"\xd9\xa3", {"\xd9\xa3"}},                                   // Arabic-Indic three
        {"a\tb\nc\xc2\xa0""d\r\n\n e", {"a", "b", "c", "d", "e"}},
        // U+0130 lower-cases to i + U+0307; the combining dot is not Alphabetic.
        {"\xc4\xb0stanbul", {"i", "stanbul"}},
        {"\xce\xa3\xce\x91\xce\xa3", {"\xcf\x83\xce\xb1\xcf\x83"}},  // ΣΑΣ: per-character lower-casing, no final sigma
    };
    // The input is printed with any failure, so a broken case can be found.
    for (const auto& [in, expected] : cases) EXPECT_EQ(words_of(in), expected) << in;
}

}  // namespace
}  // namespace kyo
