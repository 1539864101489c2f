/*
 * Tests for building emission matrices from log-probability rows and raw logits, for loading
 * fixture emission files from a bundle directory, and for reading and checking CTC alignment TSV
 * tables. Most checks compare the exact text that error_of captures, so these strings fix the
 * wording of each error. Fixture cases write JSON into a fresh TempDir, and because that path
 * changes every time, a '@' in an expected message stands for it. The alignment tests show two
 * separate steps: read_ctc_alignment_tsv keeps rows as written, and check_alignment_table applies
 * the span and token rules afterwards.
 */
#include "driver/emissions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/ctc.hpp"
#include "core/manifest.hpp"
#include "test_util.hpp"

namespace kyo {
namespace {

using test::error_of;

// The checks run in order: no rows, then an empty first row, then any row whose length differs
// from earlier rows. The NaN in the valid matrix raises no error, so from_log_probs does not
// reject non-finite values.
TEST(EmissionBuilders, LogProbRowsChecks) {
    EXPECT_EQ(error_of([] { EmissionMatrix::from_log_probs({}, "x", 0.02f); }), "emissions are empty");
    EXPECT_EQ(error_of([] { EmissionMatrix::from_log_probs({{}}, "x", 0.02f); }), "emission vocab is empty");
    EXPECT_EQ(error_of([] { EmissionMatrix::from_log_probs({{0.5f, 0.5f}, {1.0f}}, "x", 0.02f); }),
              "emission row 1 has inconsistent vocab size");
    EmissionMatrix m = EmissionMatrix::from_log_probs({{1.0f, NAN}, {3.0f, 4.0f}}, "lbl", 0.04f);
    EXPECT_EQ(m.frame_count(), 2u);
    EXPECT_EQ(m.vocab_size(), 2u);
    EXPECT_EQ(m.backend, "lbl");
}

// Zero frames is reported before zero vocab, and both come before the size check, so empty data
// alone never gives the mismatch message. Here 2^40 × 2^40 = 2^80 does not fit in 64 bits.
TEST(EmissionBuilders, RawLogitsChecks) {
    EXPECT_EQ(error_of([] { EmissionMatrix::from_raw_logits({}, 0, 4, "x", 0.02f); }),
              "native CTC logits have zero frames");
    EXPECT_EQ(error_of([] { EmissionMatrix::from_raw_logits({}, 3, 0, "x", 0.02f); }),
              "native CTC logits have zero vocab");
    EXPECT_EQ(error_of([] { EmissionMatrix::from_raw_logits({}, std::uint64_t{1} << 40, std::uint64_t{1} << 40, "x", 0.02f); }),
              "native CTC logits shape overflow");
    // With 3 frames of 4 entries, 12 floats are expected. The message gives the count received,
    // the count expected and the shape.
    EXPECT_EQ(error_of([] { EmissionMatrix::from_raw_logits(std::vector<float>(10), 3, 4, "x", 0.02f); }),
              "native CTC logits size mismatch: got 10 floats, expected 12 (frames=3 vocab=4)");
    // Row 0 is {0, 0}, so its normalizer is ln(e^0 + e^0) = ln 2. Row 1 is {1000, 0}, so its
    // normalizer is 1000 + ln(1 + e^-1000), which rounds to exactly 1000 in float without
    // overflowing.
    EmissionMatrix m = EmissionMatrix::from_raw_logits({0, 0, 1000, 0}, 2, 2, "x", 0.02f);
    const auto& raw = std::get<RawLogits>(m.values);
    EXPECT_NEAR(raw.log_normalizers[0], std::log(2.0f), 1e-6);
    EXPECT_FLOAT_EQ(raw.log_normalizers[1], 1000.0f);
    // A row whose exponential sum underflows to 0 gets max + ln(1e-30).
    const float under[2] = {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    // The maximum of this row is itself -inf, so adding the ln(1e-30) floor still leaves -inf.
    EXPECT_EQ(log_normalizer(under, 2), -std::numeric_limits<float>::infinity());
    const float nan_row[2] = {NAN, 1.0f};
    // NaN is passed over by the maximum; the NaN sum counts as below the floor.
    EXPECT_FLOAT_EQ(log_normalizer(nan_row, 2), 1.0f + std::log(1e-30f));
}

// For {0, 0} each entry is -ln 2. For {1000, 0} the results are exactly 0 and -1000, which shows
// the maximum is subtracted before exponentiating. An empty input returns an empty result.
TEST(EmissionBuilders, SoftmaxAndProbs) {
    auto a = log_softmax({0.0f, 0.0f});
    EXPECT_NEAR(a[0], -0.6931472f, 1e-6);
    EXPECT_NEAR(a[1], -0.6931472f, 1e-6);
    auto b = log_softmax({1000.0f, 0.0f});
    EXPECT_EQ(b[0], 0.0f);
    EXPECT_EQ(b[1], -1000.0f);
    EXPECT_TRUE(log_softmax({}).empty());
    // The values are read as probabilities: log(1) = 0, while both 0 and NaN take the floor
    // -69.0776, which is ln(1e-30).
    auto p = normalize_emission_values({{0.0f, 1.0f, NAN}});
    EXPECT_NEAR(p[0][0], -69.0776f, 1e-3);
    EXPECT_EQ(p[0][1], 0.0f);
    EXPECT_NEAR(p[0][2], -69.0776f, 1e-3);
}

// One fixture scenario. An empty error means error_of must return "", so the call has to succeed.
struct FixtureCase {
    std::string name;
    std::string file;  // emissions.json content ("" = no file)
    // When set, this is copied into AcousticConfig::emissions_format and takes precedence over the
    // file's own "format" field, as the ConfigWins case shows.
    std::optional<std::string> config_format;
    std::string error;
};

// TokenCountNoRows fails on the token count rather than on "emissions are empty", so the token
// check runs before the empty check. BadFormat shows the format is trimmed and lower-cased before
// the unsupported message is built. Missing and Duplicate give the JSON reader's position inside
// the file.
TEST(FixtureEmissions, Cases) {
    const std::vector<FixtureCase> cases = {
        {"Inconsistent", R"({"emissions": [[0.5, 0.5], [1.0]]})", {}, "emission row 1 has inconsistent vocab size"},
        {"Empty", R"({"emissions": []})", {}, "emissions are empty"},
        {"EmptyRow", R"({"emissions": [[]]})", {}, "emission vocab is empty"},
        {"TokenCount", R"({"emissions": [[0, 0]], "tokens": ["a", "b", "c"]})", {},
         "fixture token count 3 does not match emission vocab size 2"},
        {"TokenCountNoRows", R"({"emissions": [], "tokens": ["a"]})", {},
         "fixture token count 1 does not match emission vocab size 0"},
        {"BadFormat", R"({"emissions": [[0]], "format": " Softmax "})", {}, "unsupported emissions format: softmax"},
        {"Missing", R"({"format": "probs"})", {}, "parse @: missing field `emissions` at line 1 column 19"},
        {"Duplicate", R"({"emissions": [[0]], "emissions": [[0]]})", {},
         "parse @: duplicate field `emissions` at line 1 column 32"},
        {"NoFile", "", {}, "file does not exist: @"},
        {"ConfigWins", R"({"emissions": [[0.5, 0.5]], "format": "probs"})", std::string("log_probs"), ""},
    };
    for (const FixtureCase& c : cases) {
        test::TempDir dir;
        const std::string path = (dir / "emissions.json").string();
        if (!c.file.empty()) test::write_file(dir / "emissions.json", c.file);
        AcousticConfig ac;
        ac.backend = "fixture";
        ac.emissions_format = c.config_format;
        std::string expected = c.error;
        // Only the first '@' is replaced, which is enough because each message holds at most one
        // path.
        if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, path);
        // With no emissions_path set, the loader reads emissions.json at the bundle root, which is
        // the path named in NoFile.
        EXPECT_EQ(error_of([&] { compute_fixture_emissions(dir.path(), ac, AlignmentConfig{}); }), expected)
            << c.name;
    }
}

// The file's frame_shift_ms of 40 overrides the alignment config's 10, giving 0.04 s. "
// PROBABILITIES " with spaces is accepted as probabilities, so 0.5 becomes ln 0.5 and 0 takes the
// -69.0776 floor. Extra keys such as "other" are ignored.
TEST(FixtureEmissions, FormatsAndFrameShift) {
    test::TempDir dir;
    test::write_file(dir / "e" / "probs.json",
                     R"({"emissions": [[0.5, 0.5], [0, 1]], "format": "  PROBABILITIES ", "frame_shift_ms": 40,
                        "tokens": ["<blank>", "a"], "other": {"x": [1, 2]}})");
    AcousticConfig ac;
    ac.backend = "fixture";
    ac.emissions_path = "./e/probs.json";
    AlignmentConfig al;
    al.frame_shift_ms = 10.0f;
    EmissionMatrix m = compute_fixture_emissions(dir.path(), ac, al);
    EXPECT_EQ(m.backend, "fixture-emissions");
    EXPECT_FLOAT_EQ(m.frame_shift_sec, 0.04f);
    const auto& rows = std::get<LogProbRows>(m.values).rows;
    EXPECT_NEAR(rows[0][0], std::log(0.5f), 1e-6);
    EXPECT_NEAR(rows[1][0], -69.0776f, 1e-3);

