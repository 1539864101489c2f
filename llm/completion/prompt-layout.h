// Which bytes of a rendered chat prompt came from the messages' contents,
// read from the parts of the one rendering that the template engine marks.
#pragma once

#include "chat.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kyo_native_chat {

enum class stretch_kind {
    message,  // a part the engine marks as a message's content
    guarded,  // an unmarked part that is not the template's own text (a date, a number, text the template
              // computes); tokenised as message text is
};

// [begin, end) of the rendered prompt
struct stretch {
    size_t begin;
    size_t end;
    stretch_kind kind;
};

// A value the template is given whose text is the template's own where an
// unmarked part equals it: a role name (no name), or a value it reads by name
// (the BOS and EOS texts as bos_token and eos_token), which counts only when
// one of the template's sources reads that name.
struct template_value {
    std::string text;
    std::string name;
};

// The stretches of the prompt (the parts joined) that are not the template's
// own text, in order, disjoint, neighbours of one kind joined. An unmarked
// part is the template's own when its text stands in one of the template's
// sources or in a string literal written there, or equals one of values.
// A marked part is never the template's own, whatever its text.
std::vector<stretch> lay_out(const std::vector<jinja::string_part> & parts, const std::vector<std::string> & sources,
                             const std::vector<template_value> & values);

}  // namespace kyo_native_chat
