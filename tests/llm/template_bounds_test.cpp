// The bounds of a chat template's rendering, each at its edge: the last size
// that renders and the first that is refused. The sizes below follow from the
// engine's counting (the nesting of the source and of values, the work of a
// rendering: an evaluation, a value made, a variable copied into a scope, an
// item or 256 bytes of text copied, compared or scanned; the bytes its values
// hold), so a bound one off, or a kind of work no longer counted or counted
// without its size, moves an edge and fails its row.
#include "chat.h"
#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"
#include "jinja/utils.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// the allocations of the whole program not yet freed (the engine's values among them)
std::atomic<long long> g_allocations{0};

} // namespace

void * operator new(size_t size) {
    if (void * p = std::malloc(size == 0 ? 1 : size)) {
        ++g_allocations;
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void * p) noexcept {
    if (p != nullptr) {
        --g_allocations;
        std::free(p);
    }
}

void operator delete(void * p, size_t) noexcept {
    operator delete(p);
}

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

// A small input may take 2,000,000 steps and 10,000 for each unit of it (the
// 6 names the engine knows): evaluations, values and scopes each count.
TEST(TemplateBounds, WorkOfASmallInput) {
    auto loop = [](size_t n) { return "{% for i in range(" + std::to_string(n) + ") %}{% if i %}{% endif %}{% endfor %}"; };
    const size_t last = 68665; // the most rounds in 2,060,000 steps
    EXPECT_EQ(render(loop(last)), "");
    const std::string err = refusal<std::invalid_argument>(loop(last + 1));
    EXPECT_NE(err.find(work_bound), std::string::npos) << err;
    EXPECT_NE(err.find("more than 2060000 steps"), std::string::npos) << err;
}

// A larger input may take 10,000 steps more for each unit of its size (a value,
// or 64 bytes of text): a template that reads every message for each message
// renders a long conversation, and the bound grows as the input does.
TEST(TemplateBounds, WorkFollowsTheInput) {
    // 200 messages of 5 values (the object, 2 keys, 2 texts), the list and the
    // 6 names the engine knows: 1,007 units, 2,000,000 + 10,000 x 1,007 steps
    const json input = messages(200);
    auto pairs = [](size_t extra) {
        return "{% for a in messages %}{% for b in messages %}{% endfor %}{% endfor %}{% for i in range(" +
               std::to_string(extra) + ") %}{% endfor %}";
    };
    const size_t last = 487814; // the most rounds besides the 40,000 pairs
    EXPECT_EQ(render(pairs(last), input), "");
    const std::string err = refusal<std::invalid_argument>(pairs(last + 1), input);
    EXPECT_NE(err.find(work_bound), std::string::npos) << err;
    EXPECT_NE(err.find("more than 12070000 steps"), std::string::npos) << err;
}

json long_messages(size_t n, size_t length) {
    json msgs = json::array();
    for (size_t i = 0; i < n; ++i) {
        msgs.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(length, char('a' + i))}});
    }
    return {{"messages", msgs}};
}

// The input's size counts its text: 4 messages of 20,000 bytes are 1,275 units
// (313 for each text), the same messages of 20 bytes 27; the long ones raise
// the bound to 14,750,000 steps, the short ones leave it at 2,270,000.
TEST(TemplateBounds, WorkFollowsTheInputsText) {
    auto loop = [](size_t n) { return "{% for i in range(" + std::to_string(n) + ") %}{% if i %}{% endif %}{% endfor %}"; };
    const size_t last = 491665; // the most rounds in 14,750,000 steps
    EXPECT_EQ(render(loop(last), long_messages(4, 20000)), "");
    std::string err = refusal<std::invalid_argument>(loop(last + 1), long_messages(4, 20000));
    EXPECT_NE(err.find("more than 14750000 steps"), std::string::npos) << err;
    err = refusal<std::invalid_argument>(loop(last), long_messages(4, 20));
    EXPECT_NE(err.find("more than 2270000 steps"), std::string::npos) << err;
}