    // This file has no frame_shift_ms, so the config's 10 ms applies (0.01 s). The "logits" format
    // applies log-softmax, so {0, 0} gives -ln 2 per entry.
    test::write_file(dir / "emissions.json", R"({"emissions": [[0, 0]], "format": "logits"})");
    AcousticConfig plain;
    plain.backend = "fixture";
    EmissionMatrix l = compute_fixture_emissions(dir.path(), plain, al);
    EXPECT_FLOAT_EQ(l.frame_shift_sec, 0.01f);
    EXPECT_NEAR(std::get<LogProbRows>(l.values).rows[0][1], -0.6931472f, 1e-6);

    // A path that climbs out of the bundle with ".." is rejected before any file is opened.
    ac.emissions_path = "../outside.json";
    EXPECT_EQ(error_of([&] { compute_fixture_emissions(dir.path(), ac, al); }), "unsafe bundle path ../outside.json");
}

// --- alignment tables ----------------------------------------------------

const std::string kHeader = "kyo_align_ctc_v1\tframes\t120\tstates\t7\tpath_mean_log_prob\t-0.5\n";
const std::string kColumns = "token_index\ttoken_id\tstart_frame\tend_frame\tconfidence\tmean_log_prob\n";

// A leading '+' on token_id parses ("+6" gives 6), and the words "nan" and "-inf" are accepted as
// float fields.
TEST(AlignmentTable, ReadsRows) {
    test::TempDir dir;
    test::write_file(dir / "a.tsv", kHeader + kColumns + "0\t5\t3\t10\t1\t-0.5\n1\t+6\t10\t20\t0.25\t-1.38629436\n" +
                                        "2\t7\t30\t31\tnan\t-inf\n");
    CtcAlignment a = read_ctc_alignment_tsv(dir / "a.tsv");
    EXPECT_EQ(a.frame_count, 120u);
    EXPECT_EQ(a.state_count, 7u);
    EXPECT_EQ(a.path_mean_log_prob, -0.5f);
    ASSERT_EQ(a.spans.size(), 3u);
    EXPECT_EQ(a.spans[1].token_id, 6u);
    EXPECT_EQ(a.spans[1].confidence, 0.25f);
    EXPECT_TRUE(std::isnan(a.spans[2].confidence));
    EXPECT_EQ(a.spans[2].mean_log_prob, -std::numeric_limits<float>::infinity());

    // CR LF line ends and blank lines read the same; no rows is no spans.
    test::write_file(dir / "b.tsv", "kyo_align_ctc_v1\tframes\t4\tstates\t3\tpath_mean_log_prob\t1e-3\r\n" +
                                        kColumns.substr(0, kColumns.size() - 1) + "\r\n\r\n \t\n");
    CtcAlignment b = read_ctc_alignment_tsv(dir / "b.tsv");
    // "1e-3" parses to 0.001. The line holding only a space and a tab is skipped like an empty
    // one.
    EXPECT_EQ(b.path_mean_log_prob, 0.001f);
    EXPECT_TRUE(b.spans.empty());
}

TEST(AlignmentTable, Errors) {
    test::TempDir dir;
    const std::string p = (dir / "t.tsv").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "native alignment is empty"},
        {kHeader, "native alignment is missing column header"},
        // The head is quoted with its tabs escaped.
        {kHeader.substr(0, kHeader.size() - 1) + "\t\n" + kColumns,
         "unsupported native CTC alignment header: kyo_align_ctc_v1\\tframes\\t120\\tstates\\t7\\tpath_mean_log_prob"
         "\\t-0.5\\t"},
        {kHeader + "token_index\n", "unsupported native CTC alignment columns: token_index"},
        {"kyo_align_ctc_v1\tframes\t18446744073709551616\tstates\t7\tpath_mean_log_prob\t0\n",
         "parse native frame count in " + p + ": number too large to fit in target type"},
        {"kyo_align_ctc_v1\tframes\t1\tstates\t\tpath_mean_log_prob\t0\n",
         "parse native state count in " + p + ": cannot parse integer from empty string"},
        {"kyo_align_ctc_v1\tframes\t1\tstates\t3\tpath_mean_log_prob\t0x1p3\n",
         "parse native path score in " + p + ": invalid float literal"},
        {kHeader + kColumns + "\n0\t1\t2\t3\t1\t0\t\n", "native CTC alignment line 4 has 7 fields, expected 6"},
        {kHeader + kColumns + "0\t 5\t2\t3\t1\t0\n", "parse token_id on line 3: invalid digit found in string"},
        {kHeader + kColumns + "0\t-1\t2\t3\t1\t0\n", "parse token_id on line 3: invalid digit found in string"},
        {kHeader + kColumns + "0\t+\t2\t3\t1\t0\n", "parse token_id on line 3: invalid digit found in string"},
        {kHeader + kColumns + "0\t1\t184467440737095516160x\t3\t1\t0\n",
         "parse start_frame on line 3: number too large to fit in target type"},
        {kHeader + kColumns + "0\t1\t2\t18446744073709551615x\t1\t0\n",
         "parse end_frame on line 3: invalid digit found in string"},
        {kHeader + kColumns + "0\t1\t2\t3\t\t0\n", "parse confidence on line 3: cannot parse float from empty string"},
        {kHeader + kColumns + "0\t1\t2\t3\t1\tabc\n", "parse mean_log_prob on line 3: invalid float literal"},
        {kHeader + kColumns + "0\t1\t2\t3\t1\t0\n\xff\n", "read " + p + ": stream did not contain valid UTF-8"},
    };
    for (const auto& [content, message] : cases) {
        test::write_file(dir / "t.tsv", content);
        EXPECT_EQ(error_of([&] { read_ctc_alignment_tsv(dir / "t.tsv"); }), message) << content;
    }
    // A missing file reports the operating system's error text after "open" and the path.
    EXPECT_EQ(error_of([&] { read_ctc_alignment_tsv(dir / "none.tsv"); }),
              "open " + (dir / "none.tsv").string() + ": No such file or directory");
}

