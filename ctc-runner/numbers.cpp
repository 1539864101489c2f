/*
 * Parses option, environment and manifest text into numbers. Each parser requires strto* to
 * consume the whole text and writes the result only on success, so a failed parse leaves out
 * unchanged.
 */
#include "numbers.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

bool parse_int_range(const char *text, int64_t min, int64_t max, int64_t &out) {
    if (!text || !*text) return false;
    // errno is cleared because strtoll sets it only on overflow, and ERANGE is then the only sign
    // that the clamped value was out of range.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) return false;
    if (v < min || v > max) return false;
    out = v;
    return true;
}

bool parse_u64_min(const char *text, uint64_t min, uint64_t &out) {
    if (!text || !*text) return false;
    const char *p = text;
    while (std::isspace((unsigned char)*p)) ++p;
    // strtoull would accept "-1" and wrap it to the largest value, so any minus sign goes through
    // the signed parser, where negatives are refused; "-0" still gives 0.
    if (*p == '-') {
        int64_t v = 0;
        if (!parse_int_range(text, INT64_MIN, INT64_MAX, v)) return false;
        if (v < 0 || uint64_t(v) < min) return false;
        out = uint64_t(v);
        return true;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) return false;
    if (v < min) return false;
    out = v;
    return true;
}

bool parse_float_word(const char *text, float &out) {
    if (!text || !*text) return false;
    char *end = nullptr;
    const float v = std::strtof(text, &end);
    if (end == text || *end != '\0' || std::isnan(v)) return false;
    out = v;
    return true;
}

int env_thread_count(const char *name) {
    const char *v = std::getenv(name);
    if (!v || !*v) return 0;
    char *end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (end == v || *end != '\0' || n < 1) return 0;
    // A count too large for 64 bits is still a count above 128.
    return n > 128 ? 128 : int(n);
}
