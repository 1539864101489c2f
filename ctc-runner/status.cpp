/*
 * Holds the shared progress state, environment switches, a monotonic clock and the fixed-format
 * status lines the runner prints to standard output. progress_setup turns progress on and sets
 * omni_progress_hook. progress_report then adds steps from any thread, but prints at most about
 * once a second and only when the step count has moved. Several line printers flush stdout at once
 * so each line appears as its event happens.
 */
#include "status.hpp"
#include "diag_text.h"

#include "transcription.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

bool g_progress_enabled = false;
std::atomic<uint64_t> g_progress_index{0};
std::atomic<uint64_t> g_progress_steps{0};
// This counter is a plain integer rather than an atomic, because it is only read or written while
// g_progress_print_mutex is held.
uint64_t g_progress_printed_steps = 0;
std::atomic<int64_t> g_progress_last_print_ns{0};
std::mutex g_progress_print_mutex;
omni_progress_fn omni_progress_hook = nullptr;

static bool env_in(const char *name, std::initializer_list<const char *> values) {
    const char *v = std::getenv(name);
    if (!v) return false;
    for (const char *x : values)
        if (std::strcmp(v, x) == 0) return true;
    return false;
}

bool env_is_true(const char *name) { return env_in(name, {"1", "true", "TRUE", "yes", "YES"}); }

// Unset, empty or any other value counts as on; only the listed words turn it off.
bool env_is_on_unless_off(const char *name) {
    return !env_in(name, {"0", "false", "FALSE", "no", "NO"});
}

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void progress_setup() {
    const char *v = std::getenv("KHA_OMNI_PROGRESS");
    // Only the exact value "1" enables progress, unlike env_is_true. The last print time starts at
    // setup, so the first line comes no sooner than a second later.
    if (v && std::strcmp(v, "1") == 0) {
        g_progress_enabled = true;
        g_progress_last_print_ns.store(monotonic_ns(), std::memory_order_relaxed);
        omni_progress_hook = progress_report;
    } else {
        g_progress_enabled = false;
        omni_progress_hook = nullptr;
    }
}

// Every call counts its steps first, so steps are never lost when it does not print. A thread that
// cannot take the lock returns instead of waiting. The time test is repeated under the lock
// because another thread may have just printed. Example: with the last print at 0 ns and now at
// 1000000000 ns, the difference exceeds 999999999 and a line is printed.
void progress_report(uint64_t count) {
    g_progress_steps.fetch_add(count, std::memory_order_relaxed);
    const int64_t now = monotonic_ns();
    if (now - g_progress_last_print_ns.load(std::memory_order_relaxed) <= 999999999) return;
    std::unique_lock<std::mutex> lock(g_progress_print_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (now - g_progress_last_print_ns.load(std::memory_order_relaxed) <= 999999999) return;
    const uint64_t steps = g_progress_steps.load(std::memory_order_relaxed);
    if (steps == g_progress_printed_steps) return;
    g_progress_printed_steps = steps;
    g_progress_last_print_ns.store(now, std::memory_order_relaxed);
    std::printf("omni ctc progress: index=%zu step=%llu\n", size_t(g_progress_index.load(std::memory_order_relaxed)),
                (unsigned long long)steps);
    std::fflush(stdout);
}

void print_backend_line(const char *backend_name, bool gpu) {
    std::printf("omni ctc backend: %s%s\n", backend_name, gpu ? " (gpu)" : "");
    std::fflush(stdout);
}

void print_physical_device_line(const char *name, const char *pci) {
    std::printf("omni ctc physical device: %s pci=%s\n", name, pci);
    std::fflush(stdout);
}

void print_loaded_line(double load_ms) {
    std::printf("omni ctc loaded: load_ms=%.3f\n", load_ms);
    std::fflush(stdout);
}

void print_gpu_list_line(int ordinal, const char *name, const char *pci, const char *description) {
    std::printf("physical GPU %d: %s | pci=%s | %s\n", ordinal, name, pci, description);
}

void print_transcription_timing(const char *prefix, int samples, float blank_bias, float tie_eps,
                                const CtcTranscription &t, const std::string &out_path) {
    std::printf("%s samples=%d frames=%d vocab=%d ids=%zu bytes=%zu ctc_blank_bias=%.6f "
                "ctc_argmax_tie_eps=%.6f total_ms=%.3f normalize_ms=%.3f feature_ms=%.3f "
                "frontend_ms=%.3f pos_ms=%.3f encoder_ctc_ms=%.3f decode_ms=%.3f -> %s\n",
                prefix, samples, t.frames, t.vocab, t.ids.size(), t.text.size(), double(blank_bias),
                double(tie_eps), t.total_ms, t.normalize_ms, t.feature_ms, t.frontend_ms, t.pos_ms,
                t.encoder_ctc_ms, t.decode_ms, kha_escaped(out_path).c_str());
}

void print_batch_item_line(size_t index, const std::string &id, int samples, float blank_bias,
                           float tie_eps, const CtcTranscription &t, const std::string &out_path) {
    std::printf("omni ctc batch item: index=%zu id=%s ", index, kha_escaped(id).c_str());
    print_transcription_timing("", samples, blank_bias, tie_eps, t, out_path);
    std::fflush(stdout);
}

// This line is not flushed here; runner_main flushes stdout before returning.
void print_batch_done_line(size_t items) { std::printf("omni ctc batch ok: items=%zu\n", items); }