// Work on a text is charged by its size: a comparison or concatenation with a
// 1,000,000-byte text costs about a step for each 256 bytes it copies, a search
// (`in`, replace, split, rsplit) one for each 16 bytes it scans whatever it
// seeks (a needle that matches almost everywhere, the worst of a naive search,
// included), a transformation (upper, title) one for each 16 bytes, so only a
// few dozen to a few hundred of them fit in a small input's bound.
TEST(TemplateBounds, WorkOnTextIsChargedByItsSize) {
    const std::string big = "{% set big = ('x' * 1000) * 1000 %}{% set other = ('x' * 1000) * 1000 %}"
                            "{% set needle = 'x' * 5000 ~ 'y' %}";
    struct row {
        const char * what;
        const char * body; // done once a round
        size_t last;       // the most rounds that render
    };
    const row rows[] = {
        {"membership in a text", "{% if 'ab' in big %}{% endif %}", 29},
        {"membership in a text, a needle that nearly matches everywhere", "{% if needle in big %}{% endif %}", 29},
        {"a replace", "{% set c = big.replace(needle, 'z') %}", 29},
        {"a split", "{% set c = big.split(needle) %}", 29},
        {"a split from the right", "{% set c = big.rsplit(needle) %}", 30},
        {"equality of texts", "{% if big == other %}{% endif %}", 518},
        {"order of texts (a sort)", "{% set s = [big, other] | sort %}", 65},
        {"concatenation, the text on the left", "{% set c = big ~ 'y' %}", 518},
        {"concatenation, the text on the right", "{% set c = 'y' ~ big %}", 260},
        {"a filter of the text", "{% set c = big | upper %}", 27},
        {"title case", "{% set c = big | title %}", 27},
    };
    for (const auto & r : rows) {
        auto rounds = [&](size_t n) {
            return big + "{% for i in range(" + std::to_string(n) + ") %}" + r.body + "{% endfor %}";
        };
        EXPECT_EQ(render(rounds(r.last)), "") << r.what;
        const std::string err = refusal<std::invalid_argument>(rounds(r.last + 1));
        EXPECT_NE(err.find(work_bound), std::string::npos) << r.what << ": " << err;
    }
}

// The bound grows with the input up to 160,000,000 steps and no further: one
// message of L bytes makes 12 + L / 64 units, and 15,800 units reach the most
// (a range past the work that is left is refused before it is made).
TEST(TemplateBounds, WorkStopsGrowingAtTheMost) {
    const std::string loop = "{% for i in range(1000000000) %}{% endfor %}";
    auto one_message = [](size_t length) {
        return json{{"messages", json::array({{{"role", "user"}, {"content", std::string(length, 'a')}}})}};
    };
    const struct {
        size_t length;
        const char * bound;
    } rows[] = {
        {(15799 - 12) * 64, "more than 159990000 steps"},  // below the most: the input's own bound
        {(15800 - 12) * 64, "more than 160000000 steps"},  // at it
        {4u << 20, "more than 160000000 steps"},           // a 4 MiB message: still the most
    };
    for (const auto & r : rows) {
        const std::string err = refusal<std::invalid_argument>(loop, one_message(r.length));
        EXPECT_NE(err.find(work_bound), std::string::npos) << r.length << ": " << err;
        EXPECT_NE(err.find(r.bound), std::string::npos) << r.length << ": " << err;
    }
}

// A piece of a split text is charged eight steps (a value made and put in the
// list, and six for its text made apart from it, the list grown for it and
// its end) where a number of a range is two: a split of 1,000 bytes on the
// byte they are made of makes 1,001 pieces, so about a quarter as many rounds
// fit in a small input's bound as of a range of as many numbers; a split that
// stops after 10 pieces is charged for those.
TEST(TemplateBounds, EachPieceOfASplitIsCharged) {
    const struct {
        const char * body; // done once a round
        size_t last;       // the most rounds that render
    } rows[] = {
        {"{% set c = t.split('a') %}", 255},
        {"{% set c = t.rsplit('a') %}", 256}, // no copy of the text first
        {"{% set c = t.split('a', 10) %}", 15838},
        {"{% set c = range(1001) %}", 1009},
    };
    for (const auto & r : rows) {
        auto rounds = [&](size_t n) {
            return "{% set t = 'a' * 1000 %}{% for i in range(" + std::to_string(n) + ") %}" + r.body + "{% endfor %}";
        };
        EXPECT_EQ(render(rounds(r.last)), "") << r.body;
        const std::string err = refusal<std::invalid_argument>(rounds(r.last + 1));
        EXPECT_NE(err.find(work_bound), std::string::npos) << r.body << ": " << err;
    }
}

