/*
 * Checks the batch manifest reader and the helpers used on each item. parse_batch_manifest takes
 * JSON Lines text plus a file name for messages, skips blank and '#' lines while still counting
 * them, accepts an object or a positional array per line, and keeps each item's one-based line
 * number. The items then supply their transcript, window and handoff table, and
 * item_output_folders maps their ids through safe_output_id to folders under one root, refusing
 * two items that land on the same folder. Environment switches for the WAV batch path and the prep
 * worker count are checked last.
 */
#include <gtest/gtest.h>

#include "driver/batch_manifest.hpp"
#include "test_util.hpp"

using namespace kyo;
using namespace kyo::test;

namespace {
// Returns the joined error chain from parsing text as the manifest m.jsonl.
std::string parse_error(const std::string& text) {
    return error_chain([&] { parse_batch_manifest(text, "m.jsonl"); });
}
}  // namespace

TEST(BatchManifest, ReadsItemsAndCountsEveryLine) {
    auto items = parse_batch_manifest(
        "\n   \n# comment\n  {\"id\":\"a\",\"audio\":\"a.wav\",\"transcript_text\":\"hi\",\"extra\":[1,2]}  \r\n"
        "[\"b\",\"b.wav\",null,\"t.txt\",null,1.5,2.5,\"x.tsv\",\"y.tsv\"]\n"
        "{\"id\":\"c\",\"audio\":\"c.wav\",\"transcript\":\"c.txt\",\"audio_start_sec\":0}",
        "m.jsonl");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].line, 4u);
    EXPECT_EQ(items[0].read_transcript(), "hi");
    EXPECT_EQ(items[1].line, 5u);
    EXPECT_EQ(items[1].transcript_path, "t.txt");
    EXPECT_TRUE(items[1].has_window());
    EXPECT_EQ(items[1].handoff_table(), "y.tsv");
    // A start of 0 with no end is not a window, and an item without a table has no handoff table.
    EXPECT_FALSE(items[2].has_window());
    EXPECT_FALSE(items[2].handoff_table());
}

TEST(BatchManifest, LineErrors) {
    struct Case {
        std::string text;
        std::string error;  // prefix of the joined chain
    } cases[] = {
        {"\n# c\n\n{\"id\":\" \",\"audio\":\"a\",\"transcript\":\"t\"}", "batch manifest line 4 has empty id"},
        {"{\"id\":\"a\",\"audio\":\"a\",\"transcript_text\":\"  \"}",
         "batch manifest line 1 missing transcript_text, transcript, or transcript_path"},
        {"{\"id\":\"a\",\"audio\":\"a\",\"transcript\":\"t\",\"audio_start_sec\":-1}",
         "batch manifest line 1 has invalid audio_start_sec"},
        {"{\"id\":\"a\",\"audio\":\"a\",\"transcript\":\"t\",\"audio_end_sec\":0}",
         "batch manifest line 1 has invalid audio_end_sec"},
        {"{\"id\":\"a\",\"audio\":\"a\",\"transcript\":\"t\",\"audio_start_sec\":3,\"audio_end_sec\":2}",
         "batch manifest line 1 has audio_end_sec <= audio_start_sec"},
        {"{\"id\":\"a\",\"audio\":\"a\\tb.wav\",\"transcript\":\"t\"}",
         "batch manifest line 1 has an audio path with a tab, line feed or carriage return"},
        {"{\"id\":\"a\",\"id\":\"b\",\"audio\":\"a\",\"transcript\":\"t\"}",
         "parse batch manifest line 1: duplicate field `id`"},
        {"{\"audio\":\"a\",\"transcript\":\"t\"}", "parse batch manifest line 1: missing field `id`"},
        {"\xEF\xBB\xBF{\"id\":\"a\",\"audio\":\"a\",\"transcript\":\"t\"}", "parse batch manifest line 1: "},
        {"[\"a\"]", "parse batch manifest line 1: invalid length 1, expected struct AlignBatchManifestItem with 10 elements"},
        {"5", "parse batch manifest line 1: invalid type: integer `5`, expected struct AlignBatchManifestItem"},
        {"{\"id\":\"a\",\"audio\":\"a\",\"transcript\":\"t\"} {}", "parse batch manifest line 1: trailing"},
        {"\n# only comments\n", "batch manifest m.jsonl has no items"},
    };
    for (const auto& c : cases) {
        std::string got = parse_error(c.text);
        // rfind at position 0 returns 0 only when the chain starts with the expected text, so each
        // case checks a prefix.
        EXPECT_EQ(got.rfind(c.error, 0), 0u) << "got: " << got << "\nwant: " << c.error;
    }
}

