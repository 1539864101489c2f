// Audio preparation: every acoustic run works on 16 kHz mono audio. A WAV
// that is already 16 kHz mono (16-bit integer or 32-bit float samples) is read
// directly; anything else goes through `ffmpeg`. An optional window
// [audio_start_sec, audio_end_sec) is cut out of the source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/temp_dir.hpp"
#include "driver/wav.hpp"

namespace kyo {

inline constexpr std::uint32_t kAudioSampleRate = 16000;

struct AudioSamples {
    std::vector<float> samples;
    std::uint32_t sample_rate = kAudioSampleRate;
    float duration_sec = 0.0f;
};

// The four forms of an item's prepared audio.
struct RuntimeReadyWav {
    std::filesystem::path path;
    std::uint64_t sample_count = 0;
    std::uint32_t sample_rate = kAudioSampleRate;
    float duration_sec = 0.0f;
};
struct RuntimeReadyWavWindow {
    std::filesystem::path path;
    std::uint64_t start_sample = 0;
    std::uint64_t sample_count = 0;
    std::uint32_t sample_rate = kAudioSampleRate;
    float duration_sec = 0.0f;
};
struct MaterializedWindow {
    std::filesystem::path path;  // the window WAV inside temp_dir
    TempDir temp_dir;
    std::uint64_t sample_count = 0;
    std::uint32_t sample_rate = kAudioSampleRate;
    float duration_sec = 0.0f;
};
using PreparedAudio = std::variant<AudioSamples, RuntimeReadyWav, RuntimeReadyWavWindow, MaterializedWindow>;

// Samples with the window's place on the source file's timeline.
struct WindowSamples {
    AudioSamples audio;
    float source_start_sec = 0.0f;
    float source_end_sec = 0.0f;
};

struct ReadyWindowInfo {
    std::uint64_t source_samples = 0;
    std::uint64_t start_sample = 0;
    std::uint64_t sample_count = 0;
    std::uint32_t sample_rate = kAudioSampleRate;
    float duration_sec = 0.0f;
    float source_start_sec = 0.0f;
    float source_end_sec = 0.0f;
};

struct MaterializedWindowResult {
    MaterializedWindow window;
    float source_start_sec = 0.0f;
    float source_end_sec = 0.0f;
};

// Sample index of a timestamp: 16000 × t in 32-bit floating point, rounded
// half away from zero, saturating; "audio window timestamp is too large"
// above 2^64.
std::uint64_t timestamp_to_sample(float t);

AudioSamples preprocess_audio(const std::string& path);
WindowSamples preprocess_audio_window(const std::string& path, bool end_given, float audio_start_sec,
                                      float audio_end_sec);
AudioSamples read_mono_pcm16_wav(const std::string& path);
RuntimeReadyWav runtime_ready_wav_info(const std::string& path);
std::optional<ReadyWindowInfo> runtime_ready_wav_window_info(const std::string& path, bool end_given,
                                                             float audio_start_sec, float audio_end_sec);
std::optional<MaterializedWindowResult> materialize_runtime_ready_wav_window(const std::string& path, bool end_given,
                                                                             float audio_start_sec,
                                                                             float audio_end_sec);
void validate_sample_window(const std::string& path, bool end_given, std::uint64_t start_sample,
                            std::uint64_t end_sample, std::uint64_t source_samples, float audio_start_sec,
                            float audio_end_sec);
void write_wav_window(wav::Reader& reader, const wav::Spec& format, std::uint64_t count,
                      const std::string& out_path);
std::vector<float> read_i16_samples_limit(wav::Reader& reader, std::uint64_t limit);
std::vector<float> read_f32_samples_limit(wav::Reader& reader, std::uint64_t limit);

// An item's audio window: present when start > 0 or an end is given.
struct AudioWindow {
    float start_sec = 0.0f;
    std::optional<float> end_sec;
};

struct PreparedItemAudio {
    PreparedAudio audio;
    float source_start_sec = 0.0f;
    float source_end_sec = 0.0f;
};

// Chooses the preparation route of one item. `direct_wav` is true only for
// batch items whose batch switch is on.
PreparedItemAudio prepare_item_audio(const std::string& path, const AudioWindow& window, bool direct_wav,
                                     bool direct_wav_window);

// The samples of a prepared audio (for an item aligned on its own).
AudioSamples samples_from_prepared(const PreparedAudio& audio);
float prepared_duration_sec(const PreparedAudio& audio);
// The number of 16 kHz samples of prepared audio.
std::uint64_t prepared_sample_count(const PreparedAudio& audio);

}  // namespace kyo
