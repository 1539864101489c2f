/*
 * Exercises write_prepared_alignment with a hand-built bundle, tokenizer, prepared item and CTC
 * alignment instead of a model run. The fixture tokenizes "ab ba" against a four-line token table
 * and gives one span per token. Each test then picks a source window and frame length, writes the
 * outputs, and parses words.json and alignment.json to check times, warnings and the returned word
 * count. The last two tests cover read_transcript_text on bad and good UTF-8, and the warning for
 * words the token table cannot spell.
 */
#include "driver/aligner.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/normalize.hpp"
#include "core/output.hpp"
#include <cmath>
#include "test_util.hpp"

using kyo::test::read_file;
using kyo::test::TempDir;
using kyo::test::write_file;

namespace {

struct Fixture {
    TempDir dir;
    kyo::LoadedBundle bundle;
    kyo::Tokenizer tokenizer;

    Fixture() {
        // The table holds the blank, the word separator "|" and the letters a and b, which is
        // every character "ab ba" needs.
        write_file(dir / "tokens.txt", "<blank>\n|\na\nb\n");
        bundle.root = dir.path();
        bundle.manifest.model_id = "m";
        bundle.manifest.tokenizer.token_table = "tokens.txt";
        bundle.manifest.tokenizer.word_separator_token = "|";
        tokenizer = kyo::Tokenizer::from_config(bundle.root, bundle.manifest.tokenizer);
    }

    // "ab ba" aligned on 20 ms frames: tokens a b | b a at frames 0,2,4,6,8.
    kyo::PreparedAlignItem item(float start, float end) {
        kyo::PreparedAlignItem it;
        it.id = "x";
        it.tokenized = tokenizer.tokenize_words(kyo::normalize_transcript("ab ba"));
        // 32000 zero samples at 16000 Hz is 2.0 s, matching the third value.
        it.audio = kyo::AudioSamples{std::vector<float>(32000), 16000, 2.0f};
        it.source_word_count = 2;
        it.source_start_sec = start;
        it.source_end_sec = end;
        it.window_applied = start > 0.0f;
        return it;
    }

    kyo::CtcAlignment alignment(const kyo::PreparedAlignItem& it) {
        kyo::CtcAlignment a;
        a.frame_count = 100;
        a.state_count = 11;
        // Token i spans frames 2i+1 to 2i+2, so the first word starts at frame 1.
        for (size_t i = 0; i < it.tokenized.tokens.size(); ++i)
            a.spans.push_back({i, it.tokenized.tokens[i].token_id, 2 * i + 1, 2 * i + 2, 0.5f, -0.7f});
        // The last token ends at frame 60 (1.2 s).
        a.spans.back().end_frame = 60;
        return a;
    }
};

}  // namespace

TEST(AlignerFlow, WindowOffsetsTimesToTheSourceTimeline) {
    Fixture f;
    const auto it = f.item(12.0f, 13.0f);
    const std::string out = f.dir / "out/a/b";
    // With 0.02 s frames and the window at 12 s, frame 1 gives 12.0 + 0.02 = 12.02 for the first
    // start, and the last end at frame 60 gives 12.0 + 1.2 = 13.2, which must be clamped to 13.0;
    // the missing folders out/a/b must be created.
    EXPECT_EQ(kyo::write_prepared_alignment(f.bundle, it, f.alignment(it), "test", out, 0.02f, false, false), 2u);
    const auto words = nlohmann::json::parse(read_file(out + "/words.json"));
    ASSERT_EQ(words.size(), 2u);
    EXPECT_FLOAT_EQ(words[0]["start"].get<float>(), 12.02f);
    EXPECT_FLOAT_EQ(words[1]["end"].get<float>(), 13.0f);  // 13.2 limited to the source end
    const auto doc = nlohmann::json::parse(read_file(out + "/alignment.json"));
    EXPECT_EQ(doc["warnings"], nlohmann::json::array({kyo::kWarnWindow}));
    // The reported duration is the 13.0 s source end, not the 2 s of samples held by the item.
    EXPECT_FLOAT_EQ(doc["audio"]["duration"].get<float>(), 13.0f);
    for (const auto& t : doc["tokens"]) {
        const double s = t["start"].get<double>();
        // Token starts must be whole milliseconds within a 1e-3 ms tolerance, and token ends must
        // lie between the start and the source end.
        EXPECT_NEAR(s * 1000.0, std::round(s * 1000.0), 1e-3) << t;  // whole milliseconds
        EXPECT_LE(t["end"].get<double>(), 13.0 + 1e-6);
        EXPECT_GE(t["end"].get<double>(), s);
    }
}

