/*
 * Turns a native runner's output lines into the fixed texts the driver shows and acts on: device
 * and backend claims, batch progress, and error reasons. Each text is rebuilt from parsed, checked
 * parts or taken from a fixed table. CapturedStream ties this together. `feed` hands each chunk to
 * two FirstPrefixedNumber scanners, which give the shape, and to a LineSplitter, whose finished
 * lines reach `line`. `line` records public texts, errors, the first claim lines and, when asked,
 * a byte-bounded escaped tail. `finish` must follow the last `feed` so that a line without a line
 * feed is still handled.
 */
#include "runner_texts.hpp"

#include <sys/wait.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "backends.hpp"
#include "diag_text.h"
#include "core/file_io.hpp"
#include "core/unicode.hpp"
#include "env_text.hpp"

namespace kyo {

namespace {

// substr clamps its length, so a prefix longer than `s` simply fails to match.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Words split at Unicode white space (the runner's lines are UTF-8 text).
std::vector<std::string_view> split_ws(std::string_view s) { return unicode::split_white_space(s); }

// Worked example of the overflow test: with v = 1844674407370955161, d = 5 passes and gives
// UINT64_MAX, while d = 6 exceeds (UINT64_MAX-6)/10 and is refused. A lone "+" and the empty text
// give none.
std::optional<std::uint64_t> parse_u64_plus(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

// Indices 0 to 127 only. "+3" and "03" both give 3.
std::optional<unsigned> parse_vulkan_index(std::string_view s) {
    auto v = parse_u64_plus(s);
    if (!v || *v > 127) return std::nullopt;
    return static_cast<unsigned>(*v);
}

// "omni ctc batch item: index=4 …" with 10 items gives 5, the count completed. An index at or past
// the count is refused, so a count of 0 never yields a value. CapturedStream::line passes 0.
std::optional<std::uint64_t> native_batch_item_done(std::string_view line, std::uint64_t item_count) {
    constexpr std::string_view prefix = "omni ctc batch item: index=";
    if (!starts_with(line, prefix)) return std::nullopt;
    auto words = split_ws(line.substr(prefix.size()));
    if (words.empty()) return std::nullopt;
    auto n = parse_u64_plus(words.front());
    if (!n || *n >= item_count) return std::nullopt;
    return *n + 1;
}

// Worked example: "omni ctc physical device: Vulkan0 pci=0000:01:00.0" leaves the words "0" and
// "pci=…". The text is then rebuilt from the parsed index and the normalized bus id, and is
// refused if either check fails.
std::optional<std::string> public_native_batch_status(std::string_view line, std::uint64_t item_count) {
    constexpr std::string_view physical = "omni ctc physical device: Vulkan";
    constexpr std::string_view backend_vulkan = "omni ctc backend: Vulkan";
    constexpr std::string_view backend = "omni ctc backend:";
    constexpr std::string_view gpu = " (gpu)";
    if (starts_with(line, physical)) {
        auto words = split_ws(line.substr(physical.size()));
        if (words.size() != 2) return std::nullopt;
        auto index = parse_vulkan_index(words[0]);
        if (!index || !starts_with(words[1], "pci=")) return std::nullopt;
        auto pci = normalize_pci_bus_id(words[1].substr(4));
        if (!pci) return std::nullopt;
        return "omni ctc physical device: Vulkan" + std::to_string(*index) + " pci=" + *pci;
    }
    // The length test keeps the prefix and " (gpu)" from overlapping. "omni ctc backend: Vulkan1
    // (gpu)" parses "1". An index that does not parse falls through to the general backend rule
    // below.
    if (starts_with(line, backend_vulkan) && ends_with(line, gpu) && line.size() >= backend_vulkan.size() + gpu.size()) {
        auto index = parse_vulkan_index(line.substr(backend_vulkan.size(), line.size() - backend_vulkan.size() - gpu.size()));
        if (index) return "omni ctc backend: Vulkan" + std::to_string(*index) + " (gpu)";
    }
    // Every other backend line becomes one of two fixed texts: "accelerated (gpu)" if it ends in "
    // (gpu)", else "cpu".
    if (starts_with(line, backend)) {
        if (ends_with(line, gpu)) return std::string("omni ctc backend: accelerated (gpu)");
        return std::string("omni ctc backend: cpu");
    }
    if (starts_with(line, "omni ctc loaded:")) return std::string("kyo-aligner native CTC model loaded");
    if (auto done = native_batch_item_done(line, item_count))
        return "kyo-aligner native CTC batch progress: " + std::to_string(*done) + "/" + std::to_string(item_count) +
               " items completed";
    return std::nullopt;
}

namespace {

// Patterns are lowercase and are searched for in a lowercased line. Rules are tried in table order
// and the first match wins, so a line holding words of two rules gets the earlier rule's text.
struct ErrorRule {
    std::initializer_list<std::string_view> patterns;
    const char* text;
};

const ErrorRule kErrorRules[] = {
    {{"no kernel image", "cudaerrornokernelimagefordevice"}, "no kernel image is available"},
    {{"invalid device function", "cuda_error_no_binary_for_gpu"}, "invalid device function"},
    {{"no binary for gpu", "cublas_status_arch_mismatch"}, "no binary for GPU"},
    {{"out of memory", "failed to allocate"}, "memory allocation failed"},
    {{"bad pcm", "bad audio"}, "audio input was rejected"},
    {{"bad batch manifest"}, "batch manifest was rejected"},
    {{"bad alignment target ids"}, "alignment targets were rejected"},
    {{"native ctc alignment failed"}, "word alignment failed"},
    {{"bad alignment output"}, "alignment output could not be written"},
    {{"encoder load failed", "projection load failed", "detok load failed"}, "model load failed"},
};

constexpr std::string_view kErrorHead = "kyo-aligner native CTC error: ";

bool holds_rule_word(std::string_view lower) {
    for (const ErrorRule& r : kErrorRules)
        for (auto p : r.patterns)
            if (lower.find(p) != std::string_view::npos) return true;
    return false;
}

}  // namespace

// Only texts holding a rule word are kept, in lowercase, as given and as kha_escaped gives them,
// without duplicates. Worked example: an input named "Bad Audio.wav" yields the quote "bad
// audio.wav". Without it, a runner line naming that file would read as "audio input was rejected".
RunnerQuotes runner_quotes(const std::vector<std::string>& texts) {
    RunnerQuotes quotes;
    for (const std::string& t : texts)
        for (std::string form : {lower_ascii(t), lower_ascii(kha_escaped(t))})
            if (holds_rule_word(form) && std::find(quotes.begin(), quotes.end(), form) == quotes.end())
                quotes.push_back(std::move(form));
    return quotes;
}

// A line holding no rule word, or one whose only rule words lay inside quoted names, is still
// checked as a CPU refusal. That check uses the original line.
std::optional<std::string> public_native_batch_error(std::string_view line, const RunnerQuotes& quotes) {
    std::string lower = lower_ascii(line);
    if (!holds_rule_word(lower)) return public_native_cpu_refusal(line);
    // A quoted name is blanked with NUL bytes, which no rule word holds, so
    // that no word is made of a name and the text around it either.
    for (const std::string& q : quotes)
        for (size_t at = 0; !q.empty() && (at = lower.find(q, at)) != std::string::npos; at += q.size())
            lower.replace(at, q.size(), q.size(), '\0');
    for (const ErrorRule& r : kErrorRules)
        for (auto p : r.patterns)
            if (lower.find(p) != std::string::npos) return std::string(kErrorHead) + r.text;
    return public_native_cpu_refusal(line);
}

// The accepted middle is "this processor lacks NAMES", or the "has not enabled … (the processor
// has them)" clause, or both joined by "; ". The reply is rebuilt from the checked names. Worked
// example: "…: this processor lacks AVX2 FMA, which this program's CPU code needs" becomes
// "kyo-aligner native CTC error: no compute backend can be started: this processor lacks AVX2 FMA,
// which the runner's CPU code needs".
std::optional<std::string> public_native_cpu_refusal(std::string_view line) {
    constexpr std::string_view prefix = "no compute backend can be started: ";
    constexpr std::string_view suffix = ", which this program's CPU code needs";
    constexpr std::string_view lacks = "this processor lacks ";
    constexpr std::string_view off = "the operating system has not enabled ";
    constexpr std::string_view off_end = " (the processor has them)";
    if (!starts_with(line, prefix) || !ends_with(line, suffix) || line.size() < prefix.size() + suffix.size())
        return std::nullopt;
    std::string_view rest = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    // Instruction set names as the runner prints them: "AVX2", "SSE4.1",
    // "AVX-VNNI"; one space between them.
    auto names_ok = [](std::string_view names) {
        constexpr size_t kMaxNames = 32, kMaxName = 16;
        size_t count = 0;
        for (size_t start = 0;;) {
            size_t sp = names.find(' ', start);
            std::string_view n = names.substr(start, sp == std::string_view::npos ? sp : sp - start);
            // A double space or a space at either end makes an empty name and fails. Each name is
            // 1 to 16 characters starting with A–Z, and there are at most 32 names.
            if (n.empty() || n.size() > kMaxName || n[0] < 'A' || n[0] > 'Z' || ++count > kMaxNames) return false;
            for (char c : n)
                if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
            if (sp == std::string_view::npos) return true;
            start = sp + 1;
        }
    };
    std::string_view lacking, disabled;
    if (starts_with(rest, lacks)) {
        size_t end = rest.find("; ");
        lacking = rest.substr(lacks.size(), end == std::string_view::npos ? end : end - lacks.size());
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        // A "; " with nothing after it is refused. Text after it must be the "not enabled" clause
        // exactly, or the check at the next step refuses it.
        if (!names_ok(lacking) || (end != std::string_view::npos && rest.empty())) return std::nullopt;
    }
    if (!rest.empty()) {
        if (!starts_with(rest, off) || !ends_with(rest, off_end) || rest.size() < off.size() + off_end.size())
            return std::nullopt;
        disabled = rest.substr(off.size(), rest.size() - off.size() - off_end.size());
        if (!names_ok(disabled)) return std::nullopt;
    }
    // Reached when the text between prefix and suffix is empty.
    if (lacking.empty() && disabled.empty()) return std::nullopt;
    std::string text = "kyo-aligner native CTC error: no compute backend can be started: ";
    if (!lacking.empty()) text += std::string(lacks) + std::string(lacking);
    if (!disabled.empty())
        text += (lacking.empty() ? "" : "; ") + std::string(off) + std::string(disabled) + std::string(off_end);
    return text + ", which the runner's CPU code needs";
}

// Worked example: "ggml_vulkan: 0 = Some GPU | uma: 0 …" becomes "ggml_vulkan: 0 = Some GPU |".
// The name is trimmed and must not hold "..", control characters, slashes or a bar, and may be at
// most 160 code points long.
std::optional<std::string> public_native_vulkan_device(std::string_view line) {
    constexpr std::string_view prefix = "ggml_vulkan: ";
    if (!starts_with(line, prefix)) return std::nullopt;
    std::string_view rest = line.substr(prefix.size());
    size_t eq = rest.find(" = ");
    if (eq == std::string_view::npos) return std::nullopt;
    auto index = parse_vulkan_index(rest.substr(0, eq));
    if (!index) return std::nullopt;
    std::string_view after = rest.substr(eq + 3);
    size_t bar = after.find(" |");
    if (bar == std::string_view::npos) return std::nullopt;
    std::string name = trim_unicode(after.substr(0, bar));
    if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
    // Validity is checked first, so U8_NEXT below never meets an ill-formed sequence.
    if (!is_valid_utf8(name)) return std::nullopt;
    size_t chars = 0;
    for (int32_t i = 0; i < static_cast<int32_t>(name.size());) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(name.data()), i, static_cast<int32_t>(name.size()), c);
        ++chars;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\' || c == '|') return std::nullopt;
    }
    if (chars > 160) return std::nullopt;
    return "ggml_vulkan: " + std::to_string(*index) + " = " + name + " |";
}

// `status` is a wait status. Only an end by SIGILL gives a text; any other signal or an exit gives
// none.
std::optional<std::string> public_native_signal_error(int status) {
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGILL) return std::nullopt;
    return "kyo-aligner native CTC error: the runner was ended by signal " + std::to_string(SIGILL) +
           " (SIGILL, illegal instruction): this processor may lack an instruction set the runner needs";
}

