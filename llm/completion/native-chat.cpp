#include "native-chat.h"

#include "log.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kyo_native_chat {

namespace {

constexpr size_t max_file_bytes = 4 * 1024 * 1024;
constexpr size_t max_messages = 128;
const char * const file_reason = "chat message file is missing, empty, or exceeds 4 MiB";

struct invalid_messages : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a regular file of 1 to 4 MiB. Anything else (a FIFO, a device, a
// folder) is refused without waiting on it.
std::string read_messages_file(const std::string & path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        throw invalid_messages(file_reason);
    }
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } guard{fd};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw invalid_messages(file_reason);
    }
    std::string text(max_file_bytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw invalid_messages(file_reason);
        }
        if (n == 0) {
            break;
        }
        got += size_t(n);
    }
    if (got < 1 || got > max_file_bytes) {
        throw invalid_messages(file_reason);
    }
    text.resize(got);
    return text;
}

// Checks the parsed file and keeps only what the messages say. The parse
// uses an unordered object so that an object with many keys stays cheap.
nlohmann::ordered_json checked_messages(const nlohmann::json & value) {
    if (!value.is_array() || value.empty() || value.size() > max_messages) {
        throw invalid_messages("chat input must contain 1 to 128 text messages");
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto & msg : value) {
        if (!msg.is_object() || msg.size() != 2 || !msg.contains("role") || !msg.contains("content") ||
            !msg["role"].is_string() || !msg["content"].is_string()) {
            throw invalid_messages("each chat message needs a text role and content");
        }
        const auto & role = msg["role"].get_ref<const std::string &>();
        if (role != "system" && role != "user" && role != "assistant") {
            throw invalid_messages("unsupported text chat role");
        }
        out.push_back({{"role", role}, {"content", msg["content"]}});
    }
    if (value.back()["role"] != "user") {
        throw invalid_messages("the final chat message must be from the user");
    }
    return out;
}

bool conflicting_input(const common_params & params) {
    return params.interactive || params.interactive_first || !params.use_jinja || !params.prompt.empty() ||
           !params.system_prompt.empty() || !params.prompt_file.empty() || !params.input_prefix.empty() ||
           !params.input_suffix.empty();
}

// ---- which bytes of the prompt the messages produced ----------------------
//
// Control-token text counts only where the template itself wrote it. Which
// bytes of the prompt are the template's own is learned by rendering it
// again with placeholders (digits only, so that trimming or changing case
// keeps them) in place of the contents: first by locating the template text
// around each placeholder (quick_spans), else, for any template, by comparing
// renderings that give one message (or group) at a time its real content
// (careful_spans). Whatever depends on a message's content, also template
// text that the template writes only for some contents, counts as message
// text; a message is never refused for what it holds.

using renderer = std::function<std::string(const std::vector<std::string> & contents)>;

struct span {
    size_t begin;
    size_t end;
};

// b compared with a: a and b share the first head bytes and the last tail
// bytes (head + tail never exceeds either length).
struct difference {
    bool same;
    size_t head;
    size_t tail;
};

difference compare(const std::string & a, const std::string & b) {
    if (a == b) {
        return {true, a.size(), 0};
    }
    const size_t n = std::min(a.size(), b.size());
    size_t head = 0;
    while (head < n && a[head] == b[head]) {
        ++head;
    }
    size_t tail = 0;
    while (tail < n - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
        ++tail;
    }
    return {false, head, tail};
}

// A stretch [begin, end) of the placeholder rendering that a group of
// messages replaces with text.
struct region {
    size_t begin;
    size_t end;
    std::string text;
};

std::string placeholder(uint64_t seed, bool second) {
    std::mt19937_64 rng(seed);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        const int digit = int(rng() % 10);
        out += char('0' + (second ? (digit + 5) % 10 : digit));
    }
    return out;
}

class prompt_layout {
  public:
    prompt_layout(const renderer & render, const std::vector<std::string> & contents, const std::string & real)
        : render_(render), contents_(contents), real_(real), first_(placeholder(0x6b796f, false)),
          second_(placeholder(0x6b796f, true)) {}

