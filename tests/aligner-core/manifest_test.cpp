/*
 * Tests for parsing bundle manifests in object and positional-array form, the defaults filled for
 * absent fields, exact parse errors with line and column, the JSON reader's depth limit and string
 * escapes, validate_manifest's rules, and read_manifest's choice of file. manifest_json builds a
 * valid base object that tests extend by splicing keys before the closing brace or by swapping the
 * tokenizer value. Parse and validation failures are table-driven parameterized suites, and each
 * case is named and printed by its name field.
 */
#include "core/manifest.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/json_reader.hpp"
#include "test_util.hpp"

namespace kyo {
namespace {

using test::error_of;

// A valid manifest with `extra` spliced in before the closing brace.
std::string manifest_json(const std::string& extra = "", const std::string& tokenizer =
                                                              R"({"token_table": "tokens.txt"})") {
    return std::string(R"({
  "schema_version": "1",
  "model_id": "tiny",
  "family": "ctc",
  "runtime": "kyo-aligner",
  "task": "word_alignment",
  "sample_rate": 16000,
  "acoustic": {"backend": "fixture"},
  "tokenizer": )") +
           tokenizer + extra + "\n}";
}

// Each expected value is the default parse_manifest fills when the key is absent, and that default
// manifest passes validate_manifest.
TEST(Manifest, DefaultsWhenAbsent) {
    BundleManifest m = parse_manifest(manifest_json());
    EXPECT_EQ(m.output_schema_version, "1.0");
    EXPECT_FALSE(m.display_name.has_value());
    EXPECT_EQ(m.tokenizer.tokenizer_type, "token_table");
    EXPECT_EQ(m.tokenizer.blank_token, "<blank>");
    EXPECT_EQ(m.alignment.frame_shift_ms, 20.0f);
    EXPECT_EQ(m.alignment.max_alignment_cells, 100000000u);
    EXPECT_FALSE(m.alignment.word_timing.final_numeric_min_char_sec.has_value());
    EXPECT_EQ(m.alignment.word_timing.low_confidence_short_word_max_confidence, 0.05f);
    EXPECT_EQ(m.alignment.word_timing.final_numeric_min_chars, 4u);
    EXPECT_TRUE(m.files.empty());
    EXPECT_NO_THROW(validate_manifest(m));
}

// An empty alignment object still gets the defaults. Setting one word_timing flag leaves every
// other field equal to a default-constructed WordTimingConfig, including the 0.34 s shrink target.
TEST(Manifest, EmptyAlignmentAndOneWordTimingFlag) {
    BundleManifest a = parse_manifest(manifest_json(R"(, "alignment": {})"));
    EXPECT_EQ(a.alignment.frame_shift_ms, 20.0f);
    BundleManifest b = parse_manifest(
        manifest_json(R"(, "alignment": {"word_timing": {"phrase_final_short_word_gap_enabled": true}})"));
    WordTimingConfig expected;
    expected.phrase_final_short_word_gap_enabled = true;
    const WordTimingConfig& got = b.alignment.word_timing;
    EXPECT_TRUE(got.phrase_final_short_word_gap_enabled);
    EXPECT_FALSE(got.low_confidence_short_word_gap_enabled);
    EXPECT_EQ(got.phrase_final_short_word_max_chars, expected.phrase_final_short_word_max_chars);
    EXPECT_EQ(got.low_confidence_mixed_script_center_shrink_target_duration_sec, 0.34f);
}

// A null display_name reads as absent, and the integer 20 is accepted for a float field. files
// entries may be objects or arrays: ["b.bin"] and ["c", null] leave the later fields at their
// defaults (required false, no sha256). The sha256 text is kept as written. Unknown keys such as
// "notes" are skipped whatever they nest.
TEST(Manifest, ValuesRead) {
    BundleManifest m = parse_manifest(manifest_json(
        R"(, "display_name": null, "alignment": {"frame_shift_ms": 20, "max_alignment_cells": 7,
            "word_timing": {"final_numeric_min_char_sec": 0.2}},
          "files": [{"path": "a.bin", "sha256": "AB", "required": true}, ["b.bin"], ["c", null]],
          "supported_backends": ["cpu"], "notes": {"any": [1, {"x": null}]})"));
    EXPECT_FALSE(m.display_name.has_value());
    EXPECT_EQ(m.alignment.frame_shift_ms, 20.0f);
    EXPECT_EQ(m.alignment.max_alignment_cells, 7u);
    EXPECT_EQ(m.alignment.word_timing.final_numeric_min_char_sec.value(), 0.2f);
    ASSERT_EQ(m.files.size(), 3u);
    EXPECT_EQ(m.files[0].sha256.value(), "AB");
    EXPECT_TRUE(m.files[0].required);
    EXPECT_EQ(m.files[1].path, "b.bin");
    EXPECT_FALSE(m.files[1].required);
    EXPECT_FALSE(m.files[2].sha256.has_value());
    EXPECT_EQ(m.supported_backends, std::vector<std::string>{"cpu"});
}

// Fields are taken by position. The eighth element ("2.0") sets output_schema_version. Short
// nested arrays leave their later fields at defaults, such as blank_token "<blank>" and
// max_alignment_cells. ctc_detok with an empty second tokenizer element still validates.
TEST(Manifest, ArrayFormOfRecords) {
    BundleManifest m = parse_manifest(
        R"(["1", "id", null, "fam", "kyo-aligner", "word_alignment", 16000, "2.0",
            ["fixture", ["m.bin"], "runner"], ["ctc_detok", ""], [15.5]])");
    EXPECT_EQ(m.model_id, "id");
    EXPECT_EQ(m.output_schema_version, "2.0");
    EXPECT_EQ(m.acoustic.runner_path.value(), "runner");
    EXPECT_EQ(m.tokenizer.tokenizer_type, "ctc_detok");
    EXPECT_EQ(m.tokenizer.blank_token, "<blank>");
    EXPECT_EQ(m.alignment.frame_shift_ms, 15.5f);
    EXPECT_EQ(m.alignment.max_alignment_cells, 100000000u);
    EXPECT_NO_THROW(validate_manifest(m));
}

struct ParseCase {
    std::string name;
    std::string text;
    std::string error;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ManifestParseErrors : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ManifestParseErrors, Message) {
    const ParseCase& c = GetParam();
    // Each case must fail with exactly the expected message, including line and column.
    EXPECT_EQ(error_of([&] { parse_manifest(c.text); }), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestParseErrors,
    ::testing::Values(
        ParseCase{"MissingModelId",
                  "{\"schema_version\": \"1\", \"family\": \"f\", \"runtime\": \"kyo-aligner\",\n"
                  "\"task\": \"word_alignment\", \"sample_rate\": 16000, \"acoustic\": {\"backend\": \"x\"},\n"
                  "\"tokenizer\": {\"token_table\": \"t\"}\n}",
                  "missing field `model_id` at line 4 column 1"},
        ParseCase{"FamilyNull", R"({"family": null})", "invalid type: null, expected a string at line 1 column 15"},
        ParseCase{"SampleRateReal", R"({"sample_rate": 16000.0})",
                  "invalid type: floating point `16000.0`, expected u32 at line 1 column 23"},
        ParseCase{"SampleRateNegative", R"({"sample_rate": -1})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 18"},
        ParseCase{"Duplicate", "{\"model_id\": \"a\",\n \"model_id\": \"b\"}",
                  "duplicate field `model_id` at line 2 column 11"},
        ParseCase{"DuplicateUnknownKey", R"({"note": 1, "note": 2})", "duplicate field `note` at line 1 column 18"},
        ParseCase{"TokenizerWithoutTable", manifest_json("", R"({"tokenizer_type": "ctc_detok"})"),
                  "missing field `token_table` at line 9 column 46"},
        ParseCase{"DuplicateRecordKey", manifest_json(R"(, "acoustic": "x")"),
                  "duplicate field `acoustic` at line 9 column 56"},
        ParseCase{"RecordExpected", R"({"acoustic": "x"})",
                  "invalid type: string \"x\", expected struct AcousticConfig at line 1 column 16"},
        ParseCase{"RecordExpectedMap", R"({"acoustic": [1]})",
                  "invalid type: integer `1`, expected a string at line 1 column 15"},
        ParseCase{"TrailingText", manifest_json() + " x", "trailing characters at line 10 column 3"},
        ParseCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        ParseCase{"ShortArray", R"(["1", "id"])",
                  "invalid length 2, expected struct BundleManifest with 14 elements at line 1 column 11"},
        ParseCase{"ShortTokenizerArray", R"(["1","id",null,"f","r","t",16000,"1",["b"],[]])",
                  "invalid length 1, expected struct TokenizerConfig with 5 elements at line 1 column 45"},
        ParseCase{"ShortBundleFile", R"({"files": [[]]})",
                  "invalid length 0, expected struct BundleFile with 3 elements at line 1 column 13"},
        ParseCase{"ShortAcoustic", R"({"acoustic": []})",
                  "invalid length 0, expected struct AcousticConfig with 13 elements at line 1 column 15"},
        ParseCase{"BoolAsInt", R"({"files": [{"path": "a", "required": 1}]})",
                  "invalid type: integer `1`, expected a boolean at line 1 column 38"},
        ParseCase{"DeviceIndexRange", R"({"acoustic": {"backend": "b", "device_index": 3000000000}})",
                  "invalid value: integer `3000000000`, expected i32 at line 1 column 56"},
        ParseCase{"CellsFraction", R"({"alignment": {"max_alignment_cells": 1e3}})",
                  "invalid type: floating point `1000.0`, expected u64 at line 1 column 41"},
        ParseCase{"SampleRateExponent", R"({"sample_rate": 1e20})",
                  "invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 column 20"},
        ParseCase{"SampleRateSmallReal", R"({"sample_rate": 2.5e-7})",
                  "invalid type: floating point `0.00000025`, expected u32 at line 1 column 22"},
        ParseCase{"SampleRateBeyond64Bits", R"({"sample_rate": 18446744073709551616})",
                  "invalid type: floating point `18446744073709551616.0`, expected u32 at line 1 column 36"},
        ParseCase{"StringShownEscaped", R"({"files": [{"path": "a", "required": "a\u0000\"b"}]})",
                  "invalid type: string \"a\\0\\\"b\", expected a boolean at line 1 column 49"}),
    [](const ::testing::TestParamInfo<ParseCase>& i) { return i.param.name; });

