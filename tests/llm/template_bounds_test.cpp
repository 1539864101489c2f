// The bounds of a chat template's rendering, each at its edge: the last size
// that renders and the first that is refused. The sizes below follow from the
// engine's counting (the nesting of the source and of values, and the work of
// a rendering: an evaluation, a value made, a variable copied into a scope,
// 64 bytes of text), so a bound one off, or a kind of step no longer counted,
// moves an edge and fails its row.
#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using json = nlohmann::ordered_json;

std::string render(const std::string & src, const json & input = json::object()) {
    jinja::lexer lexer;
    auto tokens = lexer.tokenize(src);
    jinja::program prog = jinja::parse_from_tokens(tokens);
    jinja::context ctx(tokens.source);
    jinja::global_from_json(ctx, input, false);
    jinja::runtime runtime(ctx);
    return jinja::runtime::gather_string_parts(runtime.execute(prog))->as_string().str();
}

std::string repeat(const std::string & s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// the error of a rendering that must fail; "" when it renders
template <typename E> std::string refusal(const std::string & src, const json & input = json::object()) {
    try {
        render(src, input);
    } catch (const E & e) {
        return e.what();
    }
    return "";
}

json messages(size_t n) {
    json msgs = json::array();
    for (size_t i = 0; i < n; ++i) {
        msgs.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "message " + std::to_string(i)}});
    }
    return {{"messages", msgs}};
}

const char * work_bound = "the conversation is too large for the chat template's work bound";

// The source nests at most 200 levels: each '+' of a sum is one more.
TEST(TemplateBounds, SourceNesting) {
    auto sum = [](size_t terms) { return "{{ " + repeat("1+", terms - 1) + "1 }}"; };
    const size_t last = 198; // the most terms that parse
    EXPECT_EQ(render(sum(last)), std::to_string(last));
    const std::string err = refusal<jinja::parser_exception>(sum(last + 1));
    EXPECT_NE(err.find("the template nests deeper than 200 levels"), std::string::npos) << err;
}

// Values nest at most 200 levels where they are written as JSON.
TEST(TemplateBounds, ValueNesting) {
    auto nested = [](size_t depth) {
        return "{% set ns = namespace(x=1) %}{% for i in range(" + std::to_string(depth) +
               ") %}{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x | tojson }}";
    };
    const size_t last = 199; // lists around the number: 200 levels with it
    EXPECT_EQ(render(nested(last)), repeat("[", last) + "1" + repeat("]", last));
    const std::string err = refusal<std::invalid_argument>(nested(last + 1));
    EXPECT_NE(err.find("values nested deeper than 200 levels"), std::string::npos) << err;
}

// Evaluations nest at most 400 levels (a macro that calls itself).
TEST(TemplateBounds, EvaluationNesting) {
    auto calls = [](size_t n) {
        return "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{% else %}end{% endif %}{% endmacro %}{{ f(" +
               std::to_string(n) + ") }}";
    };
    const size_t last = 198; // the most calls that nest
    EXPECT_EQ(render(calls(last)), "end");
    const std::string err = refusal<std::invalid_argument>(calls(last + 1));
    EXPECT_NE(err.find("evaluations nested deeper than 400 levels"), std::string::npos) << err;
}

// A small input may take 2,000,000 steps: evaluations, values and scopes each count.
TEST(TemplateBounds, WorkOfASmallInput) {
    auto loop = [](size_t n) { return "{% for i in range(" + std::to_string(n) + ") %}{% if i %}{% endif %}{% endfor %}"; };
    const size_t last = 37735; // the most rounds in 2,000,000 steps
    EXPECT_EQ(render(loop(last)), "");
    const std::string err = refusal<std::invalid_argument>(loop(last + 1));
    EXPECT_NE(err.find(work_bound), std::string::npos) << err;
    EXPECT_NE(err.find("more than 2000000 steps"), std::string::npos) << err;
}

// A larger input may take 4 steps for each square unit of its size (a value,
// or 64 bytes of text): a template that reads every message for each message
// renders a long conversation.
TEST(TemplateBounds, WorkFollowsTheInput) {
    // 200 messages of 5 values (the object, 2 keys, 2 texts), the list and the
    // 6 names the engine knows: 1,007 units, 4 x 1,007^2 = 4,056,196 steps
    const json input = messages(200);
    auto pairs = [](size_t extra) {
        return "{% for a in messages %}{% for b in messages %}{% endfor %}{% endfor %}{% for i in range(" +
               std::to_string(extra) + ") %}{% endfor %}";
    };
    const size_t last = 45960; // the most rounds besides the 40,000 pairs
    EXPECT_EQ(render(pairs(last), input), "");
    const std::string err = refusal<std::invalid_argument>(pairs(last + 1), input);
    EXPECT_NE(err.find(work_bound), std::string::npos) << err;
    EXPECT_NE(err.find("more than 4056196 steps"), std::string::npos) << err;
}

} // namespace
