#include "prompt-tokens.h"

#include "../core/plain-text-tokenize.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace kyo_native_chat {

namespace {

// The vocabulary's added tokens (control, user-defined and unknown ones: the
// tokens that the tokeniser matches by their whole text before anything else)
// in a trie, so that one pass over a text finds every one of them.
class added_tokens {
  public:
    struct entry {
        llama_token id;
        bool user_defined;  // neither control nor unknown
        bool lstrip;
        bool rstrip;
    };

    explicit added_tokens(const llama_vocab * vocab) {
        entry_at_.push_back(-1);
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
            uint32_t node = 0;
            for (const char * c = text; *c; ++c) {
                const uint64_t key = uint64_t(node) << 8 | (unsigned char) *c;
                const auto it = edges_.find(key);
                if (it != edges_.end()) {
                    node = it->second;
                    continue;
                }
                edges_.emplace(key, uint32_t(entry_at_.size()));
                node = uint32_t(entry_at_.size());
                entry_at_.push_back(-1);
            }
            if (entry_at_[node] < 0) {  // the first of equal texts, as the tokeniser finds it
                entry_at_[node] = int32_t(entries_.size());
                entries_.push_back({id, !(attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)),
                                    (attr & LLAMA_TOKEN_ATTR_LSTRIP) != 0, (attr & LLAMA_TOKEN_ATTR_RSTRIP) != 0});
            }
        }
    }

    // Calls f(entry, length) for every added text that starts at pos of text,
    // shortest first.
    template <class F> void each_at(std::string_view text, size_t pos, F && f) const {
        uint32_t node = 0;
        for (size_t j = pos; j < text.size(); ++j) {
            const auto it = edges_.find(uint64_t(node) << 8 | (unsigned char) text[j]);
            if (it == edges_.end()) {
                return;
            }
            node = it->second;
            if (entry_at_[node] >= 0) {
                f(entries_[entry_at_[node]], j + 1 - pos);
            }
        }
    }

  private:
    std::unordered_map<uint64_t, uint32_t> edges_;  // (node << 8 | byte) -> child node
    std::vector<int32_t> entry_at_;                 // the entry whose text ends at each node, or -1
    std::vector<entry> entries_;
};

// [begin, end) of the prompt
struct span {
    size_t begin;
    size_t end;
};