TEST(AlignerFlow, NoWindowKeepsTimesUnrounded) {
    Fixture f;
    const auto it = f.item(0.0f, 2.0f);
    const std::string out = f.dir / "out";
    // A frame length of 0.0203 s gives times that are not whole milliseconds, so exact equality
    // with build_aligned_words shows no rounding without a window; this call passes true for both
    // flags and the test expects aligned.srt and aligned.vtt.
    kyo::write_prepared_alignment(f.bundle, it, f.alignment(it), "test", out, 0.0203f, true, true);
    const auto words = nlohmann::json::parse(read_file(out + "/words.json"));
    // The flow leaves the word-timing results as they are.
    const auto built = kyo::build_aligned_words(it.tokenized, f.alignment(it).spans, f.bundle.manifest.alignment.word_timing,
                                                0.0203f, 2.0f);
    EXPECT_EQ(words[0]["start"].get<float>(), built[0].start);
    EXPECT_EQ(words[1]["end"].get<float>(), built[1].end);
    EXPECT_TRUE(nlohmann::json::parse(read_file(out + "/alignment.json"))["warnings"].empty());
    EXPECT_FALSE(read_file(out + "/aligned.srt").empty());
    EXPECT_FALSE(read_file(out + "/aligned.vtt").empty());
}

TEST(AlignerFlow, OutputDirErrors) {
    Fixture f;
    const auto it = f.item(0.0f, 2.0f);
    write_file(f.dir / "file", "x");
    try {
        // The output path is an existing regular file, so the output folder cannot be created
        // there.
        kyo::write_prepared_alignment(f.bundle, it, f.alignment(it), "test", f.dir / "file", 0.02f, false, false);
        FAIL() << "no error";
    } catch (const kyo::Error& e) {
        // message() is compared rather than joined(), so only the outermost text of the chain is
        // checked.
        EXPECT_EQ(e.message(), "create output dir " + f.dir / "file");
    }
}

TEST(AlignerFlow, ReadTranscript) {
    TempDir d;
    // Byte 0xff never occurs in valid UTF-8, so reading must fail; the second file holds a valid
    // two-byte sequence that must come back unchanged.
    write_file(d / "bad.txt", "a\xff");
    try {
        kyo::read_transcript_text(d / "bad.txt");
        FAIL() << "no error";
    } catch (const kyo::Error& e) {
        EXPECT_EQ(e.joined(), "read transcript " + d / "bad.txt" + ": stream did not contain valid UTF-8");
    }
    write_file(d / "ok.txt", "h\xc3\xa9");
    EXPECT_EQ(kyo::read_transcript_text(d / "ok.txt"), "h\xc3\xa9");
}

TEST(AlignerFlow, WordsWithoutSpellableCharactersAreNamed) {
    TempDir dir;
    std::string vocab = "<blank>\n|\n";
    for (char c = 'a'; c <= 'z'; ++c) vocab += std::string(1, c) + "\n";
    write_file(dir / "tokens.txt", vocab);
    kyo::LoadedBundle bundle;
    bundle.root = dir.path();
    bundle.manifest.model_id = "m";
    bundle.manifest.tokenizer.token_table = "tokens.txt";
    bundle.manifest.tokenizer.word_separator_token = "|";
    const auto tokenizer = kyo::Tokenizer::from_config(bundle.root, bundle.manifest.tokenizer);
    // Of these 14 words, 1999, $5 and the final word written in escapes have no letter a to z, so
    // only 11 are timed; the accented words still contain plain letters.
    const std::string text = "In 1999, Dr. Smith paid $5 for a na\xc3\xafve caf\xc3\xa9, didn't he? \xe6\x97\xa5\xe6\x9c\xac OK";
    kyo::PreparedAlignItem it;
    it.id = "x";
    it.tokenized = tokenizer.tokenize_words(kyo::normalize_transcript(text));
    it.source_word_count = 14;
    it.audio = kyo::AudioSamples{std::vector<float>(160000), 16000, 10.0f};
    kyo::CtcAlignment a;
    a.frame_count = 500;
    // A CTC trellis over n tokens has 2n + 1 states: a blank before, between and after the tokens.
    a.state_count = 2 * it.tokenized.tokens.size() + 1;
    for (size_t i = 0; i < it.tokenized.tokens.size(); ++i)
        a.spans.push_back({i, it.tokenized.tokens[i].token_id, 2 * i + 1, 2 * i + 2, 0.5f, -0.7f});
    const std::string out = dir / "out";
    EXPECT_EQ(kyo::write_prepared_alignment(bundle, it, a, "test", out, 0.02f, false, false), 11u);
    const auto doc = nlohmann::json::parse(read_file(out + "/alignment.json"));
    EXPECT_EQ(doc["transcript"]["word_count"], 14);
    EXPECT_EQ(doc["words"].size(), 11u);
    EXPECT_EQ(doc["warnings"], nlohmann::json::array({"3 words have no character this bundle can spell and were not "
                                                      "timed: 1999, 5, \xe6\x97\xa5\xe6\x9c\xac"}));

    EXPECT_EQ(kyo::unspellable_words_warning({"42"}),
              "1 word has no character this bundle can spell and was not timed: 42");
    // Only the first five words are listed and the rest are counted, here 7 - 5 = 2; a single word
    // uses the singular form.
    EXPECT_EQ(kyo::unspellable_words_warning({"1", "2", "3", "4", "5", "6", "7"}),
              "7 words have no character this bundle can spell and were not timed: 1, 2, 3, 4, 5 and 2 more");
}
