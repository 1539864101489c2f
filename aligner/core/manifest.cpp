/*
 * Reads the bundle manifest from JSON into the records declared in manifest.hpp, and checks it for
 * this program. parse_manifest parses the whole text into a positioned tree and hands it to
 * read_bundle_manifest. That reader, like each nested reader (acoustic, tokenizer, alignment, word
 * timing, files), gives read_record a list of Fields whose setters write by reference into a local
 * record. Keys that are not given leave the record's default member values in place. read_manifest
 * chooses and loads the file, and validate_manifest is a separate step that callers run on a
 * record already parsed.
 */
#include "core/manifest.hpp"

#include <cmath>
#include <cstdio>

#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/json_reader.hpp"
#include "core/unicode.hpp"

namespace kyo {

// These give the default values used by the header's member initializers, so a manifest that omits
// the matching key keeps these strings.
std::string default_tokenizer_type() { return "token_table"; }
std::string default_blank_token() { return "<blank>"; }
std::string default_output_schema_version() { return "1.0"; }

namespace {

using json::Field;
using json::Value;

// Field builders. `req` is presence in the object form; the array form
// requires exactly the fields marked so in `arr`.
template <class T, class Read>
Field plain(const char* name, T& dst, Read read, bool req, bool arr) {
    // The setter captures `dst` by reference and `read` by value, so the Field is only usable
    // while the record it writes into is alive; in every reader below that record is a local that
    // outlives the read_record call.
    return Field{name, req, arr, [&dst, read](const Value& v) { dst = read(v); }};
}
template <class T, class Read>
Field opt(const char* name, std::optional<T>& dst, Read read, bool arr = false) {
    // An absent key never calls the setter, so `dst` stays nullopt, and an explicit null also
    // yields nullopt. With `arr` false the element may be dropped from the end of the array form.
    return Field{name, false, arr, [&dst, read](const Value& v) { dst = json::optional_of(v, read); }};
}

// A non-array value fails with "expected a sequence" at its opening bracket, and a non-string
// element fails at that element's own position.
std::vector<std::string> string_list(const Value& v) {
    return json::as_list<std::string>(v, json::as_string);
}

WordTimingConfig read_word_timing(const Value& v) {
    WordTimingConfig c;
    // Every word-timing field is optional in both forms. An empty object, or an empty array,
    // therefore gives the struct's defaults, for example a max_chars of 2 for low-confidence short
    // words.
    auto b = [](const char* n, bool& d) { return plain(n, d, json::as_bool, false, false); };
    auto f = [](const char* n, float& d) { return plain(n, d, json::as_f32, false, false); };
    auto u = [](const char* n, std::uint64_t& d) { return plain(n, d, json::as_u64, false, false); };
    // In the array form the elements are matched to this list by position, so reordering or
    // inserting entries here changes how existing array-form manifests are read.
    json::read_record(
        v, "WordTimingConfig",
        {
            b("low_confidence_short_word_gap_enabled", c.low_confidence_short_word_gap_enabled),
            f("low_confidence_short_word_max_confidence", c.low_confidence_short_word_max_confidence),
            u("low_confidence_short_word_max_chars", c.low_confidence_short_word_max_chars),
            f("low_confidence_short_word_min_following_gap_sec", c.low_confidence_short_word_min_following_gap_sec),
            f("low_confidence_short_word_hold_gap_sec", c.low_confidence_short_word_hold_gap_sec),
            f("low_confidence_short_word_max_extension_sec", c.low_confidence_short_word_max_extension_sec),
            f("low_confidence_single_char_max_previous_gap_sec", c.low_confidence_single_char_max_previous_gap_sec),
            f("low_confidence_single_char_max_duration_sec", c.low_confidence_single_char_max_duration_sec),
            b("phrase_final_short_word_gap_enabled", c.phrase_final_short_word_gap_enabled),
            f("phrase_final_short_word_max_confidence", c.phrase_final_short_word_max_confidence),
            u("phrase_final_short_word_min_chars", c.phrase_final_short_word_min_chars),
            u("phrase_final_short_word_max_chars", c.phrase_final_short_word_max_chars),
            f("phrase_final_short_word_max_duration_sec", c.phrase_final_short_word_max_duration_sec),
            f("phrase_final_short_word_min_following_gap_sec", c.phrase_final_short_word_min_following_gap_sec),
            f("phrase_final_short_word_hold_gap_sec", c.phrase_final_short_word_hold_gap_sec),
            f("phrase_final_short_word_max_extension_sec", c.phrase_final_short_word_max_extension_sec),
            b("leading_low_confidence_token_gap_enabled", c.leading_low_confidence_token_gap_enabled),
            f("leading_low_confidence_token_max_word_confidence", c.leading_low_confidence_token_max_word_confidence),
            f("leading_low_confidence_token_max_token_confidence", c.leading_low_confidence_token_max_token_confidence),
            f("leading_low_confidence_token_min_gap_sec", c.leading_low_confidence_token_min_gap_sec),
            b("low_confidence_mixed_script_enabled", c.low_confidence_mixed_script_enabled),
            f("low_confidence_mixed_script_max_confidence", c.low_confidence_mixed_script_max_confidence),
            u("low_confidence_mixed_script_min_chars", c.low_confidence_mixed_script_min_chars),
            f("low_confidence_mixed_script_short_max_duration_sec", c.low_confidence_mixed_script_short_max_duration_sec),
            f("low_confidence_mixed_script_max_extension_sec", c.low_confidence_mixed_script_max_extension_sec),
            f("low_confidence_mixed_script_hold_gap_sec", c.low_confidence_mixed_script_hold_gap_sec),
            u("low_confidence_mixed_script_prefix_min_ascii_chars", c.low_confidence_mixed_script_prefix_min_ascii_chars),
            f("low_confidence_mixed_script_prefix_max_delay_sec", c.low_confidence_mixed_script_prefix_max_delay_sec),
            f("low_confidence_mixed_script_center_shrink_min_duration_sec",
              c.low_confidence_mixed_script_center_shrink_min_duration_sec),
            f("low_confidence_mixed_script_center_shrink_target_duration_sec",
              c.low_confidence_mixed_script_center_shrink_target_duration_sec),
            opt("final_numeric_min_char_sec", c.final_numeric_min_char_sec, json::as_f32),
            u("final_numeric_min_chars", c.final_numeric_min_chars),
            f("final_numeric_max_extension_sec", c.final_numeric_max_extension_sec),
        });
    return c;
}

AlignmentConfig read_alignment(const Value& v) {
    AlignmentConfig c;
    // word_timing is read by read_word_timing from a fresh default WordTimingConfig, so keys
    // missing from the nested object take the struct defaults.
    json::read_record(v, "AlignmentConfig",
                      {
                          plain("frame_shift_ms", c.frame_shift_ms, json::as_f32, false, false),
                          plain("max_alignment_cells", c.max_alignment_cells, json::as_u64, false, false),
                          plain("word_timing", c.word_timing, read_word_timing, false, false),
                      });
    return c;
}

TokenizerConfig read_tokenizer(const Value& v) {
    TokenizerConfig c;
    // token_table is the only field here that is required in both forms. tokenizer_type and
    // blank_token keep "token_table" and "<blank>" when absent.
    json::read_record(v, "TokenizerConfig",
                      {
                          plain("tokenizer_type", c.tokenizer_type, json::as_string, false, false),
                          plain("token_table", c.token_table, json::as_string, true, true),
                          plain("blank_token", c.blank_token, json::as_string, false, false),
                          opt("word_separator_token", c.word_separator_token, json::as_string),
                          opt("unknown_token", c.unknown_token, json::as_string),
                      });
    return c;
}

AcousticConfig read_acoustic(const Value& v) {
    AcousticConfig c;
    // Only backend is required. device_index goes through as_i32, so a negative index is accepted
    // here.
    json::read_record(v, "AcousticConfig",
                      {
                          plain("backend", c.backend, json::as_string, true, true),
                          plain("model_files", c.model_files, string_list, false, false),
                          opt("runner_path", c.runner_path, json::as_string),
                          opt("runtime_backend", c.runtime_backend, json::as_string),
                          opt("device_index", c.device_index, json::as_i32),
                          opt("encoder_path", c.encoder_path, json::as_string),
                          opt("projection_path", c.projection_path, json::as_string),
                          opt("detok_path", c.detok_path, json::as_string),
                          opt("coreml_model_path", c.coreml_model_path, json::as_string),
                          opt("onnx_model_path", c.onnx_model_path, json::as_string),
                          opt("ctc_blank_bias", c.ctc_blank_bias, json::as_f32),
                          opt("emissions_path", c.emissions_path, json::as_string),
                          opt("emissions_format", c.emissions_format, json::as_string),
                      });
    return c;
}

BundleFile read_bundle_file(const Value& v) {
    BundleFile f;
    // A file entry needs only a path; `required` stays false when not given.
    json::read_record(v, "BundleFile",
                      {
                          plain("path", f.path, json::as_string, true, true),
                          opt("sha256", f.sha256, json::as_string),
                          plain("required", f.required, json::as_bool, false, false),
                      });
    return f;
}

BundleManifest read_bundle_manifest(const Value& v) {
    BundleManifest m;
    // In the array form tokenizer is the last required element, so the array needs at least ten
    // elements. Non-required slots before it, such as output_schema_version, must still be filled,
    // e.g. ["1", "m", null, "f", "kyo-aligner", "word_alignment", 16000, "1.0", {...}, {...}].
    json::read_record(
        v, "BundleManifest",
        {
            plain("schema_version", m.schema_version, json::as_string, true, true),
            plain("model_id", m.model_id, json::as_string, true, true),
            // In the array form this element has no default (null allowed).
            opt("display_name", m.display_name, json::as_string, true),
            plain("family", m.family, json::as_string, true, true),
            plain("runtime", m.runtime, json::as_string, true, true),
            plain("task", m.task, json::as_string, true, true),
            plain("sample_rate", m.sample_rate, json::as_u32, true, true),
            plain("output_schema_version", m.output_schema_version, json::as_string, false, false),
            plain("acoustic", m.acoustic, read_acoustic, true, true),
            plain("tokenizer", m.tokenizer, read_tokenizer, true, true),
            plain("alignment", m.alignment, read_alignment, false, false),
            plain("supported_platforms", m.supported_platforms, string_list, false, false),
            plain("supported_backends", m.supported_backends, string_list, false, false),
            plain("files", m.files,
                  [](const Value& x) { return json::as_list<BundleFile>(x, read_bundle_file); }, false, false),
        });
    return m;
}

}  // namespace

// Parsing finishes before any field is read, so a syntax fault anywhere is reported before any
// type or structure fault.
BundleManifest parse_manifest(std::string_view text) { return read_bundle_manifest(json::parse(text)); }

BundleManifest read_manifest(const std::filesystem::path& root) {
    // manifest.json wins; bundle.json is tried only when manifest.json is not a regular file.
    std::filesystem::path file = root / "manifest.json";
    if (!regular_file_at(file)) {
        file = root / "bundle.json";
        if (!regular_file_at(file)) throw Error("no manifest.json or bundle.json under " + root.string());
    }
    // The read happens outside with_context, so an open failure is not wrapped in the "parse
    // bundle manifest" context.
    const std::string text = read_whole_file(file);
    return with_context("parse bundle manifest " + file.string(), [&] { return parse_manifest(text); });
}

// The rules run in a fixed order, and the first one that fails is the only one reported.
void validate_manifest(const BundleManifest& m) {
    if (m.runtime != "kyo-aligner")
        throw Error("bundle runtime mismatch: expected kyo-aligner, got " + m.runtime);
    if (m.task != "word_alignment")
        throw Error("bundle task mismatch: expected word_alignment, got " + m.task);
    if (m.sample_rate != 16000)
        throw Error("bundle sample_rate must be 16000 for kyo-aligner, got " + std::to_string(m.sample_rate));
    // Word times are frame indices times this shift: a shift that is not a
    // positive, plausible number of milliseconds gives meaningless times.
    const float shift = m.alignment.frame_shift_ms;
    // Written as a negated conjunction so that NaN fails as well, since every comparison with NaN
    // is false. For example 0, -5, 1000.5 and infinity are refused, while 1000 passes.
    if (!(std::isfinite(shift) && shift > 0.0f && shift <= kMaxFrameShiftMs)) {
        char got[64];
        // %g keeps the reported value short, e.g. 1500 prints as "1500", and 64 bytes comfortably
        // holds any double printed this way.
        std::snprintf(got, sizeof got, "%g", static_cast<double>(shift));
        throw Error("bundle alignment.frame_shift_ms must be above 0 and at most " +
                    std::to_string(static_cast<int>(kMaxFrameShiftMs)) + " milliseconds, got " + got);
    }
    // The reader already demands the model_id key, so this catches an empty or white-space-only
    // value.
    if (unicode::trim(m.model_id).empty()) throw Error("bundle manifest missing model_id");
    // A ctc_detok tokenizer skips the token_table check. The reader still requires the key, so an
    // empty string is enough there.
    if (m.tokenizer.tokenizer_type == "ctc_detok") return;
    if (unicode::trim(m.tokenizer.token_table).empty()) throw Error("bundle manifest missing tokenizer.token_table");
}

}  // namespace kyo