class prompt_tokenizer {
  public:
    prompt_tokenizer(const llama_vocab * vocab, const std::string & prompt, const std::vector<stretch> & stretches)
        : vocab_(vocab), text_(prompt), added_(vocab), stretches_(stretches),
          template_only_(size_t(std::max(0, llama_vocab_n_tokens(vocab))), 0) {
        for (size_t id = 0; id < template_only_.size(); ++id) {
            const auto attr = llama_vocab_get_attr(vocab, llama_token(id));
            template_only_[id] = (attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)) != 0;
        }
        size_t pos = 0;
        for (const auto & s : stretches) {
            if (s.begin > pos) {
                own_.push_back({pos, s.begin});
            }
            pos = std::max(pos, s.end);
        }
        if (pos < prompt.size()) {
            own_.push_back({pos, prompt.size()});
        }
    }

    // Besides control and unknown tokens, user-defined ones whose text the
    // template writes (in its sources or in its own text of this prompt) are
    // the template's alone.
    void find_markers(const std::vector<std::string> & template_sources) {
        auto scan = [&](std::string_view text) {
            for (size_t i = 0; i < text.size(); ++i) {
                added_.each_at(text, i, [&](const added_tokens::entry & e, size_t) { template_only_[size_t(e.id)] = 1; });
            }
        };
        for (const auto & source : template_sources) {
            scan(source);
        }
        for (const auto & s : own_) {
            scan(text_.substr(s.begin, s.end - s.begin));
        }
    }

    std::vector<llama_token> tokens() {
        const size_t n = text_.size();
        size_t from = 0;  // start of the text not yet tokenised
        size_t i = 0;
        while (i < n) {
            const added_tokens::entry * best = nullptr;
            size_t best_len = 0;
            added_.each_at(text_, i, [&](const added_tokens::entry & e, size_t len) {
                if ((e.user_defined && !template_only_[e.id]) || own_stretch(i, i + len)) {
                    best = &e;
                    best_len = len;
                }
            });
            if (best == nullptr) {
                ++i;
                continue;
            }
            size_t left = i;
            while (best->lstrip && left > from && std::isspace((unsigned char) text_[left - 1])) {
                --left;
            }
            add_text(from, left);
            out_.push_back(best->id);
            i += best_len;
            while (best->rstrip && i < n && std::isspace((unsigned char) text_[i])) {
                ++i;
            }
            from = i;
        }
        add_text(from, n);
        return std::move(out_);
    }

  private:
    std::vector<stretch>::const_iterator first_stretch_after(size_t pos) const {
        return std::upper_bound(stretches_.begin(), stretches_.end(), pos,
                                [](size_t b, const stretch & s) { return b < s.end; });
    }

    bool own_stretch(size_t begin, size_t end) const {
        const auto it = std::upper_bound(own_.begin(), own_.end(), begin,
                                         [](size_t b, const span & s) { return b < s.end; });
        return it != own_.end() && it->begin <= begin && end <= it->end;
    }

    // A token that text of this kind may not give (guarded text is held to
    // the rules of message text). The unknown token stands for text the
    // vocabulary cannot show: the tokeniser's own answer.
    bool forbidden(llama_token t, stretch_kind kind) const {
        (void) kind;
        return template_only_[t] && t != unknown_ && !(llama_vocab_get_attr(vocab_, t) & LLAMA_TOKEN_ATTR_UNKNOWN);
    }

    bool clean(const std::vector<llama_token> & tokens, stretch_kind kind) const {
        return std::none_of(tokens.begin(), tokens.end(), [&](llama_token t) { return forbidden(t, kind); });
    }

    std::vector<llama_token> plain(size_t begin, size_t end, bool continues) const {
        if (end - begin > size_t(INT32_MAX / 2)) {
            throw std::runtime_error("the prompt is too long to tokenise");
        }
        std::vector<llama_token> tokens(end - begin + 2);
        int32_t got = llama_tokenize_plain(vocab_, text_.data() + begin, int32_t(end - begin), tokens.data(),
                                           int32_t(tokens.size()), continues);
        if (got < 0 && got != INT32_MIN) {
            tokens.resize(size_t(-got));
            got = llama_tokenize_plain(vocab_, text_.data() + begin, int32_t(end - begin), tokens.data(),
                                       int32_t(tokens.size()), continues);
        }
        if (got < 0) {
            throw std::runtime_error("the prompt could not be tokenised");
        }
        tokens.resize(size_t(got));
        return tokens;
    }

    // The bytes of plain text that give token t, or nullptr where the
    // vocabulary cannot say.
    const std::string * plain_text(llama_token t) {
        auto & known = plain_texts_[size_t(t)];
        if (known.state == plain_text_entry::unasked) {
            char buf[256];
            int32_t n = llama_token_plain_text(vocab_, t, buf, int32_t(sizeof buf));
            if (n >= 0) {
                known.text.assign(buf, size_t(n));
            } else if (n != INT32_MIN) {
                known.text.resize(size_t(-n));
                n = llama_token_plain_text(vocab_, t, known.text.data(), int32_t(known.text.size()));
            }
            known.state = n >= 0 ? plain_text_entry::known : plain_text_entry::unknown;
        }
        return known.state == plain_text_entry::known ? &known.text : nullptr;
    }

    // Where each of tokens (the plain tokens of [begin, end)) ends in the
    // prompt, when their bytes spell exactly that text (after the one space
    // that the tokeniser may put in front of a run that does not continue
    // another); else empty.
    std::vector<size_t> token_ends(const std::vector<llama_token> & tokens, size_t begin, size_t end,
                                   bool continues) {
        std::vector<const std::string *> texts;
        texts.reserve(tokens.size());
        size_t total = 0;
        for (const llama_token t : tokens) {
            texts.push_back(plain_text(t));
            if (texts.back() == nullptr) {
                return {};
            }
            total += texts.back()->size();
        }
        size_t skip = 0;  // the space prefix
        if (total == end - begin + 1 && !continues && !texts.empty() && !texts.front()->empty() &&
            texts.front()->front() == ' ') {
            skip = 1;
        } else if (total != end - begin) {
            return {};
        }
        std::vector<size_t> ends;
        ends.reserve(tokens.size());
        size_t pos = begin;
        for (const auto * text : texts) {
            const std::string_view bytes = std::string_view(*text).substr(std::min(skip, text->size()));
            skip -= std::min(skip, text->size());
            if (text_.compare(pos, bytes.size(), bytes) != 0) {
                return {};
            }
            pos += bytes.size();
            ends.push_back(pos);
        }
        return ends;
    }

    // Text between two added tokens, as one run (as the vocabulary tokenises
    // it). A token of that run that text of a stretch it covers may not give
    // is tokenised again from its own text, cut where stretches start and
    // end. Where the vocabulary cannot say which text gave which token, the
    // whole run is cut so.
    void add_text(size_t begin, size_t end) {
        if (begin == end) {
            return;
        }
        auto tokens = plain(begin, end, false);
        if (clean(tokens, stretch_kind::message)) {
            out_.insert(out_.end(), tokens.begin(), tokens.end());
            return;
        }
        const auto ends = token_ends(tokens, begin, end, false);
        if (ends.empty()) {
            add_cut(begin, end, false);
            return;
        }
        size_t pos = begin;
        for (size_t k = 0; k < tokens.size(); pos = ends[k++]) {
            if (forbidden_over(tokens[k], pos, ends[k])) {
                add_cut(pos, ends[k], k > 0);
            } else {
                out_.push_back(tokens[k]);
            }
        }
    }

    // Whether text of some stretch that [begin, end) covers may not give t.
    bool forbidden_over(llama_token t, size_t begin, size_t end) const {
        if (!template_only_[t]) {
            return false;
        }
        for (auto it = first_stretch_after(begin); it != stretches_.end() && it->begin < end; ++it) {
            if (forbidden(t, it->kind)) {
                return true;
            }
        }
        return false;
    }

    // [begin, end) tokenised in pieces cut where stretches start and end.
    void add_cut(size_t begin, size_t end, bool continues) {
        auto it = first_stretch_after(begin);
        size_t pos = begin;
        while (pos < end) {
            const bool in_stretch = it != stretches_.end() && it->begin <= pos;
            const size_t stop = std::min(end, in_stretch ? it->end : it != stretches_.end() ? it->begin : end);
            if (in_stretch) {
                add_pieces(pos, stop, continues || pos != begin, it->kind);
                ++it;
            } else {
                const auto own = plain(pos, stop, continues || pos != begin);
                out_.insert(out_.end(), own.begin(), own.end());
            }
            pos = stop;
        }
    }

    // Text of a stretch: each token that it may not give is tokenised again
    // from its own text; a token that is all of the text is tokenised in
    // halves; a single character that still gives one gives its other tokens
    // only. Short texts recur (one word over and over), so their tokens are
    // kept.
    void add_pieces(size_t begin, size_t end, bool continues, stretch_kind kind) {
        std::string key;
        if (end - begin <= max_kept_bytes) {
            key.reserve(end - begin + 2);
            key += char(kind);
            key += char(continues);
            key.append(text_.substr(begin, end - begin));
            const auto found = kept_.find(key);
            if (found != kept_.end()) {
                out_.insert(out_.end(), found->second.begin(), found->second.end());
                return;
            }
        }
        const size_t first = out_.size();
        add_pieces_once(begin, end, continues, kind);
        if (!key.empty()) {
            if (kept_.size() >= max_kept) {
                kept_.clear();
            }
            kept_.emplace(std::move(key), std::vector<llama_token>(out_.begin() + long(first), out_.end()));
        }
    }

    void add_pieces_once(size_t begin, size_t end, bool continues, stretch_kind kind) {
        auto tokens = plain(begin, end, continues);
        if (clean(tokens, kind)) {
            out_.insert(out_.end(), tokens.begin(), tokens.end());
            return;
        }
        const auto ends = tokens.size() > 1 ? token_ends(tokens, begin, end, continues) : std::vector<size_t>();
        if (!ends.empty()) {
            size_t pos = begin;
            for (size_t k = 0; k < tokens.size(); pos = ends[k++]) {
                if (!forbidden(tokens[k], kind)) {
                    out_.push_back(tokens[k]);
                } else if (k > 0 || ends[k] != end) {
                    add_pieces(pos, ends[k], continues || k > 0, kind);
                } else {
                    add_halves(begin, end, continues, kind, tokens);
                }
            }
            return;
        }
        add_halves(begin, end, continues, kind, tokens);
    }

    // tokens: those of [begin, end) tokenised whole
    void add_halves(size_t begin, size_t end, bool continues, stretch_kind kind,
                    const std::vector<llama_token> & tokens) {
        auto continuation = [&](size_t p) { return ((unsigned char) text_[p] & 0xC0) == 0x80; };
        size_t mid = begin + (end - begin) / 2;
        while (mid > begin && continuation(mid)) {
            --mid;
        }
        if (mid == begin) {
            mid = begin + 1;
            while (mid < end && continuation(mid)) {
                ++mid;
            }
        }
        if (mid == end) {
            std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(out_),
                         [&](llama_token t) { return !forbidden(t, kind); });
            return;
        }
        add_pieces(begin, mid, continues, kind);
        add_pieces(mid, end, true, kind);
    }

    struct plain_text_entry {
        enum { unasked, known, unknown } state = unasked;
        std::string text;
    };
    static constexpr size_t max_kept_bytes = 64;
    static constexpr size_t max_kept = 4096;

    const llama_vocab * vocab_;
    const llama_token unknown_ = llama_vocab_unknown(vocab_);
    const std::string_view text_;
    const added_tokens added_;
    const std::vector<stretch> & stretches_;
    std::vector<span> own_;
    std::vector<char> template_only_;  // by token id
    std::vector<plain_text_entry> plain_texts_ = std::vector<plain_text_entry>(template_only_.size());
    std::unordered_map<std::string, std::vector<llama_token>> kept_;  // add_pieces by kind, continues and text
    std::vector<llama_token> out_;
};

}  // namespace

std::vector<llama_token> tokenize_prompt(const llama_vocab * vocab, const std::string & prompt,
                                         const std::vector<stretch> & stretches,
                                         const std::vector<std::string> & template_sources) {
    prompt_tokenizer tokenizer(vocab, prompt, stretches);
    tokenizer.find_markers(template_sources);
    return tokenizer.tokens();
}

}  // namespace kyo_native_chat
