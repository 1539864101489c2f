// Ordered JSON read and merged in linear time (llm/common/kyo-ordered-json.h):
// the same values, key order and errors as nlohmann's own parse and
// operator[], for small objects (scanned) and large ones (a table of places),
// keys given twice included.
#include "kyo-ordered-json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

// an object of n keys k0..k(n-1), then the keys of extra (a key given again keeps its first place)
std::string object_text(int n, const std::string & extra = "") {
    std::string s = "{";
    for (int i = 0; i < n; ++i) {
        s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    s += extra;
    if (s.back() == ',') {
        s.pop_back();
    }
    return s + "}";
}

// what nlohmann's parse gives: the value as text, or the error
std::string outcome(const std::string & text, json (*parse)(const std::string &)) {
    try {
        return parse(text).dump();
    } catch (const json::exception & e) {
        return std::string("error ") + std::to_string(e.id) + ": " + e.what();
    }
}

TEST(OrderedJson, ParseGivesWhatNlohmannGives) {
    const std::vector<std::string> texts = {
        R"({"b": 1, "a": [1, -2, 3.5, 18446744073709551615, true, null, "x"], "c": {"z": {}, "y": []}})",
        R"({"a": 1, "b": 2, "a": 3})",                     // a key again: its first place, its last value
        R"({"a": {"x": 1}, "a": [2], "b": {"c": 1, "c": {"d": 2}}})",
        object_text(16, "\"k3\":\"again\","),             // the most keys found by a scan
        object_text(17, "\"k0\":\"again\",\"k16\":\"again\","), // past it: through the table
        object_text(40, "\"new\":1,\"k39\":\"again\",\"new\":2,\"k0\":{\"k0\":1,\"k0\":2},"),
        "[" + object_text(20, "\"k5\":null,") + "," + object_text(3, "\"k1\":[],") + "]",
        "\"text\"", "12", "[[[[]]]]", "{}", "[]",
        // errors: the same exception and words
        "", "{\"a\":", "[1,2]x", "nul", "{\"a\" 1}", "{\"a\":1e999}", "\"\\ud800\"", "{\"a\":1,}",
    };
    for (const auto & text : texts) {
        const std::string want = outcome(text, [](const std::string & t) { return json::parse(t); });
        const std::string got = outcome(text, [](const std::string & t) { return kyo_ordered_json::parse(t); });
        EXPECT_EQ(got, want) << text;
    }
}

// depth levels of arrays or objects, one inside another
std::string nested(size_t depth, bool objects) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) {
        s += objects ? "{\"k\":" : "[";
    }
    s += "1";
    for (size_t i = 0; i < depth; ++i) {
        s += objects ? "}" : "]";
    }
    return s;
}

TEST(OrderedJson, NestingBoundedAtMaxDepth) {
    const size_t bound = kyo_ordered_json::max_depth;
    ASSERT_GE(bound, 256u); // far above any real request
    for (const bool objects : {false, true}) {
        for (const size_t depth : {bound - 1, bound}) {
            const std::string text = nested(depth, objects);
            EXPECT_EQ(kyo_ordered_json::parse(text), json::parse(text)) << depth;
        }
        for (const size_t depth : {bound + 1, size_t(100000)}) {
            try {
                kyo_ordered_json::parse(nested(depth, objects));
                ADD_FAILURE() << depth << " levels read";
            } catch (const json::parse_error & e) {
                EXPECT_NE(std::string(e.what()).find("nested deeper than " + std::to_string(bound) + " levels"),
                          std::string::npos) << e.what();
            }
        }
    }
    // the bound counts open levels, not all the arrays and objects of a text
    std::string wide = "[";
    for (size_t i = 0; i < 2 * bound; ++i) {
        wide += nested(bound - 1, i % 2 == 0) + ",";
    }
    wide.back() = ']';
    EXPECT_EQ(kyo_ordered_json::parse(wide).size(), 2 * bound);
}

TEST(OrderedJson, SetAllSetsAsOperatorBrackets) {
    const struct {
        std::string to, from;
    } rows[] = {
        {R"({"a": 1, "b": 2})", R"({"c": 3, "a": 4})"},
        {"{}", object_text(30)},
        {object_text(30), R"({"k29": "x", "new": 1, "k0": "y"})"},
        {object_text(5), object_text(40)},
        {object_text(40), object_text(20, "\"z\":1,")},
    };
    for (const auto & r : rows) {
        json want = json::parse(r.to);
        const json from = json::parse(r.from);
        for (const auto & [k, v] : from.items()) {
            want[k] = v;
        }
        json got = json::parse(r.to);
        kyo_ordered_json::set_all(got, json::parse(r.from));
        EXPECT_EQ(got.dump(), want.dump()) << r.to << " <- " << r.from;
    }
}

} // namespace
