// Starting a runner with its output captured, and the raw little-endian
// files that cross the process boundary (audio, target ids, logits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner_texts.hpp"

namespace kyo {

struct NativeShape {
    std::size_t frames = 0;
    std::size_t vocab = 0;
};

// Runs the native runner (argv[0] is the program) with KHA_OMNI_PROGRESS=1
// added while progress reporting is on. Both streams are drained together
// and kept bounded (RunnerOutput); the progress lines of standard output
// feed the work counter as they come. The error rules never take a reason
// from a path the runner was given. Throws the input/output error (a read
// error on standard output kills the runner first).
RunnerOutput run_native_runner_captured(const std::vector<std::string>& argv);
// Runs an outside runner to completion with both streams kept as for the
// logs (their last lines), no environment change.
RunnerOutput run_runner_collected(const std::vector<std::string>& argv);

void write_f32_pcm(const std::string& path, std::span<const float> samples);
void write_i32_ids(const std::string& path, std::span<const std::size_t> ids);
std::vector<float> read_f32_file(const std::string& path);

std::optional<std::size_t> parse_prefixed_usize(std::string_view text, std::string_view prefix);
std::optional<NativeShape> parse_native_runner_shape(std::string_view text);

}  // namespace kyo
