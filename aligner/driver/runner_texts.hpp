// Fixed public texts for the native runner's output. The runner's own lines
// are never passed through: status lines, error lines and the GPU device
// lines of its compute library are recognised and turned into a small set
// of checked texts that the driver prints on standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyo {

// Captured output of a finished runner.
struct RunnerOutput {
    int status = 0;  // raw wait status
    std::string out;
    std::string err;
};

// A Vulkan device index: decimal digits with an optional leading "+", 0..127.
std::optional<unsigned> parse_vulkan_index(std::string_view s);

// "omni ctc batch item: index=N ..." with N below item_count gives N + 1.
std::optional<std::uint64_t> native_batch_item_done(std::string_view line, std::uint64_t item_count);
std::optional<std::string> public_native_batch_status(std::string_view line, std::uint64_t item_count);
// The whole public error text ("kyo-aligner native CTC error: ...") or none.
std::optional<std::string> public_native_batch_error(std::string_view line);
std::optional<std::string> public_native_vulkan_device(std::string_view line);

// The runner's refusal of a processor that cannot run its CPU code ("no
// compute backend can be started: this processor lacks AVX2 FMA, which ...")
// as a public error text with the instruction sets it names checked; none
// for any other line. public_native_batch_error gives it too.
std::optional<std::string> public_native_cpu_refusal(std::string_view line);

// Public error texts of every classified line of `out`, then of `err`.
std::vector<std::string> public_native_errors(std::string_view out, std::string_view err);

// The public text for a runner that a signal ended which points at the
// processor (SIGILL: an instruction it does not have); none otherwise.
// `status` is the raw wait status.
std::optional<std::string> public_native_signal_error(int status);

// What a failed runner run tells the user: the public error texts of its
// output (as public_native_errors), then the signal's text.
std::vector<std::string> public_native_failure(int status, std::string_view out, std::string_view err);

// Prints the outputs only when runner output logging is on.
void log_runner_output_if_requested(const std::string& label, const RunnerOutput& output);
void log_native_runner_output_if_requested(const RunnerOutput& output);

// The lines of `text` split at line feeds, a carriage return before each
// line feed dropped; no empty last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// Writes `line` and a line feed to standard error in one write.
void print_stderr_line(std::string_view line);

}  // namespace kyo
