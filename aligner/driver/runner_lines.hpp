// Reading a runner's two output streams: one poll loop drains both pipes for
// as long as the runner holds them open, and each stream is split into lines
// as its bytes arrive. Every byte is looked at once, and a line keeps at
// most kRunnerLineKeep bytes, so time grows with the output and memory does
// not, whatever the runner writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kyo {

class ChildProcess;

// The longest part of one line that is kept; the rest is only counted.
inline constexpr std::size_t kRunnerLineKeep = 16 * 1024;

// Splits a byte stream into lines. A line ends at a line feed, at a carriage
// return (progress bars redraw their line with one), or at the pair of
// them, which ends one line. A line keeps its first kRunnerLineKeep bytes
// at most (cut before a UTF-8 sequence that would not fit whole) and the
// number of bytes it lost.
class LineSplitter {
public:
    using LineFn = std::function<void(std::string_view line, std::uint64_t dropped)>;
    // Calls `fn` for every line that `bytes` completes.
    void feed(std::string_view bytes, const LineFn& fn);
    // Hands over a last line that has no line feed, if any.
    void finish(const LineFn& fn);

private:
    void emit(const LineFn& fn);
    std::string line_;
    std::uint64_t dropped_ = 0;
    bool open_ = false;      // bytes of an unfinished line were seen
    bool after_cr_ = false;  // the last line ended at a carriage return
};

// A kept line as it is shown and classified: a cut line ends with a note
// of what it lost (" [cut: N more bytes]"), so that no rule anchored at a
// line's end matches a line that was cut.
std::string runner_line_text(std::string_view line, std::uint64_t dropped);

// The first "<literal><digits>" of a byte stream, fed in pieces: the literal
// found at its first place and the run of ASCII digits right after it
// (leading zeros beyond one dropped, at most 21 digits kept: enough to tell
// a value that does not fit in 64 bits). The literal has no prefix that is
// also its suffix ("frames=", "vocab=").
class FirstPrefixedNumber {
public:
    explicit FirstPrefixedNumber(std::string_view literal) : literal_(literal) {}
    void feed(std::string_view bytes);
    // "<literal><digits>" once the literal was seen (the digits may be
    // empty), else "".
    std::string text() const;

private:
    std::string literal_;
    std::size_t matched_ = 0;
    bool found_ = false, done_ = false;
    std::string digits_;
};

// Which pipe a read error came from: the system error number, 0 if none.
struct PipeErrors {
    int out = 0;
    int err = 0;
};

// Reads the child's standard output and standard error until both end,
// handing every piece read to `on_out` / `on_err`. Both pipes stay open and
// are read to their ends, whatever their bytes hold, so the runner never
// blocks on a full pipe nor dies writing to a closed one; only a read error
// ends the reading of a stream early (its pipe is then closed) and is
// reported. An exception of a handler leaves at once (the child is then
// still running: the caller kills it).
PipeErrors drain_runner_pipes(ChildProcess& child, const std::function<void(std::string_view)>& on_out,
                              const std::function<void(std::string_view)>& on_err);
// A read error on standard output fails the run: the runner's output was
// not read whole, and what it said is not known ("read the runner's standard
// output" over the system's reason). One on standard error leaves the run
// with what was read of it.
void fail_on_stdout_read_error(const PipeErrors& errors);

}  // namespace kyo
