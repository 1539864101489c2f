#include "prompt-layout.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <string_view>

namespace kyo_native_chat {

namespace {

// Which bytes of the prompt are the template's own is learned by rendering it
// again with placeholders (digits only, so that trimming or changing case
// keeps them) in place of the contents: first by locating the template text
// around each placeholder (quick_spans), else, for any template, by comparing
// the real rendering with renderings that take one message's content away
// at a time (careful_spans).

// A stretch of the real rendering with the messages that produced it.
struct part {
    size_t begin;
    size_t end;
    std::vector<size_t> messages;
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

std::string placeholder(uint64_t seed, bool second) {
    std::mt19937_64 rng(seed);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        const int digit = int(rng() % 10);
        out += char('0' + (second ? (digit + 5) % 10 : digit));
    }
    return out;
}

// The content as the template may show it: as given, trimmed, in lower or
// upper case (ASCII).
std::vector<std::string> shown_forms(const std::string & content) {
    auto ascii = [](std::string s, bool upper) {
        for (char & c : s) {
            c = char(upper ? std::toupper((unsigned char) c) : std::tolower((unsigned char) c));
        }
        return s;
    };
    const char * space = " \t\n\r\v\f";
    const size_t b = content.find_first_not_of(space);
    const std::string trimmed = b == std::string::npos ? "" : content.substr(b, content.find_last_not_of(space) - b + 1);
    std::vector<std::string> forms;
    for (const auto & s : {content, trimmed}) {
        for (auto f : {s, ascii(s, false), ascii(s, true)}) {
            if (!f.empty() && std::find(forms.begin(), forms.end(), f) == forms.end()) {
                forms.push_back(std::move(f));
            }
        }
    }
    return forms;
}

class layout_finder {
  public:
    layout_finder(const renderer & render, const std::vector<std::string> & contents, const std::string & real)
        : render_(render), contents_(contents), real_(real), first_(placeholder(0x6b796f, false)),
          second_(placeholder(0x6b796f, true)) {}

    std::vector<part> parts(bool & quick) {
        std::vector<part> out;
        quick = quick_spans(out);
        if (!quick) {
            out = careful_spans();
        }
        return out;
    }

  private:
    // The usual case in five renderings: every message shown once, through
    // a template that shows a placeholder whole and whose own text does not
    // depend on what the messages say. Placeholders naming their message
    // locate the template's text around each one; the messages are then
    // rendered half at a time (every other one in prompt order), so that each
    // message's text lies between two known placeholders and the template
    // text around it. False when that does not add up to the real rendering.
    bool quick_spans(std::vector<part> & spans) {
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
            spans.push_back({assembled.size(), assembled.size() + texts[i].size(), {message[i]}});
            assembled += texts[i];
            assembled += pieces[i + 1];
        }
        return assembled == real_;
    }

    // Any template, also where messages act on each other (one message's
    // content changes how the template lays out another), in two renderings
    // per message: each message's part of the real rendering is where it
    // differs from renderings in which that message alone holds a
    // placeholder, all others their real contents, however the template
    // transforms or tests the content. Two placeholders that differ in every
    // byte bound the part exactly even where its text starts or ends like one
    // of them, and locate the placeholder's slot. Where that stretch also
    // holds changes that the message makes elsewhere (text of other messages
    // laid out anew), the template's text between those changes and the
    // placeholder, found again in the real rendering, is the template's own
    // (unless the content holds that text itself), so that one message does
    // not turn the template's markers around others into message text. The
    // changes elsewhere still count as this message's text.
    std::vector<part> careful_spans() {
        std::vector<part> spans;
        for (size_t k = 0; k < contents_.size(); ++k) {
            std::vector<std::string> renders;
            for (const std::string * p : {&first_, &second_}) {
                std::vector<std::string> probe = contents_;
                probe[k] = *p;
                renders.push_back(render_(probe));
            }
            bool any = false;
            size_t head = real_.size();
            size_t tail = real_.size();
            for (const auto & r : renders) {
                const difference d = compare(real_, r);
                if (!d.same) {
                    any = true;
                    head = std::min(head, d.head);
                    tail = std::min(tail, d.tail);
                }
            }
            if (!any) {
                continue;  // not shown
            }
            const span hull{head, std::max(head, real_.size() - tail)};
            // the placeholder's slot, and the template's text from the hull's start to it and from it to the
            // hull's end, found again in order in the real rendering: first after the hull's start, last
            // before its end; unless the content itself holds that text
            const std::string & r = renders[0];
            const difference slot = compare(r, renders[1]);
            const size_t end = r.size() - std::min(tail, r.size());
            const size_t slot_end = r.size() - slot.tail;
            if (!slot.same && head <= slot.head && slot.head <= slot_end && slot_end <= end &&
                (slot.head > head || slot_end < end)) {
                const std::string before = r.substr(head, slot.head - head);
                const std::string after = r.substr(slot_end, end - slot_end);
                const size_t q = real_.find(before, hull.begin);
                const size_t from = q == std::string::npos ? std::string::npos : q + before.size();
                const size_t q2 = from <= hull.end && hull.end - from >= after.size()
                                      ? real_.rfind(after, hull.end - after.size()) : std::string::npos;
                bool held = false;
                for (const auto & form : shown_forms(contents_[k])) {
                    held = held || (!before.empty() && form.find(before) != std::string::npos) ||
                           (!after.empty() && form.find(after) != std::string::npos);
                }
                if (q2 != std::string::npos && q2 >= from && !held) {
                    // the changes elsewhere, when there are any, and the message's own part
                    if (hull.begin < q) {
                        spans.push_back({hull.begin, q, {k}});
                    }
                    if (q2 + after.size() < hull.end) {
                        spans.push_back({q2 + after.size(), hull.end, {k}});
                    }
                    spans.push_back({from, q2, {k}});
                    continue;
                }
            }
            spans.push_back({hull.begin, hull.end, {k}});
        }
        return spans;
    }

