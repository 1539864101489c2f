// SRT and WebVTT subtitles of the aligned words: words grouped into one-line
// cues of at most 84 bytes, split at pauses over one second.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/output.hpp"

namespace kyo {

struct Cue {
    std::string text;
    float start = 0.0f;
    float end = 0.0f;
};

std::vector<Cue> cue_words(const std::vector<AlignedWord>& words);
// The text written for a cue: returned unchanged up to 42 bytes, otherwise
// its white-space-separated pieces joined by single spaces and broken into
// two lines at the space nearest the middle.
std::string wrap_text(std::string_view text);

// "HH:MM:SS{sep}mmm" (hours at least two digits).
std::string subtitle_timestamp(float seconds, char separator);

std::string srt_text(const std::vector<AlignedWord>& words);
std::string vtt_text(const std::vector<AlignedWord>& words);

// Errors: "write {}" over the system error.
void write_srt(const std::filesystem::path& path, const std::vector<AlignedWord>& words);
void write_vtt(const std::filesystem::path& path, const std::vector<AlignedWord>& words);

}  // namespace kyo
