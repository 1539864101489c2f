// Renders conversations through a chat template with the template engine alone
// (common/jinja of a llama.cpp tree: ours, or the pristine release's for a
// comparison) and prints one JSON line per conversation:
//   {"ok": true, "bytes": N, "seconds": S, "work": W, "memory": M}
//   {"ok": false, "error": "...", "seconds": S, "work": W, "memory": M}
// work: the steps the rendering took, memory: the most bytes its values held
// (-1 where the engine does not count them);
// units: the size of the input in the units of the work bound (our engine only).
//
//   template_engine_render TEMPLATE.jinja CONVERSATION.json...
// CONVERSATION: {"messages": [...], "tools": [...]} as in a chat request; the
// arguments of tool calls are given to the template as objects, as the chat
// library gives them to templates that take objects.
#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

static std::string read_all(const char * path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(std::string("cannot read ") + path);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using json = nlohmann::ordered_json;

static json input_of(const json & conversation) {
    json messages = conversation.at("messages");
    for (auto & m : messages) {
        if (m.contains("tool_calls")) {
            for (auto & call : m["tool_calls"]) {
                auto & args = call["function"]["arguments"];
                if (args.is_string()) {
                    args = json::parse(args.get<std::string>());
                }
            }
        }
    }
    json inp = {{"messages", messages}, {"bos_token", "<s>"}, {"eos_token", "</s>"}, {"add_generation_prompt", true}};
    if (conversation.contains("tools")) {
        inp["tools"] = conversation.at("tools");
    }
    return inp;
}

int main(int argc, char ** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TEMPLATE.jinja CONVERSATION.json...\n", argv[0]);
        return 2;
    }
    using clock = std::chrono::steady_clock;
    jinja::lexer lexer;
    auto tokens = lexer.tokenize(read_all(argv[1]));
    const jinja::program prog = jinja::parse_from_tokens(tokens);
    int failed = 0;
    for (int i = 2; i < argc; ++i) {
        json out;
        const json inp = input_of(json::parse(read_all(argv[i])));
        const auto start = clock::now();
#ifdef KYO_RENDER_WORK
        jinja::g_render_work_peak = 0;
        jinja::g_render_memory_peak = 0;
#endif
        try {
            jinja::context ctx(tokens.source);
            jinja::global_from_json(ctx, inp, false);
            jinja::runtime runtime(ctx);
#ifdef KYO_RENDER_WORK
            out["units"] = ctx.input_units();
#endif
            out["ok"] = true;
            out["bytes"] = jinja::runtime::gather_string_parts(runtime.execute(prog))->as_string().str().size();
        } catch (const std::exception & e) {
            out["ok"] = false;
            out["error"] = std::string(e.what()).substr(0, 400);
            ++failed;
        }
        out["seconds"] = std::chrono::duration<double>(clock::now() - start).count();
#ifdef KYO_RENDER_WORK
        out["work"] = jinja::g_render_work_peak;
        out["memory"] = jinja::g_render_memory_peak;
#else
        out["work"] = -1;
        out["memory"] = -1;
#endif
        std::printf("%s\n", out.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        std::fflush(stdout);
    }
    return failed ? 1 : 0;
}
