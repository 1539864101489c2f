// Tokenisation of plain text: the text as one run, no added (control or
// user-defined) token matched by its text before the vocabulary's own
// tokeniser runs, which may still give any token. No BOS or EOS.
#pragma once

#include "llama.h"

extern "C" {

// continues: the text goes on from plain text just tokenised (no space prefix
// of its own). Returns as llama_tokenize does.
LLAMA_API int32_t llama_tokenize_plain(const struct llama_vocab * vocab, const char * text, int32_t text_len,
                                       llama_token * tokens, int32_t n_tokens_max, bool continues);

// The token the tokeniser gives for text the vocabulary cannot show, whatever
// type the vocabulary gives it (some call it a control token), or
// LLAMA_TOKEN_NULL.
LLAMA_API llama_token llama_vocab_unknown(const struct llama_vocab * vocab);
}
