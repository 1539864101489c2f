/*
 * Shared counters that the aligner's phases raise and that a detached heartbeat thread reads.
 * start_from_env must run first: it records the start time once, sets TOTAL, turns ENABLED on and
 * starts the thread. add_work, add_bytes and item_completed return at once while ENABLED is off.
 * CountingReader feeds every byte it reads into add_bytes, which turns each whole MiB into one
 * work unit. Every counter is clamped to kCap, and all atomics use relaxed order because the
 * heartbeat only needs an approximate snapshot.
 */
#include "driver/progress.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/unicode.hpp"
#include "driver/env_text.hpp"

namespace kyo::progress {

std::atomic<std::uint8_t> PHASE{0};
std::atomic<std::uint64_t> DONE{0};
std::atomic<std::uint64_t> TOTAL{0};
std::atomic<std::uint64_t> WORK{0};
std::atomic<bool> ENABLED{false};
std::atomic<std::uint64_t> PENDING_BYTES{0};

namespace {

// STARTED: steady-clock nanoseconds since the clock's epoch, set once.
std::atomic<bool> started_set{false};
std::atomic<std::int64_t> started_ns{0};

std::mutex item_line_mutex;
// Highest item number already printed, so the lines only move forward when items finish out of
// order.
std::uint64_t item_line_max = 0;  // guarded by item_line_mutex

constexpr std::uint64_t kMiB = 1048576;

std::uint64_t cap(std::uint64_t v) { return v > kCap ? kCap : v; }

// Writes all of `s` to standard error with write(2); errors are dropped.
void write_stderr(const char* s, size_t n) {
    write_all_fd(2, s, n);
}

bool all_ascii_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string item_line(std::uint64_t done, std::uint64_t total) {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf,
                          "kyo-aligner native CTC batch progress: %" PRIu64 "/%" PRIu64
                          " items completed\n",
                          done, total);
    return std::string(buf, static_cast<size_t>(n));
}

// Raises DONE to `done` but never lowers it. With DONE at 5, done 3 leaves it at 5; the CAS loop
// retries while another thread stores a lower value.
void raise_done(std::uint64_t done) {
    const std::uint64_t v = cap(done);
    std::uint64_t cur = DONE.load(std::memory_order_relaxed);
    while (cur < v && !DONE.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

}  // namespace

const char* phase_name(std::uint8_t phase) {
    switch (phase) {
        case kPhasePrepare: return "prepare";
        case kPhaseLoad: return "load";
        case kPhaseAcoustic: return "acoustic";
        case kPhaseViterbi: return "viterbi";
        case kPhaseWrite: return "write";
        default: return "unknown";
    }
}

std::optional<std::uint32_t> parse_interval_ms(std::string_view text) {
    if (!unicode::valid_utf8(text)) return std::nullopt;
    std::string_view t = unicode::trim(text);
    // Allowing at most five digits keeps the sum within range; "01000" still passes as 1000.
    if (t.empty() || t.size() > 5 || !all_ascii_digits(t)) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : t) v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v < 1000 || v > 60000) return std::nullopt;
    return v;
}

std::optional<std::chrono::milliseconds> interval_from_env() {
    const char* v = std::getenv("KYO_ALIGNER_HEARTBEAT_MS");
    if (!v) return std::nullopt;
    auto ms = parse_interval_ms(v);
    if (!ms) return std::nullopt;
    return std::chrono::milliseconds(*ms);
}

void note_invalid_interval_from_env() {
    const char* v = std::getenv("KYO_ALIGNER_HEARTBEAT_MS");
    // An empty value counts as not set.
    if (!v || (unicode::valid_utf8(v) && unicode::trim(v).empty()) || interval_from_env()) return;
    const std::string shown = unicode::valid_utf8(v) ? "=\"" + escape_controls(v) + "\"" : " (not UTF-8)";
    const std::string line = "kyo-aligner: KYO_ALIGNER_HEARTBEAT_MS" + shown +
                             " is not a whole number of milliseconds from 1000 to 60000; no heartbeat\n";
    write_stderr(line.data(), line.size());
}

void start_from_env(Clock::time_point started, std::uint64_t total) {
    auto interval = interval_from_env();
    if (!interval) return;
    bool expected = false;
    // Only the first call records the start, so a later call cannot reset elapsed time.
    if (started_set.compare_exchange_strong(expected, true)) {
        started_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count(),
                         std::memory_order_relaxed);
    }
    TOTAL.store(cap(total), std::memory_order_relaxed);
    ENABLED.store(true, std::memory_order_relaxed);
    try {
        std::thread t([started, iv = *interval] {
            // The name stays within the Linux limit of 15 characters plus the terminator.
            pthread_setname_np(pthread_self(), "kyo-aligner-hea");
            heartbeat_loop(started, iv);
        });
        t.detach();
    } catch (...) {
        // No heartbeat lines; reporting stays on.
    }
}

