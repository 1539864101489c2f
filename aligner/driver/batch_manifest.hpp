// The JSONL manifest of `align-batch`: one item (an audio file and its
// transcript) per line, and the names of the items' output folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyo {

struct AlignBatchManifestItem {
    std::string id;
    std::string audio;
    std::optional<std::string> transcript;
    std::optional<std::string> transcript_path;
    std::optional<std::string> transcript_text;
    std::optional<float> audio_start_sec;
    std::optional<float> audio_end_sec;
    std::optional<std::string> alignment_tsv;
    std::optional<std::string> ctc_alignment;
    std::optional<std::string> ctc_alignment_path;
    std::uint64_t line = 0;  // 1-based line of the manifest

    // The transcript text (inline, else read from its file). Throws.
    std::string read_transcript() const;
    // The handoff table: ctc_alignment_path, else ctc_alignment, else alignment_tsv.
    std::optional<std::string> handoff_table() const;
    // Whether the item is cut from its audio with a time window.
    bool has_window() const;
};

// Reads every item of the manifest text; `manifest_path` only names it in
// messages. Throws the first failing line's error; "batch manifest {} has
// no items" when none.
std::vector<AlignBatchManifestItem> parse_batch_manifest(std::string_view text, const std::string& manifest_path);

// An item as a batch error names it: its id and its line,
// 'batch item "a" (manifest line 3)'.
std::string batch_item_name(const AlignBatchManifestItem& item);

// The output folder name of an item: ASCII letters, digits, "-", "." and
// "_" stay, every other character becomes "_"; a name made only of dots
// becomes as many "_".
std::string safe_output_id(std::string_view id);
// The output folder of every item under `out`, in item order. Throws when
// two items would write into the same folder (naming both lines) or a folder
// would not lie directly under `out`.
std::vector<std::filesystem::path> item_output_folders(const std::filesystem::path& out,
                                                       const std::vector<AlignBatchManifestItem>& items);

// KYO_ALIGNER_NATIVE_WAV_BATCH (read at every call).
bool runtime_ready_wav_batch_enabled();
// KYO_ALIGNER_NATIVE_WAV_WINDOW_BATCH.
bool runtime_ready_wav_window_batch_enabled();
// The switch rule of both: unset/invalid/blank -> on; "0", "no", "off",
// "false" (ASCII case ignored) -> off; anything else -> on.
bool batch_switch_on(const std::optional<std::string>& value);

// Preparation workers for `items` items: KYO_ALIGNER_BATCH_PREP_JOBS when it
// is a positive decimal number, else the available parallelism (0 when it
// cannot be determined), never more than the items.
std::size_t batch_prep_workers(std::size_t items);
// The chunk size for `items` items over `workers` workers (ceil).
std::size_t batch_chunk_size(std::size_t items, std::size_t workers);

}  // namespace kyo
