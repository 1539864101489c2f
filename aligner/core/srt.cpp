/*
 * Groups aligned words into subtitle cues and renders them as SRT or WebVTT text. cue_words walks
 * the words once. It closes the open cue when the next word would exceed kMaxCueBytes or follows a
 * pause longer than kMaxPauseSec, and passes each closed cue's text through wrap_text. srt_text
 * and vtt_text share cue_words and subtitle_timestamp; they differ only in the header, the cue
 * numbers and the millisecond separator.
 */
#include "core/srt.hpp"

#include <cmath>
#include <cstdio>

#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/unicode.hpp"

namespace kyo {

namespace {
constexpr size_t kMaxCueBytes = 84;
constexpr size_t kWrapBytes = 42;
constexpr float kMaxPauseSec = 1.0f;
}  // namespace

std::string wrap_text(std::string_view text) {
    // The limit is in bytes, not characters.
    if (text.size() <= kWrapBytes) return std::string(text);
    std::string out;
    for (std::string_view piece : unicode::split_white_space(text)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    // Two lines, broken at the space nearest the middle (the first of two
    // equally near): the longer line is as short as a break can make it.
    size_t best = std::string::npos, best_diff = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] != ' ') continue;
        const size_t left = i, right = out.size() - i - 1;
        const size_t diff = left > right ? left - right : right - left;
        if (best == std::string::npos || diff < best_diff) {
            best = i;
            best_diff = diff;
        }
    }
    if (best != std::string::npos) out[best] = '\n';
    return out;
}

std::vector<Cue> cue_words(const std::vector<AlignedWord>& words) {
    std::vector<Cue> cues;
    std::vector<const AlignedWord*> open;
    size_t open_bytes = 0;  // sum of (word bytes + 1)
    float open_start = 0.0f, open_end = 0.0f;
    auto close = [&] {
        std::string text;
        for (const AlignedWord* w : open) {
            if (!text.empty()) text += ' ';
            text += w->word;
        }
        cues.push_back(Cue{wrap_text(text), open_start, open_end});
        open.clear();
        open_bytes = 0;
    };
    for (const AlignedWord& w : words) {
        // open_bytes counts each word plus one for its separator. Example: words of 40 and 42
        // bytes give 41 + 42 = 83 ≤ 84, so they share a cue. The pause is measured from the end of
        // the cue's last word to the next word's start.
        if (!open.empty() && (open_bytes + w.word.size() > kMaxCueBytes || w.start - open_end > kMaxPauseSec)) close();
        // A cue starts at its first word's start and ends at its last word's end.
        if (open.empty()) open_start = w.start;
        open_end = w.end;
        open.push_back(&w);
        open_bytes += w.word.size() + 1;
    }
    if (!open.empty()) close();
    return cues;
}

std::string subtitle_timestamp(float seconds, char separator) {
    // Negative times clamp to 0. Example: 3725.5 s gives 3725500 ms, which prints as
    // "01:02:05,500".
    const float ms = std::round(std::fmax(seconds, 0.0f) * 1000.0f);  // NaN -> 0
    std::uint64_t m;
    // Counts at or above 2^64 saturate, because converting an out-of-range float to an integer is
    // undefined behaviour.
    if (!(ms < 18446744073709551616.0f))
        m = UINT64_MAX;
    else
        m = static_cast<std::uint64_t>(ms);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu%c%03llu", static_cast<unsigned long long>(m / 3600000),
                  static_cast<unsigned long long>((m % 3600000) / 60000),
                  static_cast<unsigned long long>((m % 60000) / 1000), separator,
                  static_cast<unsigned long long>(m % 1000));
    return buf;
}

std::string srt_text(const std::vector<AlignedWord>& words) {
    std::string out;
    size_t n = 0;
    for (const Cue& c : cue_words(words)) {
        // SRT cues are numbered from 1.
        out += std::to_string(++n);
        out += '\n';
        out += subtitle_timestamp(c.start, ',') + " --> " + subtitle_timestamp(c.end, ',') + "\n";
        out += c.text;
        out += "\n\n";
    }
    return out;
}

std::string vtt_text(const std::vector<AlignedWord>& words) {
    // WebVTT starts with its header and a blank line, and its cues carry no numbers.
    std::string out = "WEBVTT\n\n";
    for (const Cue& c : cue_words(words)) {
        out += subtitle_timestamp(c.start, '.') + " --> " + subtitle_timestamp(c.end, '.') + "\n";
        out += c.text;
        out += "\n\n";
    }
    return out;
}

void write_srt(const std::filesystem::path& path, const std::vector<AlignedWord>& words) {
    write_whole_file(path, srt_text(words), "write");
}

void write_vtt(const std::filesystem::path& path, const std::vector<AlignedWord>& words) {
    write_whole_file(path, vtt_text(words), "write");
}

}  // namespace kyo