    // The spans of the real rendering that the messages produced, in order.
    std::vector<span> message_spans() {
        std::vector<span> spans;
        if (quick_spans(spans)) {
            return spans;
        }
        return careful_spans();
    }

  private:
    // The usual case in five renderings: every message shown once, through
    // a template that shows a placeholder whole and whose own text does not
    // depend on what the messages say. Placeholders naming their message
    // locate the template's text around each one; the messages are then
    // rendered half at a time (every other one in prompt order), so that each
    // message's text lies between two known placeholders and the template
    // text around it. False when that does not add up to the real rendering.
    bool quick_spans(std::vector<span> & spans) {
        const size_t n = contents_.size();
        std::string nonce;
        for (uint64_t seed = 1; nonce.empty(); ++seed) {
            if (seed > 16) {
                return false;
            }
            const std::string a = placeholder(seed, false);
            const std::string b = placeholder(seed, true);
            bool used = real_.find(a) != std::string::npos || real_.find(b) != std::string::npos;
            for (const auto & c : contents_) {
                used = used || c.find(a) != std::string::npos || c.find(b) != std::string::npos;
            }
            nonce = used ? "" : a;
        }
        const size_t len = nonce.size() + 3;
        std::vector<std::string> first(n);
        std::vector<std::string> second(n);
        for (size_t k = 0; k < n; ++k) {
            const std::string index = std::to_string(1000 + k).substr(1);
            first[k] = nonce + index;
            second[k] = first[k];
            for (char & c : second[k]) {
                c = char('0' + (c - '0' + 5) % 10);
            }
        }
        const std::string base = render_(first);
        const std::string base2 = render_(second);
        if (base.size() != base2.size()) {
            return false;
        }
        std::vector<size_t> at;       // slot positions, in order
        std::vector<size_t> message;  // the message of each slot
        std::vector<bool> shown(n, false);
        for (size_t p = base.find(nonce); p != std::string::npos; p = base.find(nonce, p + len)) {
            const std::string index = base.substr(p + nonce.size(), 3);
            if (index.size() != 3 || !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return false;
            }
            const size_t k = std::stoul(index);
            if (k >= n || shown[k] || base2.compare(p, len, second[k]) != 0) {
                return false;
            }
            shown[k] = true;
            at.push_back(p);
            message.push_back(k);
        }
        // the template's own text: the same in both renderings
        std::vector<std::string> pieces;
        size_t pos = 0;
        for (size_t i = 0; i <= at.size(); ++i) {
            const size_t end = i < at.size() ? at[i] : base.size();
            if (base.compare(pos, end - pos, base2, pos, end - pos) != 0) {
                return false;
            }
            pieces.push_back(base.substr(pos, end - pos));
            pos = end + len;
        }
        const size_t m = at.size();
        std::vector<std::string> texts(m);
        for (size_t parity = 0; parity < 2 && parity < m; ++parity) {
            std::vector<std::string> probe = first;
            for (size_t i = parity; i < m; i += 2) {
                probe[message[i]] = contents_[message[i]];
            }
            const std::string z = render_(probe);
            std::vector<size_t> others;  // where the other half's placeholders stand
            for (size_t p = z.find(nonce); p != std::string::npos; p = z.find(nonce, p + len)) {
                others.push_back(p);
            }
            const size_t expected = parity == 0 ? m / 2 : (m + 1) / 2;
            if (others.size() != expected) {
                return false;
            }
            for (size_t j = 0; j < expected; ++j) {
                if (z.compare(others[j], len, first[message[2 * j + 1 - parity]]) != 0) {
                    return false;
                }
            }
            for (size_t i = parity; i < m; i += 2) {
                const size_t begin = i == 0 ? 0 : others[(i - 1 - (1 - parity)) / 2] + len;
                const size_t end = i + 1 == m ? z.size() : others[(i + 1 - (1 - parity)) / 2];
                const std::string & before = pieces[i];
                const std::string & after = pieces[i + 1];
                if (end < begin || end - begin < before.size() + after.size() ||
                    z.compare(begin, before.size(), before) != 0 ||
                    z.compare(end - after.size(), after.size(), after) != 0) {
                    return false;
                }
                texts[i] = z.substr(begin + before.size(), end - begin - before.size() - after.size());
            }
        }
        std::string assembled = pieces[0];
        spans.clear();
        for (size_t i = 0; i < m; ++i) {
            spans.push_back({assembled.size(), assembled.size() + texts[i].size()});
            assembled += texts[i];
            assembled += pieces[i + 1];
        }
        return assembled == real_;
    }

