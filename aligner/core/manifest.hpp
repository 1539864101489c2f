// The alignment bundle's manifest ("manifest.json" or "bundle.json" in the
// bundle's root folder) and the configuration records inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyo {

std::string default_tokenizer_type();          // "token_table"
std::string default_blank_token();             // "<blank>"
std::string default_output_schema_version();   // "1.0"

struct AcousticConfig {
    std::string backend;
    std::vector<std::string> model_files;
    std::optional<std::string> runner_path;
    std::optional<std::string> runtime_backend;
    std::optional<std::int32_t> device_index;
    std::optional<std::string> encoder_path;
    std::optional<std::string> projection_path;
    std::optional<std::string> detok_path;
    std::optional<std::string> coreml_model_path;
    std::optional<std::string> onnx_model_path;
    std::optional<float> ctc_blank_bias;
    std::optional<std::string> emissions_path;
    std::optional<std::string> emissions_format;
};

struct TokenizerConfig {
    std::string tokenizer_type = default_tokenizer_type();
    std::string token_table;
    std::string blank_token = default_blank_token();
    std::optional<std::string> word_separator_token;
    std::optional<std::string> unknown_token;
};

struct WordTimingConfig {
    bool low_confidence_short_word_gap_enabled = false;
    float low_confidence_short_word_max_confidence = 0.05f;
    std::uint64_t low_confidence_short_word_max_chars = 2;
    float low_confidence_short_word_min_following_gap_sec = 0.25f;
    float low_confidence_short_word_hold_gap_sec = 0.06f;
    float low_confidence_short_word_max_extension_sec = 0.7f;
    float low_confidence_single_char_max_previous_gap_sec = 0.08f;
    float low_confidence_single_char_max_duration_sec = 0.08f;
    bool phrase_final_short_word_gap_enabled = false;
    float phrase_final_short_word_max_confidence = 0.8f;
    std::uint64_t phrase_final_short_word_min_chars = 3;
    std::uint64_t phrase_final_short_word_max_chars = 3;
    float phrase_final_short_word_max_duration_sec = 0.35f;
    float phrase_final_short_word_min_following_gap_sec = 0.5f;
    float phrase_final_short_word_hold_gap_sec = 0.06f;
    float phrase_final_short_word_max_extension_sec = 0.75f;
    bool leading_low_confidence_token_gap_enabled = false;
    float leading_low_confidence_token_max_word_confidence = 0.2f;
    float leading_low_confidence_token_max_token_confidence = 0.01f;
    float leading_low_confidence_token_min_gap_sec = 0.4f;
    bool low_confidence_mixed_script_enabled = false;
    float low_confidence_mixed_script_max_confidence = 0.05f;
    std::uint64_t low_confidence_mixed_script_min_chars = 6;
    float low_confidence_mixed_script_short_max_duration_sec = 0.3f;
    float low_confidence_mixed_script_max_extension_sec = 0.38f;
    float low_confidence_mixed_script_hold_gap_sec = 0.06f;
    std::uint64_t low_confidence_mixed_script_prefix_min_ascii_chars = 2;
    float low_confidence_mixed_script_prefix_max_delay_sec = 0.25f;
    float low_confidence_mixed_script_center_shrink_min_duration_sec = 0.45f;
    float low_confidence_mixed_script_center_shrink_target_duration_sec = 0.34f;
    std::optional<float> final_numeric_min_char_sec;
    std::uint64_t final_numeric_min_chars = 4;
    float final_numeric_max_extension_sec = 0.6f;
};

// The largest frame shift a bundle may declare (milliseconds).
inline constexpr float kMaxFrameShiftMs = 1000.0f;

struct AlignmentConfig {
    float frame_shift_ms = 20.0f;
    std::uint64_t max_alignment_cells = 100000000ULL;
    WordTimingConfig word_timing;
};

struct BundleFile {
    std::string path;
    std::optional<std::string> sha256;  // hexadecimal; "" counts as not set
    bool required = false;
};

struct BundleManifest {
    std::string schema_version;
    std::string model_id;
    std::optional<std::string> display_name;
    std::string family;
    std::string runtime;
    std::string task;
    std::uint32_t sample_rate = 0;
    std::string output_schema_version = default_output_schema_version();
    AcousticConfig acoustic;
    TokenizerConfig tokenizer;
    AlignmentConfig alignment;
    std::vector<std::string> supported_platforms;
    std::vector<std::string> supported_backends;
    std::vector<BundleFile> files;
};

// Parses the manifest text (one JSON value). Throws kyo::Error with the
// reader's positioned message.
BundleManifest parse_manifest(std::string_view text);

// Reads "manifest.json" (else "bundle.json") from `root`. Errors: "no
// manifest.json or bundle.json under {root}"; "open {file}" over the system
// error; "parse bundle manifest {file}" over the reader's message.
BundleManifest read_manifest(const std::filesystem::path& root);

// Checks the manifest for this program; throws the first failed rule's message.
void validate_manifest(const BundleManifest& manifest);

}  // namespace kyo