// A split from the right is charged for the bytes it scans back from the end and the pieces it copies,
// not for the whole text each time: on a text of 65,537 bytes (a bound of 12,310,000 steps), a split at
// a separator that ends it copies one piece of 65,536 bytes, one that is nowhere (whatever the needle)
// scans it all, as a split from the left that finds the separator at the end does.
TEST(TemplateBounds, ASplitFromTheRightIsChargedForWhatItScans) {
    const json input = {{"t", std::string(65536, 'x') + "b"}};
    const struct {
        const char * body; // done once a round
        size_t last;       // the most rounds that render
    } rows[] = {
        {"{% set c = t.rsplit('b', 1) %}", 39934},
        {"{% set c = t.rsplit('y') %}", 2799},
        {"{% set c = t.rsplit(n) %}", 2591}, // n: nearly matches everywhere, read from its end
        {"{% set c = t.rsplit(m) %}", 2591}, // m: nearly matches everywhere, read from its start
        {"{% set c = t.split('b', 1) %}", 2639},
    };
    for (const auto & r : rows) {
        auto rounds = [&](size_t n) {
            return "{% set n = 'y' ~ 'x' * 5000 %}{% set m = 'x' * 5000 ~ 'y' %}{% for i in range(" +
                   std::to_string(n) + ") %}" + r.body + "{% endfor %}";
        };
        EXPECT_EQ(render(rounds(r.last), input), "") << r.body;
        const std::string err = refusal<std::invalid_argument>(rounds(r.last + 1), input);
        EXPECT_NE(err.find(work_bound), std::string::npos) << r.body << ": " << err;
    }
}

// Each item an `in` compares is a step: 3,000 tests of a 3,000-item list are 9,000,000
// steps, past a small input's bound, however cheap each comparison is.
TEST(TemplateBounds, MembershipInAListIsChargedByItsItems) {
    const std::string src = "{% set l = range(3000) %}{% for i in range(3000) %}{% if 5000 in l %}x{% endif %}"
                            "{% endfor %}";
    const std::string err = refusal<std::invalid_argument>(src);
    EXPECT_NE(err.find(work_bound), std::string::npos) << err;
}

// The values a rendering holds are bounded: 512 MiB and 4,096 bytes for each
// unit of the input (300 messages: 1,507 units), each text by its bytes.
TEST(TemplateBounds, MemoryOfTheValues) {
    auto copies = [](size_t n) {
        return "{% set big = ('x' * 1000) * 1000 %}{% set l = [] %}{% for i in range(" + std::to_string(n) +
               ") %}{% set _ = l.append(big ~ i) %}{% endfor %}";
    };
    const json input = messages(300);
    const size_t last = 541; // the most copies of the text a list holds in 543,043,584 bytes
    EXPECT_EQ(render(copies(last), input), "");
    const std::string err = refusal<std::invalid_argument>(copies(last + 1), input);
    EXPECT_NE(err.find("the conversation is too large for the chat template's memory bound"), std::string::npos) << err;
    EXPECT_NE(err.find("more than 543043584 bytes"), std::string::npos) << err;
    // copies let go are free again: the same number made and dropped one by one renders
    EXPECT_EQ(render("{% set big = ('x' * 1000) * 1000 %}{% for i in range(1000) %}{% set c = big ~ i %}{% endfor %}",
                     input), "");
}

// A string is at most 64 MiB however it grows.
TEST(TemplateBounds, StringSizeHoldsForEveryWayAStringGrows) {
    const json input = messages(300); // enough work for all of them
    const char * rows[] = {
        "{% set ns = namespace(s='x' * 1000) %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
        "{% set ns = namespace(s='x' * 1000) %}{% for i in range(40) %}{% set ns.s = ns.s + ns.s %}{% endfor %}",
        "{% set big = ('x' * 1000) * 40000 %}{{ big }}{{ big }}",
        "{% set big = ('x' * 1000) * 40000 %}{% for i in range(3) %}{{ big }}{% endfor %}",
        "{% set big = ('x' * 1000) * 40000 %}{{ [big, big] | join }}",
        "{% set big = ('x' * 1000) * 40000 %}{{ big | replace(big, big ~ big) }}",
        "{% set big = ('x' * 1000) * 40000 %}{{ [big, big] | string }}",
    };
    for (const char * src : rows) {
        const std::string err = refusal<std::invalid_argument>(src, input);
        EXPECT_NE(err.find("bytes is longer than the 67108864 bytes allowed"), std::string::npos) << src << ": " << err;
    }
}

