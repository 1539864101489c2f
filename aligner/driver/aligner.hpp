// One alignment request: the bundle, the transcript's target tokens, the
// prepared audio, the alignment (handoff table, fused runner alignment, or
// emissions aligned here) and the output folder's files. The three stages
// are shared with the batch flow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/bundle.hpp"
#include "core/ctc.hpp"
#include "core/tokenizer.hpp"
#include "driver/acoustic_run.hpp"
#include "driver/audio.hpp"

namespace kyo {

struct AlignRequest {
    std::filesystem::path bundle;
    std::filesystem::path audio;
    std::filesystem::path transcript;
    std::optional<std::filesystem::path> ctc_alignment;
    std::filesystem::path out;
    bool srt = false;
    bool vtt = false;
};

struct AlignSummary {
    std::uint64_t words = 0;
    float duration_sec = 0.0f;
    float rtf = 0.0f;
};

struct PreparedAlignItem {
    std::string id;
    TokenizedTranscript tokenized;
    std::optional<std::filesystem::path> ctc_alignment;
    PreparedAudio audio;
    std::uint64_t source_word_count = 0;
    float source_start_sec = 0.0f;
    float source_end_sec = 0.0f;
    bool window_applied = false;
};

// The warnings written into alignment.json.
inline constexpr const char* kWarnFrameShift = "invalid frame shift; output timings may be wrong";
// Follows the figures of frame_coverage_mismatch.
inline constexpr const char* kWarnFrameCoverage =
    "; alignment.frame_shift_ms may not fit the acoustic model; output timings may be wrong";
inline constexpr const char* kWarnNormalization =
    "transcript normalization changed the whitespace word count; punctuation/casing were ignored";
inline constexpr const char* kWarnWindow =
    "audio window applied; output timestamps are offset to the source audio timeline";
inline constexpr const char* kWarnHandoff = "CTC alignment handoff supplied; acoustic model inference was skipped";
// "3 words have no character this bundle can spell and were not timed: 1999,
// 5, 日本" (the first five, then "and N more").
std::string unspellable_words_warning(const std::vector<std::string>& words);

AlignSummary align(const AlignRequest& request);

// Stage 1. `direct_wav` lets a batch keep a runtime-ready WAV as a file (it
// is combined with the batch WAV switch here).
PreparedAlignItem prepare_align_item(const std::string& id, const std::filesystem::path& audio,
                                     const std::string& text, const Tokenizer& tokenizer, bool direct_wav,
                                     const std::optional<AudioWindow>& window, bool direct_wav_window,
                                     const std::optional<std::filesystem::path>& ctc_alignment);

// Stage 2.
NativeCtcAlignment compute_or_read_alignment(const LoadedBundle& bundle, const PreparedAlignItem& item,
                                             const std::vector<std::uint64_t>& target_ids, std::uint64_t blank_id);

// Stage 3: returns the number of aligned words written.
std::uint64_t write_prepared_alignment(const LoadedBundle& bundle, const PreparedAlignItem& item,
                                       const CtcAlignment& alignment, const std::string& backend,
                                       const std::filesystem::path& out, float frame_shift_sec, bool srt, bool vtt);

// The target ids of a tokenized transcript, in order.
std::vector<std::uint64_t> target_ids_of(const TokenizedTranscript& tokenized);

// Reads a whole text file as UTF-8; errors under "read transcript {}".
std::string read_transcript_text(const std::filesystem::path& path);

}  // namespace kyo
