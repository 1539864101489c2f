// A model's output whose bytes are not UTF-8 (a model may sample any byte
// token), read through the chat formats of real templates: each such byte is
// U+FFFD, and the reasoning, content and tool calls that the format's parser
// finds are split as they are for the same output with valid text.
#include "chat.h"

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

std::string read_template(const std::string & name) {
    const std::string path = std::string(KYO_LLAMA_TEMPLATES_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    std::string  reasoning;   // '?' for each of those bytes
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
              "? caf\xC3\xA9 ??", "", "" }),
    [](const testing::TestParamInfo<Case> & info) { return std::string(info.param.name); });

}  // namespace