// Error texts from standard output come first, then those from standard error, each kept once in
// first-seen order. The signal text, if any, is last.
std::vector<std::string> public_native_failure(const RunnerOutput& output) {
    std::vector<std::string> texts;
    for (const CapturedStream* stream : {&output.out, &output.err})
        for (const std::string& t : stream->errors())
            if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
    if (auto t = public_native_signal_error(output.status)) texts.push_back(*t);
    return texts;
}

// True for exactly three kinds of failure: an end by SIGILL, the fixed "model load failed" text,
// and any text starting with the CPU-refusal head. `rfind(…, 0) == 0` is a starts-with test.
bool native_failure_repeats(int status, const std::vector<std::string>& errors) {
    if (public_native_signal_error(status)) return true;
    const std::string refusal = std::string(kErrorHead) + "no compute backend can be started: ";
    const std::string model = std::string(kErrorHead) + "model load failed";
    for (const std::string& t : errors)
        if (t == model || t.rfind(refusal, 0) == 0) return true;
    return false;
}

// The line and its line feed go out in one write_all_fd call.
void print_stderr_line(std::string_view line) {
    std::string buf(line);
    buf += '\n';
    write_all_fd(STDERR_FILENO, buf.data(), buf.size());
}

// A stream whose kept tail is only white space prints nothing. Trailing white space is trimmed
// before printing.
void log_runner_output_if_requested(const std::string& label, const RunnerOutput& output) {
    if (!runner_output_logging_requested()) return;
    auto print_stream = [&](const CapturedStream& stream, const char* name) {
        std::string text = stream.tail_text();
        if (trim_unicode(text).empty()) return;
        print_stderr_line(label + " " + name + ":\n" + trim_end_unicode(text));
    };
    print_stream(output.out, "stdout");
    print_stream(output.err, "stderr");
}

