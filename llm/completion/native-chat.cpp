#include "native-chat.h"

#include "log.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace kyo_native_chat {

namespace {

using json = nlohmann::ordered_json;

constexpr std::streamoff max_file_bytes = 4 * 1024 * 1024;
constexpr size_t max_messages = 128;

struct invalid_messages : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_messages_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? std::streamoff(in.tellg()) : -1;
    if (!in || size < 1 || size > max_file_bytes) {
        throw invalid_messages("chat message file is missing, empty, or exceeds 4 MiB");
    }
    in.seekg(0);
    std::string text(size_t(size), '\0');
    if (!in.read(text.data(), size)) {
        throw invalid_messages("chat message file is missing, empty, or exceeds 4 MiB");
    }
    return text;
}

void check_messages(const json & value) {
    if (!value.is_array() || value.empty() || value.size() > max_messages) {
        throw invalid_messages("chat input must contain 1 to 128 text messages");
    }
    for (const auto & msg : value) {
        if (!msg.is_object() || msg.size() != 2 || !msg.contains("role") || !msg.contains("content") ||
            !msg["role"].is_string() || !msg["content"].is_string()) {
            throw invalid_messages("each chat message needs a text role and content");
        }
        const auto & role = msg["role"].get_ref<const std::string &>();
        if (role != "system" && role != "user" && role != "assistant") {
            throw invalid_messages("unsupported text chat role");
        }
    }
    if (value.back()["role"] != "user") {
        throw invalid_messages("the final chat message must be from the user");
    }
}

bool conflicting_input(const common_params & params) {
    return params.interactive || params.interactive_first || !params.use_jinja || !params.prompt.empty() ||
           !params.system_prompt.empty() || !params.prompt_file.empty() || !params.input_prefix.empty() ||
           !params.input_suffix.empty();
}

std::string render(const common_chat_templates * tmpls, common_chat_templates_inputs inputs,
                   const std::vector<common_chat_msg> & msgs) {
    inputs.messages = msgs;
    return common_chat_templates_apply(tmpls, inputs).prompt;
}

// Texts that only parse-special tokenisation turns into tokens (control and
// unknown tokens), with their ids.
std::vector<std::pair<std::string, llama_token>> control_tokens(const llama_vocab * vocab) {
    std::vector<std::pair<std::string, llama_token>> out;
    const int n = llama_vocab_n_tokens(vocab);
    for (llama_token id = 0; id < n; ++id) {
        if (llama_vocab_get_attr(vocab, id) & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)) {
            const char * text = llama_vocab_get_text(vocab, id);
            if (text != nullptr && *text != '\0') {
                out.emplace_back(text, id);
            }
        }
    }
    return out;
}

struct piece {
    std::string text;
    bool from_template;
};

// Splits the prompt into the template's own text and the messages' content by
// rendering once more with a marker in place of each content. Throws when the
// template does not place contents verbatim.
std::vector<piece> split_prompt(const common_chat_templates * tmpls, const common_chat_templates_inputs & inputs,
                                const std::vector<common_chat_msg> & msgs, const std::string & rendered) {
    static const std::string open = "\x1f" "kyo-content-";
    static const std::string close = "\x1f";
    std::vector<common_chat_msg> marked = msgs;
    for (size_t i = 0; i < marked.size(); ++i) {
        if (msgs[i].content.find('\x1f') != std::string::npos) {
            throw std::runtime_error("a message holds a control character the template split relies on");
        }
        marked[i].content = open + std::to_string(i) + close;
    }
    const std::string with_markers = render(tmpls, inputs, marked);
    std::vector<piece> pieces;
    std::string rebuilt;
    size_t pos = 0;
    for (;;) {
        const size_t start = with_markers.find(open, pos);
        const std::string before = with_markers.substr(pos, start == std::string::npos ? std::string::npos : start - pos);
        pieces.push_back({before, true});
        rebuilt += before;
        if (start == std::string::npos) {
            break;
        }
        const size_t end = with_markers.find(close, start + open.size());
        if (end == std::string::npos) {
            throw std::runtime_error("the chat template cut a message apart");
        }
        const size_t index = std::stoul(with_markers.substr(start + open.size(), end - start - open.size()));
        if (index >= msgs.size()) {
            throw std::runtime_error("the chat template cut a message apart");
        }
        pieces.push_back({msgs[index].content, false});
        rebuilt += msgs[index].content;
        pos = end + close.size();
    }
    if (rebuilt != rendered) {
        throw std::runtime_error("the chat template changes message text, so special-token text inside a message "
                                 "cannot be kept from acting as a turn marker");
    }
    return pieces;
}