// A call block is charged for each scope it copies: the scope its caller keeps (as the copy a macro's call
// makes of its scope), the one the call runs in and the macro's own; over a scope of 1,000 variables a call
// block takes 4,089 steps and a macro's call 1,056, so 502 call blocks and 1,944 calls are the most that
// render in 2,060,000 steps (with the kept scope uncharged, 666 call blocks would).
TEST(TemplateBounds, ACallBlockIsChargedForTheScopesItCopies) {
    std::string sets;
    for (int i = 0; i < 1000; ++i) {
        sets += "{% set v" + std::to_string(i) + " = " + std::to_string(i) + " %}";
    }
    const struct {
        const char * what;
        const char * each;
        size_t       last;
    } rows[] = {
        {"a call block", "{% call f() %}{% endcall %}", 502},
        {"a macro's call", "{{ f() }}", 1944},
    };
    for (const auto & r : rows) {
        auto loop = [&](size_t n) {
            return sets + "{% macro f() %}{% endmacro %}{% for i in range(" + std::to_string(n) + ") %}" + r.each +
                   "{% endfor %}";
        };
        EXPECT_EQ(render(loop(r.last)), "") << r.what;
        const std::string err = refusal<std::invalid_argument>(loop(r.last + 1));
        EXPECT_NE(err.find(work_bound), std::string::npos) << r.what << ": " << err;
        EXPECT_NE(err.find("more than 2060000 steps"), std::string::npos) << r.what << ": " << err;
    }
}

// A template past its work bound for any conversation is refused on the first
// rendering that reaches it (the parser's analysis renders short conversations
// of its own), not after a large request's own bound is spent as well.
TEST(TemplateBounds, ATemplatePastItsBoundForAnyConversationIsRefusedAtOnce) {
    auto templates = common_chat_templates_init(
        nullptr, "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}", "<s>", "</s>");
    common_chat_templates_inputs inputs;
    inputs.use_jinja = true;
    inputs.add_generation_prompt = true;
    common_chat_msg msg;
    msg.role = "user";
    msg.content = std::string(64 << 10, 'a'); // a bound of its own of 12,410,000 steps
    inputs.messages.push_back(msg);
    jinja::g_render_work_peak = 0;
    std::string err;
    try {
        common_chat_templates_apply(templates.get(), inputs);
    } catch (const std::invalid_argument & e) {
        err = e.what();
    }
    EXPECT_NE(err.find(work_bound), std::string::npos) << err;
    EXPECT_LT(jinja::g_render_work_peak, 5000000u) << err; // the analysis's bound, not the request's
}

// A loop's `loop` object tells of its item; as in Jinja, it is one object for
// the loop, so one kept past its item (in a list, in a namespace) tells of the
// last; a nested loop has its own. (The answers are Jinja's.)
TEST(TemplateLoops, TheLoopObjectIsItsItems) {
    const struct {
        const char * src;
        const char * want;
    } rows[] = {
        {"{% for x in [5, 6, 7] %}{{ loop.index }}{{ loop.revindex0 }}{{ loop.previtem }};{% endfor %}",
         "12;215;306;"},
        {"{% set l = [] %}{% for x in [5, 6, 7] %}{% set _ = l.append(loop) %}{% endfor %}"
         "{% for o in l %}{{ o.index }}{{ o.first }}{{ o.last }};{% endfor %}",
         "3FalseTrue;3FalseTrue;3FalseTrue;"},
        {"{% set ns = namespace(kept=none) %}{% for x in [5, 6, 7] %}{% if loop.first %}{% set ns.kept = loop %}"
         "{% endif %}{% endfor %}{{ ns.kept.index }}{{ ns.kept.nextitem }}",
         "3"},
        {"{% for a in [1, 2] %}{% for b in [3, 4, 5] %}{{ loop.index }}{% endfor %}{{ loop.index }};{% endfor %}",
         "1231;1232;"},
        {"{% for k, v in {'a': 1, 'b': 2}.items() %}{{ k }}{{ v }}{{ loop.index }}{% endfor %}", "a11b22"},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(render(r.src), r.want) << r.src;
    }
}

// Names and keys are found among many: a scope of 500 variables reaches a
// macro's scope and a loop's, a name set again in a loop is the one set, and an
// object of 2,000 keys finds each of them (a number key as the same number).
TEST(TemplateScopes, NamesAreFoundAmongMany) {
    std::string sets;
    for (int i = 0; i < 500; ++i) {
        sets += "{% set v" + std::to_string(i) + " = " + std::to_string(i) + " %}";
    }
    EXPECT_EQ(render(sets + "{% macro f() %}{{ v0 }},{{ v250 }},{{ v499 }},{{ v500 is defined }}{% endmacro %}"
                            "{{ f() }};{% for i in range(3) %}{% set v499 = i %}{{ v1 }}{{ v499 }}{% endfor %};{{ v499 }}"),
              "0,250,499,False;101112;499");
    json keys = json::object();
    for (int i = 0; i < 2000; ++i) {
        keys["k" + std::to_string(i)] = i;
    }
    EXPECT_EQ(render("{{ o.k0 }},{{ o['k1999'] }},{{ o.k1024 }},{{ 'k2000' in o }},{{ o | length }}", {{"o", keys}}),
              "0,1999,1024,False,2000");
    EXPECT_EQ(render("{% set d = {1: 'a', 'x': 'b', 2.0: 'c'} %}{{ d[1] }}{{ d['x'] }}{{ d[2] }}{{ d[1.0] }}"), "abca");
}

