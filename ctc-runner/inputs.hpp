// Input files of the runner: raw float32 audio, int32 target ids, 16 kHz mono
// WAV files (whole or a window) and the tab-separated batch manifest.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct BatchItem {
    std::string id;
    std::string audio_path;
    int32_t n_samples = 0;
    std::string out_path;          // empty or "-": no text file
    std::string ids_out_path;      // empty: none
    std::string align_target_ids;  // empty: none
    std::string align_out;         // empty: none
    std::string audio_format = "f32";
    int64_t audio_start_sample = 0;
};

bool read_exact(std::FILE *f, void *buffer, size_t n);
bool read_f32(const std::string &path, std::vector<float> &samples, size_t n);
// Why `path` cannot supply `n` raw float32 samples (it cannot be opened, is
// not a regular file, or holds fewer), or "" when it can. Reads no sample
// and never waits on a FIFO.
std::string f32_pcm_problem(const std::string &path, uint64_t n);
bool read_ids(const std::string &path, std::vector<int32_t> &ids);
bool read_wav_16k_mono_range(const std::string &path, std::vector<float> &samples, int64_t start,
                             int64_t count, bool windowed);
// The most a batch manifest may hold: bytes in one line (its line feed not
// counted), bytes in all, and rows. Far above any real batch; a manifest past
// them (a device that never ends, a runaway writer) is refused once reached,
// before more of it is read.
constexpr size_t kManifestMaxLineBytes = size_t(1) << 20;
constexpr uint64_t kManifestMaxBytes = uint64_t(64) << 20;
constexpr size_t kManifestMaxRows = size_t(1) << 20;
// Prints the message of the first bad row (not the closing "bad batch manifest").
bool read_batch_manifest(const std::string &path, std::vector<BatchItem> &rows);
// Loads one batch row's audio as its audio_format says.
bool load_batch_audio(const BatchItem &item, std::vector<float> &samples);