// Tokenises like common_tokenize(..., parse_special = true), except that
// control-token text is recognised in the template's own text only.
std::vector<llama_token> tokenize_pieces(llama_context * ctx, const std::vector<piece> & pieces,
                                         const std::vector<std::pair<std::string, llama_token>> & controls) {
    std::vector<llama_token> out;
    std::string raw;
    auto flush = [&]() {
        if (!raw.empty()) {
            const auto part = common_tokenize(ctx, raw, false, false);
            out.insert(out.end(), part.begin(), part.end());
            raw.clear();
        }
    };
    for (const auto & p : pieces) {
        if (!p.from_template) {
            raw += p.text;
            continue;
        }
        size_t i = 0;
        while (i < p.text.size()) {
            const std::pair<std::string, llama_token> * best = nullptr;
            for (const auto & c : controls) {
                if ((best == nullptr || c.first.size() > best->first.size()) && p.text.compare(i, c.first.size(), c.first) == 0) {
                    best = &c;
                }
            }
            if (best == nullptr) {
                raw += p.text[i++];
                continue;
            }
            flush();
            out.push_back(best->second);
            i += best->first.size();
        }
    }
    flush();
    return out;
}

bool contents_hold_control_text(const std::vector<common_chat_msg> & msgs,
                                const std::vector<std::pair<std::string, llama_token>> & controls) {
    for (const auto & m : msgs) {
        for (const auto & c : controls) {
            if (m.content.find(c.first) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool prepare(common_params & params, std::vector<common_chat_msg> & msgs) {
    try {
        if (conflicting_input(params)) {
            throw invalid_messages("structured chat cannot be combined with raw or interactive input");
        }
        const json value = json::parse(read_messages_file(params.chat_messages_file), nullptr, true, false);
        check_messages(value);
        msgs = common_chat_msgs_parse_oaicompat(value);
    } catch (const std::exception & e) {
        LOG_ERR("invalid chat messages: %s\n", e.what());
        common_log_flush(common_log_main());  // the tool ends right after
        return false;
    }
    params.conversation_mode = COMMON_CONVERSATION_MODE_DISABLED;
    params.single_turn = true;
    return true;
}

bool prompt_tokens(const common_params & params, const common_chat_templates * tmpls, llama_context * ctx,
                   const std::vector<common_chat_msg> & msgs, bool add_bos, std::vector<llama_token> & tokens) {
    const llama_vocab * vocab = llama_model_get_vocab(llama_get_model(ctx));
    try {
        if (!common_chat_templates_was_explicit(tmpls)) {
            throw std::runtime_error("model does not provide a native chat template");
        }
        common_chat_templates_inputs inputs;
        inputs.add_generation_prompt = true;
        inputs.use_jinja = true;
        inputs.reasoning_format = params.reasoning_format;
        inputs.enable_thinking = params.enable_reasoning != 0;
        inputs.chat_template_kwargs = params.default_template_kwargs;
        const std::string rendered = render(tmpls, inputs, msgs);

        const auto controls = control_tokens(vocab);
        if (contents_hold_control_text(msgs, controls)) {
            tokens = tokenize_pieces(ctx, split_prompt(tmpls, inputs, msgs, rendered), controls);
        } else {
            tokens = common_tokenize(ctx, rendered, false, true);
        }
    } catch (const std::exception & e) {
        LOG_ERR("native chat formatting failed: %s\n", e.what());
        common_log_flush(common_log_main());
        return false;
    }
    if (add_bos && (tokens.empty() || tokens.front() != llama_vocab_bos(vocab))) {
        tokens.insert(tokens.begin(), llama_vocab_bos(vocab));
    }
    LOG_INF("native chat: %zu messages, %zu prompt tokens, thinking=%s\n", msgs.size(), tokens.size(),
            params.enable_reasoning == 0 ? "off" : "on");
    return true;
}

}  // namespace kyo_native_chat
