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

// The bytes of plain text that the tokeniser turns into token: its text with
// the vocabulary's escapes undone, for every kind of token, control and
// user-defined ones too (which llama_token_to_piece gives as written). A
// space prefix that the tokeniser puts in front of a run is part of the first
// token's bytes. Returns the number of bytes, minus that number when
// n_bytes_max is too small, or INT32_MIN where the vocabulary cannot say
// (WordPiece and Unigram vocabularies normalise the text before they look
// tokens up, and the unknown token stands for any text).
LLAMA_API int32_t llama_token_plain_text(const struct llama_vocab * vocab, llama_token token, char * buf,
                                         int32_t n_bytes_max);

// The token the tokeniser gives for text the vocabulary cannot show, whatever
// type the vocabulary gives it (some call it a control token), or
// LLAMA_TOKEN_NULL.
LLAMA_API llama_token llama_vocab_unknown(const struct llama_vocab * vocab);
}
