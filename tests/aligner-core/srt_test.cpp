/*
 * Checks how aligned words become subtitle cues and files. cue_words groups words into cues by
 * pause and by byte length, wrap_text breaks a long cue's text onto two lines, and
 * subtitle_timestamp formats times. srt_text, vtt_text, write_srt and write_vtt render the cues as
 * text or files. The golden test compares the written files with reference files under the test
 * data folder.
 */
#include "core/srt.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_util.hpp"

namespace kyo {
namespace {

// Builds a word with fixed values in its last two fields, so each case varies only the text and
// the start and end seconds.
AlignedWord word(const std::string& w, float start, float end) { return AlignedWord{w, start, end, 1.0f, "kyo-aligner"}; }

// Reduces cue_words output to the cue texts and drops the times, so the grouping and wrapping
// tests can compare plain string lists.
std::vector<std::string> cue_texts(const std::vector<AlignedWord>& words) {
    std::vector<std::string> out;
    for (const Cue& c : cue_words(words)) out.push_back(c.text);
    return out;
}

using V = std::vector<std::string>;

TEST(Cues, PauseSplits) {
    // Word a ends at 1.0 s and b starts at 2.0 s: a gap of exactly 1 s keeps them in one cue.
    EXPECT_EQ(cue_texts({word("a", 0.5f, 1.0f), word("b", 2.0f, 2.5f)}), (V{"a b"}));
    // Moving b's start to 2.001 s makes the gap just over 1 s, which starts a new cue.
    EXPECT_EQ(cue_texts({word("a", 0.5f, 1.0f), word("b", 2.001f, 2.5f)}), (V{"a", "b"}));
    // The cue's end is its last word's end, even when an earlier one ends later.
    auto cues = cue_words({word("a", 0.0f, 3.0f), word("b", 1.0f, 1.5f), word("c", 2.6f, 2.7f)});
    // The gap is measured from b's end at 1.5 s, not from a's 3.0 s, so c at 2.6 s lies 1.1 s
    // later and opens a second cue.
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].end, 1.5f);
    EXPECT_EQ(cues[1].start, 2.6f);
}

TEST(Cues, ByteLength) {
    std::vector<AlignedWord> words;
    // Twenty 3-byte words with 19 joining spaces make 79 bytes, with no pauses between them.
    for (int i = 0; i < 20; ++i) words.push_back(word("abc", i * 0.1f, i * 0.1f + 0.05f));
    auto four = words;
    four.push_back(word("abcd", 2.0f, 2.1f));
    auto c4 = cue_texts(four);
    ASSERT_EQ(c4.size(), 1u);
    // 79 + 1 space + 4 bytes = 84 bytes, the most one cue holds; wrapping only swaps a space for a
    // newline, so the size stays 84.
    EXPECT_EQ(c4[0].size(), 84u);
    auto five = words;
    five.push_back(word("abcde", 2.0f, 2.1f));
    auto c5 = cue_texts(five);
    // A 5-byte word would bring the cue to 85 bytes, so it moves to a cue of its own and the first
    // cue keeps its 79 bytes.
    ASSERT_EQ(c5.size(), 2u);
    EXPECT_EQ(c5[0].size(), 79u);
    EXPECT_EQ(c5[1], "abcde");
    // UTF-8 bytes count: ten CJK characters are 30 bytes.
    const std::string cjk = "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"
                            "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad";
    // 30 + 1 + 30 + 1 + 22 = 84 bytes fit one cue; 23 x's make 85 bytes and force a second cue.
    EXPECT_EQ(cue_texts({word(cjk, 0, 1), word(cjk, 1, 2), word(std::string(22, 'x'), 2, 3)}).size(), 1u);
    EXPECT_EQ(cue_texts({word(cjk, 0, 1), word(cjk, 1, 2), word(std::string(23, 'x'), 2, 3)}).size(), 2u);
    // A single word longer than 84 bytes is a cue of its own.
    EXPECT_EQ(cue_texts({word("a", 0, 1), word(std::string(90, 'y'), 1, 2), word("b", 2, 3)}).size(), 3u);
    // An empty word list gives no cues rather than one empty cue.
    EXPECT_TRUE(cue_words({}).empty());
}