// An object's keys are found after its entries move: sorted by key or by
// value, either way, sorted again, handed to a macro, read in a loop, set
// again or added to after the sort; 200 keys sorted in reverse are each found
// with their values. (The answers are those of the release's own engine,
// whose `dictsort` gives an object.)
TEST(TemplateObjects, KeysAreFoundAfterTheirEntriesMove) {
    json keys = json::object();
    for (int i = 0; i < 200; ++i) {
        char name[8];
        snprintf(name, sizeof(name), "k%03d", i);
        keys[name] = i;
    }
    const json input = {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
                        {"o", keys},
                        {"n", {{"3", "c"}, {"1", "a"}, {"2", "b"}}}};
    const std::string look = "{{ s['role'] }}|{{ 'role' in s }}|{{ s.content }}|{{ s.get('role') }}|{{ s | length }}";
    const std::string found = "{% set ns = namespace(n=0) %}{% for k in o %}{% if k in s and s[k] == o[k] %}"
                              "{% set ns.n = ns.n + 1 %}{% endif %}{% endfor %}{{ ns.n }}";
    const struct {
        std::string src;
        const char * want;
    } rows[] = {
        {"{% set s = messages[0] | dictsort %}" + look, "user|True|hi|user|2"},
        {"{% set s = messages[0] | dictsort(reverse=true) %}" + look, "user|True|hi|user|2"},
        {"{% set s = messages[0] | dictsort(by='value') %}" + look, "user|True|hi|user|2"},
        {"{% set s = messages[0] | dictsort(by='value', reverse=true) %}" + look, "user|True|hi|user|2"},
        {"{% set s = messages[0] | dictsort | dictsort(reverse=true) %}" + look, "user|True|hi|user|2"},
        {"{% set s = o | dictsort(reverse=true) %}" + found, "200"},
        {"{% set s = o | dictsort(by='value', reverse=true) %}" + found + "|{{ s.k000 }},{{ s.k199 }}", "200|0,199"},
        {"{% macro f(s) %}{{ s['role'] }}{{ 'content' in s }}{% endmacro %}{{ f(messages[0] | dictsort) }}",
         "userTrue"},
        {"{% set s = {'b': 2, 'c': 3, 'a': 1} | dictsort(reverse=true) %}{% for k, v in s.items() %}{{ k }}{{ v }}"
         "{{ s[k] }};{% endfor %}",
         "c33;b22;a11;"},
        {"{% set s = {'b': 2, 'c': 3, 'a': 1} | dictsort %}{% set s.c = 30 %}{% set s.d = 4 %}{{ s | tojson }}|"
         "{{ s.a }}{{ s.b }}{{ s.c }}{{ s.d }}|{{ s | length }}",
         "{\"a\": 1, \"b\": 2, \"c\": 30, \"d\": 4}|12304|4"},
        {"{% set s = {3: 'c', 1: 'a', 2: 'b'} | dictsort %}{{ s[1] }}{{ s[2] }}{{ s[3] }}|{{ 2 in s }}|{{ s | tojson }}",
         "abc|True|{\"1\": \"a\", \"2\": \"b\", \"3\": \"c\"}"},
        {"{% set s = n | dictsort(reverse=true) %}{{ s['1'] }}{{ s['2'] }}{{ s['3'] }}|{{ s.keys() | join(',') }}",
         "abc|3,2,1"},
        {"{% set s = messages[0] | dictsort %}{{ s == messages[0] }}|{{ s == (messages[0] | dictsort) }}", "False|True"},
        {"{% set d = {'a': 1, 'b': 2, 'a': 3} %}{{ d | tojson }}|{{ d.a }}{{ d.b }}|{{ d | length }}",
         "{\"a\": 3, \"b\": 2}|32|2"},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(render(r.src, input), r.want) << r.src;
    }
}

// f run on a thread of a 512 KiB stack (enough for the 200 levels the nesting bound lets a value be read
// to): a rendering or an end that recurses with the depth of a value
// runs out of it and ends the test with a signal
template <typename F> void on_small_stack(F f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 << 10);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, [](void * p) -> void * { (*static_cast<F *>(p))(); return nullptr; }, &f), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// the answer of a rendering, or its error
std::string outcome(const std::string & src, const json & input) {
    try {
        return render(src, input);
    } catch (const std::exception & e) {
        return std::string("error: ") + e.what();
    }
}