std::string heartbeat_line() {
    const std::uint8_t phase = PHASE.load(std::memory_order_relaxed);
    const std::uint64_t done_raw = DONE.load(std::memory_order_relaxed);
    const std::uint64_t total = cap(TOTAL.load(std::memory_order_relaxed));
    const std::uint64_t work = cap(WORK.load(std::memory_order_relaxed));
    std::uint64_t elapsed_ms = 0;
    if (started_set.load(std::memory_order_relaxed)) {
        const std::int64_t now_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        const std::int64_t d = now_ns - started_ns.load(std::memory_order_relaxed);
        if (d > 0) {
            const std::uint64_t ud = static_cast<std::uint64_t>(d);
            // Whole seconds and the leftover nanoseconds are converted apart. Example:
            // 2,500,000,000 ns gives 2*1000 + 500 = 2500 ms.
            elapsed_ms = cap((ud / 1000000000ULL) * 1000ULL + (ud % 1000000000ULL) / 1000000ULL);
        }
    }
    // DONE can run ahead of TOTAL, for example when the manifest count was 0, so the line never
    // shows more items done than expected.
    const std::uint64_t done = done_raw > total ? total : done_raw;
    char buf[192];
    int n = std::snprintf(buf, sizeof buf,
                          "kyo-aligner heartbeat: phase=%s items=%" PRIu64 "/%" PRIu64 " work=%" PRIu64
                          " elapsed_ms=%" PRIu64 "\n",
                          phase_name(phase), done, total, work, elapsed_ms);
    return std::string(buf, static_cast<size_t>(n));
}

void heartbeat_loop(Clock::time_point started, std::chrono::milliseconds interval) {
    // The first beat comes one interval after the program's start, not after the thread's start.
    Clock::time_point next = started + interval;
    for (;;) {
        std::this_thread::sleep_until(next);
        const std::string line = heartbeat_line();
        write_stderr(line.data(), line.size());
        next += interval;
        const Clock::time_point now = Clock::now();
        // After a long stall it does not print a burst of beats. Example: interval 1000, next
        // 5000, now 7000; 6000 < 7000, so next becomes 8000.
        if (next + interval < now) next = now + interval;
    }
}

void add_work(std::uint64_t n) {
    if (!ENABLED.load(std::memory_order_relaxed)) return;
    std::uint64_t cur = WORK.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t sum = cur + n;
        // Unsigned wraparound means the sum fell below cur, so it saturates instead and is then
        // clamped to kCap.
        if (sum < cur) sum = UINT64_MAX;
        const std::uint64_t next = cap(sum);
        if (WORK.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return;
    }
}

void add_bytes(std::uint64_t n) {
    if (n == 0 || !ENABLED.load(std::memory_order_relaxed)) return;
    const std::uint64_t p = PENDING_BYTES.fetch_add(n, std::memory_order_relaxed);
    // Counts the MiB boundaries crossed by this addition. Example: p 1,000,000 and n 100,000 give
    // 1,100,000/1,048,576 - 0 = 1 unit.
    const std::uint64_t m = (p + n) / kMiB - p / kMiB;
    if (m != 0) add_work(m);
}

void item_completed(std::uint64_t done, std::uint64_t total) {
    if (!ENABLED.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard<std::mutex> lock(item_line_mutex);
        // Each number prints once, and repeated or late numbers print nothing, but they still
        // reach raise_done and add a work unit.
        if (done > item_line_max) {
            item_line_max = done;
            const std::string line = item_line(done, total);
            write_stderr(line.data(), line.size());
        }
    }
    raise_done(done);
    add_work(1);
}

void native_item_completed(std::uint64_t done, std::uint64_t total) {
    const std::string line = item_line(done, total);
    if (ENABLED.load(std::memory_order_relaxed)) {
        // With reporting on, the line goes through item_completed's ordering; with it off, every
        // call prints its line.
        item_completed(done, total);
        return;
    }
    write_stderr(line.data(), line.size());
}

std::optional<std::uint64_t> parse_native_progress(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    constexpr std::string_view prefix = "omni ctc progress: index=";
    if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
    line.remove_prefix(prefix.size());
    const size_t at = line.find(" step=");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view index = line.substr(0, at);
    const std::string_view step = line.substr(at + 6);
    // Nineteen digits stay below 2^64, so the step parse cannot overflow; the index is checked but
    // not returned.
    if (index.empty() || index.size() > 12 || !all_ascii_digits(index)) return std::nullopt;
    if (step.empty() || step.size() > 19 || !all_ascii_digits(step)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : step) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

std::uint64_t count_manifest_items(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !unicode::valid_utf8(text)) return 0;
    std::uint64_t count = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string_view l(text.data() + pos, end - pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        l = unicode::trim(l);
        // A "#" is a comment only after trimming, so an indented "#" line is not counted.
        if (!l.empty() && l.front() != '#') ++count;
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return count;
}

// ---- CountingReader ----

CountingReader::~CountingReader() {
    if (fd_ >= 0) ::close(fd_);
}

CountingReader CountingReader::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    return CountingReader(fd);
}

// Only bytes actually read, and only positive counts, go to add_bytes.
ssize_t CountingReader::read(void* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd_, buf, n);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) add_bytes(static_cast<std::uint64_t>(r));
        return r;
    }
}

ssize_t CountingReader::read_vectored(const struct iovec* iov, int iovcnt) {
    for (int i = 0; i < iovcnt; ++i)
        if (iov[i].iov_len > 0) return read(iov[i].iov_base, iov[i].iov_len);
    return 0;
}

void CountingReader::read_exact(void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = read(p, n);
        if (r < 0) throw os_error(errno);
        if (r == 0) throw Error("failed to fill whole buffer");
        p += r;
        n -= static_cast<size_t>(r);
    }
}

size_t CountingReader::read_to_end(std::string& out) {
    size_t total = 0;
    char buf[65536];
    for (;;) {
        ssize_t r = read(buf, sizeof buf);
        if (r < 0) throw os_error(errno);
        // Returns the bytes added by this call, not the string's new size.
        if (r == 0) return total;
        out.append(buf, static_cast<size_t>(r));
        total += static_cast<size_t>(r);
    }
}

}  // namespace kyo::progress
