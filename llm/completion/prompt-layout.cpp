/*
 * Maps each rendered part to its byte range in the joined prompt and keeps the parts that are not
 * the template's own text. Marked parts become message stretches. An unmarked part is dropped when
 * it equals a value the template is given, or appears inside a source or one of its decoded
 * literals; otherwise it becomes guarded. Own-text lookups are cached per part text.
 */
#include "prompt-layout.h"

#include "jinja/lexer.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

namespace kyo_native_chat {

namespace {

// The sources, and the text and string literals written in them (a literal
// as the template gets it, its escapes undone); names: the variables that
// the sources read.
std::vector<std::string> own_texts(const std::vector<std::string> & sources, std::vector<std::string> & names) {
    std::vector<std::string> out = sources;
    for (const auto & source : sources) {
        try {
            for (auto & t : jinja::lexer().tokenize(source).tokens) {
                if (t.t == jinja::token::identifier) {
                    names.push_back(std::move(t.value));
                } else if ((t.t == jinja::token::text || t.t == jinja::token::string_literal) && t.value.size() > 1 &&
                           source.find(t.value) == std::string::npos) {
                    // Only literals whose unescaped text differs from how it is written are added,
                    // since the sources already hold the rest; one-byte tokens are ignored.
                    out.push_back(std::move(t.value));
                }
            }
        } catch (const std::exception &) {
            // the source as written then
        }
    }
    return out;
}

}  // namespace

std::vector<stretch> lay_out(const std::vector<jinja::string_part> & parts, const std::vector<std::string> & sources,
                             const std::vector<template_value> & values) {
    std::vector<std::string> names;
    const std::vector<std::string> template_texts = own_texts(sources, names);
    std::vector<std::string> value_texts;
    for (const auto & v : values) {
        // An unnamed value (a role) always counts; a named one counts only when some source reads
        // that name.
        if (v.name.empty() || std::find(names.begin(), names.end(), v.name) != names.end()) {
            value_texts.push_back(v.text);
        }
    }
    std::unordered_map<std::string, bool> own;  // by part text: the template's own
    auto template_own = [&](const std::string & text) {
        if (std::find(value_texts.begin(), value_texts.end(), text) != value_texts.end()) {
            return true;
        }
        const auto it = own.find(text);
        if (it != own.end()) {
            return it->second;
        }
        // A substring match is enough: a part "user" is own when a source holds "<|user|>".
        const bool found = std::any_of(template_texts.begin(), template_texts.end(),
                                       [&](const std::string & t) { return t.find(text) != std::string::npos; });
        own.emplace(text, found);
        return found;
    };
    std::vector<stretch> out;
    size_t pos = 0;
    for (const auto & part : parts) {
        const size_t begin = pos;
        // The offset moves for every part, skipped ones included, so ranges stay aligned with the
        // joined prompt.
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
        // Touching parts of one kind merge: message [0,5) then [5,9) gives [0,9).
        if (!out.empty() && out.back().end == begin && out.back().kind == kind) {
            out.back().end = pos;
        } else {
            out.push_back({begin, pos, kind});
        }
    }
    return out;
}

}  // namespace kyo_native_chat
