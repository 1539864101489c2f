/*
 * Tests JSON float formatting and quant rounding, counting of alignment characters, conversion of
 * CTC token spans into timed tokens and words under the optional word-timing rules, and the
 * writers for words.json, alignment.json, SRT and VTT. make_transcript, span and word_spans build
 * transcripts with one token per character and chosen frame spans, so every time is frame × 0.02
 * s. The golden test runs a small end-to-end path: a tokenizer from a token table, viterbi_align
 * over built log-probabilities, then the builders and writers, compared with files under
 * KYO_TEST_DATA_DIR.
 */
#include "core/output.hpp"

#include "core/normalize.hpp"
#include "core/tokenizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <random>

#include "core/srt.hpp"
#include "core/unicode.hpp"
#include "test_util.hpp"

namespace kyo {
namespace {

using test::error_of;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Integral values get ".0", and NaN and ±inf become null. Plain notation is used from 1e-5 up to
// just below 1e16, and exponent form with an explicit sign is used outside that range. Digits are
// the shortest that round-trip, so 0.1 prints as "0.1".
TEST(JsonFloat, Forms) {
    const std::vector<std::pair<float, std::string>> cases = {
        {1.0f, "1.0"},          {0.0f, "0.0"},           {-0.0f, "-0.0"},        {0.25f, "0.25"},
        {quant(1.2344f), "1.234"}, {0.02f, "0.02"},      {quant(12.3456f), "12.346"}, {-0.5f, "-0.5"},
        {1e-7f, "1e-7"},        {1.5e20f, "1.5e+20"},    {1e16f, "1e+16"},       {9.999e15f, "9999000000000000.0"},
        {1e-5f, "0.00001"},     {9.9e-6f, "9.9e-6"},     {-2.5e-9f, "-2.5e-9"},  {123456.79f, "123456.79"},
        {16000.0f, "16000.0"},  {0.1f, "0.1"},           {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::nanf(""), "null"}, {kInf, "null"},         {-kInf, "null"},
    };
    for (const auto& [x, text] : cases) EXPECT_EQ(json_float(x), text) << x;
    // Every finite float reads back to itself.
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
        std::uint32_t bits = rng();
        float x;
        std::memcpy(&x, &bits, 4);
        if (!std::isfinite(x)) continue;
        const std::string t = json_float(x);
        EXPECT_EQ(std::strtof(t.c_str(), nullptr), x) << t;
        EXPECT_NE(t.find_first_of(".e"), std::string::npos) << t;
    }
}

// quant rounds to three decimals with ties away from zero. 0.0625 is exact in binary, so it is a
// true tie and becomes ±0.063.
TEST(Quant, HalvesAwayFromZero) {
    EXPECT_EQ(quant(0.0625f), 0.063f);
    EXPECT_EQ(quant(-0.0625f), -0.063f);
    EXPECT_EQ(quant(12.3456f), 12.346f);
    EXPECT_EQ(quant(0.2f), 0.2f);
}

TEST(CharCount, LettersAndNumbers) {
    // Only letters and digits count: the apostrophe in "don't" is skipped, giving 4, and "''"
    // gives 0.
    EXPECT_EQ(alignment_word_char_count("don't"), 4u);
    EXPECT_EQ(alignment_word_char_count("x2"), 2u);
    EXPECT_EQ(alignment_word_char_count("\xe4\xb8\xad\xd9\xa3"), 2u);  // 中 + Arabic-Indic three
    EXPECT_EQ(alignment_word_char_count("''"), 0u);
}

// A transcript whose words spell themselves one token per character, with
// an optional separator token ("|", id 1) between words; ids start at 2.
struct Built {
    TokenizedTranscript tt;
    // Indices into tt.tokens of each word's character tokens, with separators left out.
    std::vector<std::vector<std::uint64_t>> token_index;  // per word
};

// The separator comes before every word except the first and has no word index. Character ids rise
// from 2 across the whole transcript, not per word.
Built make_transcript(const std::vector<std::string>& words, bool separators) {
    Built b;
    std::uint64_t next_id = 2;
    for (size_t w = 0; w < words.size(); ++w) {
        b.tt.words.push_back(NormalizedWord{w, words[w], words[w]});
        if (separators && w > 0) b.tt.tokens.push_back(TargetToken{std::nullopt, "|", 1});
        b.token_index.emplace_back();
        std::string ch;
        for (char32_t c : unicode::decode(words[w])) {
            ch.clear();
            unicode::append_utf8(ch, c);
            b.token_index.back().push_back(b.tt.tokens.size());
            b.tt.tokens.push_back(TargetToken{w, ch, next_id++});
        }
    }
    return b;
}

// The token_id comes from the transcript. mean_log_prob is ln(conf), so conf 0 gives -inf.
TokenSpan span(const Built& b, std::uint64_t index, std::uint64_t start, std::uint64_t end, float conf) {
    return TokenSpan{index, b.tt.tokens[index].token_id, start, end, conf, std::log(conf)};
}

// Spans giving every token of word w the frames [start, end) split evenly
// (whole frames, the last token takes the rest).
void word_spans(const Built& b, std::vector<TokenSpan>& spans, size_t w, std::uint64_t start, std::uint64_t end,
                float conf) {
    const auto& idx = b.token_index[w];
    // For example, frames 40 to 47 over two tokens give per = 3, so the spans are [40, 43) and
    // [43, 47).
    const std::uint64_t per = (end - start) / idx.size();
    for (size_t k = 0; k < idx.size(); ++k) {
        const std::uint64_t a = start + k * per;
        const std::uint64_t e = k + 1 == idx.size() ? end : a + per;
        spans.push_back(span(b, idx[k], a, e, conf));
    }
}

// Token order is a(0) b(1) |(2) z(3) z(4) |(5) c(6). Each time is frame × shift, so frame 10 gives
// 0.2 s.
TEST(AlignedWords, TokensAndBasicWords) {
    Built b = make_transcript({"ab", "zz", "c"}, true);
    // "zz" gets no span: it is missing from the words; the separators stay.
    std::vector<TokenSpan> spans = {span(b, 0, 10, 11, 0.5f), span(b, 1, 11, 13, 0.125f), span(b, 2, 13, 14, 0.9f),
                                    span(b, 5, 14, 15, 0.9f), span(b, 6, 20, 40, 0.0f)};
    const float shift = 0.02f;
    // One aligned token is built per span, in span order, so the tokens of "zz" are absent.
    auto tokens = build_aligned_tokens(b.tt, spans, shift, 0.7f);
    ASSERT_EQ(tokens.size(), 5u);
    EXPECT_EQ(tokens[0].start, 0.2f);
    EXPECT_EQ(tokens[0].end, 0.22f);
    EXPECT_FALSE(tokens[2].word_index);
    EXPECT_EQ(tokens[2].token, "|");
    EXPECT_EQ(tokens[4].end, 0.7f);  // cut at the duration

    // The start of "ab" comes from its first token and its end from its last token's frame 13
    // (0.26 s). Its confidence is the geometric mean of its tokens.
    auto words = build_aligned_words(b.tt, spans, WordTimingConfig{}, shift, 0.7f);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].word, "ab");
    EXPECT_EQ(words[0].start, 0.2f);
    EXPECT_EQ(words[0].end, 0.26f);
    EXPECT_EQ(words[0].confidence, 0.25f);  // sqrt(0.5 * 0.125)
    EXPECT_EQ(words[0].source, "kyo-aligner");
    EXPECT_EQ(words[1].word, "c");
    EXPECT_EQ(words[1].start, 0.4f);
    EXPECT_EQ(words[1].end, 0.7f);
    EXPECT_EQ(words[1].confidence, 0.0f);  // 0 counts as 0.000001

    // A one-frame token at frame 10: 0.2 to 0.22; an end past the duration
    // still leaves the word one frame long.
    Built one = make_transcript({"a"}, false);
    // The span ends at frame 11 (0.22 s), past the 0.21 s duration, but the word end stays 0.22.
    auto w1 = build_aligned_words(one.tt, {span(one, 0, 10, 11, 1.0f)}, WordTimingConfig{}, shift, 0.21f);
    EXPECT_EQ(w1[0].start, 0.2f);
    EXPECT_EQ(w1[0].end, 0.22f);
    // A token starting after the duration: its start is clamped to its end.
    auto t2 = build_aligned_tokens(one.tt, {span(one, 0, 20, 25, 1.0f)}, shift, 0.3f);
    EXPECT_EQ(t2[0].start, 0.3f);
    EXPECT_EQ(t2[0].end, 0.3f);
    // The word start is clamped to 0.3, and the end is one frame later at 0.32.
    auto w2 = build_aligned_words(one.tt, {span(one, 0, 20, 25, 1.0f)}, WordTimingConfig{}, shift, 0.3f);
    EXPECT_EQ(w2[0].start, 0.3f);
    EXPECT_EQ(w2[0].end, 0.32f);

    // A span whose index is past the transcript's tokens is an error; only the fact that it throws
    // is checked.
    EXPECT_NE(error_of([&] { build_aligned_words(one.tt, {TokenSpan{3, 0, 0, 1, 1, 0}}, WordTimingConfig{}, shift, 1); }),
              "");
}

