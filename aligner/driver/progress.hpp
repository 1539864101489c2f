// Progress counters, heartbeat and counting reader.
//
// Process-wide atomic counters (phase, items done and expected, work units)
// that a heartbeat thread prints on standard error at a fixed interval when
// KYO_ALIGNER_HEARTBEAT_MS asks for it. Reporting is best effort: nothing here
// can fail a run. While reporting is off, add_work/add_bytes/item_completed
// change nothing and print nothing.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyo::progress {

using Clock = std::chrono::steady_clock;

// Phase numbers stored in PHASE.
enum Phase : std::uint8_t {
    kPhasePrepare = 0,
    kPhaseLoad = 1,
    kPhaseAcoustic = 2,
    kPhaseViterbi = 3,
    kPhaseWrite = 4,
};

// Every counter saturates here (twelve nines).
inline constexpr std::uint64_t kCap = 999999999999ULL;

extern std::atomic<std::uint8_t> PHASE;
extern std::atomic<std::uint64_t> DONE;
extern std::atomic<std::uint64_t> TOTAL;
extern std::atomic<std::uint64_t> WORK;
extern std::atomic<bool> ENABLED;
extern std::atomic<std::uint64_t> PENDING_BYTES;

// The name of a phase number ("prepare", "load", ...).
const char* phase_name(std::uint8_t phase);
// Plain atomic store of the phase.
inline void set_phase(Phase p) { PHASE.store(p, std::memory_order_relaxed); }

// The heartbeat interval in milliseconds from `text` (1000..60000, 1 to 5
// ASCII digits after trimming white space), or none.
std::optional<std::uint32_t> parse_interval_ms(std::string_view text);
// The interval from KYO_ALIGNER_HEARTBEAT_MS, or none.
std::optional<std::chrono::milliseconds> interval_from_env();
// Says once on standard error that a KYO_ALIGNER_HEARTBEAT_MS that is set
// (and not empty) is not a valid interval and gives no heartbeat.
void note_invalid_interval_from_env();
// Turns reporting on and starts the detached heartbeat thread when the
// interval is valid; does nothing otherwise.
void start_from_env(Clock::time_point started, std::uint64_t total);
// Body of the heartbeat thread; never returns.
[[noreturn]] void heartbeat_loop(Clock::time_point started, std::chrono::milliseconds interval);
// The heartbeat line for the current counters (used by heartbeat_loop).
std::string heartbeat_line();

void item_completed(std::uint64_t done, std::uint64_t total);
void native_item_completed(std::uint64_t done, std::uint64_t total);
// The step of an "omni ctc progress: index=N step=M" line, or none.
std::optional<std::uint64_t> parse_native_progress(std::string_view line);
// Item rows of a batch manifest (not empty, not "#" comments); 0 when unreadable.
std::uint64_t count_manifest_items(const std::string& path);

void add_work(std::uint64_t n);
void add_bytes(std::uint64_t n);

// A readable file whose reads are counted into PENDING_BYTES / WORK.
// Holds only the opened file descriptor (owned; closed on destruction).
class CountingReader {
public:
    explicit CountingReader(int fd) : fd_(fd) {}
    ~CountingReader();
    CountingReader(CountingReader&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    CountingReader& operator=(CountingReader&&) = delete;
    CountingReader(const CountingReader&) = delete;
    CountingReader& operator=(const CountingReader&) = delete;

    // Opens `path` read-only; throws kyo::Error holding the system text.
    static CountingReader open(const std::string& path);

    int fd() const { return fd_; }
    // read(2) with EINTR retried: bytes read (0 at end), or -1 with errno set.
    ssize_t read(void* buf, size_t n);
    // Reads into the first non-empty buffer only.
    ssize_t read_vectored(const struct iovec* iov, int iovcnt);
    static constexpr bool is_read_vectored() { return false; }
    // Fills exactly n bytes; throws kyo::Error on a read error or an early end
    // ("failed to fill whole buffer").
    void read_exact(void* buf, size_t n);
    // Appends everything up to the end; throws kyo::Error on a read error.
    size_t read_to_end(std::string& out);

private:
    int fd_;
};

}  // namespace kyo::progress
