// Tokenisation of a rendered chat prompt whose special tokens may come only
// from the template's own text.
#pragma once

#include "llama.h"
#include "prompt-layout.h"

#include <string>
#include <vector>

namespace kyo_native_chat {

// Tokenises prompt as the vocabulary tokenises text with special tokens
// (added tokens matched by their text, longest first at each place, then the
// text between them), except inside stretches. In a message's or a guarded
// stretch no control or unknown token, and no token whose text the template
// writes (its sources or its own text in prompt) is matched. Such a token
// that the tokeniser itself gives for text of a stretch is given as smaller
// pieces of its own text instead; every other token stays as the tokeniser
// gave it for the run, so the cost stays linear in the prompt.
std::vector<llama_token> tokenize_prompt(const llama_vocab * vocab, const std::string & prompt,
                                         const std::vector<stretch> & stretches,
                                         const std::vector<std::string> & template_sources);

}  // namespace kyo_native_chat
