// Grammars a request carries (a GBNF grammar, or one written from a JSON schema) within their
// bounds: a repetition whose bounds are reversed is refused at once with its reason, what building
// one grammar holds and the work of its first stacks are bounded, with the reason past each bound,
// and the grammars the release ships and the converter writes still parse, the largest schemas in
// use among them. An integer's bounds in a schema, up to 64 bits, are written as the integers
// between them (checked through the grammar engine itself); past 64 bits they are refused.
#include "json-schema-to-grammar.h"
#include "llama-grammar.h"
#include "llama.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

// "" when the grammar is made, else why it was not (as llama-server tells its client)
std::string refusal(const std::string & grammar) {
    llama_sampler * s = llama_sampler_init_grammar(nullptr, grammar.c_str(), "root");
    if (s != nullptr) {
        llama_sampler_free(s);
        return "";
    }
    const std::string reason = llama_sampler_grammar_error();
    return reason.empty() ? "refused without a reason" : reason;
}

// A grammar with what is expected of it: built, or refused with a reason that holds `reason`.
struct grammar_row {
    std::string  what;
    std::string  grammar;
    const char * reason; // "" built
};

template <size_t N> void expect_rows(const grammar_row (&rows)[N]) {
    for (const auto & r : rows) {
        const std::string err = refusal(r.grammar);
        if (*r.reason) {
            EXPECT_NE(err.find(r.reason), std::string::npos) << r.what << ": " << err;
        } else {
            EXPECT_EQ(err, "") << r.what;
        }
    }
}

