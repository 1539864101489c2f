#include "plain-text-tokenize.h"

#include "llama-vocab.h"

#include <algorithm>
#include <limits>
#include <string>

int32_t llama_tokenize_plain(const struct llama_vocab * vocab, const char * text, int32_t text_len,
                             llama_token * tokens, int32_t n_tokens_max, bool continues) {
    if (text_len < 0) {
        return std::numeric_limits<int32_t>::min();
    }
    const auto res = vocab->tokenize_plain(std::string(text, size_t(text_len)), continues);
    if (res.size() >= size_t(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::min();
    }
    if (n_tokens_max < int32_t(res.size())) {
        return -int32_t(res.size());
    }
    std::copy(res.begin(), res.end(), tokens);
    return int32_t(res.size());
}

llama_token llama_vocab_unknown(const struct llama_vocab * vocab) {
    return vocab->token_unk();
}
