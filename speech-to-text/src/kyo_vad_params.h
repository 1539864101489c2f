// The accepted range of each voice-activity parameter (whisper_vad_params),
// shared by the library, which refuses a whisper_vad_params with a value
// outside it, and whisper-cli, which refuses its --vad-* option naming it.
//
// The ranges follow what whisper_vad_segments_from_probs and whisper_vad
// compute from the values:
// - threshold is a probability: 0 to 1.
// - durations in milliseconds become sample counts (16 per ms) in an int, as
//   whisper_full's input length is: 0 to 134,217,727 ms, no longer than the
//   longest input (INT_MAX samples, about 37 hours).
// - max_speech_duration_s: 0 to FLT_MAX (the default); above 100,000 s it
//   means no limit, as it always has.
// - samples_overlap, the audio copied after each speech segment but the last
//   so that words cut at its end are whole: 0 to 30 s, the one window the
//   model reads at a time.
// NaN and the infinities are outside every range.
#pragma once

#include "whisper.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kyo_whisper {

struct vad_param_range {
    const char * field;         // the whisper_vad_params member
    const char * option;        // whisper-cli's option
    const char * short_option;  // and its short form
    bool         whole;         // an int member (a whole number)
    double       lo, hi;
    const char * unit;          // "" for a probability
};

inline constexpr double kVadMaxMs = INT_MAX / (WHISPER_SAMPLE_RATE / 1000);
inline constexpr double kVadMaxOverlapS = 30.0;

inline constexpr vad_param_range kVadParamRanges[] = {
    {"threshold",               "--vad-threshold",               "-vt",   false, 0.0, 1.0,             ""},
    {"min_speech_duration_ms",  "--vad-min-speech-duration-ms",  "-vspd", true,  0.0, kVadMaxMs,       "milliseconds"},
    {"min_silence_duration_ms", "--vad-min-silence-duration-ms", "-vsd",  true,  0.0, kVadMaxMs,       "milliseconds"},
    {"max_speech_duration_s",   "--vad-max-speech-duration-s",   "-vmsd", false, 0.0, FLT_MAX,         "seconds"},
    {"speech_pad_ms",           "--vad-speech-pad-ms",           "-vp",   true,  0.0, kVadMaxMs,       "milliseconds"},
    {"samples_overlap",         "--vad-samples-overlap",         "-vo",   false, 0.0, kVadMaxOverlapS, "seconds"},
};

inline double vad_param_value(const whisper_vad_params & p, int i) {
    switch (i) {
        case 0: return p.threshold;
        case 1: return p.min_speech_duration_ms;
        case 2: return p.min_silence_duration_ms;
        case 3: return p.max_speech_duration_s;
        case 4: return p.speech_pad_ms;
        default: return p.samples_overlap;
    }
}

inline bool vad_value_in_range(const vad_param_range & r, double v) {
    return v >= r.lo && v <= r.hi;  // false for NaN
}

// "a number from 0 to 1", "a whole number of milliseconds from 0 to 134217727", ...
inline std::string vad_range_text(const vad_param_range & r) {
    char text[160];
    std::snprintf(text, sizeof text, "%s%s%s from %.10g to %.10g", r.whole ? "a whole number" : "a number",
                  r.unit[0] ? " of " : "", r.unit, r.lo, r.hi);
    return text;
}

// "" when every value of P is in its range, else what is wrong with the
// first one that is not, naming the member: "vad_params.samples_overlap is
// -1, it takes a number of seconds from 0 to 30".
inline std::string vad_params_fault(const whisper_vad_params & p) {
    for (int i = 0; i < (int) (sizeof kVadParamRanges / sizeof kVadParamRanges[0]); i++) {
        const vad_param_range & r = kVadParamRanges[i];
        const double v = vad_param_value(p, i);
        if (!vad_value_in_range(r, v)) {
            char value[64];
            std::snprintf(value, sizeof value, "%.10g", v);
            return std::string("vad_params.") + r.field + " is " + value + ", it takes " + vad_range_text(r);
        }
    }
    return "";
}

// The text of a whole-millisecond option is a decimal number: digits, a
// sign, a point and an exponent, nothing else (no hexadecimal, no "inf").
inline bool vad_decimal_text(const char * text) {
    for (const char * c = text; *c; c++) {
        if (!std::strchr("0123456789+-.eE \t", *c)) return false;
    }
    return true;
}

// whisper-cli: the value TEXT of the --vad-* option ARG, read whole (a
// number and nothing after it) and checked against its range; anything else
// ends the program with status 1 and a line naming the option.
// - A float member is read as std::stof reads it, the nearest float, a
//   subnormal one too; a nonzero number nearer 0 than the smallest float
//   (1e-50) would be read as 0 and is refused, as std::stof does.
// - An int member takes a number whose value is whole ("250", "250.0",
//   "2.5e2").
template <typename T>
T vad_option_value(const std::string & arg, const char * text) {
    const vad_param_range * r = nullptr;
    for (const vad_param_range & range : kVadParamRanges) {
        if (arg == range.option || arg == range.short_option) r = &range;
    }
    if (r == nullptr) {
        std::fprintf(stderr, "error: %s is not a voice-activity option\n", arg.c_str());
        std::exit(1);
    }
    const std::string name = arg == r->option ? arg : arg + " (" + r->option + ")";
    char * end = nullptr;
    errno = 0;
    const double v = r->whole ? std::strtod(text, &end) : (double) std::strtof(text, &end);
    const bool underflow = errno == ERANGE && v == 0;  // an overflow is infinite: out of range
    const char * fault = nullptr;
    if (end == text || *end != '\0') {
        fault = r->whole ? "not a whole number" : "not a number";
    } else if (r->whole && (!vad_decimal_text(text) || underflow || (std::isfinite(v) && v != std::trunc(v)))) {
        fault = "not a whole number";
    } else if (underflow) {
        fault = "too near 0 for a float, it would be read as 0";
    } else if (!vad_value_in_range(*r, v)) {
        fault = "out of range";
    }
    if (fault) {
        std::fprintf(stderr, "error: %s '%s': %s, it takes %s\n", name.c_str(), text, fault,
                     vad_range_text(*r).c_str());
        std::exit(1);
    }
    return (T) v;
}

} // namespace kyo_whisper