    // Any template: where a rendering that gives one message its real content
    // differs from the placeholder rendering is what that message produced,
    // however the template transforms or tests it. A second placeholder that
    // differs in every byte bounds each message's part exactly even where its
    // text starts or ends like the first one. Messages whose parts touch are
    // looked at together, and when the parts do not add up to the real
    // rendering the whole stretch from the first to the last difference
    // counts as message text.
    std::vector<span> careful_spans() {
        const size_t n = contents_.size();
        base_ = render_(std::vector<std::string>(n, first_));
        for (size_t k = 0; k < n; ++k) {
            std::vector<std::string> probe(n, first_);
            probe[k] = second_;
            slots_.push_back(compare(base_, render_(probe)));
        }
        std::vector<size_t> group(n);  // group of each message, named by one of its members
        std::iota(group.begin(), group.end(), 0);
        for (;;) {
            std::vector<std::pair<region, size_t>> regions;  // with their group
            for (size_t g = 0; g < n; ++g) {
                std::vector<size_t> members;
                for (size_t k = 0; k < n; ++k) {
                    if (group[k] == g) {
                        members.push_back(k);
                    }
                }
                if (!members.empty()) {
                    if (const region * r = region_of(members)) {
                        regions.emplace_back(*r, g);
                    }
                }
            }
            std::sort(regions.begin(), regions.end(), [](const auto & a, const auto & b) {
                return a.first.begin != b.first.begin ? a.first.begin < b.first.begin : a.first.end < b.first.end;
            });
            bool merged = false;
            for (size_t i = 1; i < regions.size(); ++i) {
                const region & a = regions[i - 1].first;
                const region & b = regions[i].first;
                // overlapping, or an insertion whose order against its neighbour is unknown
                if (b.begin < a.end || (b.begin == a.end && (a.begin == a.end || b.begin == b.end))) {
                    const size_t from = group[regions[i].second];
                    const size_t to = group[regions[i - 1].second];
                    for (auto & g : group) {
                        g = g == from ? to : g;
                    }
                    merged = merged || from != to;
                }
            }
            if (merged) {
                continue;
            }
            std::vector<span> spans;
            std::string assembled;
            size_t pos = 0;
            for (const auto & [r, g] : regions) {
                assembled.append(base_, pos, r.begin - pos);
                spans.push_back({assembled.size(), assembled.size() + r.text.size()});
                assembled += r.text;
                pos = r.end;
            }
            assembled.append(base_, pos, std::string::npos);
            if (assembled == real_) {
                return spans;
            }
            if (std::all_of(group.begin(), group.end(), [](size_t g) { return g == 0; })) {
                throw std::logic_error("the prompt could not be laid out");  // cannot happen: see region_of
            }
            // the messages act on each other: all of them at once
            std::fill(group.begin(), group.end(), 0);
        }
    }

    // The region of a group of messages (rendered once per group); null when
    // the template shows none of them. For all messages at once it is the
    // stretch between the first and the last difference of the real
    // rendering, so that the parts always add up to it.
    const region * region_of(const std::vector<size_t> & members) {
        const auto known = regions_.find(members);
        if (known != regions_.end()) {
            return known->second ? &*known->second : nullptr;
        }
        auto & slot = regions_[members];
        std::string with_real;
        if (members.size() == contents_.size()) {
            with_real = real_;
        } else {
            std::vector<std::string> probe(contents_.size(), first_);
            for (size_t k : members) {
                probe[k] = contents_[k];
            }
            with_real = render_(probe);
        }
        std::vector<difference> diffs = {compare(base_, with_real)};
        for (size_t k : members) {
            diffs.push_back(slots_[k]);
        }
        bool any = false;
        size_t head = base_.size();
        size_t tail = base_.size();
        for (const auto & d : diffs) {
            if (!d.same) {
                any = true;
                head = std::min(head, d.head);
                tail = std::min(tail, d.tail);
            }
        }
        if (any) {
            slot = region{head, base_.size() - tail, with_real.substr(head, with_real.size() - tail - head)};
        }
        return slot ? &*slot : nullptr;
    }

