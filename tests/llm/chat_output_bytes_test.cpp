// A model's output whose bytes are not UTF-8 (a model may sample any byte
// token), read through the chat formats of real templates: each maximal
// ill-formed subpart (the Unicode Standard's rule, as Python's 'replace' reads
// bytes) is one U+FFFD, and the reasoning, content and tool calls that the
// format's parser finds are split as they are for the same output with valid
// text; overlong forms, surrogates and code points past U+10FFFF are replaced
// too, well-formed characters at the edges of the table are kept.
#include "chat.h"
#include "template_file.h"
#include "unicode.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using json = nlohmann::ordered_json;

const std::string kReplacement = "\xEF\xBF\xBD";

common_chat_tool weather_tool() {
    common_chat_tool tool;
    tool.name = "get_weather";
    tool.description = "the weather in a city";
    tool.parameters = R"({"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]})";
    return tool;
}

// the message that output parses to after a rendering with this template, as llama-server parses a reply
common_chat_msg parse_reply(const std::string & template_name, bool with_tools, const std::string & output) {
    auto templates = common_chat_templates_init(nullptr, read_template(template_name), "<s>", "</s>");
    common_chat_templates_inputs inputs;
    common_chat_msg user;
    user.role = "user";
    user.content = "what is the weather in Tokyo?";
    inputs.messages = { user };
    if (with_tools) {
        inputs.tools = { weather_tool() };
    }
    inputs.use_jinja = true;
    inputs.add_generation_prompt = true;
    inputs.enable_thinking = true;
    inputs.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    const auto params = common_chat_templates_apply(templates.get(), inputs);
    common_chat_parser_params parser_params(params);
    parser_params.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    if (!params.parser.empty()) {
        parser_params.parser.load(params.parser);
    }
    return common_chat_parse(output, false, parser_params);
}

struct Case {
    const char * name;
    const char * what;
    const char * template_name;
    bool         with_tools;
    std::string  output;      // with bytes that are not UTF-8
    std::string  reasoning;   // '?' for each U+FFFD
    std::string  content;
    const char * tool;        // "" when none
    std::string  city;        // the tool call's argument
};

void PrintTo(const Case & c, std::ostream * os) {
    *os << c.what;
}

std::string replaced(const std::string & text) {
    std::string out;
    for (char c : text) {
        out += c == '?' ? kReplacement : std::string(1, c);
    }
    return out;
}

class ChatOutputBytes : public testing::TestWithParam<Case> {};