// Words x (0.80-0.94), w (0.96-1.00, confidence 0.01), next (1.50-...).
std::vector<AlignedWord> rule2_case(const std::string& word, WordTimingConfig cfg, bool first = false) {
    std::vector<std::string> ws = {"xy", word, "bc"};
    // With first set, "xy" is dropped, so the low-confidence word is the first word. The rule's
    // flag is always switched on below.
    if (first) ws.erase(ws.begin());
    Built b = make_transcript(ws, false);
    std::vector<TokenSpan> spans;
    size_t w = 0;
    if (!first) word_spans(b, spans, w++, 40, 47, 0.9f);
    word_spans(b, spans, w++, 48, 50, 0.01f);
    word_spans(b, spans, w, 75, 80, 0.9f);
    cfg.low_confidence_short_word_gap_enabled = true;
    return build_aligned_words(b.tt, spans, cfg, 0.02f, 10.0f);
}

TEST(WordRules, LowConfidenceShortWord) {
    // The single letter "a" becomes one frame (1.42 to 1.44) just before the next word at 1.5.
    // "ab" keeps its start and only its end moves to 1.44. The digits "42" are not moved.
    auto a = rule2_case("a", {});
    EXPECT_EQ(a[1].start, 1.42f);
    EXPECT_EQ(a[1].end, 1.44f);
    auto ab = rule2_case("ab", {});
    EXPECT_EQ(ab[1].start, 0.96f);
    EXPECT_EQ(ab[1].end, 1.44f);
    auto n = rule2_case("42", {});
    EXPECT_EQ(n[1].start, 0.96f);
    EXPECT_EQ(n[1].end, 1.0f);
    // As the first word, "a" stays in place under the default previous-gap limit and moves only
    // when that limit is infinite.
    auto first = rule2_case("a", {}, true);
    EXPECT_EQ(first[0].start, 0.96f);
    EXPECT_EQ(first[0].end, 1.0f);
    WordTimingConfig inf;
    inf.low_confidence_single_char_max_previous_gap_sec = kInf;
    auto first_inf = rule2_case("a", inf, true);
    EXPECT_EQ(first_inf[0].start, 1.42f);
    EXPECT_EQ(first_inf[0].end, 1.44f);
    // The last word is never moved by this rule.
    EXPECT_EQ(a[2].start, 1.5f);
}

