// Unicode helpers over UTF-8 text (ICU supplies the character properties).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyo::unicode {

// Decodes valid UTF-8 into scalar values (invalid sequences become U+FFFD).
std::vector<char32_t> decode(std::string_view text);
// Whether `text` is valid UTF-8.
bool valid_utf8(std::string_view text);
// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, char32_t c);

bool is_white_space(char32_t c);  // White_Space property
bool is_alphabetic(char32_t c);   // Alphabetic property
bool is_number(char32_t c);       // general category Nd, Nl or No

// A letter or number as the transcript rules count them: ASCII letters and
// digits, from U+00AA the Alphabetic property, from U+00B2 category Number.
bool is_letter_or_number(char32_t c);
// ASCII digit, or from U+00B2 a character of category Number.
bool is_number_char(char32_t c);

// `text` without leading and trailing White_Space characters.
std::string_view trim(std::string_view text);
// Pieces of `text` between runs of White_Space characters (no empty pieces).
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace kyo::unicode