TEST(JsonReader, RecursionLimit) {
    std::string ok = std::string(128, '[') + std::string(128, ']');
    // Arrays nested 128 deep parse.
    EXPECT_NO_THROW(json::parse(ok));
    std::string deep = std::string(129, '[') + std::string(129, ']');
    // At 129 levels the reader fails at column 129, the bracket that goes past the limit.
    EXPECT_EQ(error_of([&] { json::parse(deep); }), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, StringsAndEscapes) {
    json::Value v = json::parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "ü"])");
    EXPECT_EQ(v.items[0].text, "a\"\\/\b\f\n\r\t");
    EXPECT_EQ(v.items[1].text, "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(v.items[2].text, "\xc3\xbc");
    // Invalid UTF-8 inside a string is an error. The remaining lines show that a trailing comma, a
    // missing ':' and a leading zero are rejected with their column.
    EXPECT_NE(error_of([&] { json::parse("[\"\xff\"]"); }), "");
    EXPECT_EQ(error_of([&] { json::parse("[1,]"); }), "trailing comma at line 1 column 4");
    EXPECT_EQ(error_of([&] { json::parse("{\"a\" 1}"); }), "expected `:` at line 1 column 6");
    EXPECT_EQ(error_of([&] { json::parse("[01]"); }), "invalid number at line 1 column 3");
}