// "the" spans 1.0 to 1.2 s and "next" starts at 2.0 s. Only "the" is stretched, to 1.94. "th3" and
// "día" keep the 1.2 end, and "next" is never changed.
TEST(WordRules, PhraseFinalShortWord) {
    for (const std::string word : {"the", "th3", "día"}) {
        Built b = make_transcript({word, "next"}, false);
        std::vector<TokenSpan> spans;
        word_spans(b, spans, 0, 50, 60, 0.5f);
        word_spans(b, spans, 1, 100, 110, 0.9f);
        WordTimingConfig cfg;
        cfg.phrase_final_short_word_gap_enabled = true;
        auto w = build_aligned_words(b.tt, spans, cfg, 0.02f, 10.0f);
        EXPECT_EQ(w[0].end, word == "the" ? 1.94f : 1.2f) << word;
        EXPECT_EQ(w[1].end, 2.2f);
    }
}

TEST(WordRules, MixedScript) {
    // "abc漢字ab": tokens a b c 漢 字 a b, word 1.0-1.8 s, confidence 0.01.
    for (const std::uint64_t zi_start : {75u, 60u}) {
        // The word covers frames 50 to 90, which is 1.0 to 1.8 s. In the first case the centre is
        // 1.4, and ±0.17 gives 1.23 to 1.57.
        Built b = make_transcript({"abc漢字ab", "next"}, false);
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> frames = {
            {50, 52}, {52, 54}, {54, 56}, {56, zi_start}, {zi_start, 80}, {80, 85}, {85, 90}};
        std::vector<TokenSpan> spans;
        for (size_t k = 0; k < frames.size(); ++k)
            spans.push_back(span(b, k, frames[k].first, frames[k].second, 0.01f));
        word_spans(b, spans, 1, 120, 130, 0.9f);
        WordTimingConfig cfg;
        cfg.low_confidence_mixed_script_enabled = true;
        auto w = build_aligned_words(b.tt, spans, cfg, 0.02f, 10.0f);
        if (zi_start == 75) {
            // 字 starts 0.5 s in: the start stays; shrunk to 0.34 s around 1.4.
            EXPECT_EQ(w[0].start, 1.23f);
            EXPECT_EQ(w[0].end, 1.57f);
        } else {
            // 字 starts 0.2 s in: the start moves to 1.2, then 1.5 +- 0.17.
            EXPECT_EQ(w[0].start, 1.33f);
            EXPECT_EQ(w[0].end, 1.67f);
        }
    }
}