// A value nested 10,000 levels deep, whatever holds each level (an item, an entry, the value a bound
// method keeps, a keyword argument kept in a list, the scope a `caller` keeps), ends without going
// deeper into the stack for each level, and reading it (as text, JSON, compared, searched) ends with an
// answer or an error (the nesting bound's, a type's).
TEST(TemplateValues, DeepValuesEndWithoutRecursion) {
    const json input = {{"n", 10000}, {"pad", std::string(128 << 10, 'a')}}; // a bound of 22,000,000 steps
    const std::string each = "{% set z = namespace(x=[], y=[]) %}{% for i in range(n) %}";
    const struct {
        const char * what;
        std::string make; // the value in z.x (and z.y), one level deeper each round
    } holders[] = {
        {"an item", each + "{% set z.x = [z.x] %}{% set z.y = [z.y] %}{% endfor %}"},
        {"an entry", each + "{% set z.x = {'k': z.x} %}{% set z.y = {'k': z.y} %}{% endfor %}"},
        {"a bound pop", each + "{% set z.x = [z.x].pop %}{% set z.y = [z.y].pop %}{% endfor %}"},
        {"a bound append", each + "{% set z.x = [z.x.append] %}{% set z.y = [z.y.append] %}{% endfor %}"},
        {"a bound get", each + "{% set z.x = {'k': z.x}.get %}{% set z.y = {'k': z.y}.get %}{% endfor %}"},
        {"a keyword argument", each + "{% set l = [] %}{% set _ = l.append(k=z.x) %}{% set z.x = l[0] %}"
                                      "{% set m = [] %}{% set _ = m.append(k=z.y) %}{% set z.y = m[0] %}{% endfor %}"},
        {"a caller's scope", "{% set z = namespace(x=none, y=none) %}{% set l = [] %}"
                             "{% macro f() %}{% set _ = l.append(caller) %}{% endmacro %}"
                             "{% for i in range(n) %}{% set prev = l.pop() if l else none %}{% call f() %}{% endcall %}"
                             "{% endfor %}{% set z.x = l.pop() %}{% set z.y = z.x %}"},
    };
    const struct {
        const char * read;
        const char * answer; // "": any answer or error (the nesting bound's, a type's), so long as it ends
    } reads[] = {
        {"ok", "ok"},
        {"{{ z.x | string | length }}", ""},
        {"{{ [z.x] | tojson | length }}", ""},
        {"{{ [z.x] == [z.y] }}", ""},
        {"{{ ([z.x] ~ '') | length }}", ""},
        {"{% set z.x = none %}{% set z.y = none %}{{ z.x is none }}", "True"},
    };
    for (const auto & h : holders) {
        for (const auto & r : reads) {
            std::string got;
            on_small_stack([&] { got = outcome(h.make + r.read, input); });
            if (*r.answer) {
                EXPECT_EQ(got, r.answer) << h.what << ": " << r.read;
            }
        }
    }
}

// the allocations f leaves behind (after it once ran, so that what the engine makes once for good is made)
template <typename F> long long left_behind(F f) {
    f();
    const long long before = g_allocations;
    f();
    return g_allocations - before;
}

// Values tied to each other in a loop by a rendering are freed when its context ends, whatever ties them
// and wherever the loop is kept (a variable, the input, a loop's scope), and also when the rendering fails.
TEST(TemplateValues, LoopsAreFreedWithTheirContext) {
    const json input = {{"n", 200}, {"messages", {{{"role", "user"}, {"content", std::string(4096, 'a')}}}}};
    const struct {
        const char * what;
        const char * src;
    } loops[] = {
        {"a list in itself", "{% set l = [] %}{% set _ = l.append(l) %}"},
        {"a list's append in the list",
         "{% set l = [] %}{% for i in range(n) %}{% if l.append(l.append) %}{% endif %}{% endfor %}"},
        {"a caller kept in a namespace from its call",
         "{% set ns = namespace() %}{% macro keep() %}{% set ns.c = caller %}{% endmacro %}"
         "{% call keep() %}{% endcall %}"},
        {"a caller kept in a list its scope holds",
         "{% set l = [] %}{% macro f() %}{% set _ = l.append(caller) %}{% endmacro %}{% call f() %}{% endcall %}"},
        {"a dict in itself", "{% set d = {'l': []} %}{% set _ = d.l.append(d) %}"},
        {"a namespace in itself", "{% set ns = namespace() %}{% set ns.me = ns %}"},
        {"a namespace's bound method in it", "{% set ns = namespace(x=1) %}{% set ns.f = ns.items %}"},
        {"a keyword argument holding its list", "{% set l = [] %}{% set _ = l.append(k=l) %}"},
        {"the input in itself", "{% set _ = messages.append(messages) %}"},
        {"a loop in each round of a for loop",
         "{% for i in range(n) %}{% set l = [i] %}{% set _ = l.append(l.pop) %}{% endfor %}"},
        {"a loop, then an error", "{% set l = [] %}{% set _ = l.append(l) %}{{ raise_exception('no') }}"},
    };
    for (const auto & loop : loops) {
        const std::string src = std::string(loop.src) + "ok";
        EXPECT_EQ(left_behind([&] { outcome(src, input); }), 0) << loop.what;
    }
}

