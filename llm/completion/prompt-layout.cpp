#include "prompt-layout.h"

#include <algorithm>
#include <unordered_map>

namespace kyo_native_chat {

std::vector<stretch> lay_out(const std::vector<jinja::string_part> & parts,
                             const std::vector<std::string> & template_texts,
                             const std::vector<std::string> & values) {
    std::unordered_map<std::string, bool> own;  // by part text: the template's own
    auto template_own = [&](const std::string & text) {
        if (std::find(values.begin(), values.end(), text) != values.end()) {
            return true;
        }
        const auto it = own.find(text);
        if (it != own.end()) {
            return it->second;
        }
        const bool found = std::any_of(template_texts.begin(), template_texts.end(),
                                       [&](const std::string & t) { return t.find(text) != std::string::npos; });
        own.emplace(text, found);
        return found;
    };
    std::vector<stretch> out;
    size_t pos = 0;
    for (const auto & part : parts) {
        const size_t begin = pos;
        pos += part.val.size();
        if (part.val.empty()) {
            continue;
        }
        stretch_kind kind;
        if (part.is_input) {
            kind = stretch_kind::message;
        } else if (template_own(part.val)) {
            continue;
        } else {
            kind = stretch_kind::guarded;
        }
        if (!out.empty() && out.back().end == begin && out.back().kind == kind) {
            out.back().end = pos;
        } else {
            out.push_back({begin, pos, kind});
        }
    }
    return out;
}

}  // namespace kyo_native_chat
