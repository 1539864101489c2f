// Status and progress lines of kha_omni_ctc_transcribe (standard output).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct CtcTranscription;

// Process-wide progress state.
extern bool g_progress_enabled;
extern std::atomic<uint64_t> g_progress_index;  // read by compute threads
extern std::atomic<uint64_t> g_progress_steps;
extern uint64_t g_progress_printed_steps;
extern std::atomic<int64_t> g_progress_last_print_ns;
extern std::mutex g_progress_print_mutex;

using omni_progress_fn = void (*)(uint64_t count);
extern omni_progress_fn omni_progress_hook;

// One step of progress; costs nothing while progress is off.
inline void omni_progress_step() {
    if (omni_progress_hook) omni_progress_hook(1);
}

// True when the variable is "1", "true", "TRUE", "yes" or "YES".
bool env_is_true(const char *name);
// True unless the variable is set to "0", "false", "FALSE", "no" or "NO".
bool env_is_on_unless_off(const char *name);

int64_t monotonic_ns();

// Reads KHA_OMNI_PROGRESS and installs or clears the progress hook.
void progress_setup();
void progress_report(uint64_t count);

void print_backend_line(const char *backend_name, bool gpu);
void print_physical_device_line(const char *name, const char *pci);
void print_loaded_line(double load_ms);
void print_gpu_list_line(int ordinal, const char *name, const char *pci, const char *description);
void print_transcription_timing(const char *prefix, int samples, float blank_bias, float tie_eps,
                                const CtcTranscription &t, const std::string &out_path);
void print_batch_item_line(size_t index, const std::string &id, int samples, float blank_bias,
                           float tie_eps, const CtcTranscription &t, const std::string &out_path);
void print_batch_done_line(size_t items);