std::string repeat(const std::string & s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// A repetition whose maximum is below its minimum is refused at once, with its bounds in the
// reason (the count of its copies wrapped around and they were written until memory ran out).
TEST(GrammarRepetitions, ReversedBoundsAreRefusedWithTheirReason) {
    const struct {
        const char * grammar;
        const char * reason;
    } rows[] = {
        {"root ::= \"a\"{2,1}", "the repetition {2,1} has its maximum below its minimum"},
        {"root ::= [0-9]{16,15}", "the repetition {16,15} has its maximum below its minimum"},
        {"root ::= (\"ab\" | x){5,0}\nx ::= \"c\"", "the repetition {5,0} has its maximum below its minimum"},
        {"root ::= \"a\"{1999,0}", "the repetition {1999,0} has its maximum below its minimum"},
        {"root ::= \"a\"{99999999999999999999}", "number of repetitions exceeds sane defaults"},
        {"root ::= \"a\"{0,99999999999999999999}", "number of repetitions exceeds sane defaults"},
    };
    for (const auto & r : rows) {
        const std::string err = refusal(r.grammar);
        EXPECT_NE(err.find(r.reason), std::string::npos) << r.grammar << ": " << err;
    }
    for (const char * ok : {"root ::= \"a\"{1,1}", "root ::= \"a\"{0,0} \"b\"", "root ::= \"a\"{0002,3}",
                            "root ::= \"a\"{3,}", "root ::= \"a\"{1999}"}) {
        EXPECT_EQ(refusal(ok), "") << ok;
    }
}

// A JSON object of n string properties of at most max_length characters each (the converter writes
// each as max_length nested optional rules). Their names sort before "root": the release refuses the
// root rule of an object of 1,000 optional properties whose rules it has not yet met.
json strings_schema(int n, int max_length) {
    json props = json::object();
    for (int i = 0; i < n; ++i) {
        props["p" + std::to_string(i)] = {{"type", "string"}, {"maxLength", max_length}};
    }
    return {{"type", "object"}, {"properties", props}};
}

// What building one grammar holds is bounded, 1 GiB: its rules with their elements (each held twice)
// and names, and what its repetitions write out, charged before it is written. What the release builds
// in bounded time and memory is built: schemas of hundreds of long strings (each ~4,000 elements
// and ~1,000 rules), and 8 times what the old bound of 4,194,304 written-out elements let through
// (1,400 runs of 1,999 optional items, ~630 MB); a repetition past the bound, the sum of two each
// within it alone, names past it, and a grammar of a billion elements (16 GB in the release) are
// refused before they are written.
TEST(GrammarCost, WhatAGrammarHoldsIsBounded) {
    const std::string past = "the grammar takes more than 1024 MiB to build";
    auto literal_times = [](size_t length, int times) {
        return "\"" + std::string(length, 'a') + "\"{" + std::to_string(times) + "}";
    };
    // "a"{0,1999} makes 1,999 rules of 4 elements (the old bound took 174 of them, not 175)
    auto optional_runs = [](size_t n) {
        std::string g = "root ::=";
        for (size_t i = 0; i < n; ++i) {
            g += " r" + std::to_string(i);
        }
        for (size_t i = 0; i < n; ++i) {
            g += "\nr" + std::to_string(i) + " ::= \"a\"{0,1999}";
        }
        return g;
    };
    const grammar_row rows[] = {
        {"175 optional runs of 1,999", optional_runs(175), ""},
        {"4 literals of 1,024 bytes 1,025 times and one more element",
         "root ::= x0 x1 x2 x3 y\n" + [&] {
             std::string g;
             for (int i = 0; i < 4; ++i) {
                 g += "x" + std::to_string(i) + " ::= " + literal_times(1024, 1025) + "\n";
             }
             return g;
         }() + "y ::= \"b\"{2}\n", ""},
        {"350 strings of maxLength 1000", json_schema_to_grammar(strings_schema(350, 1000)), ""},
        {"180 strings of maxLength 1999", json_schema_to_grammar(strings_schema(180, 1999)), ""},
        {"1,400 optional runs of 1,999 (8 times the old bound)", optional_runs(1400), ""},
        {"a literal of 17,000 bytes 1,999 times, twice (544 MB each)", "root ::= x y\nx ::= " + literal_times(17000, 1999) + "\ny ::= " + literal_times(17000, 1999), past.c_str()},
        {"a literal of 34,000 bytes 1,999 times", "root ::= " + literal_times(34000, 1999), past.c_str()},
        {"a billion elements", "root ::= " + literal_times(500000, 1999), past.c_str()},
        {"1,999 rules named by a name of 600,000 bytes", std::string(600000, 'n') + " ::= \"a\"{0,1999}\nroot ::= " +
                                                              std::string(600000, 'n'), past.c_str()},
        {"x ::= \"a\"{100000}, root ::= x{10000}", "x ::= \"a\"{100000}\nroot ::= x{10000}",
         "number of repetitions exceeds sane defaults"},
        // the three bytes of the report stay refused for their bounds, not for their size
        {"1,000 reversed repetitions", "root ::= " + repeat("\"a\"{2,1}", 1000), "has its maximum below its minimum"},
    };
    expect_rows(rows);
}

// A chain of n rules that each begin with the next in two ways that continue differently
// (r_i ::= r_{i+1} "a" | r_{i+1} "b")
std::string chain_of_two_ways(int n) {
    std::string g = "root ::= r0\n";
    for (int i = 0; i < n; ++i) {
        std::string next = "r";
        next += std::to_string(i + 1);
        g.append("r").append(std::to_string(i)).append(" ::= ").append(next).append(" \"a\" | ").append(next)
            .append(" \"b\"\n");
    }
    return g.append("r").append(std::to_string(n)).append(" ::= \"c\"\n");
}

// A grammar has at most 32,768 first stacks (each token the sampler accepts compares every stack it keeps
// with those kept before it), each new one looked up among those kept: a chain of n rules that begin in two
// ways continuing differently makes 2^n stacks, 15 of them 32,768 (built at once; compared one by one they
// took seconds) and 16 of them (412 bytes) 2^16, minutes of the server's loop; an enum of 32,768 values is
// built and one of 32,769 is not; 40 such rules whose ways end there (one stack), and 12,000 stacks of an
// optional item repeated, are built.
TEST(GrammarCost, TheFirstStacksAreBounded) {
    const std::string past = "the grammar's first stacks are more than 32768 (its rules begin in too many ways)";
    auto alternatives = [](int n) {
        std::string g = "root ::= ";
        for (int i = 0; i < n; ++i) {
            g += (i ? " | \"\\\"w" : "\"\\\"w") + std::to_string(i) + "\\\"\"";
        }
        return g + "\n";
    };
    const grammar_row rows[] = {
        {"14 rules of two ways", chain_of_two_ways(14), ""},
        {"15 rules of two ways", chain_of_two_ways(15), ""},
        {"16 rules of two ways", chain_of_two_ways(16), past.c_str()},
        {"20,000 alternatives", alternatives(20000), ""},
        {"32,768 alternatives", alternatives(32768), ""},
        {"32,769 alternatives", alternatives(32769), past.c_str()},
        {"40 rules of two ways that end there", [] {
             std::string g = "root ::= a0\n";
             for (int i = 0; i < 40; ++i) {
                 g += "a" + std::to_string(i) + " ::= a" + std::to_string(i + 1) + " | a" + std::to_string(i + 1) + "\n";
             }
             return g + "a40 ::= \"z\"\n";
         }(), ""},
        {"an optional item 6 x 1,999 times", "root ::= " + repeat("o{1999} ", 6) + "\"b\"\no ::= \"a\"?", ""},
    };
    expect_rows(rows);
    // the same bound where a grammar is made from rules already parsed
    llama_grammar_parser parser;
    ASSERT_TRUE(parser.parse(chain_of_two_ways(16).c_str()));
    const auto rules = parser.c_rules();
    EXPECT_EQ(llama_grammar_init_impl(nullptr, const_cast<const llama_grammar_element **>(rules.data()), rules.size(),
                                      parser.symbol_ids.at("root")),
              nullptr);
}

// Groups nest at most 2,000 levels and rules that start with each other at most 10,000, each refused past
// its bound with the reason (a grammar of parentheses 100,000 deep, or of 100,000 rules each starting with the
// next, went past the stack and ended the process); 40 levels of rules that each start with the next one twice
// are checked once each (checked again from each path to them, it took time exponential in their depth).
TEST(GrammarRepetitions, NestingIsBounded) {
    auto groups = [](size_t n) { return "root ::= " + repeat("(", n) + "\"a\"" + repeat(")", n); };
    auto chain = [](size_t n) { // root and n rules, each starting with the next
        std::string g = "root ::= r0\n";
        for (size_t i = 0; i + 1 < n; ++i) {
            g += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + " \"b\"\n";
        }
        return g + "r" + std::to_string(n - 1) + " ::= \"a\"\n";
    };
    EXPECT_EQ(refusal(groups(2000)), "");
    const std::string too_deep = "the grammar nests groups deeper than 2000 levels";
    for (size_t n : {2001, 100000}) {
        const std::string err = refusal(groups(n));
        EXPECT_NE(err.find(too_deep), std::string::npos) << n << ": " << err;
    }
    EXPECT_EQ(refusal(chain(9999)), "");
    const std::string too_long = "the grammar's rules start with each other deeper than 10000 levels";
    for (size_t n : {10000, 100000}) {
        const std::string err = refusal(chain(n));
        EXPECT_NE(err.find(too_long), std::string::npos) << n << ": " << err;
    }
    std::string twice = "root ::= a0\n";
    for (int i = 0; i < 40; ++i) {
        twice += "a" + std::to_string(i) + " ::= a" + std::to_string(i + 1) + " | a" + std::to_string(i + 1) + "\n";
    }
    EXPECT_EQ(refusal(twice + "a40 ::= \"z\"\n"), "");
    const std::string err = refusal(twice + "a40 ::= a0\n");
    EXPECT_NE(err.find("left recursion detected"), std::string::npos) << err;
}

// The grammars the release ships parse, and so do the grammars the converter writes for schemas at
// the edges its own repetitions allow: strings of up to 1,999 characters, lists of up to 1,999
// items, 100 such strings in one object, integers between bounds of 64 bits.
TEST(GrammarRepetitions, TheReleasesGrammarsStillParse) {
    size_t n = 0;
    for (const auto & entry : std::filesystem::directory_iterator(KYO_LLAMA_GRAMMARS_DIR)) {
        if (entry.path().extension() != ".gbnf") {
            continue;
        }
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(refusal(text.str()), "") << entry.path();
        ++n;
    }
    EXPECT_GE(n, 8u);

    json hundred_strings = strings_schema(100, 1999);
    hundred_strings["required"] = json::array({"s0", "s99"});
    const json schemas[] = {
        {{"type", "string"}, {"minLength", 1999}, {"maxLength", 1999}},
        {{"type", "array"}, {"items", {{"type", "integer"}}}, {"minItems", 1}, {"maxItems", 1999}},
        hundred_strings,
        {{"type", "integer"}, {"minimum", INT64_MIN}, {"maximum", 18446744073709551615ull}},
        {{"type", "integer"}, {"minimum", -1.8e19}},
        {{"type", "array"}, {"items", {{"type", "integer"}, {"minimum", 18446744073709551615ull}}}, {"maxItems", 1000}},
    };
    for (const auto & schema : schemas) {
        const std::string grammar = json_schema_to_grammar(schema);
        EXPECT_EQ(refusal(grammar), "") << schema.dump();
    }
}

// --- integers of a JSON schema ---

// whether the grammar takes the whole text
bool takes(const std::string & grammar, const std::string & text) {
    llama_grammar * g = llama_grammar_init_impl(nullptr, grammar.c_str(), "root", false, nullptr, 0, nullptr, 0);
    if (g == nullptr) {
        ADD_FAILURE() << "the grammar is refused: " << llama_sampler_grammar_error() << "\n" << grammar;
        return false;
    }
    bool done = false;
    try {
        llama_grammar_accept_str(*g, text);
        const auto & stacks = llama_grammar_get_stacks(g);
        done = std::any_of(stacks.begin(), stacks.end(), [](const llama_grammar_stack & s) { return s.empty(); });
    } catch (const std::runtime_error &) {
        done = false; // no way on from a character
    }
    llama_grammar_free_impl(g);
    return done;
}

// an integer by its digits: the sign and the digits of its magnitude
struct integer {
    bool        neg;
    std::string mag;
};

integer parse_integer(const std::string & s) {
    integer v{s[0] == '-', s[0] == '-' ? s.substr(1) : s};
    if (v.mag == "0") {
        v.neg = false;
    }
    return v;
}

int compare(const integer & a, const integer & b) {
    if (a.neg != b.neg) {
        return a.neg ? -1 : 1;
    }
    int c = a.mag.size() != b.mag.size() ? (a.mag.size() < b.mag.size() ? -1 : 1) : a.mag.compare(b.mag);
    return a.neg ? -c : c;
}

std::string to_text(const integer & v) {
    return (v.neg ? "-" : "") + v.mag;
}

// v + 1 (up) or v - 1
integer step(integer v, bool up) {
    std::string & d = v.mag;
    if (v.neg != up) {
        int i = (int) d.size() - 1;
        for (; i >= 0 && d[i] == '9'; --i) {
            d[i] = '0';
        }
        if (i < 0) {
            d.insert(d.begin(), '1');
        } else {
            d[i]++;
        }
        return v;
    }
    if (d == "0") {
        return {true, "1"};
    }
    int i = (int) d.size() - 1;
    for (; d[i] == '0'; --i) {
        d[i] = '9';
    }
    d[i]--;
    if (d.size() > 1 && d[0] == '0') {
        d.erase(0, 1);
    }
    if (d == "0") {
        v.neg = false;
    }
    return v;
}

// the texts around an integer: it, its neighbours two either way, the same with one more and one less
// digit, the powers of ten next to it
std::vector<std::string> around(const integer & v) {
    std::vector<std::string> out;
    integer lo = v;
    integer hi = v;
    out.push_back(to_text(v));
    for (int i = 0; i < 2; ++i) {
        lo = step(lo, false);
        hi = step(hi, true);
        out.push_back(to_text(lo));
        out.push_back(to_text(hi));
    }
    const std::string sign = v.neg ? "-" : "";
    out.push_back(sign + "1" + std::string(v.mag.size(), '0'));
    out.push_back(sign + std::string(v.mag.size(), '9'));
    if (v.mag.size() > 1) {
        out.push_back(sign + "1" + std::string(v.mag.size() - 1, '0'));
        out.push_back(sign + std::string(v.mag.size() - 1, '9'));
        out.push_back(sign + v.mag.substr(1));
    }
    out.push_back(sign + v.mag + "0");
    out.push_back(sign + v.mag.substr(0, 1) + "0" + v.mag.substr(1)); // a zero put in after the first digit
    return out;
}

// Each schema's grammar takes exactly the integers from its least to its greatest, written as JSON
// writes them (no leading zero), around each bound and across each power of ten near it; on a side
// with no bound, integers of up to 16 digits, or of as many as the other bound has when it has more.
TEST(SchemaIntegers, TheGrammarTakesTheIntegersBetweenTheBounds) {
    const struct {
        json        schema;
        const char * least;    // "" none
        const char * greatest; // "" none
    } rows[] = {
        {{{"minimum", 0}}, "0", ""},
        {{{"minimum", 25}}, "25", ""},
        {{{"minimum", 215}}, "215", ""},         // 2000 and up: digits after a first digit of 2 that begin with 0
        {{{"minimum", 1005}}, "1005", ""},       // not 1000: the zeros after its first digit count
        {{{"minimum", 100}}, "100", ""},
        {{{"minimum", -123}}, "-123", ""},
        {{{"maximum", -5}}, "", "-5"},           // not -05
        {{{"maximum", -1000}}, "", "-1000"},
        {{{"maximum", 300}}, "", "300"},
        {{{"minimum", -10}, {"maximum", 10}}, "-10", "10"},
        {{{"minimum", 15}, {"maximum", 300}}, "15", "300"},
        {{{"minimum", 3}, {"maximum", 3}}, "3", "3"},
        {{{"exclusiveMinimum", 7}, {"exclusiveMaximum", 1000}}, "8", "999"},
        {{{"minimum", 2.5}, {"maximum", 7.5}}, "3", "7"},
        {{{"minimum", -7.5}, {"maximum", -2.5}}, "-7", "-3"},
        {{{"exclusiveMinimum", -0.5}, {"exclusiveMaximum", 0.5}}, "0", "0"},
        {{{"minimum", 9007199254740993ll}}, "9007199254740993", ""},
        {{{"minimum", 9007199254740993ll}, {"maximum", 9007199254741000ll}}, "9007199254740993", "9007199254741000"},
        {{{"maximum", -9007199254740993ll}}, "", "-9007199254740993"},
        {{{"minimum", 9999999999999999ll}}, "9999999999999999", ""},
        {{{"minimum", 18446744073709551615ull}}, "18446744073709551615", ""},
        {{{"exclusiveMinimum", 9223372036854775807ll}}, "9223372036854775808", ""},
        {{{"exclusiveMaximum", INT64_MIN}}, "", "-9223372036854775809"},
        {{{"minimum", INT64_MIN}, {"maximum", 18446744073709551615ull}}, "-9223372036854775808", "18446744073709551615"},
        {{{"minimum", 1e19}}, "10000000000000000000", ""},
        {{{"minimum", -1.5e19}, {"maximum", 1.8e19}}, "-15000000000000000000", "18000000000000000000"},
        {{{"maximum", -1.8446744073709550e19}}, "", "-18446744073709549568"}, // the double's own digits
    };
    for (const auto & r : rows) {
        json schema = r.schema;
        schema["type"] = "integer";
        const std::string grammar = json_schema_to_grammar(schema);
        const bool has_min = *r.least;
        const bool has_max = *r.greatest;
        const integer least = parse_integer(has_min ? r.least : "0");
        const integer greatest = parse_integer(has_max ? r.greatest : "0");
        // the most digits on a side without a bound
        const size_t most = std::max<size_t>(16, std::max(has_min ? least.mag.size() : 0, has_max ? greatest.mag.size() : 0));
        std::vector<std::string> texts = {"0", "-0", "1", "-1", "00", "01", "-01", "9999999999999999",
                                          "10000000000000000", "-9999999999999999", "-10000000000000000"};
        for (const auto & b : {least, greatest}) {
            for (const auto & t : around(b)) {
                texts.push_back(t);
            }
        }
        for (const auto & text : texts) {
            const integer v = parse_integer(text);
            const bool canonical = v.mag.size() == 1 || v.mag[0] != '0';
            bool want = canonical && (!has_min || compare(v, least) >= 0) && (!has_max || compare(v, greatest) <= 0);
            if ((!has_min && v.neg) || (!has_max && !v.neg)) {
                want = want && v.mag.size() <= most;
            }
            if (text == "-0") {
                want = want && has_min && least.neg; // "-0" only where negative numbers are written out by digits
            }
            EXPECT_EQ(takes(grammar, text), want) << schema.dump() << " on " << text << "\n" << grammar;
        }
    }
}

// The release's grammars for the bounds it served are kept as they were, up to what they took wrongly
// (a leading zero: -05, which JSON does not write, for a maximum of -5).
TEST(SchemaIntegers, TheReleasesRangesAreKept) {
    const struct {
        json        bounds;
        const char * root;
    } rows[] = {
        {{{"minimum", 0}}, "([0] | [1-9] [0-9]{0,15})"},
        {{{"minimum", 1}}, "([1-9] [0-9]{0,15})"},
        {{{"minimum", 3}}, "([1-2] [0-9]{1,15} | [3-9] [0-9]{0,15})"},
        {{{"minimum", 9}}, "([1-8] [0-9]{1,15} | [9] [0-9]{0,15})"},
        {{{"minimum", 10}}, "([1] ([0-9]{1,15}) | [2-9] [0-9]{1,15})"},
        {{{"minimum", 25}}, "([1] [0-9]{2,15} | [2] ([0-4] [0-9]{1,14} | [5-9] [0-9]{0,14}) | [3-9] [0-9]{1,15})"},
        {{{"maximum", 30}}, "(\"-\" [1-9] [0-9]{0,15} | [0-9] | ([1-2] [0-9] | [3] \"0\"))"},
        {{{"minimum", -5}}, "(\"-\" ([0-5]) | [0] | [1-9] [0-9]{0,15})"},
        {{{"minimum", -123}},
         "(\"-\" ([0-9] | ([1-8] [0-9] | [9] [0-9]) | \"1\" ([0-1] [0-9] | [2] [0-3])) | [0] | [1-9] [0-9]{0,15})"},
        {{{"maximum", -5}}, "(\"-\" ([1-4] [0-9]{1,15} | [5-9] [0-9]{0,15}))"}, // the release: [0-4], and so -05
        {{{"maximum", 1}}, "(\"-\" [1-9] [0-9]{0,15} | [0-1])"},
        {{{"maximum", 100}}, "(\"-\" [1-9] [0-9]{0,15} | [0-9] | ([1-8] [0-9] | [9] [0-9]) | \"100\")"},
        {{{"minimum", 0}, {"maximum", 23}}, "([0-9] | ([1] [0-9] | [2] [0-3]))"},
        {{{"minimum", 15}, {"maximum", 300}}, "(([1] ([5-9]) | [2-9] [0-9]) | ([1-2] [0-9]{2} | [3] \"00\"))"},
        {{{"minimum", 5}, {"maximum", 30}}, "([5-9] | ([1-2] [0-9] | [3] \"0\"))"},
        {{{"minimum", -123}, {"maximum", 42}},
         "(\"-\" ([0-9] | ([1-8] [0-9] | [9] [0-9]) | \"1\" ([0-1] [0-9] | [2] [0-3])) | [0-9] | ([1-3] [0-9] | [4] [0-2]))"},
        {{{"minimum", -10}, {"maximum", 10}}, "(\"-\" ([0-9] | \"10\") | [0-9] | \"10\")"},
    };
    for (const auto & r : rows) {
        json schema = r.bounds;
        schema["type"] = "integer";
        const std::string grammar = json_schema_to_grammar(schema);
        EXPECT_NE(grammar.find(std::string("root ::= ") + r.root + "\n"), std::string::npos)
            << schema.dump() << "\n" << grammar;
    }
}

// Bounds that allow no integer, that are not numbers or whose value is not known (past 64 bits) are
// the schema's error, with the bounds named; a draft-4 flag alone (exclusiveMinimum: true) sets no bound.
TEST(SchemaIntegers, BoundsThatAllowNothingAreRefused) {
    const struct {
        json        bounds;
        const char * reason;
    } rows[] = {
        {{{"minimum", 5}, {"maximum", 3}}, "its minimum 5 is above its maximum 3"},
        {{{"minimum", 2.5}, {"maximum", 2.7}}, "its minimum 3 is above its maximum 2"},
        {{{"exclusiveMinimum", 3}, {"exclusiveMaximum", 4}}, "its minimum 4 is above its maximum 3"},
        {{{"minimum", 18446744073709551615ull}, {"maximum", 9223372036854775807ll}},
         "its minimum 18446744073709551615 is above its maximum 9223372036854775807"},
        {{{"minimum", "5"}}, "\"minimum\" of an integer is not a number: \"5\""},
        {{{"maximum", nullptr}}, "\"maximum\" of an integer is not a number: null"},
        // past 64 bits a bound is read as a double, whose digits are not its own (1e23 took 99999999999999999504004)
        {{{"minimum", 1e23}}, "\"minimum\" of an integer is past 64 bits"},
        {json::parse(R"({"minimum": 99999999999999999504004})"), "\"minimum\" of an integer is past 64 bits"},
        {json::parse(R"({"minimum": 18446744073709551616})"), "\"minimum\" of an integer is past 64 bits"},
        {{{"exclusiveMinimum", -1e20}}, "\"exclusiveMinimum\" of an integer is past 64 bits"},
        {{{"maximum", 1e308}}, "\"maximum\" of an integer is past 64 bits"},
        {{{"minimum", 0}, {"exclusiveMaximum", 1.8446744073709552e19}}, "\"exclusiveMaximum\" of an integer is past 64 bits"},
    };
    for (const auto & r : rows) {
        json schema = r.bounds;
        schema["type"] = "integer";
        std::string err;
        try {
            json_schema_to_grammar(schema);
        } catch (const std::exception & e) {
            err = e.what();
        }
        EXPECT_NE(err.find(r.reason), std::string::npos) << schema.dump() << ": " << err;
    }
    const std::string plain = json_schema_to_grammar({{"type", "integer"}});
    EXPECT_EQ(json_schema_to_grammar({{"type", "integer"}, {"exclusiveMinimum", true}}), plain);
    EXPECT_EQ(json_schema_to_grammar({{"type", "integer"}, {"minimum", 0}, {"exclusiveMinimum", true}}),
              json_schema_to_grammar({{"type", "integer"}, {"minimum", 0}}));
}

} // namespace
