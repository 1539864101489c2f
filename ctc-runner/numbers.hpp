// Whole-word number parsing for options, environment values and manifest fields.
#pragma once

#include <cstdint>

// Base-10 whole number as strtoll reads it (leading white space and a sign
// allowed); the whole text must be consumed, must not be empty and must fit
// into [min, max].
bool parse_int_range(const char *text, int64_t min, int64_t max, int64_t &out);
// Unsigned 64-bit whole number of at least min (a sign is allowed; negative
// values are refused rather than wrapped).
bool parse_u64_min(const char *text, uint64_t min, uint64_t &out);
// A float as strtof reads it, the whole text consumed; NaN is refused.
bool parse_float_word(const char *text, float &out);
// A positive thread count from an environment variable: a decimal whole number
// of at least 1 (capped at 128); 0 when unset or not such a number.
int env_thread_count(const char *name);
