/*
 * Loads a bundle's vocabulary and turns normalised words into target tokens. from_config reads one
 * of two file formats: a text table with one token per line, or a binary length-prefixed table. It
 * then builds the reverse map from token text to id and resolves the blank, separator and unknown
 * ids. tokenize_words looks up each character of each word in that map; words_without_tokens
 * reports the words that produced nothing.
 */
#include "core/tokenizer.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

#include "core/bundle.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/unicode.hpp"

namespace kyo {

namespace {

// Read-only descriptor that is closed on destruction and whose path goes into its error messages.
class File {
public:
    explicit File(const std::filesystem::path& p) : path_(p.string()) {
        fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw Error("open " + path_, os_error(errno));
    }
    ~File() { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    // Up to n bytes; 0 at the end.
    size_t read(char* buf, size_t n) {
        for (;;) {
            ssize_t r = ::read(fd_, buf, n);
            if (r >= 0) return static_cast<size_t>(r);
            if (errno != EINTR) throw Error("read " + path_, os_error(errno));
        }
    }

private:
    std::string path_;
    int fd_;
};

// Accepts an optional leading '+' followed only by digits that fit in 64 bits: "+12" passes, while
// "+", "-1", "1x" and values above 2^64-1 fail.
bool is_unsigned_decimal(std::string_view f) {
    if (!f.empty() && f.front() == '+') f.remove_prefix(1);
    if (f.empty()) return false;
    std::uint64_t x;
    auto r = std::from_chars(f.data(), f.data() + f.size(), x);
    return r.ec == std::errc() && r.ptr == f.data() + f.size();
}

// A token's id is the number of kept lines before it, so blank lines and '#' lines use up no id.
void add_table_line(std::vector<std::string>& vocab, std::string_view line) {
    std::string_view t = unicode::trim(line);
    if (t.empty() || t.front() == '#') return;
    std::vector<std::string_view> fields = unicode::split_white_space(t);
    // "3 a" keeps "a"; "a 3" keeps "a" and a lone "3" keeps "3", the first field in each case.
    if (fields.size() >= 2 && is_unsigned_decimal(fields[0]))
        vocab.emplace_back(fields[1]);
    else
        vocab.emplace_back(fields[0]);
}

std::vector<std::string> read_token_table(const std::filesystem::path& path) {
    File f(path);
    std::vector<std::string> vocab;
    std::string pending;
    char buf[8192];
    auto finish_line = [&](std::string& line) {
        if (!unicode::valid_utf8(line))
            throw Error("read " + path.string(), Error("stream did not contain valid UTF-8"));
        add_table_line(vocab, line);
        line.clear();
    };
    // Lines may straddle 8192-byte reads: the tail after the last newline stays in pending and is
    // joined with the next chunk.
    for (size_t n; (n = f.read(buf, sizeof buf)) > 0;) {
        size_t start = 0;
        for (size_t k = 0; k < n; ++k) {
            if (buf[k] == '\n') {
                pending.append(buf + start, k - start);
                finish_line(pending);
                start = k + 1;
            }
        }
        pending.append(buf + start, n - start);
    }
    // A last line without a newline still counts; a trailing newline adds no empty line.
    if (!pending.empty()) finish_line(pending);
    return vocab;
}

// Text of a UTF-8 decoding failure: where the first bad sequence starts and
// how many of its bytes form the longest start of a valid sequence ("of 1
// bytes" when even the first byte is wrong), or "incomplete" when the text
// ends inside an otherwise valid sequence.
std::string utf8_error_text(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    auto invalid = [](size_t len, size_t at) {
        return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(at);
    };
    auto incomplete = [](size_t at) { return "incomplete utf-8 byte sequence from index " + std::to_string(at); };
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        const size_t width = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                                  : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        // Bytes 0x80 to 0xC1 and 0xF5 and above can never start a sequence.
        if (width == 0) return invalid(1, i);
        if (width == 1) {
            ++i;
            continue;
        }
        // The second byte's range depends on the first (no overlong forms,
        // no surrogates, nothing above U+10FFFF).
        if (i + 1 >= n) return incomplete(i);
        const unsigned char b1 = s[i + 1];
        const bool second_ok = width == 2   ? cont(b1)
                               : b == 0xE0 ? (b1 >= 0xA0 && b1 <= 0xBF)
                               : b == 0xED ? (b1 >= 0x80 && b1 <= 0x9F)
                               : b == 0xF0 ? (b1 >= 0x90 && b1 <= 0xBF)
                               : b == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F)
                                           : cont(b1);
        // For "a\xE0\x80" the second byte is below 0xA0, which gives "of 1 bytes from index 1".
        if (!second_ok) return invalid(1, i);
        for (size_t k = 2; k < width; ++k) {
            if (i + k >= n) return incomplete(i);
            // The first k bytes were valid: "\xE2\x82A" gives "of 2 bytes from index 0", while
            // "\xE2\x82" at the end of the text is reported as incomplete.
            if (!cont(s[i + k])) return invalid(k, i);
        }
        i += width;
    }
    return "invalid utf-8";
}

std::vector<std::string> read_detok_table(const std::filesystem::path& path) {
    const std::string data = read_whole_file(path);
    // Layout: a little-endian 32-bit token count, then for each token a little-endian 16-bit byte
    // length and that many bytes.
    if (data.size() < 4) throw Error("ctc detok table is truncated: " + path.string());
    const auto* d = reinterpret_cast<const unsigned char*>(data.data());
    const std::uint32_t count = static_cast<std::uint32_t>(d[0]) | (static_cast<std::uint32_t>(d[1]) << 8) |
                                (static_cast<std::uint32_t>(d[2]) << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
    std::vector<std::string> vocab;
    // Each entry needs at least its 2-byte length: never reserve beyond that.
    vocab.reserve(std::min<size_t>(count, (data.size() - 4) / 2));
    size_t pos = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        // pos never passes data.size(), so these subtractions cannot wrap.
        if (data.size() - pos < 2) throw Error("ctc detok table truncated before token " + std::to_string(i));
        const size_t len = static_cast<size_t>(d[pos]) | (static_cast<size_t>(d[pos + 1]) << 8);
        pos += 2;
        if (data.size() - pos < len) throw Error("ctc detok table truncated in token " + std::to_string(i));
        std::string_view bytes(data.data() + pos, len);
        if (!unicode::valid_utf8(bytes))
            throw Error("ctc detok token " + std::to_string(i) + " is not utf-8", Error(utf8_error_text(bytes)));
        vocab.emplace_back(bytes);
        // Bytes after the last counted token are not examined.
        pos += len;
    }
    return vocab;
}

}  // namespace