    const renderer & render_;
    const std::vector<std::string> & contents_;
    const std::string & real_;
    const std::string first_;
    const std::string second_;
};

// ---- characters of a content beside its part ------------------------------
//
// A template may write text only for some contents: it leaves out its own
// header when the content starts with one, or a suffix when the content ends
// with it. The content's characters then stand where the template's text
// stood in the placeholder renderings and look like the template's. A part
// grows over the text beside it when a content, as the template may show it
// (as given, trimmed, in lower or upper case), runs on past the part there.

constexpr size_t max_overhang = 256;  // how far a part may grow each way
constexpr size_t max_check = 4096;    // how much of the part is compared

void widen(part & p, const std::string & real, const std::vector<std::string> & forms) {
    const std::string_view text(real);
    const size_t len = p.end - p.begin;
    size_t begin = p.begin;
    size_t end = p.end;
    for (const auto & form : forms) {
        const std::string_view v(form);
        // the form's first k characters just before the part, the rest starting it
        for (size_t k = std::min({v.size(), p.begin, max_overhang}); k > 0; --k) {
            const size_t m = std::min({v.size() - k, len, max_check});
            if (text.substr(p.begin - k, k) == v.substr(0, k) && text.substr(p.begin, m) == v.substr(k, m)) {
                begin = std::min(begin, p.begin - k);
                break;
            }
        }
        // the form's last k characters just after the part, the rest ending it
        for (size_t k = std::min({v.size(), real.size() - p.end, max_overhang}); k > 0; --k) {
            const size_t m = std::min({v.size() - k, len, max_check});
            if (text.substr(p.end, k) == v.substr(v.size() - k) && text.substr(p.end - m, m) == v.substr(v.size() - k - m, m)) {
                end = std::max(end, p.end + k);
                break;
            }
        }
    }
    p.begin = begin;
    p.end = end;
}

}  // namespace

prompt_layout lay_out(const renderer & render, const std::vector<std::string> & contents, const std::string & real) {
    prompt_layout out{};
    auto parts = layout_finder(render, contents, real).parts(out.quick);
    std::vector<std::vector<std::string>> forms(contents.size());
    for (auto & p : parts) {
        for (size_t k : p.messages) {
            if (forms[k].empty()) {
                forms[k] = shown_forms(contents[k]);
            }
            widen(p, real, forms[k]);
        }
    }
    std::sort(parts.begin(), parts.end(), [](const part & a, const part & b) { return a.begin < b.begin; });
    for (const auto & p : parts) {
        if (p.begin == p.end) {
            continue;
        }
        if (!out.from_messages.empty() && p.begin <= out.from_messages.back().end) {
            out.from_messages.back().end = std::max(out.from_messages.back().end, p.end);
        } else {
            out.from_messages.push_back({p.begin, p.end});
        }
    }
    return out;
}

}  // namespace kyo_native_chat
