#include "native-chat.h"

#include "log.h"
#include "prompt-layout.h"
#include "prompt-tokens.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kyo_native_chat {

namespace {

constexpr size_t max_file_bytes = 4 * 1024 * 1024;
constexpr size_t max_messages = 128;
const char * const file_reason = "chat message file is missing, empty, or exceeds 4 MiB";

struct invalid_messages : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a regular file of 1 to 4 MiB. Anything else (a FIFO, a device, a
// folder) is refused without waiting on it.
std::string read_messages_file(const std::string & path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        throw invalid_messages(file_reason);
    }
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } guard{fd};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw invalid_messages(file_reason);
    }
    std::string text(max_file_bytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw invalid_messages(file_reason);
        }
        if (n == 0) {
            break;
        }
        got += size_t(n);
    }
    if (got < 1 || got > max_file_bytes) {
        throw invalid_messages(file_reason);
    }
    text.resize(got);
    return text;
}

// Checks the parsed file and keeps only what the messages say. The parse
// uses an unordered object so that an object with many keys stays cheap.
nlohmann::ordered_json checked_messages(const nlohmann::json & value) {
    if (!value.is_array() || value.empty() || value.size() > max_messages) {
        throw invalid_messages("chat input must contain 1 to 128 text messages");
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto & msg : value) {
        if (!msg.is_object() || msg.size() != 2 || !msg.contains("role") || !msg.contains("content") ||
            !msg["role"].is_string() || !msg["content"].is_string()) {
            throw invalid_messages("each chat message needs a text role and content");
        }
        const auto & role = msg["role"].get_ref<const std::string &>();
        if (role != "system" && role != "user" && role != "assistant") {
            throw invalid_messages("unsupported text chat role");
        }
        out.push_back({{"role", role}, {"content", msg["content"]}});
    }
    if (value.back()["role"] != "user") {
        throw invalid_messages("the final chat message must be from the user");
    }
    return out;
}

// Sets the observer of template renderings on this thread while it lives.
struct observing {
    explicit observing(const common_chat_render_observer & observer) { common_chat_set_render_observer(&observer); }
    ~observing() { common_chat_set_render_observer(nullptr); }
    observing(const observing &) = delete;
    observing & operator=(const observing &) = delete;
};

// The prompt as the model's template renders it, and the parts of the one
// rendering that gave it, marked where they are messages' contents. The text
// that the chat code adds after that rendering (a generation prompt some
// templates leave out) is an unmarked part: the template's own where its
// source holds it, else guarded.
std::pair<std::string, std::vector<jinja::string_part>> render(const common_chat_templates * tmpls,
                                                               const common_chat_templates_inputs & inputs) {
    std::vector<std::vector<jinja::string_part>> renderings;
    const common_chat_render_observer observer = [&](std::vector<jinja::string_part> && parts) {
        renderings.push_back(std::move(parts));
    };
    std::string prompt;
    {
        const observing scope(observer);
        prompt = common_chat_templates_apply(tmpls, inputs).prompt;
    }
    // the last rendering whose text starts the prompt, the longest of those
    std::vector<jinja::string_part> * best = nullptr;
    size_t best_size = 0;
    for (auto & parts : renderings) {
        size_t size = 0;
        bool starts = true;
        for (const auto & p : parts) {
            if (size + p.val.size() > prompt.size() || prompt.compare(size, p.val.size(), p.val) != 0) {
                starts = false;
                break;
            }
            size += p.val.size();
        }
        if (starts && (best == nullptr || size >= best_size)) {
            best = &parts;
            best_size = size;
        }
    }
    if (best == nullptr) {
        throw std::runtime_error("the rendered prompt does not come from one rendering of the template");
    }
    auto parts = std::move(*best);
    if (best_size < prompt.size()) {
        parts.push_back({false, prompt.substr(best_size)});
    }
    return {std::move(prompt), std::move(parts)};
}

// [[begin, end, "message" or "guarded"], ...]: the debug log's view of a layout
std::string stretches_json(const std::vector<stretch> & stretches) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto & s : stretches) {
        out.push_back({s.begin, s.end, s.kind == stretch_kind::message ? "message" : "guarded"});
    }
    return out.dump();
}

bool conflicting_input(const common_params & params) {
    return params.interactive || params.interactive_first || !params.use_jinja || !params.prompt.empty() ||
           !params.system_prompt.empty() || !params.prompt_file.empty() || !params.input_prefix.empty() ||
           !params.input_suffix.empty();
}

}  // namespace

bool prepare(common_params & params, std::vector<common_chat_msg> & msgs) {
    try {
        if (conflicting_input(params)) {
            throw invalid_messages("structured chat cannot be combined with raw or interactive input");
        }
        const auto value = nlohmann::json::parse(read_messages_file(params.chat_messages_file), nullptr, true, false);
        msgs = common_chat_msgs_parse_oaicompat(checked_messages(value));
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
        inputs.messages = msgs;
        inputs.add_generation_prompt = true;
        inputs.use_jinja = true;
        inputs.reasoning_format = params.reasoning_format;
        inputs.enable_thinking = params.enable_reasoning != 0;
        inputs.chat_template_kwargs = params.default_template_kwargs;
        const auto [prompt, parts] = render(tmpls, inputs);
        LOG_DBG("native chat: rendered prompt %s\n",
                nlohmann::json(prompt).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        const std::vector<std::string> sources = {common_chat_templates_source(tmpls),
                                                  common_chat_templates_source(tmpls, "tool_use")};
        // the roles; the BOS and EOS texts only where the template writes them through its variables
        std::vector<template_value> values = {{"system", ""}, {"user", ""}, {"assistant", ""}};
        const std::pair<llama_token, const char *> named[] = {{llama_vocab_bos(vocab), "bos_token"},
                                                              {llama_vocab_eos(vocab), "eos_token"}};
        for (const auto & [t, name] : named) {
            if (t != LLAMA_TOKEN_NULL) {
                values.push_back({common_token_to_piece(vocab, t, true), name});
            }
        }
        const auto stretches = lay_out(parts, sources, values);
        LOG_DBG("native chat: stretches %s\n", stretches_json(stretches).c_str());
        tokens = tokenize_prompt(vocab, prompt, stretches, sources);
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