    const renderer & render_;
    const std::vector<std::string> & contents_;
    const std::string & real_;
    const std::string first_;
    const std::string second_;
    std::string base_;
    std::vector<difference> slots_;
    std::map<std::vector<size_t>, std::optional<region>> regions_;
};

// ---- tokenisation ---------------------------------------------------------

// Tokens that the tokeniser matches as whole texts before anything else,
// longest first as the tokeniser tries them.
struct listed_token {
    std::string text;
    llama_token id;
    bool template_only;  // control and unknown tokens: only from the template's text
    bool lstrip;
    bool rstrip;
};

std::vector<listed_token> listed_tokens(const llama_vocab * vocab) {
    std::vector<listed_token> out;
    const int n = llama_vocab_n_tokens(vocab);
    for (llama_token id = 0; id < n; ++id) {
        const auto attr = llama_vocab_get_attr(vocab, id);
        if (!(attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED | LLAMA_TOKEN_ATTR_UNKNOWN))) {
            continue;
        }
        const char * text = llama_vocab_get_text(vocab, id);
        if (text == nullptr || *text == '\0') {
            continue;
        }
        out.push_back({text, id, (attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)) != 0,
                       (attr & LLAMA_TOKEN_ATTR_LSTRIP) != 0, (attr & LLAMA_TOKEN_ATTR_RSTRIP) != 0});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const listed_token & a, const listed_token & b) { return a.text.size() > b.text.size(); });
    return out;
}

// Tokenises the prompt as common_tokenize(..., parse_special = true) does,
// except that a control or unknown token is recognised only where its whole
// text is the template's own (outside every message span).
std::vector<llama_token> tokenize_prompt(llama_context * ctx, const std::string & prompt,
                                         const std::vector<span> & from_messages,
                                         const std::vector<listed_token> & listed) {
    // the template's own stretches, in order
    std::vector<span> own;
    size_t pos = 0;
    for (const auto & s : from_messages) {
        if (s.begin > pos) {
            own.push_back({pos, s.begin});
        }
        pos = std::max(pos, s.end);
    }
    if (pos < prompt.size()) {
        own.push_back({pos, prompt.size()});
    }
    const std::string_view text(prompt);
    auto find = [&](const listed_token & t, size_t off, size_t len) {
        if (!t.template_only) {
            const size_t m = text.substr(off, len).find(t.text);
            return m == std::string_view::npos ? m : off + m;
        }
        auto it = std::lower_bound(own.begin(), own.end(), off, [](const span & s, size_t o) { return s.end <= o; });
        for (; it != own.end() && it->begin < off + len; ++it) {
            const size_t from = std::max(it->begin, off);
            const size_t to = std::min(it->end, off + len);
            const size_t m = text.substr(from, to - from).find(t.text);
            if (m != std::string_view::npos) {
                return from + m;
            }
        }
        return std::string_view::npos;
    };

    struct fragment {
        llama_token token;  // LLAMA_TOKEN_NULL: text [off, off + len)
        size_t off;
        size_t len;
    };
    std::vector<fragment> frags = {{LLAMA_TOKEN_NULL, 0, prompt.size()}};
    for (const auto & t : listed) {
        std::vector<fragment> next;
        for (const auto & f : frags) {
            if (f.token != LLAMA_TOKEN_NULL) {
                next.push_back(f);
                continue;
            }
            size_t off = f.off;
            size_t len = f.len;
            while (len > 0) {
                const size_t m = find(t, off, len);
                if (m == std::string_view::npos) {
                    next.push_back({LLAMA_TOKEN_NULL, off, len});
                    break;
                }
                size_t left = m - off;
                while (t.lstrip && left > 0 && std::isspace((unsigned char) prompt[off + left - 1])) {
                    --left;
                }
                if (left > 0) {
                    next.push_back({LLAMA_TOKEN_NULL, off, left});
                }
                next.push_back({t.id, m, t.text.size()});
                size_t right = m + t.text.size();
                const size_t end = off + len;
                while (t.rstrip && right < end && std::isspace((unsigned char) prompt[right])) {
                    ++right;
                }
                off = right;
                len = end - right;
            }
        }
        frags = std::move(next);
    }
    std::vector<llama_token> out;
    for (const auto & f : frags) {
        if (f.token != LLAMA_TOKEN_NULL) {
            out.push_back(f.token);
        } else {
            const auto part = common_tokenize(ctx, prompt.substr(f.off, f.len), false, false);
            out.insert(out.end(), part.begin(), part.end());
        }
    }
    return out;
}

}  // namespace

