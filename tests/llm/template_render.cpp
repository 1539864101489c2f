// Renders a conversation through a chat template the way llama-server does
// (common_chat_templates_init + common_chat_templates_apply with the template
// engine), without a model, and prints one JSON line:
//   {"ok": true, "bytes": N, "seconds": S, "work": W}
//   {"ok": false, "client_error": true|false, "error": "...", "seconds": S}
// client_error: the failure is one llama-server answers with HTTP 400.
// work: the most steps one rendering took (-1 where the engine does not count
// them, as in the pristine tree this also builds against for comparison).
//
//   template_render TEMPLATE.jinja CONVERSATION.json
// CONVERSATION: {"messages": [...], "tools": [...], "chat_template_kwargs": {...}} as in a chat request.
#include "chat.h"
#include "kyo-ordered-json.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#ifdef KYO_RENDER_WORK
#include "jinja/utils.h"
#endif

static std::string read_all(const char * path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(std::string("cannot read ") + path);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int main(int argc, char ** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TEMPLATE.jinja CONVERSATION.json\n", argv[0]);
        return 2;
    }
    using clock = std::chrono::steady_clock;
    nlohmann::ordered_json out;
    auto start = clock::now();
    try {
        const auto conversation = kyo_ordered_json::parse(read_all(argv[2])); // a large object read in linear time
        auto templates = common_chat_templates_init(nullptr, read_all(argv[1]), "<s>", "</s>");
        common_chat_templates_inputs inputs;
        inputs.messages = common_chat_msgs_parse_oaicompat(conversation.at("messages"));
        if (conversation.contains("tools")) {
            inputs.tools = common_chat_tools_parse_oaicompat(conversation.at("tools"));
        }
        if (conversation.contains("chat_template_kwargs")) {
            for (const auto & item : conversation.at("chat_template_kwargs").items()) {
                inputs.chat_template_kwargs[item.key()] = item.value().dump(); // as llama-server passes them
            }
        }
        inputs.use_jinja = true;
        inputs.add_generation_prompt = true;
        start = clock::now();
        const auto params = common_chat_templates_apply(templates.get(), inputs);
        out["ok"] = true;
        out["bytes"] = params.prompt.size();
    } catch (const std::invalid_argument & e) {
        out["ok"] = false;
        out["client_error"] = true;
        out["error"] = e.what();
    } catch (const std::exception & e) {
        out["ok"] = false;
        out["client_error"] = false;
        out["error"] = e.what();
    }
    out["seconds"] = std::chrono::duration<double>(clock::now() - start).count();
#ifdef KYO_RENDER_WORK
    out["work"] = jinja::g_render_work_peak;
#else
    out["work"] = -1;
#endif
    std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    return out["ok"].get<bool>() ? 0 : 1;
}
