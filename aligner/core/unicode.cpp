/*
 * UTF-8 helpers built on ICU: decoding to code points, validation, encoding, character classes
 * from ICU properties, and trimming and splitting on Unicode white space. decode, trim and
 * split_white_space read with ICU's U8_NEXT and treat a bad sequence as U+FFFD, so they never
 * fail; only valid_utf8 reports a bad sequence.
 */
#include "core/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kyo::unicode {

std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    // There are never more code points than bytes, so this reserve is enough.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        // U8_NEXT gives a negative value for a bad sequence and has already advanced i past it.
        out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
    }
    return out;
}

bool valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c < 0) return false;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    // Example: U+00E9 takes the second branch and becomes 0xC3 0xA9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_number(char32_t c) {
    const auto cat = u_charType(static_cast<UChar32>(c));
    // Decimal-digit, letter and other numbers together: every Number category.
    return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

bool is_letter_or_number(char32_t c) {
    // ASCII is answered without calling ICU.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (c >= 0xAA && is_alphabetic(c)) return true;
    if (c >= 0xB2 && is_number(c)) return true;
    return false;
}

bool is_number_char(char32_t c) { return (c >= '0' && c <= '9') || (c >= 0xB2 && is_number(c)); }

namespace {
// Length of the UTF-8 sequence at `i` and its scalar (U+FFFD when invalid).
char32_t next(std::string_view t, size_t& i) {
    const auto* s = reinterpret_cast<const uint8_t*>(t.data());
    auto pos = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(s, pos, static_cast<int32_t>(t.size()), c);
    // i moves past the sequence by at least one byte, so the callers' loops always make progress.
    i = static_cast<size_t>(pos);
    return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}
}  // namespace

std::string_view trim(std::string_view text) {
    size_t i = 0;
    size_t start = text.size();
    size_t end = 0;
    while (i < text.size()) {
        size_t at = i;
        char32_t c = next(text, i);
        if (!is_white_space(c)) {
            // start marks the first non-white code point and end the byte after the latest one: "
            // a b " gives "a b".
            if (start == text.size()) start = at;
            end = i;
        }
    }
    // Empty or all-white-space text gives an empty view at its end.
    if (start == text.size()) return text.substr(text.size());
    return text.substr(start, end - start);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    size_t piece = std::string_view::npos;
    while (i < text.size()) {
        size_t at = i;
        char32_t c = next(text, i);
        if (is_white_space(c)) {
            if (piece != std::string_view::npos) {
                // A piece ends at the first white code point after it, so runs of white space
                // yield no empty pieces.
                out.push_back(text.substr(piece, at - piece));
                piece = std::string_view::npos;
            }
        } else if (piece == std::string_view::npos) {
            piece = at;
        }
    }
    // The last piece runs to the end when the text ends without white space.
    if (piece != std::string_view::npos) out.push_back(text.substr(piece));
    return out;
}

}  // namespace kyo::unicode