TEST(BatchManifest, Transcripts) {
    // read_transcript takes transcript_text first and, when it is blank, fails instead of falling
    // back to the file; a file is returned as read, trailing newline included, and a file of only
    // whitespace, a missing file or no source at all each give their own error.
    TempFolder t;
    write_file(t.path / "t.txt", "hello world\n");
    write_file(t.path / "blank.txt", " \n\t");
    AlignBatchManifestItem item;
    item.id = "x";
    item.transcript_text = "  ";
    item.transcript = (t.path / "t.txt").string();
    EXPECT_EQ(error_chain([&] { item.read_transcript(); }), "batch item x has empty transcript_text");
    item.transcript_text.reset();
    EXPECT_EQ(item.read_transcript(), "hello world\n");
    item.transcript = (t.path / "blank.txt").string();
    EXPECT_EQ(error_chain([&] { item.read_transcript(); }), "batch item x transcript " + *item.transcript + " is empty");
    item.transcript = (t.path / "missing.txt").string();
    EXPECT_EQ(error_chain([&] { item.read_transcript(); }),
              "read transcript " + *item.transcript + ": No such file or directory");
    item.transcript.reset();
    EXPECT_EQ(error_chain([&] { item.read_transcript(); }),
              "batch item x missing transcript_text, transcript, or transcript_path");
}

TEST(BatchManifest, OutputIds) {
    // Each character other than letters, digits, '.', '-' and '_' becomes one '_', so a multi-byte
    // character yields a single '_'; ids made only of dots become one '_' per dot, while "..a"
    // stays as it is.
    EXPECT_EQ(safe_output_id("a/b c"), "a_b_c");
    EXPECT_EQ(safe_output_id(" x.y-z_1 "), "_x.y-z_1_");
    EXPECT_EQ(safe_output_id("\xC3\xA9t\xC3\xA9"), "_t_");
    EXPECT_EQ(safe_output_id("."), "_");
    EXPECT_EQ(safe_output_id(".."), "__");
    EXPECT_EQ(safe_output_id("..."), "___");
    EXPECT_EQ(safe_output_id("..a"), "..a");

    std::vector<AlignBatchManifestItem> items(3);
    items[0].id = "a b";
    items[0].line = 2;
    items[1].id = "..";
    items[1].line = 3;
    items[2].id = "a_b";
    items[2].line = 7;
    // Items 0 and 2 both map to a_b, and the error names their manifest lines, not their positions
    // in the vector.
    EXPECT_EQ(error_chain([&] { item_output_folders("/out", items); }),
              "batch manifest lines 2 and 7 both write to output folder /out/a_b");
    items.pop_back();
    auto folders = item_output_folders("/out", items);
    EXPECT_EQ(folders[0], std::filesystem::path("/out/a_b"));
    EXPECT_EQ(folders[1], std::filesystem::path("/out/__"));
    // The root may be written with a trailing separator or a "." component.
    for (const char* root : {"out/", "./out/.", "/"}) {
        auto f = item_output_folders(root, items);
        EXPECT_EQ(f[0], std::filesystem::path(root) / "a_b") << root;
    }
}

TEST(BatchManifest, SwitchesAndWorkers) {
    struct Case {
        const char* v;
        bool on;
    } cases[] = {{nullptr, true}, {"", true}, {"  ", true}, {"0", false}, {" NO ", false},
                 {"Off", false},  {"FALSE", false}, {"nah", true}, {"1", true}};
    for (const auto& c : cases) {
        EnvGuard g("KYO_ALIGNER_NATIVE_WAV_BATCH", c.v);
        EXPECT_EQ(runtime_ready_wav_batch_enabled(), c.on) << (c.v ? c.v : "<unset>");
    }
    {
        // The worker count comes from the variable but never exceeds the item count, giving 3 for
        // 10 items and 2 for 2 items; chunk size is the ceiling of items over workers, so 10 over
        // 3 gives 4 and 5 over 4 gives 2.
        EnvGuard g("KYO_ALIGNER_BATCH_PREP_JOBS", " +3 ");
        EXPECT_EQ(batch_prep_workers(10), 3u);
        EXPECT_EQ(batch_chunk_size(10, 3), 4u);
        EXPECT_EQ(batch_prep_workers(2), 2u);
    }
    // Zero, a negative, trailing junk, empty text and an overflowing number all fall back to the
    // hardware thread count, which the 1000-item cap then bounds.
    std::size_t hw = std::min<std::size_t>(std::thread::hardware_concurrency(), 1000);
    for (const char* bad : {"0", "-2", "3x", "", "99999999999999999999999"}) {
        EnvGuard g("KYO_ALIGNER_BATCH_PREP_JOBS", bad);
        EXPECT_EQ(batch_prep_workers(1000), hw) << bad;
    }
    EXPECT_EQ(batch_chunk_size(5, 4), 2u);
}