struct ValidateCase {
    std::string name;
    // Changes a freshly parsed valid manifest. An empty error means validation must pass.
    std::function<void(BundleManifest&)> change;
    std::string error;
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class ManifestValidation : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ManifestValidation, Message) {
    // Each case starts from the same valid base, so only the field changed by the case can cause
    // the message.
    BundleManifest m = parse_manifest(manifest_json());
    GetParam().change(m);
    EXPECT_EQ(error_of([&] { validate_manifest(m); }), GetParam().error);
}

// The runtime is compared case-sensitively, and sample_rate must be exactly 16000. A model_id or
// token_table made only of whitespace counts as missing. Unknown tokenizer types are not rejected.
// frame_shift_ms must lie in (0, 1000], NaN and infinity fail the range test, and the bad value is
// printed as 0, -20, inf, nan or 1e+30.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestValidation,
    ::testing::Values(
        ValidateCase{"Valid", [](BundleManifest&) {}, ""},
        ValidateCase{"RuntimeCase", [](BundleManifest& m) { m.runtime = "Kyo-Aligner"; },
                     "bundle runtime mismatch: expected kyo-aligner, got Kyo-Aligner"},
        ValidateCase{"Task", [](BundleManifest& m) { m.task = "asr"; },
                     "bundle task mismatch: expected word_alignment, got asr"},
        ValidateCase{"SampleRate", [](BundleManifest& m) { m.sample_rate = 8000; },
                     "bundle sample_rate must be 16000 for kyo-aligner, got 8000"},
        ValidateCase{"ModelIdSpaces", [](BundleManifest& m) { m.model_id = " \t\xe3\x80\x80 "; },
                     "bundle manifest missing model_id"},
        ValidateCase{"TableSpaces", [](BundleManifest& m) { m.tokenizer.token_table = "   "; },
                     "bundle manifest missing tokenizer.token_table"},
        ValidateCase{"DetokEmptyTable",
                     [](BundleManifest& m) {
                         // With the ctc_detok tokenizer type, an empty token_table passes
                         // validation.
                         m.tokenizer.tokenizer_type = "ctc_detok";
                         m.tokenizer.token_table = "";
                     },
                     ""},
        ValidateCase{"UnknownTypePasses", [](BundleManifest& m) { m.tokenizer.tokenizer_type = "bpe"; }, ""},
        ValidateCase{"FrameShiftSmall", [](BundleManifest& m) { m.alignment.frame_shift_ms = 0.001f; }, ""},
        ValidateCase{"FrameShiftLargest", [](BundleManifest& m) { m.alignment.frame_shift_ms = 1000.0f; }, ""},
        ValidateCase{"FrameShiftZero", [](BundleManifest& m) { m.alignment.frame_shift_ms = 0.0f; },
                     "bundle alignment.frame_shift_ms must be above 0 and at most 1000 milliseconds, got 0"},
        ValidateCase{"FrameShiftNegative", [](BundleManifest& m) { m.alignment.frame_shift_ms = -20.0f; },
                     "bundle alignment.frame_shift_ms must be above 0 and at most 1000 milliseconds, got -20"},
        ValidateCase{"FrameShiftInfinite",
                     [](BundleManifest& m) { m.alignment.frame_shift_ms = std::numeric_limits<float>::infinity(); },
                     "bundle alignment.frame_shift_ms must be above 0 and at most 1000 milliseconds, got inf"},
        ValidateCase{"FrameShiftNaN",
                     [](BundleManifest& m) { m.alignment.frame_shift_ms = std::numeric_limits<float>::quiet_NaN(); },
                     "bundle alignment.frame_shift_ms must be above 0 and at most 1000 milliseconds, got nan"},
        ValidateCase{"FrameShiftAbsurd", [](BundleManifest& m) { m.alignment.frame_shift_ms = 1e30f; },
                     "bundle alignment.frame_shift_ms must be above 0 and at most 1000 milliseconds, got 1e+30"}),
    [](const ::testing::TestParamInfo<ValidateCase>& i) { return i.param.name; });

TEST(ReadManifest, FileChoice) {
    test::TempDir dir;
    EXPECT_EQ(error_of([&] { read_manifest(dir.path()); }),
              "no manifest.json or bundle.json under " + dir.path().string());
    test::write_file(dir / "bundle.json", manifest_json());
    EXPECT_EQ(read_manifest(dir.path()).model_id, "tiny");
    // manifest.json wins, even when it does not parse.
    test::write_file(dir / "manifest.json", "{");
    EXPECT_EQ(error_of([&] { read_manifest(dir.path()); }),
              "parse bundle manifest " + (dir / "manifest.json").string() +
                  ": EOF while parsing an object at line 1 column 1");
    // A folder named manifest.json is not a manifest.
    std::filesystem::remove(dir / "manifest.json");
    std::filesystem::create_directory(dir / "manifest.json");
    EXPECT_EQ(read_manifest(dir.path()).model_id, "tiny");
}

}  // namespace
}  // namespace kyo