// Standard output's texts print first. A text already printed from it is skipped on standard
// error.
void log_native_runner_output_if_requested(const RunnerOutput& output) {
    if (!runner_output_logging_requested()) return;
    // A text said on both streams is shown once.
    DistinctTexts shown(2 * kMaxRunnerTexts);
    for (const CapturedStream* stream : {&output.out, &output.err})
        for (const std::string& t : stream->texts())
            if (shown.add(t) == DistinctTexts::Added::New) print_stderr_line(t);
}

// A known text is reported Known even when the list is full. A new text met when the list is full
// is neither listed nor remembered.
DistinctTexts::Added DistinctTexts::add(const std::string& text) {
    if (seen_.count(text)) return Added::Known;
    if (list_.size() >= bound_) return Added::Full;
    seen_.insert(text);
    list_.push_back(text);
    return Added::New;
}

namespace {

// Bounds of what a stream keeps: claim lines, and the bytes of its last
// lines.
constexpr std::size_t kMaxClaims = 5, kTailBytes = 64 * 1024;

bool is_claim(std::string_view line) {
    return starts_with(line, "omni ctc physical device:") || starts_with(line, "omni ctc backend:");
}

}  // namespace

// The scanners see the raw chunks, so a "frames=" or "vocab=" number is found wherever it falls,
// even across a chunk boundary or inside a cut line.
void CapturedStream::feed(std::string_view bytes) {
    frames_.feed(bytes);
    vocab_.feed(bytes);
    splitter_.feed(bytes, [this](std::string_view l, std::uint64_t dropped) { line(l, dropped); });
}

