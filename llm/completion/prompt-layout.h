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
    guarded,  // an unmarked part that is not the template's own text: it may hold message text whose mark
              // the engine gave up (a split, or a join of marked and unmarked text)
};

// [begin, end) of the rendered prompt
struct stretch {
    size_t begin;
    size_t end;
    stretch_kind kind;
};

// The stretches of the prompt (the parts joined) that are not the template's
// own text, in order, disjoint, neighbours of one kind joined. An unmarked
// part is the template's own when its text stands in one of the template's
// sources or in a string literal written there, or equals one of values (the
// roles and the BOS and EOS texts the template is given).
std::vector<stretch> lay_out(const std::vector<jinja::string_part> & parts, const std::vector<std::string> & sources,
                             const std::vector<std::string> & values);

}  // namespace kyo_native_chat