// The first token covers frames 10 to 12 (0.2 to 0.24 s) with confidence 0.001, and the second
// starts at frame 50 (1.0 s). The 0.76 s gap moves the word start to the second token.
TEST(WordRules, LeadingLowConfidenceToken) {
    Built b = make_transcript({"ab"}, false);
    std::vector<TokenSpan> spans = {span(b, 0, 10, 12, 0.001f), span(b, 1, 50, 60, 0.5f)};
    WordTimingConfig cfg;
    cfg.leading_low_confidence_token_gap_enabled = true;
    auto w = build_aligned_words(b.tt, spans, cfg, 0.02f, 10.0f);
    EXPECT_EQ(w[0].start, 1.0f);
    EXPECT_EQ(w[0].end, 1.2f);
    spans[1].start_frame = 30;  // gap 0.36 < 0.4
    EXPECT_EQ(build_aligned_words(b.tt, spans, cfg, 0.02f, 10.0f)[0].start, 0.2f);
}

TEST(WordRules, FinalNumber) {
    // "2024" spans frames 50 to 75, which is 1.0 to 1.5 s. With 0.2 s per character over 4
    // characters the end becomes 1.0 + 0.8 = 1.8. When the duration is 1.6, the end is clipped to
    // 1.6.
    for (const float duration : {10.0f, 1.6f}) {
        Built b = make_transcript({"x", "2024"}, false);
        std::vector<TokenSpan> spans;
        word_spans(b, spans, 0, 10, 20, 0.9f);
        word_spans(b, spans, 1, 50, 75, 0.9f);
        WordTimingConfig cfg;
        EXPECT_EQ(build_aligned_words(b.tt, spans, cfg, 0.02f, duration)[1].end, 1.5f);  // rule off
        cfg.final_numeric_min_char_sec = 0.2f;
        auto w = build_aligned_words(b.tt, spans, cfg, 0.02f, duration);
        EXPECT_EQ(w[1].end, duration == 10.0f ? 1.8f : 1.6f);
    }
}

// --- files -------------------------------------------------------------

// A hand-checked example: "Hi, yo!" over 12 frames of 20 ms with a
// separator; frame 2 holds "h" with probability 0.6, every other frame its
// designated token with 0.9.
struct Example {
    TokenizedTranscript tt;
    CtcAlignment alignment;
};

