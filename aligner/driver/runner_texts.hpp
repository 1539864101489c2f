// Fixed public texts for the native runner's output. The runner's own lines
// are never passed through: status lines, error lines and the GPU device
// lines of its compute library are recognised and turned into a small set
// of checked texts that the driver prints on standard error.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "runner_lines.hpp"

namespace kyo {

// Lower-cased texts the runner may quote in its lines (the paths and ids it
// was given), blanked out before a line is matched against the error rules:
// a reason is never taken from a name.
using RunnerQuotes = std::vector<std::string>;

// The quotes of `texts` that matter: the lower-cased texts, as given and as
// the runner shows them (control characters escaped), that hold a word of
// an error rule. Texts without one cannot select a reason.
RunnerQuotes runner_quotes(const std::vector<std::string>& texts);

// Distinct texts in the order they were first given, at most `bound` of
// them: a text is known as given before however many others came between.
class DistinctTexts {
public:
    explicit DistinctTexts(std::size_t bound) : bound_(bound) {}
    enum class Added { New, Known, Full };
    // New: kept now; Known: given before; Full: new, but the bound is reached
    // and it is not kept.
    Added add(const std::string& text);
    const std::vector<std::string>& list() const { return list_; }

private:
    std::size_t bound_;
    std::vector<std::string> list_;
    std::unordered_set<std::string> seen_;
};

// How many distinct public texts a runner's run keeps (and prints live).
inline constexpr std::size_t kMaxRunnerTexts = 1024;

// What is kept of one output stream of a runner: bounded whatever it writes.
class CapturedStream {
public:
    // `quotes` must live until finish(); the last lines are kept only with
    // `keep_tail` (for the logs of outside runners).
    explicit CapturedStream(const RunnerQuotes* quotes = nullptr, bool keep_tail = false)
        : quotes_(quotes), keep_tail_(keep_tail) {}
    // Feeds the stream's bytes as they come.
    void feed(std::string_view bytes);
    // The end of the stream.
    void finish();

    // Public texts of its lines (device line, status with item count 0, or
    // error text), each once, in order of first appearance.
    const std::vector<std::string>& texts() const { return texts_.list(); }
    // The public error texts among them.
    const std::vector<std::string>& errors() const { return errors_.list(); }
    // Its first five backend and physical-device claim lines (invalid UTF-8
    // replaced).
    const std::vector<std::string>& claims() const { return claims_; }
    // "frames=N vocab=M" as first found in the stream (the parts found).
    std::string shape_text() const;
    // Its last lines (invalid UTF-8 replaced, control characters escaped,
    // cut lines marked) as text, after a note of the earlier lines not kept.
    std::string tail_text() const;

private:
    void line(std::string_view line, std::uint64_t dropped);

    const RunnerQuotes* quotes_;
    bool keep_tail_;
    LineSplitter splitter_;
    FirstPrefixedNumber frames_{"frames="}, vocab_{"vocab="};
    DistinctTexts texts_{kMaxRunnerTexts}, errors_{16};
    std::vector<std::string> claims_;
    std::deque<std::string> tail_;
    std::size_t tail_bytes_ = 0;
    std::uint64_t lines_not_kept_ = 0;
};

// The stream of `bytes`, read whole, its tail kept.
CapturedStream capture_text(std::string_view bytes, const RunnerQuotes* quotes = nullptr);

// Captured output of a finished runner.
struct RunnerOutput {
    int status = 0;  // raw wait status
    CapturedStream out;
    CapturedStream err;
};

// A Vulkan device index: decimal digits with an optional leading "+", 0..127.
std::optional<unsigned> parse_vulkan_index(std::string_view s);

// "omni ctc batch item: index=N ..." with N below item_count gives N + 1.
std::optional<std::uint64_t> native_batch_item_done(std::string_view line, std::uint64_t item_count);
std::optional<std::string> public_native_batch_status(std::string_view line, std::uint64_t item_count);
// The whole public error text ("kyo-aligner native CTC error: ...") or none.
// The words of the rules are looked for in the line with every quote blanked
// out.
std::optional<std::string> public_native_batch_error(std::string_view line, const RunnerQuotes& quotes = {});
std::optional<std::string> public_native_vulkan_device(std::string_view line);

// The runner's refusal of a processor that cannot run its CPU code ("no
// compute backend can be started: this processor lacks AVX2 FMA, which ...")
// as a public error text with the instruction sets it names checked; none
// for any other line. public_native_batch_error gives it too.
std::optional<std::string> public_native_cpu_refusal(std::string_view line);

// The public text for a runner that a signal ended which points at the
// processor (SIGILL: an instruction it does not have); none otherwise.
// `status` is the raw wait status.
std::optional<std::string> public_native_signal_error(int status);

// What a failed runner run tells the user: the public error texts of its
// output (standard output's, then standard error's, each once), then the
// signal's text.
std::vector<std::string> public_native_failure(const RunnerOutput& output);

// Whether a failed native run's reason would stop any other start of the
// runner for the same bundle the same way: it refused this processor (by
// its words or by SIGILL), or a model file would not load.
// `errors` are the run's public error texts.
bool native_failure_repeats(int status, const std::vector<std::string>& errors);

// Prints the outputs only when runner output logging is on.
void log_runner_output_if_requested(const std::string& label, const RunnerOutput& output);
void log_native_runner_output_if_requested(const RunnerOutput& output);

// Writes `line` and a line feed to standard error in one write.
void print_stderr_line(std::string_view line);

}  // namespace kyo