void CapturedStream::finish() {
    splitter_.finish([this](std::string_view l, std::uint64_t dropped) { line(l, dropped); });
    // After `finish` the stream holds no pointer to the caller's quotes, so it may outlive them.
    quotes_ = nullptr;
}

// Order of tests: Vulkan device line, then batch status (with a count of 0, so no progress text),
// then the error rules. Only an error-rule result enters `errors_`, while any result enters
// `texts_`. Claims keep the first five claim lines as lossy UTF-8 text.
void CapturedStream::line(std::string_view raw, std::uint64_t dropped) {
    const std::string bytes = runner_line_text(raw, dropped);
    const std::string text = utf8_lossy(bytes);
    std::optional<std::string> t = public_native_vulkan_device(text);
    if (!t) t = public_native_batch_status(text, 0);
    if (!t) {
        // The error rules read the bytes as the runner wrote them: a quoted
        // name is blanked before any conversion could change its bytes.
        static const RunnerQuotes kNone;
        t = public_native_batch_error(bytes, quotes_ ? *quotes_ : kNone);
        if (t) errors_.add(*t);
    }
    if (t) texts_.add(*t);
    if (is_claim(text) && claims_.size() < kMaxClaims) claims_.push_back(text);
    if (!keep_tail_) return;
    std::string shown = escape_controls(bytes);
    // Each kept line counts one extra byte for the line feed that tail_text adds.
    tail_bytes_ += shown.size() + 1;
    tail_.push_back(std::move(shown));
    // Oldest lines are dropped until the tail fits 64 KiB, but the newest line always stays, even
    // when escaping makes it larger than the bound.
    while (tail_bytes_ > kTailBytes && tail_.size() > 1) {
        tail_bytes_ -= tail_.front().size() + 1;
        tail_.pop_front();
        ++lines_not_kept_;
    }
}

// Either part may be empty. If "frames=" was never seen, the text is " vocab=…", starting with a
// space.
std::string CapturedStream::shape_text() const { return frames_.text() + " " + vocab_.text(); }

std::string CapturedStream::tail_text() const {
    std::string text;
    if (lines_not_kept_ > 0) {
        text += '[';
        text += std::to_string(lines_not_kept_);
        text += " earlier lines not kept]\n";
    }
    for (const std::string& l : tail_) text += l + "\n";
    return text;
}

// Handles one whole buffer with the tail kept and `finish` already called, so a last line without
// a line feed is included.
CapturedStream capture_text(std::string_view bytes, const RunnerQuotes* quotes) {
    CapturedStream stream(quotes, true);
    stream.feed(bytes);
    stream.finish();
    return stream;
}

}  // namespace kyo