Tokenizer Tokenizer::from_config(const std::filesystem::path& bundle_root, const TokenizerConfig& config) {
    const std::filesystem::path file = bundle_root / clean_relative_path(config.token_table, "tokenizer path");
    const bool detok = config.tokenizer_type == "ctc_detok";
    if (!detok && config.tokenizer_type != "token_table")
        throw Error("unsupported tokenizer type " + config.tokenizer_type + "; expected token_table or ctc_detok");

    Tokenizer t;
    t.vocabulary = detok ? read_detok_table(file) : read_token_table(file);
    if (t.vocabulary.empty()) throw Error("token table is empty");

    t.ids_by_token.reserve(t.vocabulary.size());
    // A text that appears twice maps to its later id, while vocabulary keeps both entries.
    for (size_t id = 0; id < t.vocabulary.size(); ++id) t.ids_by_token[t.vocabulary[id]] = id;

    // A blank missing from the table is accepted only under the name "<blank>", which then takes
    // id 0 whatever token sits there.
    if (auto it = t.ids_by_token.find(config.blank_token); it != t.ids_by_token.end())
        t.blank_id = it->second;
    else if (config.blank_token == "<blank>")
        t.blank_id = 0;
    else
        throw Error("blank token not in table: " + config.blank_token);

    // A configured separator or unknown token that is not in the table is left unset without an
    // error.
    if (config.word_separator_token) {
        if (auto it = t.ids_by_token.find(*config.word_separator_token); it != t.ids_by_token.end())
            t.word_separator_id = it->second;
    }
    // For ctc_detok, a plain space token serves as the separator when none was set.
    if (!t.word_separator_id && detok) {
        if (auto it = t.ids_by_token.find(" "); it != t.ids_by_token.end()) t.word_separator_id = it->second;
    }
    if (config.unknown_token) {
        if (auto it = t.ids_by_token.find(*config.unknown_token); it != t.ids_by_token.end())
            t.unknown_id = it->second;
    }
    return t;
}

std::vector<std::string> words_without_tokens(const TokenizedTranscript& tokenized) {
    std::vector<bool> spelled(tokenized.words.size(), false);
    for (const TargetToken& t : tokenized.tokens)
        if (t.word_index && *t.word_index < spelled.size()) spelled[*t.word_index] = true;
    std::vector<std::string> out;
    for (size_t j = 0; j < tokenized.words.size(); ++j)
        if (!spelled[j]) out.push_back(tokenized.words[j].display);
    return out;
}

TokenizedTranscript Tokenizer::tokenize_words(std::vector<NormalizedWord> words) const {
    TokenizedTranscript out;
    for (size_t j = 0; j < words.size(); ++j) {
        const NormalizedWord& w = words[j];
        // Added before every word but the first, whether or not that word yields any token.
        if (word_separator_id && j != 0)
            out.tokens.push_back(TargetToken{std::nullopt, vocabulary[*word_separator_id], *word_separator_id});
        std::string ch;
        // One lookup per code point, by its UTF-8 text; an invalid byte decodes to U+FFFD and is
        // looked up as that.
        for (char32_t c : unicode::decode(w.text)) {
            ch.clear();
            unicode::append_utf8(ch, c);
            std::optional<std::uint64_t> id;
            if (auto it = ids_by_token.find(ch); it != ids_by_token.end())
                id = it->second;
            else
                id = unknown_id;
            // A character missing from the table becomes unknown_id, or is dropped when there is
            // none.
            if (!id) continue;
            out.tokens.push_back(TargetToken{w.index, vocabulary[*id], *id});
        }
    }
    if (out.tokens.empty()) throw Error("transcript contains no tokens supported by this bundle");
    // Moved only after the loop, since w refers into words.
    out.words = std::move(words);
    return out;
}

}  // namespace kyo
