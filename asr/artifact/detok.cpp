/*
 * Checks how much of a byte string is valid UTF-8, and loads a table that maps integer ids to byte
 * strings for decoding. The table file is a little-endian 32-bit entry count, then each entry as a
 * 16-bit little-endian length followed by its bytes. decode() joins the entries of the given ids
 * and cuts the result at its first invalid UTF-8 byte.
 */
#include "detok.h"

#include "regular_file.h"

size_t valid_utf8_prefix_len(const char* s, size_t n) {
    const auto* b = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < n) {
        const unsigned char c = b[i];
        size_t need;
        // For some lead bytes the second byte's range narrows: E0 needs at least A0 and F0 at
        // least 90 (no overlong forms), ED allows at most 9F (no surrogates), and F4 at most 8F
        // (nothing past U+10FFFF).
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Lone continuation bytes, C0, C1 and F5 and above never start a valid sequence.
            return i;
        }
        // Here n - i <= need means that fewer than need bytes follow the lead: "\xE2\x82" at the
        // end has n - i = 2 with need 2, so the prefix stops before it.
        if (n - i <= need) return i;  // the sequence runs past the end
        if (b[i + 1] < lo || b[i + 1] > hi) return i;
        for (size_t k = 2; k <= need; ++k)
            if (b[i + k] < 0x80 || b[i + k] > 0xBF) return i;
        i += need + 1;
    }
    return i;
}

void trim_partial_utf8(std::string& text) {
    // Everything from the first invalid or incomplete sequence onward is dropped, not only a
    // character cut off at the end.
    text.resize(valid_utf8_prefix_len(text.data(), text.size()));
}

bool Detok::load(const std::string& path, std::string* why) {
    std::vector<char> bytes;
    if (!read_file(path, bytes, why)) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    const auto fail = [&](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (size < 4) return fail("the file ends before the entry count");
    const uint32_t count = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    std::vector<std::string> t;
    // The reservation is bounded by what the file could hold, so a large count does not force a
    // large allocation up front.
    const uint64_t room = static_cast<uint64_t>(size - 4) / 2;  // each entry takes at least 2 bytes
    t.reserve(static_cast<size_t>(count < room ? count : room));
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - at < 2) return fail("the file ends before its last entry");
        const size_t len = size_t(b[at]) | size_t(b[at + 1]) << 8;
        at += 2;
        if (size - at < len) return fail("the file ends before its last entry");
        t.emplace_back(bytes.data() + at, len);
        at += len;
    }
    // The table is replaced only after every entry has been read; a failed load leaves the
    // previous table in place.
    table.swap(t);
    return true;
}

std::string Detok::decode(const int32_t* ids, size_t n) const {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const int32_t id = ids[i];
        // Ids outside the table are skipped.
        if (id < 0 || static_cast<size_t>(id) >= table.size()) continue;
        out += table[static_cast<size_t>(id)];
    }
    trim_partial_utf8(out);
    return out;
}
