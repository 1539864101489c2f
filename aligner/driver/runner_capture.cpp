/*
 * Runs the native runner as a child process and captures both its output streams. It also writes
 * the runner's raw input files and reads back its f32 output. capture_runner drains stdout and
 * stderr together through drain_runner_pipes, feeding CapturedStream objects that know the
 * runner's own paths. run_native_runner_captured also splits stdout into lines to turn "omni ctc
 * progress" steps into work units. Both streams are finished before the child is waited on.
 */
#include "runner_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <functional>

#include "child_process.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "driver/progress.hpp"
#include "env_text.hpp"
#include "runner_lines.hpp"

namespace kyo {

namespace {

// Owns one descriptor and closes it on scope exit unless it was moved out by setting it to -1.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void write_all(int fd, const void* data, size_t n, const std::string& path) {
    if (!write_all_fd(fd, data, n)) throw Error("write " + path, os_error(errno));
}

Fd create_file(const std::string& path) {
    Fd f;
    // O_TRUNC overwrites any earlier file at `path`, and new files get mode 0644.
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f.fd < 0) throw Error("create " + path, os_error(errno));
    return f;
}

void close_checked(Fd& f, const std::string& path) {
    int fd = f.fd;
    // The descriptor is cleared before close, so the destructor cannot close it again even when
    // close fails.
    f.fd = -1;
    if (::close(fd) != 0) throw Error("flush " + path, os_error(errno));
}

}  // namespace

namespace {

// The paths the runner is given (and its own), which its lines may quote.
RunnerQuotes quotes_of(const std::vector<std::string>& argv) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < argv.size(); ++i)
        if (i == 0 || argv[i].find('/') != std::string::npos) paths.push_back(argv[i]);
    return runner_quotes(paths);
}

// Runs the child to its end with both streams drained together; each piece
// of standard output also goes to `on_out`.
RunnerOutput capture_runner(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool keep_tail,
                            const std::function<void(std::string_view)>& on_out) {
    const RunnerQuotes quotes = quotes_of(argv);
    ChildProcess child = ChildProcess::spawn(argv, env);
    RunnerOutput result{0, CapturedStream(&quotes, keep_tail), CapturedStream(&quotes, keep_tail)};
    // Whatever ends this early (a handler's exception included), the child
    // is killed and reaped when `child` goes.
    PipeErrors errors = drain_runner_pipes(
        child,
        [&](std::string_view bytes) {
            result.out.feed(bytes);
            if (on_out) on_out(bytes);
        },
        [&](std::string_view bytes) { result.err.feed(bytes); });
    // A stdout read error fails the run before the streams are finished or the child is reaped;
    // `child` going out of scope kills and reaps it.
    fail_on_stdout_read_error(errors);
    result.out.finish();
    result.err.finish();
    result.status = child.wait();
    return result;
}

}  // namespace

RunnerOutput run_native_runner_captured(const std::vector<std::string>& argv) {
    std::vector<std::string> env;
    // The runner prints progress lines only when asked, and only while reporting is on.
    if (progress::ENABLED.load(std::memory_order_relaxed)) env.push_back("KHA_OMNI_PROGRESS=1");
    std::uint64_t max_step = 0;
    LineSplitter lines;
    auto progress_line = [&](std::string_view line, std::uint64_t dropped) {
        // Partial lines with dropped bytes and lines that are not UTF-8 are ignored. Only a step
        // above the previous highest adds work: with max_step 10, step 25 adds 15.
        if (dropped > 0 || !is_valid_utf8(line)) return;
        if (auto step = progress::parse_native_progress(line)) {
            if (*step > max_step) {
                progress::add_work(std::min<std::uint64_t>(*step - max_step, progress::kCap));
                max_step = *step;
            }
        }
    };
    RunnerOutput result =
        capture_runner(argv, env, false, [&](std::string_view bytes) { lines.feed(bytes, progress_line); });
    // Handles a final progress line that has no newline.
    lines.finish(progress_line);
    return result;
}

// Keeps the tails of both streams; no progress variable is passed.
RunnerOutput run_runner_collected(const std::vector<std::string>& argv) { return capture_runner(argv, {}, true, {}); }

void write_f32_pcm(const std::string& path, std::span<const float> samples) {
    // The runner reads raw floats in memory order, which this code assumes to be little-endian.
    static_assert(std::endian::native == std::endian::little);
    Fd f = create_file(path);
    write_all(f.fd, samples.data(), samples.size_bytes(), path);
    close_checked(f, path);
}

void write_i32_ids(const std::string& path, std::span<const std::size_t> ids) {
    Fd f = create_file(path);
    std::vector<std::int32_t> values;
    values.reserve(ids.size());
    for (std::size_t id : ids) {
        // Any id above INT32_MAX stops the write with an error, and the file is left partly
        // written or empty.
        if (id > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw Error("target token id " + std::to_string(id) + " does not fit in i32",
                        Error("out of range integral type conversion attempted"));
        values.push_back(static_cast<std::int32_t>(id));
    }
    write_all(f.fd, values.data(), values.size() * sizeof(std::int32_t), path);
    close_checked(f, path);
}

std::vector<float> read_f32_file(const std::string& path) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) throw Error("open " + path, os_error(errno));
    struct stat st;
    if (::fstat(f.fd, &st) != 0) throw Error("stat " + path, os_error(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A length that is not a multiple of 4 cannot be whole f32 values, so it is refused before
    // reading.
    if (size % 4 != 0) throw Error(path + " has non-f32 byte length " + std::to_string(size));
    std::vector<float> values(size / 4);
    char* p = reinterpret_cast<char*>(values.data());
    std::uint64_t left = size;
    while (left > 0) {
        ssize_t n = ::read(f.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error("read " + path, os_error(errno));
        }
        // The file shrank after fstat, so the vector cannot be filled.
        if (n == 0) throw Error("read " + path, Error("failed to fill whole buffer"));
        p += n;
        left -= static_cast<std::uint64_t>(n);
    }
    return values;
}

// Finds the first occurrence of `prefix` anywhere in `text` and reads the digits right after it.
// Example: "frames=123 vocab=32" with "frames=" gives 123.
std::optional<std::size_t> parse_prefixed_usize(std::string_view text, std::string_view prefix) {
    size_t at = text.find(prefix);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + prefix.size());
    size_t len = 0;
    while (len < rest.size() && rest[len] >= '0' && rest[len] <= '9') ++len;
    if (len == 0) return std::nullopt;
    std::size_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned d = static_cast<unsigned>(rest[i] - '0');
        // Rejects a value that would pass SIZE_MAX instead of wrapping.
        if (v > (std::numeric_limits<std::size_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Both fields must be present; their order in the text does not matter.
std::optional<NativeShape> parse_native_runner_shape(std::string_view text) {
    auto frames = parse_prefixed_usize(text, "frames=");
    auto vocab = parse_prefixed_usize(text, "vocab=");
    if (!frames || !vocab) return std::nullopt;
    return NativeShape{*frames, *vocab};
}

}  // namespace kyo
