/*
 * Tokenises plain text with no added-token matching, and maps a token back to the raw bytes it
 * covers, over llama_vocab. llama_tokenize_plain copies the vocabulary's tokenize_plain result
 * into the caller's array. llama_token_plain_text picks an unescaping rule by vocabulary type and
 * hands the bytes to copy_out. Both return the count when it fits, its negation when the buffer is
 * too small, or INT32_MIN when there is no answer or the size does not fit in int32_t.
 */
#include "plain-text-tokenize.h"

#include "llama-vocab.h"
#include "unicode.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// Sentinel for tokens whose bytes cannot be given and for sizes that cannot be returned as an
// int32_t.
constexpr int32_t cannot_say = std::numeric_limits<int32_t>::min();

// SentencePiece's escape of the space
const std::string escaped_space = "\xE2\x96\x81";

std::string unescape_spaces(std::string text) {
    // The search resumes one past the inserted space, so replaced text is never rescanned; for
    // example "a▁▁b" becomes "a  b".
    for (size_t pos = 0; (pos = text.find(escaped_space, pos)) != std::string::npos; ++pos) {
        text.replace(pos, escaped_space.size(), " ");
    }
    return text;
}

// Byte-level BPE text: each code point stands for one byte.
bool decode_bytes(const std::string & text, std::string & out) {
    try {
        // Any exception while mapping code points gives false; OUT may then already hold the bytes
        // decoded before the failure.
        for (const uint32_t cpt : unicode_cpts_from_utf8(text)) {
            out += char(unicode_utf8_to_byte(unicode_cpt_to_utf8(cpt)));
        }
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

int32_t copy_out(const std::string & bytes, char * buf, int32_t n_bytes_max) {
    // A size of INT32_MAX or more could not be returned positive or negated, so it reports
    // cannot_say instead.
    if (bytes.size() >= size_t(std::numeric_limits<int32_t>::max())) {
        return cannot_say;
    }
    // A short buffer gets nothing written, and the negated size tells the caller what to allocate:
    // 5 bytes into a 3-byte buffer returns -5 and leaves buf untouched.
    if (n_bytes_max < int32_t(bytes.size())) {
        return -int32_t(bytes.size());
    }
    std::memcpy(buf, bytes.data(), bytes.size());
    return int32_t(bytes.size());
}

}  // namespace

int32_t llama_tokenize_plain(const struct llama_vocab * vocab, const char * text, int32_t text_len,
                             llama_token * tokens, int32_t n_tokens_max, bool continues) {
    // A negative length is refused before any string is built.
    if (text_len < 0) {
        return std::numeric_limits<int32_t>::min();
    }
    // The explicit length keeps embedded NUL bytes. The continues flag is passed through
    // unchanged.
    const auto res = vocab->tokenize_plain(std::string(text, size_t(text_len)), continues);
    if (res.size() >= size_t(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::min();
    }
    // Same convention as copy_out: nothing is copied when tokens is too small, and the negated
    // count is returned.
    if (n_tokens_max < int32_t(res.size())) {
        return -int32_t(res.size());
    }
    std::copy(res.begin(), res.end(), tokens);
    return int32_t(res.size());
}

int32_t llama_token_plain_text(const struct llama_vocab * vocab, llama_token token, char * buf,
                               int32_t n_bytes_max) {
    // Out-of-range ids, tokens flagged unknown and the vocabulary's unknown token have no definite
    // bytes.
    if (token < 0 || uint32_t(token) >= vocab->n_tokens() || vocab->is_unknown(token) ||
        token == vocab->token_unk()) {
        return cannot_say;
    }
    const std::string text = vocab->token_get_text(token);
    std::string bytes;
    switch (vocab->get_type()) {
        case LLAMA_VOCAB_TYPE_SPM:
            // A byte-fallback token gives its single byte; any other token's text has its escaped
            // spaces turned into ASCII spaces.
            bytes = vocab->is_byte(token) ? std::string(1, char(vocab->token_to_byte(token))) : unescape_spaces(text);
            break;
        case LLAMA_VOCAB_TYPE_BPE:
            if (vocab->is_byte(token)) {
                bytes = std::string(1, char(vocab->token_to_byte(token)));
            } else if (vocab->get_escape_whitespaces()) {
                bytes = unescape_spaces(text);
            } else if (!decode_bytes(text, bytes)) {
                return cannot_say;
            }
            break;
        case LLAMA_VOCAB_TYPE_RWKV:
            // every RWKV token is its bytes, escaped
            return vocab->token_to_piece(token, buf, n_bytes_max, 0, true);
        // Every other vocabulary type reports cannot_say.
        default:
            return cannot_say;
    }
    return copy_out(bytes, buf, n_bytes_max);
}

llama_token llama_vocab_unknown(const struct llama_vocab * vocab) {
    return vocab->token_unk();
}
