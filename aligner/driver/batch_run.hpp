// One runner run for a whole batch: every item's inputs and one
// tab-separated batch manifest go into a temporary folder, the runner is
// started once, and one kyo_align_ctc_v1 table per item is read back. The
// native runner's two output streams are followed live.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acoustic_run.hpp"
#include "runner_texts.hpp"

namespace kyo {

struct BatchF32Samples {
    std::span<const float> samples;  // borrowed from the prepared item
};
struct BatchWav {
    std::filesystem::path path;
    std::uint64_t sample_count = 0;
};
struct BatchWavWindow {
    std::filesystem::path path;
    std::uint64_t start_sample = 0;
    std::uint64_t sample_count = 0;
};
using NativeBatchAudio = std::variant<BatchF32Samples, BatchWav, BatchWavWindow>;

struct NativeCtcAlignmentBatchInput {
    std::string id;
    NativeBatchAudio audio;
    std::vector<std::uint64_t> target_ids;
};

// None when the batch path is not taken (or the runner gives no result
// without a PCI request); else one alignment per item, in item order.
std::optional<std::vector<NativeCtcAlignment>> try_compute_native_ctc_alignment_batch(
    const LoadedBundle& bundle, const std::vector<NativeCtcAlignmentBatchInput>& items, std::uint64_t max_cells);

struct BatchRunnerOutcome {
    int status = 0;        // raw wait status
    bool repeats = false;  // a failure whose reason would stop each item alone the same way
};

// Runs the native batch runner with both streams followed live (one loop
// drains both pipes while the runner holds them), printing each public text
// once (past kMaxRunnerTexts only the error texts that the outcome rests on);
// returns its raw wait status. A read error on its standard output kills
// the runner and fails the run, as for a single item. With a PCI request and
// a successful run, the claim lines must prove the GPU. `quotes`
// (runner_quotes of the paths and ids the runner was given) are blanked out
// before its lines meet the error rules.
BatchRunnerOutcome run_native_batch_runner(const std::vector<std::string>& argv, std::uint64_t item_count,
                                           const std::optional<std::string>& pci, const RunnerQuotes& quotes = {});

// Tabs, line feeds and carriage returns become "_".
std::string sanitize_batch_id(std::string_view id);
// An item as the runner names it in its error lines: "3 (id)", the id as
// sanitize_batch_id leaves it (the runner escapes its control characters,
// which runner_quotes allows for). Only this form of an id is blanked in
// the runner's lines, so an id that reads like a reason never hides the
// runner's own words: "bad pcm for batch item 0 (bad pcm)".
std::string runner_item_label(std::size_t index, std::string_view id);
// "item-0000", ..., "item-10000".
std::string batch_item_folder_name(std::size_t index);

}  // namespace kyo
