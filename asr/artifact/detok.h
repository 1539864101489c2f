// Detokenizer table ("detok.bin"): token id -> bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Length of the longest prefix of [s, s + n) that is well-formed UTF-8.
size_t valid_utf8_prefix_len(const char* s, size_t n);
// Cuts text to its longest well-formed UTF-8 prefix.
void trim_partial_utf8(std::string& text);

struct Detok {
    std::vector<std::string> table;

    // Reads the table; false (table unchanged) when the file is missing, no
    // regular file, changed while it was read, shorter than its count, or
    // ends inside an entry. *why, when given, then holds the reason.
    bool load(const std::string& path, std::string* why = nullptr);
    // Bytes of ids in order (ids outside the table skipped), cut to
    // well-formed UTF-8.
    std::string decode(const int32_t* ids, size_t n) const;
};
