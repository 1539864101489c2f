/*
 * Turns a transcript into its list of words for alignment. The text is NFKC-folded, each character
 * is given its full lower-case mapping without context, every character except letters, numbers
 * and the apostrophe becomes a space, and the result is split on white space with apostrophes
 * trimmed from both ends of each piece.
 */
#include "core/normalize.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "core/unicode.hpp"

namespace kyo {

namespace {

// NFKC of `text` (invalid UTF-8 becomes U+FFFD), as UTF-16.
icu::UnicodeString nfkc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    icu::UnicodeString src = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // If ICU cannot supply the normalizer, the decoded text is returned unnormalized rather than
    // failing.
    if (U_FAILURE(status)) return src;
    icu::UnicodeString out = n->normalize(src, status);
    if (U_FAILURE(status)) return src;
    return out;
}

// Appends the full lower-case mapping of the one character `c` (no locale
// rules, no context).
void append_lower(std::u32string& out, char32_t c) {
    // ASCII fast path: only A–Z change, shifting by 32 (0x41 'A' becomes 0x61 'a').
    if (c < 0x80) {
        out += (c >= 'A' && c <= 'Z') ? static_cast<char32_t>(c + 32) : c;
        return;
    }
    UChar src[2];
    int32_t len = 0;
    U16_APPEND_UNSAFE(src, len, static_cast<UChar32>(c));
    UChar dst[16];
    UErrorCode status = U_ZERO_ERROR;
    // An empty locale name selects root rules. One character may map to several, which is why the
    // result is a buffer; a result longer than 16 units keeps the character unchanged.
    int32_t n = u_strToLower(dst, 16, src, len, "", &status);
    if (U_FAILURE(status) || n > 16) {
        out += c;
        return;
    }
    for (int32_t i = 0; i < n;) {
        UChar32 x;
        U16_NEXT(dst, i, n, x);
        out += static_cast<char32_t>(x);
    }
}

}  // namespace

std::vector<NormalizedWord> normalize_transcript(std::string_view transcript) {
    const icu::UnicodeString folded = nfkc(transcript);

    // Lower-casing and cleaning in one pass: letters, numbers and U+0027 stay,
    // everything else becomes a space.
    std::u32string lowered;
    lowered.reserve(static_cast<size_t>(folded.length()));
    for (int32_t i = 0; i < folded.length();) {
        // char32At plus U16_LENGTH steps one code point at a time, and an unpaired surrogate
        // advances by one unit.
        UChar32 c = folded.char32At(i);
        i += U16_LENGTH(c);
        append_lower(lowered, static_cast<char32_t>(c));
    }
    std::string cleaned;
    cleaned.reserve(lowered.size());
    for (char32_t c : lowered) {
        if (c == U'\'' || unicode::is_letter_or_number(c))
            unicode::append_utf8(cleaned, c);
        else
            cleaned += ' ';
    }

    std::vector<NormalizedWord> words;
    for (std::string_view piece : unicode::split_white_space(cleaned)) {
        size_t a = 0;
        size_t b = piece.size();
        while (a < b && piece[a] == '\'') ++a;
        while (b > a && piece[b - 1] == '\'') --b;
        // A piece made only of apostrophes, such as "''", is dropped.
        if (a == b) continue;
        NormalizedWord w;
        // Indices are assigned after dropping such pieces, so they run 0, 1, 2, … with no gaps.
        w.index = words.size();
        w.text.assign(piece.substr(a, b - a));
        w.display = w.text;
        words.push_back(std::move(w));
    }
    return words;
}

}  // namespace kyo
