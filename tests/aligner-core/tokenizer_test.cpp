/*
 * Tests how Tokenizer::from_config builds a vocabulary from a bundle folder and a TokenizerConfig,
 * using either a text token table or a binary ctc_detok table. It also tests how tokenize_words
 * turns normalized transcript words into token ids. Files are written into a TempDir and loaded
 * through the config's relative path, so path checks, read failures and parse rules are all
 * reached through from_config. error_of runs a call and returns the text of the error it raised;
 * the passing cases show that an empty string means the call succeeded.
 */
#include "core/tokenizer.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace kyo {
namespace {

using test::error_of;

// Defaults to tokens.txt, the name most tests write; the other fields keep their TokenizerConfig
// defaults.
TokenizerConfig table_config(const std::string& table = "tokens.txt") {
    TokenizerConfig c;
    c.token_table = table;
    return c;
}

// Encodes a ctc_detok table: a 4-byte little-endian token count, then for each token a 2-byte
// little-endian length followed by its bytes. A count of -1 uses the real number of tokens. Any
// other count lets a case claim more tokens than follow, for example a count of 5 over four
// tokens.
std::string detok(const std::vector<std::string>& tokens, int count = -1) {
    std::string out;
    auto u32 = static_cast<std::uint32_t>(count < 0 ? tokens.size() : static_cast<size_t>(count));
    for (int k = 0; k < 4; ++k) out += static_cast<char>((u32 >> (8 * k)) & 0xFF);
    for (const auto& t : tokens) {
        out += static_cast<char>(t.size() & 0xFF);
        out += static_cast<char>(t.size() >> 8);
        out += t;
    }
    return out;
}

TEST(Tokenizer, TokenTableLines) {
    test::TempDir dir;
    test::write_file(dir / "tokens.txt",
                     "# comment\n<blank>\n\n   \n12 a\nb\nc 12\n7\n-3 x\n+3 y\r\n  \t d  e \n");
    Tokenizer t = Tokenizer::from_config(dir.path(), table_config());
    EXPECT_EQ(t.vocabulary, (std::vector<std::string>{"<blank>", "a", "b", "c", "7", "-3", "y", "d"}));
    // "<blank>" is the first kept line, so its id is 0; neither a separator id nor an unknown id
    // is found.
    EXPECT_EQ(t.blank_id, 0u);
    EXPECT_FALSE(t.word_separator_id);
    EXPECT_FALSE(t.unknown_id);
}

TEST(Tokenizer, DuplicatesAndBlank) {
    test::TempDir dir;
    test::write_file(dir / "tokens.txt", "x\ny\nz\na\nq\nr\ns\nt\nu\na\n");
    Tokenizer t = Tokenizer::from_config(dir.path(), table_config());
    // "a" appears at positions 3 and 9. The lookup map keeps the later id, while the vocabulary
    // keeps both entries, so ids stay equal to line positions.
    EXPECT_EQ(t.ids_by_token.at("a"), 9u);
    EXPECT_EQ(t.vocabulary[3], "a");
    EXPECT_EQ(t.blank_id, 0u);  // "<blank>" absent: id 0
    // A configured blank token that the table lacks is an error, while "q", the fifth entry, gives
    // blank id 4.
    TokenizerConfig c = table_config();
    c.blank_token = "<pad>";
    EXPECT_EQ(error_of([&] { Tokenizer::from_config(dir.path(), c); }), "blank token not in table: <pad>");
    c.blank_token = "q";
    EXPECT_EQ(Tokenizer::from_config(dir.path(), c).blank_id, 4u);
}

TEST(Tokenizer, BuildErrors) {
    test::TempDir dir;
    test::write_file(dir / "vocab.txt", "a\n");
    test::write_file(dir / "empty.txt", "# nothing\n\n");
    test::write_file(dir / "bad.txt", "a\n\xff\n");
    TokenizerConfig detok_empty = table_config("");
    detok_empty.tokenizer_type = "ctc_detok";
    TokenizerConfig unknown_type = table_config("../x");
    unknown_type.tokenizer_type = "bpe";
    TokenizerConfig unknown_type_ok_path = table_config("vocab.txt");
    unknown_type_ok_path.tokenizer_type = "bpe";
    const std::string root = dir.path().string();
    // Path checks come before the type check: "../x" with the unknown type bpe reports the path,
    // and only an accepted relative path reaches the type error. "./" reduces to an empty path and
    // a leading "./" is accepted, but any ".." part or absolute path is refused.
    const std::vector<std::pair<TokenizerConfig, std::string>> cases = {
        {detok_empty, "empty tokenizer path"},
        {table_config("./"), "empty tokenizer path"},
        {table_config("./vocab/../x.txt"), "unsafe tokenizer path ./vocab/../x.txt"},
        {table_config("/etc/passwd"), "unsafe tokenizer path /etc/passwd"},
        {unknown_type, "unsafe tokenizer path ../x"},
        {unknown_type_ok_path, "unsupported tokenizer type bpe; expected token_table or ctc_detok"},
        {table_config("missing.txt"), "open " + root + "/missing.txt: No such file or directory"},
        {table_config("empty.txt"), "token table is empty"},
        {table_config("bad.txt"), "read " + root + "/bad.txt: stream did not contain valid UTF-8"},
        {table_config("./vocab.txt"), ""},
    };
    // A missing file reports the system error text with the full path. A table of only comments
    // and empty lines counts as empty, and a line that is not valid UTF-8 fails the read. The
    // empty expected message marks the one case that must load.
    for (const auto& [config, message] : cases)
        EXPECT_EQ(error_of([&] { Tokenizer::from_config(dir.path(), config); }), message) << config.token_table;
}

TEST(Tokenizer, DetokTables) {
    test::TempDir dir;
    TokenizerConfig c = table_config("detok.bin");
    c.tokenizer_type = "ctc_detok";
    const std::string path = (dir / "detok.bin").string();
    // The 2-byte file cannot hold the 4-byte count, so the error names the path. A count of 5 over
    // four tokens stops before token 4. Cutting the file after the count, token 0 (2 + 7 bytes)
    // and token 1's 2-byte length stops inside token 1.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x01\x00", "ctc detok table is truncated: " + path},
        {detok({"<blank>", "a", "b", "c"}, 5), "ctc detok table truncated before token 4"},
        {detok({"<blank>", "a"}, 2).substr(0, 4 + 9 + 2), "ctc detok table truncated in token 1"},
        {detok({"<blank>", "\xc3"}), "ctc detok token 1 is not utf-8: incomplete utf-8 byte sequence from index 0"},
        {detok({"<blank>", "a\xff"}), "ctc detok token 1 is not utf-8: invalid utf-8 sequence of 1 bytes from index 1"},
        {detok({"<blank>", "x\xe0\xa0" "A"}), "ctc detok token 1 is not utf-8: invalid utf-8 sequence of 2 bytes from index 1"},
        {detok({"<blank>", "\xf0\x9f\x98" "A"}), "ctc detok token 1 is not utf-8: invalid utf-8 sequence of 3 bytes from index 0"},
        {detok({"<blank>", "\xe0\x80"}), "ctc detok token 1 is not utf-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {detok({"<blank>", "\xed\xa0\x80"}), "ctc detok token 1 is not utf-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {detok({"<blank>", "\xf0\x9f\x98"}), "ctc detok token 1 is not utf-8: incomplete utf-8 byte sequence from index 0"},
        {detok({}, 0), "token table is empty"},
        {detok({}, -1) .replace(0, 4, std::string("\xff\xff\xff\x7f", 4)), "ctc detok table truncated before token 0"},
        {detok({"<blank>", "a"}) + "junk", ""},
    };
    // Each token's bytes are checked as UTF-8, and the checker's message with its byte index is
    // appended. A count of zero means an empty table, and a rewritten count with nothing after it
    // stops before token 0. Bytes after the last counted token are ignored.
    for (const auto& [content, message] : cases) {
        test::write_file(dir / "detok.bin", content);
        EXPECT_EQ(error_of([&] { Tokenizer::from_config(dir.path(), c); }), message) << message;
    }
}

TEST(Tokenizer, SpaceSeparatorOnlyForDetok) {
    test::TempDir dir;
    test::write_file(dir / "detok.bin", detok({"<blank>", "a", " ", "b"}));
    TokenizerConfig c = table_config("detok.bin");
    c.tokenizer_type = "ctc_detok";
    Tokenizer t = Tokenizer::from_config(dir.path(), c);
    // The " " entry at id 2 becomes the separator: it sits between a and b in the tokens and has
    // no word index of its own.
    EXPECT_EQ(t.word_separator_id, std::optional<std::uint64_t>(2));
    auto tt = t.tokenize_words(normalize_transcript("a b"));
    ASSERT_EQ(tt.tokens.size(), 3u);
    EXPECT_EQ(tt.tokens[1].token, " ");
    EXPECT_FALSE(tt.tokens[1].word_index);

    // A token table with a space line cannot hold " " (lines are trimmed), so
    // no separator comes from it; a configured missing separator is no error.
    test::write_file(dir / "tokens.txt", "<blank>\na\nb\n");
    TokenizerConfig tc = table_config();
    tc.word_separator_token = "|";
    tc.unknown_token = "<unk>";
    // Both configured names are absent from the table; from_config leaves both ids unset instead
    // of throwing.
    Tokenizer t2 = Tokenizer::from_config(dir.path(), tc);
    EXPECT_FALSE(t2.word_separator_id);
    EXPECT_FALSE(t2.unknown_id);
}

TEST(Tokenizer, TokenizeWords) {
    test::TempDir dir;
    test::write_file(dir / "tokens.txt", "<blank>\nh\ne\nl\n|\no\nw\nr\nd\n<unk>\n");
    TokenizerConfig c = table_config();
    c.word_separator_token = "|";
    Tokenizer t = Tokenizer::from_config(dir.path(), c);
    // normalize_transcript lowercases "Hello" to match the table. Each word's tokens carry that
    // word's index, while the separator between words carries none.
    auto tt = t.tokenize_words(normalize_transcript("Hello world"));
    std::string text;
    std::vector<std::optional<std::uint64_t>> idx;
    for (const auto& tok : tt.tokens) {
        text += tok.token;
        idx.push_back(tok.word_index);
        // Every token id must map back to its own text through the vocabulary.
        EXPECT_EQ(t.vocabulary[tok.token_id], tok.token);
    }
    EXPECT_EQ(text, "hello|world");
    using O = std::optional<std::uint64_t>;
    EXPECT_EQ(idx, (std::vector<O>{0, 0, 0, 0, 0, std::nullopt, 1, 1, 1, 1, 1}));
    // "|" is the fifth line, so the separator id is 4.
    EXPECT_EQ(tt.tokens[5].token_id, 4u);
    EXPECT_EQ(tt.words.size(), 2u);

    // A word of unknown characters: no tokens, its separators stay.
    auto tt2 = t.tokenize_words(normalize_transcript("he xyz lo"));
    std::string text2;
    for (const auto& tok : tt2.tokens) text2 += tok.token;
    // x, y and z are absent and no unknown token is set, so the middle word contributes nothing
    // and both separators around it remain.
    EXPECT_EQ(text2, "he||lo");

    // With an unknown token, unknown characters become it.
    c.unknown_token = "<unk>";
    Tokenizer tu = Tokenizer::from_config(dir.path(), c);
    // "z" is absent and becomes <unk>, the tenth line, so its id is 9.
    auto tt3 = tu.tokenize_words(normalize_transcript("hz"));
    ASSERT_EQ(tt3.tokens.size(), 2u);
    EXPECT_EQ(tt3.tokens[1].token, "<unk>");
    EXPECT_EQ(tt3.tokens[1].token_id, 9u);

    // Tokenizing must yield at least one real token. An empty word list, a transcript of only
    // unknown characters, and a word whose only match would be the whole multi-character <unk>
    // entry all throw the same message.
    EXPECT_EQ(error_of([&] { t.tokenize_words({}); }), "transcript contains no tokens supported by this bundle");
    EXPECT_EQ(error_of([&] { t.tokenize_words(normalize_transcript("xyz")); }),
              "transcript contains no tokens supported by this bundle");
    // Multi-character entries are never matched by a character.
    EXPECT_EQ(error_of([&] { t.tokenize_words({NormalizedWord{0, "<unk>", "<unk>"}}); }),
              "transcript contains no tokens supported by this bundle");
}

}  // namespace
}  // namespace kyo
