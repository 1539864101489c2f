// Which bytes of a rendered chat prompt the messages' contents produced.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kyo_native_chat {

// Renders the conversation with these contents in place of the messages' own.
using renderer = std::function<std::string(const std::vector<std::string> & contents)>;

// [begin, end) of the rendered prompt
struct span {
    size_t begin;
    size_t end;
};

struct prompt_layout {
    std::vector<span> from_messages;  // in order, disjoint, not touching
    bool quick;                       // laid out the usual way, in five renderings
};

// The stretches of real (the conversation rendered with contents) that came
// from the messages. Whatever depends on a message's content counts as message
// text; so do characters of a content that equal the template's text beside
// it. A message is never refused for what it holds.
prompt_layout lay_out(const renderer & render, const std::vector<std::string> & contents, const std::string & real);

}  // namespace kyo_native_chat