Example example() {
    test::TempDir dir;
    // Line order sets the ids: <blank> 0, | 1, h 2, i 3, y 4, o 5. The designated list below uses
    // these ids.
    test::write_file(dir / "tokens.txt", "<blank>\n|\nh\ni\ny\no\n");
    TokenizerConfig tc;
    tc.token_table = "tokens.txt";
    tc.word_separator_token = "|";
    Tokenizer tok = Tokenizer::from_config(dir.path(), tc);
    Example e{tok.tokenize_words(normalize_transcript("Hi, yo!")), {}};
    // Frame by frame: blank, h, h, i, blank, |, blank, y, o, o, blank, blank. Every other entry of
    // a row gets probability 0.02.
    const std::vector<std::uint64_t> designated = {0, 2, 2, 3, 0, 1, 0, 4, 5, 5, 0, 0};
    std::vector<std::vector<float>> rows;
    for (size_t t = 0; t < designated.size(); ++t) {
        std::vector<float> row(6, std::log(0.02f));
        row[designated[t]] = std::log(t == 2 ? 0.6f : 0.9f);
        rows.push_back(row);
    }
    std::vector<std::uint64_t> targets;
    for (const auto& t : e.tt.tokens) targets.push_back(t.token_id);
    // 100000 is the cell limit passed to viterbi_align, well above 12 frames times the states this
    // short transcript needs.
    e.alignment = viterbi_align(EmissionMatrix::from_log_probs(rows, "fixture-emissions", 0.02f), tok.blank_id,
                                targets, 100000);
    return e;
}

std::string golden(const std::string& name) {
    // Golden files are read byte for byte from KYO_TEST_DATA_DIR.
    return test::read_file(std::filesystem::path(KYO_TEST_DATA_DIR) / name);
}

TEST(OutputFiles, GoldenWordsAndAlignment) {
    Example e = example();
    const float shift = 0.02f, duration = 0.24f;
    auto words = build_aligned_words(e.tt, e.alignment.spans, WordTimingConfig{}, shift, duration);
    auto tokens = build_aligned_tokens(e.tt, e.alignment.spans, shift, duration);
    // The warning holds a quote and a tab, so the golden alignment.json also checks string
    // escaping.
    AlignmentDocument doc = alignment_document(
        "tiny-model", "fixture-emissions", words, tokens, {"a \"quoted\"\twarning"}, e.tt.words.size(),
        e.tt.tokens.size(), e.alignment.frame_count, e.alignment.state_count, 16000, duration, shift,
        e.alignment.path_mean_log_prob);
    test::TempDir dir;
    // Writing twice replaces the files completely.
    test::write_file(dir / "words.json", std::string(5000, 'x'));
    write_words_json(dir / "words.json", words);
    write_alignment_json(dir / "alignment.json", doc);
    write_alignment_json(dir / "alignment.json", doc);
    EXPECT_EQ(test::read_file(dir / "words.json"), golden("words.json"));
    EXPECT_EQ(test::read_file(dir / "alignment.json"), golden("alignment.json"));
    write_srt(dir / "aligned.srt", words);
    write_vtt(dir / "aligned.vtt", words);
    // Both words go into one cue. SRT uses a comma before the milliseconds and VTT uses a dot
    // after a WEBVTT header, and each cue ends with a blank line.
    EXPECT_EQ(test::read_file(dir / "aligned.srt"), "1\n00:00:00,020 --> 00:00:00,200\nhi yo\n\n");
    EXPECT_EQ(test::read_file(dir / "aligned.vtt"), "WEBVTT\n\n00:00:00.020 --> 00:00:00.200\nhi yo\n\n");
}

TEST(OutputFiles, EmptyWords) {
    test::TempDir dir;
    write_words_json(dir / "words.json", {});
    // An empty list is written as "[]" with no trailing newline.
    EXPECT_EQ(test::read_file(dir / "words.json"), "[]");
    // word_count 3 comes from the argument, not from the empty word list. The duration 12.3456 is
    // quantized to 12.346.
    AlignmentDocument doc = alignment_document("m", "b", {}, {}, {}, 3, 0, 1, 1, 16000, 12.3456f, 0.02f, -1.0f);
    const std::string text = alignment_json(doc);
    EXPECT_NE(text.find("\"words\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("\"word_count\": 3,"), std::string::npos);
    EXPECT_NE(text.find("\"duration\": 12.346\n"), std::string::npos);
    EXPECT_NE(text.find("\"frame_shift\": 0.02,"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    // A missing parent directory makes the JSON writer fail with "create" and the SRT writer fail
    // with "write", each followed by the path and the system error.
    EXPECT_EQ(error_of([&] { write_words_json(dir / "no" / "words.json", {}); }),
              "create " + (dir / "no" / "words.json").string() + ": No such file or directory");
    EXPECT_EQ(error_of([&] { write_srt(dir / "no" / "a.srt", {}); }),
              "write " + (dir / "no" / "a.srt").string() + ": No such file or directory");
}

}  // namespace
}  // namespace kyo