// A ring of values 10,000 long (each holding the next, the last the first, through items or bound
// methods) is freed without going deeper into the stack for each value.
TEST(TemplateValues, LongLoopsAreFreedWithoutRecursion) {
    const json input = {{"n", 10000}};
    const std::string rings[] = {
        "{% set first = [] %}{% set z = namespace(x=first) %}{% for i in range(n) %}{% set z.x = [z.x] %}"
        "{% endfor %}{% set _ = first.append(z.x) %}ok",
        "{% set first = [] %}{% set z = namespace(x=first) %}{% for i in range(n) %}{% set z.x = [z.x].pop %}"
        "{% endfor %}{% set _ = first.append(z.x) %}ok",
    };
    for (const auto & ring : rings) {
        long long left = -1;
        on_small_stack([&] { left = left_behind([&] { EXPECT_EQ(outcome(ring, input), "ok"); }); });
        EXPECT_EQ(left, 0) << ring;
    }
}

// What outlives a rendering is left whole: values tied in a loop that the caller still holds after the
// context ends, the output, and the variables of a context that renders again.
TEST(TemplateValues, WhatOutlivesItsContextIsKept) {
    jinja::lexer lexer;
    auto tokens = lexer.tokenize("{% set l = ['x'] %}{% set _ = l.append(l) %}{{ l[1][1][0] }}");
    jinja::program prog = jinja::parse_from_tokens(tokens);
    jinja::value out;
    jinja::value kept;
    {
        jinja::context ctx(tokens.source);
        jinja::runtime runtime(ctx);
        out = runtime.execute(prog);
        kept = ctx.get_val("l");
    }
    EXPECT_EQ(jinja::runtime::gather_string_parts(out)->as_string().str(), "x");
    ASSERT_EQ(kept->as_array().size(), 2u);
    EXPECT_EQ(kept->as_array()[1], kept);
    EXPECT_EQ(kept->as_array()[0]->as_string().str(), "x");
    kept->val_arr.clear(); // the loop broken here

    jinja::context ctx(tokens.source);
    jinja::runtime runtime(ctx);
    runtime.execute(jinja::parse_from_tokens(lexer.tokenize("{% set l = [['x'], {'k': 'y'}] %}")));
    auto again = jinja::parse_from_tokens(lexer.tokenize("{{ l | length }}{{ l[0][0] }}{{ l[1].k }}"));
    EXPECT_EQ(jinja::runtime::gather_string_parts(runtime.execute(again))->as_string().str(), "2xy");
}

// A `caller` kept past its call (in a namespace, in a list) renders its block in the scope it was made in,
// with the arguments it is given, as often as it is called: the scope is owned by the caller value, not by
// the call that made it. (The answers are Jinja's.)
TEST(TemplateValues, ACallerKeptPastItsCallRendersItsBlock) {
    const struct {
        const char * src;
        const char * want;
    } rows[] = {
        {"{% set ns=namespace(c=none) %}{% macro keep() %}{% set ns.c=caller %}{% endmacro %}"
         "{% call keep() %}x{% endcall %}[{{ ns.c() }}]",
         "[x]"},
        {"{% set l = [] %}{% macro keep() %}{% set _ = l.append(caller) %}{% endmacro %}{% set v = 'y' %}"
         "{% call keep() %}{{ v }}{% endcall %}{{ l[0]() }}{{ l[0]() }}",
         "yy"},
        {"{% set ns = namespace(c=none) %}{% macro keep() %}{% set ns.c = caller %}{{ caller(0) }}{% endmacro %}"
         "{% call(a) keep() %}<{{ a }}>{% endcall %}{{ ns.c(1) }}",
         "<0><1>"},
        {"{% set ns = namespace(c=none) %}{% macro keep() %}{% set ns.c = caller %}{% endmacro %}"
         "{% for i in [1, 2] %}{% call keep() %}{{ i }}{% endcall %}{% endfor %}{{ ns.c() }}",
         "2"},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(outcome(r.src, json::object()), r.want) << r.src;
    }
}