TEST_P(ChatOutputBytes, ReadAsReplacementWithTheFormatsSplit) {
    const Case & c = GetParam();
    common_chat_msg msg;
    ASSERT_NO_THROW(msg = parse_reply(c.template_name, c.with_tools, c.output));
    EXPECT_EQ(msg.reasoning_content, replaced(c.reasoning));
    EXPECT_EQ(msg.content, replaced(c.content));
    if (*c.tool == '\0') {
        EXPECT_TRUE(msg.tool_calls.empty());
    } else {
        ASSERT_EQ(msg.tool_calls.size(), 1u);
        EXPECT_EQ(msg.tool_calls[0].name, c.tool);
        EXPECT_EQ(json::parse(msg.tool_calls[0].arguments).value("city", ""), replaced(c.city));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Llm, ChatOutputBytes,
    testing::Values(
        Case{ "LeadBytesWithoutTools", "three lone lead bytes, a template without tools",
              "meta-llama-Llama-3.2-3B-Instruct.jinja", false, "\xC3\xC3\xC3", "", "???", "", "" },
        Case{ "FourByteCharacterAndBytesNeverInUtf8", "a 4-byte character beside a lead byte of no sequence",
              "meta-llama-Llama-3.2-3B-Instruct.jinja", false, "\xF0\x9F\x98\x80 \xF8\x80\x80\x80 plain text here",
              "", "\xF0\x9F\x98\x80 ???? plain text here", "", "" },
        Case{ "ReasoningContentAndToolCall", "reasoning, content and a tool call, each with a byte that is not UTF-8",
              "Qwen-Qwen3-0.6B.jinja", true,
              "<think>\nr\xC3 x\n</think>\n\nhi \xC3\xC3\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": "
              "{\"city\": \"T\xC3\"}}\n</tool_call>",
              "r? x\n", "hi ??\n", "get_weather", "T?" },
        Case{ "ContinuationAndCutOffCharacter", "a lone continuation byte and a cut-off character in content",
              "Qwen-Qwen3-0.6B.jinja", true, "<think>\nok\n</think>\n\n\x80 caf\xC3\xA9 \xE2\x82", "ok\n",
              "? caf\xC3\xA9 ?", "", "" },
        Case{ "CutOffCharacterThenAscii", "a cut-off character before ASCII is one U+FFFD, not one per byte",
              "meta-llama-Llama-3.2-3B-Instruct.jinja", false, "\xE2\x82" "A \xF0\x9F\x98!", "", "?A ?!", "", "" },
        Case{ "IllFormedInToolCallArgument",
              "overlong forms, a surrogate and code points past U+10FFFF in content and a tool call's argument",
              "Qwen-Qwen3-0.6B.jinja", true,
              "<think>\nr\xED\xA0\x80\n</think>\n\nc\xC0\x80 \xF5\x80\x80\x80\n<tool_call>\n{\"name\": \"get_weather\", "
              "\"arguments\": {\"city\": \"T\xF4\x90\x80\x80 \xE0\x80\x80 \xF0\x80\x80\x80 \xC1\xBF\"}}\n</tool_call>",
              "r???\n", "c?? ????\n", "get_weather", "T???? ??? ???? ??" }),
    [](const testing::TestParamInfo<Case> & info) { return std::string(info.param.name); });

struct Bytes {
    const char * what;
    std::string  in;
    std::string  whole;    // read as a whole output, '?' for each U+FFFD
    std::string  partial;  // read while more output may follow
};

void PrintTo(const Bytes & b, std::ostream * os) {
    *os << b.what;
}

class Utf8IllFormed : public testing::TestWithParam<Bytes> {};

TEST_P(Utf8IllFormed, EachMaximalSubpartIsOneReplacement) {
    const Bytes & b = GetParam();
    std::string whole = b.in;
    std::string partial = b.in;
    common_utf8_replace_ill_formed(whole, false);
    common_utf8_replace_ill_formed(partial, true);
    EXPECT_EQ(whole, replaced(b.whole));
    EXPECT_EQ(partial, replaced(b.partial));
}

// the expected readings are Python's bytes.decode('utf-8', 'replace'), and for a partial output, the same
// but for a well-formed start of a character at the end
INSTANTIATE_TEST_SUITE_P(
    Llm, Utf8IllFormed,
    testing::Values(
        Bytes{ "well-formed at each edge of the table (U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000, "
               "U+10FFFF) after 9 ASCII bytes",
               "123456789\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
               "\xF4\x8F\xBF\xBF",
               "123456789\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
               "\xF4\x8F\xBF\xBF",
               "123456789\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
               "\xF4\x8F\xBF\xBF" },
        Bytes{ "a cut-off character before ASCII", "\xE2\x82" "A", "?A", "?A" },
        Bytes{ "overlong pairs", "\xC0\x80\xC1\xBF", "????", "????" },
        Bytes{ "overlong triple and quadruple", "\xE0\x80\xBF\xF0\x8F\xBF\xBF", "???????", "???????" },
        Bytes{ "surrogates", "\xED\xA0\x80\xED\xBF\xBF", "??????", "??????" },
        Bytes{ "past U+10FFFF", "\xF4\x90\x80\x80\xF5\x80\x80\x80\xF7\xBF\xBF\xBF\xF8\xFF", "??????????????",
               "??????????????" },
        Bytes{ "lone continuation bytes and cut-off starts among ASCII, 8 bytes apart",
               "abcdefgh\x80" "bcdefgh\xF0\x9F\x98" "cdefgh\xE1\x80", "abcdefgh?bcdefgh?cdefgh?", "abcdefgh?bcdefgh?cdefgh\xE1\x80" },
        Bytes{ "a start that no byte can complete is not kept at the end", "x\xED\xA0", "x??", "x??" },
        Bytes{ "a lead byte at the end", "x\xF4", "x?", "x\xF4" }),
    [](const testing::TestParamInfo<Bytes> & info) { return "Case" + std::to_string(info.index); });

}  // namespace