// Both check_alignment_table calls below use the same table. With 3 targets the span-count error
// wins over row 1's bad frames, so counts are checked first. With {4, 2} the token_id error wins
// over row 1's frames, and token_index is checked before frames. An end_frame equal to the frame
// count (10) is accepted, and so is overlap between rows. A span with start equal to end (6 to 6)
// counts as empty.
TEST(AlignmentTable, ReadUnchangedThenChecked) {
    test::TempDir dir;
    // Overlapping frames and frames past the header's count are read as written.
    test::write_file(dir / "h.tsv", "kyo_align_ctc_v1\tframes\t10\tstates\t5\tpath_mean_log_prob\t-1\n" + kColumns +
                                        "0\t4\t0\t6\t0.5\t-0.7\n1\t3\t5\t12\t0.5\t-0.7\n");
    CtcAlignment a = read_ctc_alignment_tsv(dir / "h.tsv");
    ASSERT_EQ(a.spans.size(), 2u);
    const std::string name = "CTC alignment table " + (dir / "h.tsv").string();
    EXPECT_EQ(error_of([&] { check_alignment_table(a, {4, 3}, dir / "h.tsv"); }),
              name + " row 1: frames 5 to 12 are empty or beyond the table's 10 frames");
    EXPECT_EQ(error_of([&] { check_alignment_table(a, {4, 3, 1}, dir / "h.tsv"); }),
              name + " has 2 spans for 3 target tokens");
    EXPECT_EQ(error_of([&] { check_alignment_table(a, {4, 2}, dir / "h.tsv"); }),
              name + " row 1: token_id 3 does not match target token id 2");
    a.spans[1].end_frame = 10;
    EXPECT_EQ(error_of([&] { check_alignment_table(a, {4, 3}, dir / "h.tsv"); }), "");
    a.spans[0].start_frame = 6;
    EXPECT_EQ(error_of([&] { check_alignment_table(a, {4, 3}, dir / "h.tsv"); }),
              name + " row 0: frames 6 to 6 are empty or beyond the table's 10 frames");
    a.spans[0].token_index = 1;
    EXPECT_EQ(error_of([&] { check_alignment_table(a, {4, 3}, dir / "h.tsv"); }),
              name + " row 0: token_index 1 does not match its position 0");
}

}  // namespace
}  // namespace kyo