bool prepare(common_params & params, std::vector<common_chat_msg> & msgs) {
    try {
        if (conflicting_input(params)) {
            throw invalid_messages("structured chat cannot be combined with raw or interactive input");
        }
        const auto value = nlohmann::json::parse(read_messages_file(params.chat_messages_file), nullptr, true, false);
        msgs = common_chat_msgs_parse_oaicompat(checked_messages(value));
    } catch (const std::exception & e) {
        LOG_ERR("invalid chat messages: %s\n", e.what());
        common_log_flush(common_log_main());  // the tool ends right after
        return false;
    }
    params.conversation_mode = COMMON_CONVERSATION_MODE_DISABLED;
    params.single_turn = true;
    return true;
}

bool prompt_tokens(const common_params & params, const common_chat_templates * tmpls, llama_context * ctx,
                   const std::vector<common_chat_msg> & msgs, bool add_bos, std::vector<llama_token> & tokens) {
    const llama_vocab * vocab = llama_model_get_vocab(llama_get_model(ctx));
    try {
        if (!common_chat_templates_was_explicit(tmpls)) {
            throw std::runtime_error("model does not provide a native chat template");
        }
        common_chat_templates_inputs inputs;
        inputs.add_generation_prompt = true;
        inputs.use_jinja = true;
        inputs.reasoning_format = params.reasoning_format;
        inputs.enable_thinking = params.enable_reasoning != 0;
        inputs.chat_template_kwargs = params.default_template_kwargs;
        auto render_with = [&](const std::vector<std::string> & contents, bool template_only) {
            auto in = inputs;  // the same time for every rendering
            in.messages = msgs;
            for (size_t i = 0; i < contents.size(); ++i) {
                in.messages[i].content = contents[i];
            }
            if (!template_only) {
                return common_chat_templates_apply(tmpls, in).prompt;
            }
            // the template alone, without the chat-format analysis of every
            // call (and without its note that it skips that analysis)
            in.force_pure_content = true;
            const int verbosity = common_log_get_verbosity_thold();
            common_log_set_verbosity_thold(-1);
            try {
                auto prompt = common_chat_templates_apply(tmpls, in).prompt;
                common_log_set_verbosity_thold(verbosity);
                return prompt;
            } catch (...) {
                common_log_set_verbosity_thold(verbosity);
                throw;
            }
        };
        std::vector<std::string> contents;
        for (const auto & m : msgs) {
            contents.push_back(m.content);
        }
        const std::string rendered = render_with(contents, false);
        // the many probe renderings take the quick way when it renders the same prompt
        bool quick = false;
        try {
            quick = render_with(contents, true) == rendered;
        } catch (const std::exception &) {
            // the full way then
        }
        const renderer render = [&](const std::vector<std::string> & probe) { return render_with(probe, quick); };
        const auto spans = prompt_layout(render, contents, rendered).message_spans();
        tokens = tokenize_prompt(ctx, rendered, spans, listed_tokens(vocab));
    } catch (const std::exception & e) {
        LOG_ERR("native chat formatting failed: %s\n", e.what());
        common_log_flush(common_log_main());
        return false;
    }
    if (add_bos && (tokens.empty() || tokens.front() != llama_vocab_bos(vocab))) {
        tokens.insert(tokens.begin(), llama_vocab_bos(vocab));
    }
    LOG_INF("native chat: %zu messages, %zu prompt tokens, thinking=%s\n", msgs.size(), tokens.size(),
            params.enable_reasoning == 0 ? "off" : "on");
    return true;
}

}  // namespace kyo_native_chat