// Renderings on several threads at once each format their own time: strftime_now reads the local time
// into a buffer of its own (std::localtime's single buffer is shared by every thread, so one rendering
// could format another's time). Each thread renders its own instant, years apart, many times over.
TEST(TemplateTime, RenderingsAtOnceFormatTheirOwnTime) {
    const std::string src = "{% for i in range(500) %}{{ strftime_now('%Y-%m-%d %H:%M:%S') }}|{% endfor %}";
    jinja::lexer lexer;
    const auto tokens = lexer.tokenize(src);
    const jinja::program prog = jinja::parse_from_tokens(tokens);
    const size_t n_threads = 4;
    std::vector<std::thread> threads;
    std::vector<size_t> wrong(n_threads, 0);
    std::vector<std::string> first_wrong(n_threads);
    for (size_t k = 0; k < n_threads; ++k) {
        threads.emplace_back([&, k] {
            const std::time_t when = 86400 * 3653 * (std::time_t) (k + 1) + 3600 * (std::time_t) k;
            std::tm local{};
            localtime_r(&when, &local);
            char buf[64];
            std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
            const std::string want = repeat(std::string(buf) + "|", 500);
            for (int round = 0; round < 40; ++round) {
                jinja::context ctx(tokens.source);
                ctx.current_time = when;
                jinja::runtime runtime(ctx);
                const std::string got = jinja::runtime::gather_string_parts(runtime.execute(prog))->as_string().str();
                if (got != want && wrong[k]++ == 0) {
                    const size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
                    std::ostringstream what;
                    what << "'" << got.substr(at - std::min<size_t>(at, 20), 40) << "' for '" << buf << "'";
                    first_wrong[k] = what.str();
                }
            }
        });
    }
    for (auto & t : threads) {
        t.join();
    }
    for (size_t k = 0; k < n_threads; ++k) {
        EXPECT_EQ(wrong[k], 0u) << "thread " << k << ": " << first_wrong[k];
    }
}

// Text put together from parts compares by its bytes, wherever the parts are cut;
// searches in text give Python's answers.
TEST(TemplateText, ComparisonsAndSearchesFollowTheBytes) {
    const json input = {{"x", "cd"}};
    const struct {
        const char * expr;
        const char * want;
    } rows[] = {
        {"('ab' ~ x) == ('a' ~ 'b' ~ x)", "True"},
        {"('a' ~ 'b' ~ x) == ('ab' ~ x)", "True"},
        {"('abc' ~ x ~ 'e') == ('a' ~ 'bcc' ~ 'de')", "True"},
        {"('ab' ~ x) == ('a' ~ 'c' ~ x)", "False"},
        {"('ab' ~ x) == ('a' ~ 'b' ~ x ~ 'e')", "False"},
        {"'bcd' in ('ab' ~ x)", "True"},
        {"'aaa'.split('aa') | tojson", "[\"\", \"a\"]"},
        {"'aaa'.rsplit('aa') | tojson", "[\"a\", \"\"]"},
        {"'a,b,c'.rsplit(',', 1) | tojson", "[\"a,b\", \"c\"]"},
        {"'a,b,c'.split(',', 1) | tojson", "[\"a\", \"b,c\"]"},
        {"',a,'.rsplit(',') | tojson", "[\"\", \"a\", \"\"]"},
        {"'ababab'.rsplit('abab') | tojson", "[\"ab\", \"\"]"},
        {"'aabaabaab'.rsplit('aab', 2) | tojson", "[\"aab\", \"\", \"\"]"},
        {"'xxyxxyxxy'.rsplit('xyxxy') | tojson", "[\"xxyx\", \"\"]"},
        {"('ab' ~ x ~ 'ab').rsplit('bc') | tojson", "[\"a\", \"dab\"]"},
        {"'a€b€c'.rsplit('€', 1) | tojson", "[\"a€b\", \"c\"]"},
        {"'abcab'.rsplit('abcabc') | tojson", "[\"abcab\"]"},
        {"'aabaaabbb'.rsplit('abb') | tojson", "[\"aabaa\", \"b\"]"},             // a partial match falls back
        {"'abbbbbbabbbabbb'.rsplit('bbbbabb') | tojson", "[\"abb\", \"babbb\"]"}, // to the border of what matched
        {"'aaaa'.replace('aa', 'b')", "bb"},
        {"('abab' ~ x) | replace('ba', '-')", "a-bcd"},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(render(std::string("{{ ") + r.expr + " }}", input), r.want) << r.expr;
    }
}

} // namespace
