// Native chat mode of the completion tool: a JSON file of chat messages is
// rendered with the model's own chat template and answered with one reply.
#pragma once

#include "chat.h"
#include "common.h"
#include "llama.h"

#include <vector>

namespace kyo_native_chat {

// Before the model loads: refuses conflicting input, reads and checks the
// file named by params.chat_messages_file into msgs, and switches the run to
// a single, non-conversational turn. False after logging
// "invalid chat messages: " and the reason.
bool prepare(common_params & params, std::vector<common_chat_msg> & msgs);

// Once the context and templates exist: renders msgs with the model's template
// and tokenises the result into tokens (text inside a message never becomes a
// control token or one of the template's markers; one BOS in front when
// add_bos asks for it). False after
// logging "native chat formatting failed: " and the reason.
bool prompt_tokens(const common_params & params, const common_chat_templates * tmpls, llama_context * ctx,
                   const std::vector<common_chat_msg> & msgs, bool add_bos, std::vector<llama_token> & tokens);

}  // namespace kyo_native_chat
