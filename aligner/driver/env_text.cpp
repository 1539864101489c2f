/*
 * Text helpers for the driver, built on ICU: UTF-8 checking and repair, white-space trimming,
 * lower-casing, and escaping of control characters. decode_one reads one code point with U8_NEXT,
 * and utf8_lossy, trimmed_end and escaped all walk their input with it. escape_controls runs
 * utf8_lossy before escaped, so escaped meets ill-formed bytes only through quote_text.
 */
#include "env_text.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>

#include "core/error.hpp"
#include "core/unicode.hpp"

namespace kyo {

namespace {

// Decodes one code point at `i`; returns its length, or 0 when ill-formed.
size_t decode_one(std::string_view s, size_t i, UChar32& out) {
    int32_t pos = static_cast<int32_t>(i);
    const int32_t len = static_cast<int32_t>(s.size());
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
    // U8_NEXT gives a negative code point for an ill-formed sequence, and returning 0 separates
    // that from every real length, which is at least 1.
    if (c < 0) return 0;
    out = c;
    return static_cast<size_t>(pos) - i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return unicode::valid_utf8(s); }

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        UChar32 c;
        size_t n = decode_one(s, i, c);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // U8_NEXT consumed the maximal ill-formed prefix; skip at least one byte.
            int32_t pos = static_cast<int32_t>(i);
            UChar32 dummy;
            U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), dummy);
            // If the decoder did not move, one byte is still skipped so the loop always advances;
            // each maximal ill-formed prefix gives one U+FFFD.
            i = static_cast<size_t>(pos) > i ? static_cast<size_t>(pos) : i + 1;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {
// The end of `s` with trailing White_Space removed, never below `begin`. Example: "a" then U+3000
// (four bytes in all) steps back from 4 over two continuation bytes to 1, decodes a space ending
// at 4, and returns 1.
size_t trimmed_end(std::string_view s, size_t begin) {
    size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        UChar32 c;
        size_t n = decode_one(s, start, c);
        if (n == 0 || start + n != end || !u_isUWhiteSpace(c)) break;
        end = start;
    }
    return end;
}
}  // namespace

std::string trim_unicode(std::string_view s) { return std::string(unicode::trim(s)); }

std::string trim_end_unicode(std::string_view s) { return std::string(s.substr(0, trimmed_end(s, 0))); }

std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower_unicode(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

// `s` with control characters escaped, and with quotes and backslashes
// too when `quoting`; an ill-formed byte becomes "\u{fffd}".
std::string escaped(std::string_view s, bool quoting) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        UChar32 c;
        size_t n = decode_one(s, i, c);
        if (n == 0) {
            // Only one byte is skipped here, so an ill-formed run of two bytes gives two escapes.
            out += "\\u{fffd}";
            ++i;
            continue;
        }
        switch (c) {
            case '"': out += quoting ? "\\\"" : "\""; break;
            case '\\': out += quoting ? "\\\\" : "\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    return out;
}

}  // namespace

std::string quote_text(std::string_view s) { return "\"" + escaped(s, true) + "\""; }

std::string escape_controls(std::string_view s) { return escaped(utf8_lossy(s), false); }

std::string terminal_error_report(const Error& error) {
    const std::vector<std::string>& chain = error.chain();
    Error shown(escape_controls(chain.back()));
    // The chain is rebuilt from its last message outward, so chain[0] stays outermost; with one
    // message the loop does not run.
    for (size_t i = chain.size() - 1; i-- > 0;) shown = Error(escape_controls(chain[i]), shown);
    return shown.report();
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    // An empty value is valid UTF-8 and comes back as an empty string, not none.
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}

}  // namespace kyo