TEST(Cues, WrapText) {
    const std::string x20(20, 'x'), z20(20, 'z'), w39(39, 'w');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"short text", "short text"},
        // 42 bytes stay on one line.
        {"abcdefghij abcdefghij abcdefghij abcdefghi", "abcdefghij abcdefghij abcdefghij abcdefghi"},
        {"one two three four five six seven eight nine ten", "one two three four five\nsix seven eight nine ten"},
        // Two spaces equally near the middle: the first.
        {x20 + " y " + z20, x20 + "\ny " + z20},
        // The longer line is as short as a break can make it.
        {"aaa " + w39 + " " + w39, "aaa " + w39 + "\n" + w39},
        // One word: nothing to break.
        {std::string(50, 'q'), std::string(50, 'q')},
    };
    // Worked breaks: the 48-byte list splits after five into lines of 23 and 24 bytes. The x20 y
    // z20 text can split 20/22 or 22/20 and takes the first. The aaa w39 w39 text can split 3/79
    // or 43/39 and takes 43/39, so a line may still exceed 42 bytes.
    for (const auto& [in, want] : cases) EXPECT_EQ(wrap_text(in), want) << in;
    // A cue of fourteen 5-letter words (83 bytes): two lines of 41.
    std::vector<AlignedWord> words;
    // Fourteen 5-byte words with 13 spaces are 83 bytes, under the 84-byte cue limit, so they stay
    // one cue. wrap_text splits it at the middle space into two 41-byte lines of seven words each.
    for (int i = 0; i < 14; ++i) words.push_back(word("abcde", i * 0.1f, i * 0.1f + 0.05f));
    const auto cues = cue_texts(words);
    ASSERT_EQ(cues.size(), 1u);
    const std::string line = "abcde abcde abcde abcde abcde abcde abcde";
    EXPECT_EQ(cues[0], line + "\n" + line);
}

TEST(SubtitleFiles, LongCueOnTwoLines) {
    const std::vector<AlignedWord> words = {word("one", 0.0f, 0.2f),   word("two", 0.3f, 0.4f),
                                            word("three", 0.5f, 0.6f), word("four", 0.7f, 0.8f),
                                            word("five", 0.9f, 1.0f),  word("six", 1.1f, 1.2f),
                                            word("seven", 1.3f, 1.4f), word("eight", 1.5f, 1.6f),
                                            word("nine", 1.7f, 1.8f),  word("ten", 1.9f, 2.0f)};
    // The ten words end at 2.0 s with 0.1 s gaps, so they form one cue. SRT numbers the cue and
    // puts a comma before the milliseconds; WebVTT opens with a header and uses a dot.
    EXPECT_EQ(srt_text(words),
              "1\n00:00:00,000 --> 00:00:02,000\none two three four five\nsix seven eight nine ten\n\n");
    EXPECT_EQ(vtt_text(words),
              "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\none two three four five\nsix seven eight nine ten\n\n");
}

TEST(Timestamps, Forms) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::tuple<float, char, std::string>> cases = {
        {3725.5f, ',', "01:02:05,500"}, {3725.5f, '.', "01:02:05.500"}, {-1.0f, ',', "00:00:00,000"},
        {nan, ',', "00:00:00,000"},     {360000.0f, ',', "100:00:00,000"}, {0.0005f, ',', "00:00:00,001"},
        {59.9999f, ',', "00:01:00,000"},
    };
    // 3725.5 s is 1 h 2 min 5.5 s. Negative and NaN times print as zero, and 360000 s needs three
    // hour digits. 0.0005 s rounds up to 1 ms, and 59.9999 s rounds to a full minute that carries
    // into the minutes field.
    for (const auto& [t, sep, text] : cases) EXPECT_EQ(subtitle_timestamp(t, sep), text) << t;
}

TEST(SubtitleFiles, Golden) {
    // hello and world share a cue. again starts 1.1 s after world ends, so it opens another cue,
    // and the jump to 3725.5 s gives a third.
    const std::vector<AlignedWord> words = {word("hello", 0.5f, 0.9f), word("world", 1.0f, 1.4f),
                                            word("again", 2.5f, 2.9f), word("later", 3725.5f, 3726.0f),
                                            word("\xe4\xb8\xad\xe6\x96\x87", 3726.1f, 3726.25f)};
    test::TempDir dir;
    write_srt(dir / "aligned.srt", words);
    write_vtt(dir / "aligned.vtt", words);
    // KYO_TEST_DATA_DIR is a macro naming the folder of reference outputs.
    const std::filesystem::path data(KYO_TEST_DATA_DIR);
    EXPECT_EQ(test::read_file(dir / "aligned.srt"), test::read_file(data / "aligned.srt"));
    EXPECT_EQ(test::read_file(dir / "aligned.vtt"), test::read_file(data / "aligned.vtt"));
    // Writing to the same paths again replaces the files: an empty list yields an empty SRT file
    // but a VTT file that still holds its header.
    write_srt(dir / "aligned.srt", {});
    write_vtt(dir / "aligned.vtt", {});
    EXPECT_EQ(test::read_file(dir / "aligned.srt"), "");
    EXPECT_EQ(test::read_file(dir / "aligned.vtt"), "WEBVTT\n\n");
}

}  // namespace
}  // namespace kyo
