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
        inputs.add_generation_prompt = true;
        inputs.use_jinja = true;
        inputs.reasoning_format = params.reasoning_format;
        inputs.enable_thinking = params.enable_reasoning != 0;
        inputs.chat_template_kwargs = params.default_template_kwargs;
        auto render_with = [&](const std::vector<std::string> & contents, bool template_only) {
            auto in = inputs;  // the same time for every rendering
            in.messages = msgs;
            for (size_t i = 0; i < contents.size(); ++i) {
                in.messages[i].content = contents[i];
            }
            if (!template_only) {
                return common_chat_templates_apply(tmpls, in).prompt;
            }
            // the template alone, without the chat-format analysis of every
            // call (and without its note that it skips that analysis)
            in.force_pure_content = true;
            const int verbosity = common_log_get_verbosity_thold();
            common_log_set_verbosity_thold(-1);
            try {
                auto prompt = common_chat_templates_apply(tmpls, in).prompt;
                common_log_set_verbosity_thold(verbosity);
                return prompt;
            } catch (...) {
                common_log_set_verbosity_thold(verbosity);
                throw;
            }
        };
        std::vector<std::string> contents;
        for (const auto & m : msgs) {
            contents.push_back(m.content);
        }
        const std::string rendered = render_with(contents, false);
        // the many probe renderings take the quick way when it renders the same prompt
        bool quick = false;
        try {
            quick = render_with(contents, true) == rendered;
        } catch (const std::exception &) {
            // the full way then
        }
        const renderer render = [&](const std::vector<std::string> & probe) { return render_with(probe, quick); };
        const auto layout = lay_out(render, contents, rendered);
        LOG_DBG("native chat: prompt laid out the %s way\n", layout.quick ? "quick" : "careful");
        const std::vector<std::string> sources = {common_chat_templates_source(tmpls),
                                                  common_chat_templates_source(tmpls, "tool_use")};
        tokens = tokenize_prompt(vocab, rendered, layout.from_messages, sources);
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
