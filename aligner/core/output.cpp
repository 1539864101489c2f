/*
 * Turns aligner token spans into timed tokens and words, adjusts word boundaries with up to five
 * optional rules, and renders the results as pretty JSON text. Both builders resolve each span to
 * its target token through target_of and convert frames to seconds through token_times, which
 * clamps to the audio duration. The rules run in a fixed order, and each reads the word times left
 * by the rules before it. alignment_document fills the header fields; alignment_json and
 * words_json then pass everything through the Pretty writer, whose level stack decides commas,
 * line breaks and indentation, and json_float formats every float.
 */
#include "core/output.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/unicode.hpp"

namespace kyo {

// Example: 1.23456 * 1000 = 1234.56, which rounds to 1235, and dividing by 1000 gives the float
// nearest 1.235.
float quant(float x) { return std::round(x * 1000.0f) / 1000.0f; }

// Counts code points, not bytes, and only those that are letters or numbers: "it's" gives 3,
// because the apostrophe is neither.
std::uint64_t alignment_word_char_count(std::string_view text) {
    std::uint64_t n = 0;
    for (char32_t c : unicode::decode(text)) n += unicode::is_letter_or_number(c) ? 1 : 0;
    return n;
}

namespace {

// A span pointing past the token list is an internal error and is never skipped, so both builders
// throw the same kyo::Error.
const TargetToken& target_of(const TokenizedTranscript& t, const TokenSpan& span) {
    if (span.token_index >= t.tokens.size())
        throw Error("internal error: span token index " + std::to_string(span.token_index) + " outside " +
                    std::to_string(t.tokens.size()) + " target tokens");
    return t.tokens[span.token_index];
}

// A token's times in seconds, its start clamped to its end (an end cut at the
// audio duration must not leave the start behind it).
struct TokenTimes {
    float start;
    float end;
};
// The end is clamped to the duration first, then the start to the end. Example: frames 99..101,
// shift 0.02, duration 2.0 give an end of min(2.02, 2.0) = 2.0 and a start of about 1.98; a start
// frame of 101 would also clamp to 2.0.
TokenTimes token_times(const TokenSpan& s, float shift, float duration) {
    const float end = std::fmin(static_cast<float>(s.end_frame) * shift, duration);
    const float start = std::fmin(static_cast<float>(s.start_frame) * shift, end);
    return {start, end};
}

// Unquantised timing of one token inside a word. Rules 1 and 4 inspect these per-token starts,
// ends, confidences and texts.
struct WordTokenTiming {
    std::string token;
    float start;
    float end;
    float confidence;
};

// Running state for one word index during phase 1: the earliest start, the latest end, and a sum
// and count of log confidences for a geometric mean. start and end stay empty until the first
// token arrives.
struct WordAccum {
    std::vector<WordTokenTiming> token_timings;
    std::optional<float> start;
    std::optional<float> end;
    std::uint64_t token_count = 0;
    float log_confidence_sum = 0.0f;
};

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
// A letter or number outside ASCII letters and digits, such as 'é' or a CJK character; rule 4 uses
// it to detect words that mix ASCII with another script.
bool is_mixed(char32_t c) { return unicode::is_letter_or_number(c) && !is_ascii_letter(c) && !is_ascii_digit(c); }

// Returns true for an empty vector, so callers check for emptiness first.
bool all_number_chars(const std::vector<char32_t>& cs) {
    for (char32_t c : cs)
        if (!unicode::is_number_char(c)) return false;
    return true;
}

}  // namespace

// Makes one token per span, in span order, with no merging. The word_index is copied from the
// target token, so separator tokens carry none.
std::vector<AlignedToken> build_aligned_tokens(const TokenizedTranscript& transcript,
                                               const std::vector<TokenSpan>& spans, float shift, float duration) {
    std::vector<AlignedToken> out;
    out.reserve(spans.size());
    for (const TokenSpan& s : spans) {
        const TargetToken& t = target_of(transcript, s);
        const TokenTimes tt = token_times(s, shift, duration);
        out.push_back(AlignedToken{t.word_index, t.token, s.token_id, quant(tt.start), quant(tt.end),
                                   quant(s.confidence)});
    }
    return out;
}

std::vector<AlignedWord> build_aligned_words(const TokenizedTranscript& transcript,
                                             const std::vector<TokenSpan>& spans, const WordTimingConfig& cfg,
                                             float shift, float duration) {
    // Phase 1: token timings per word.
    std::unordered_map<std::uint64_t, WordAccum> acc;
    // Phase 1 folds every span into the accumulator of its word. Times are taken as min and max,
    // so the order of the spans does not matter for start and end.
    for (const TokenSpan& s : spans) {
        const TargetToken& t = target_of(transcript, s);
        // Separator tokens, which have no word index, add to no word.
        if (!t.word_index) continue;
        const TokenTimes tt = token_times(s, shift, duration);
        // operator[] creates an empty accumulator the first time a word index is seen.
        WordAccum& a = acc[*t.word_index];
        a.start = a.start ? std::fmin(*a.start, tt.start) : tt.start;
        a.end = a.end ? std::fmax(*a.end, tt.end) : tt.end;
        // The floor of 1e-6 keeps a zero confidence at about -13.8 instead of -infinity, so the
        // mean stays finite.
        a.log_confidence_sum += std::log(std::fmax(s.confidence, 0.000001f));
        a.token_count += 1;
        // Timings are kept in span order; rules 1 and 4 treat tk[0] as the first span of the word
        // and scan from the last one.
        a.token_timings.push_back(WordTokenTiming{t.token, tt.start, tt.end, s.confidence});
    }

    // Phase 2: words.
    std::vector<AlignedWord> W;
    // toks[i] points into acc and runs parallel to W. acc is not changed after phase 1, and
    // lookups do not move unordered_map elements, so the pointers stay valid.
    std::vector<const std::vector<WordTokenTiming>*> toks;
    // Iterating the transcript words rather than the map keeps the output in transcript order.
    // Words that received no span are dropped.
    for (const NormalizedWord& nw : transcript.words) {
        auto it = acc.find(nw.index);
        if (it == acc.end()) continue;
        const WordAccum& a = it->second;
        AlignedWord w;
        // The word confidence is the geometric mean of its token confidences. Example: tokens at
        // 0.9 and 0.4 have logs of -0.105 and -0.916, a mean of -0.511, and exp gives about 0.6.
        const float mean = a.log_confidence_sum / static_cast<float>(std::max<std::uint64_t>(a.token_count, 1));
        w.confidence = quant(std::fmin(1.0f, std::exp(mean)));
        w.start = quant(*a.start);
        // A word always lasts at least one frame shift: start 1.0, end 1.0 and shift 0.02 give an
        // end of 1.02.
        w.end = quant(std::fmax(*a.end, *a.start + shift));
        w.word = nw.display;
        w.source = "kyo-aligner";
        W.push_back(std::move(w));
        toks.push_back(&a.token_timings);
    }
    // All rules index W and toks with the same i.
    const size_t n = W.size();

    // Rule 1: leading low-confidence token.
    if (cfg.leading_low_confidence_token_gap_enabled) {
        // Rule 1 applies to a word of two or more tokens whose word confidence and first-token
        // confidence are both at or under their limits. If that first token ends at least the
        // minimum gap before the second token starts, the word start moves to the second token.
        // Example: tokens at 0.50–0.54 and 0.90–1.10 give a gap of 0.36, so the start becomes
        // 0.90.
        for (size_t i = 0; i < n; ++i) {
            AlignedWord& w = W[i];
            const auto& tk = *toks[i];
            if (tk.size() < 2) continue;
            if (w.confidence > cfg.leading_low_confidence_token_max_word_confidence) continue;
            if (tk[0].confidence > cfg.leading_low_confidence_token_max_token_confidence) continue;
            const float g = tk[1].start - tk[0].end;
            // A NaN gap would slip past the "<" test, because comparisons with NaN are false; the
            // isfinite check rejects it explicitly.
            if (!std::isfinite(g) || g < cfg.leading_low_confidence_token_min_gap_sec) continue;
            // The start moves only if it stays before the end, so the word keeps a positive
            // length.
            if (!(tk[1].start < w.end)) continue;
            w.start = quant(tk[1].start);
        }
    }

    // Rule 2: low-confidence short word before a pause.
    if (cfg.low_confidence_short_word_gap_enabled && n >= 2) {
        // Rule 2 never touches the last word, because it needs the next word's start. It handles
        // low-confidence words with 1..max_chars letters or numbers that are not purely numeric
        // and are followed by a long enough pause.
        for (size_t i = 0; i + 1 < n; ++i) {
            AlignedWord& w = W[i];
            if (w.confidence > cfg.low_confidence_short_word_max_confidence) continue;
            const std::uint64_t c = alignment_word_char_count(w.word);
            if (c < 1 || c > cfg.low_confidence_short_word_max_chars) continue;
            const auto cs = unicode::decode(w.word);
            if (!cs.empty() && all_number_chars(cs)) continue;
            const float next = W[i + 1].start;
            const float gap = next - w.end;
            if (!std::isfinite(gap) || gap < cfg.low_confidence_short_word_min_following_gap_sec) continue;
            // The target is the earliest of three times: the hold gap before the next word, the
            // maximum extension past the current end, and the audio duration. Example: end 1.00,
            // next 1.80, hold 0.10, extension 0.50 and duration 10 give min(1.70, 1.50, 10) =
            // 1.50.
            const float target =
                std::fmin(std::fmin(next - cfg.low_confidence_short_word_hold_gap_sec,
                                    w.end + cfg.low_confidence_short_word_max_extension_sec),
                          duration);
            // This rule only lengthens words; it never shortens them.
            if (w.end >= target) continue;
            // A single-character word is moved rather than stretched: it is placed to end at the
            // target. This happens only when the word is short and sits close after the previous
            // word.
            if (c == 1) {
                if (i == 0) {
                    // The first word has no previous word, so it moves only when the previous-gap
                    // limit is infinite.
                    if (!(cfg.low_confidence_single_char_max_previous_gap_sec == std::numeric_limits<float>::infinity()))
                        continue;
                } else if (!(w.start - W[i - 1].end <= cfg.low_confidence_single_char_max_previous_gap_sec)) {
                    continue;
                }
                if (!(w.end - w.start <= cfg.low_confidence_single_char_max_duration_sec)) continue;
                // The new start is one shift before the target, but never before the previous
                // word's end. Example: target 1.50, shift 0.02 and previous end 1.20 give
                // 1.48–1.50. With a previous end of 1.49 the start is 1.49, the check below fails
                // (1.50 < 1.51), and the word is left unchanged.
                const float new_start = i == 0 ? target - shift : std::fmax(target - shift, W[i - 1].end);
                if (!(target >= new_start + shift)) continue;
                w.start = quant(new_start);
                w.end = quant(target);
            } else {
                // Longer words keep their start, and the end moves to the target but at least one
                // shift after the start.
                w.end = quant(std::fmax(target, w.start + shift));
            }
        }
    }

    // Rule 3: phrase-final short word.
    if (cfg.phrase_final_short_word_gap_enabled && n >= 2) {
        // Rule 3 applies to words with at least one ASCII letter and no other letter or number.
        // ASCII digits count as "other", and punctuation is ignored. A word in the allowed length
        // and duration range, followed by a long enough gap, has its end stretched toward a target
        // computed as in rule 2.
        for (size_t i = 0; i + 1 < n; ++i) {
            AlignedWord& w = W[i];
            if (w.confidence > cfg.phrase_final_short_word_max_confidence) continue;
            bool ascii_letter = false, other = false;
            for (char32_t ch : unicode::decode(w.word)) {
                if (is_ascii_letter(ch))
                    ascii_letter = true;
                else if (unicode::is_letter_or_number(ch))
                    other = true;
            }
            if (!ascii_letter || other) continue;
            const std::uint64_t c = alignment_word_char_count(w.word);
            if (c < cfg.phrase_final_short_word_min_chars || c > cfg.phrase_final_short_word_max_chars) continue;
            if (w.end - w.start > cfg.phrase_final_short_word_max_duration_sec) continue;
            const float next = W[i + 1].start;
            const float gap = next - w.end;
            if (!std::isfinite(gap) || gap < cfg.phrase_final_short_word_min_following_gap_sec) continue;
            const float target =
                std::fmin(std::fmin(next - cfg.phrase_final_short_word_hold_gap_sec,
                                    w.end + cfg.phrase_final_short_word_max_extension_sec),
                          duration);
            // Keeps the one-shift minimum length; the assignment below only ever lengthens the
            // word.
            const float v = std::fmax(target, w.start + shift);
            if (v > w.end) w.end = quant(v);
        }
    }

    // Rule 4: low-confidence mixed script.
    if (cfg.low_confidence_mixed_script_enabled && n >= 2) {
        // Rule 4 applies to low-confidence words that mix ASCII letters with letters or numbers
        // from other scripts. It makes three adjustments in order: it extends the end of a short
        // word, moves the start to a late mixed-script token when the word opens with enough ASCII
        // letters, and shrinks a long word around its centre.
        for (size_t i = 0; i + 1 < n; ++i) {
            AlignedWord& w = W[i];
            const auto& tk = *toks[i];
            if (w.confidence > cfg.low_confidence_mixed_script_max_confidence) continue;
            if (alignment_word_char_count(w.word) < cfg.low_confidence_mixed_script_min_chars) continue;
            if (w.word.empty() || tk.empty()) continue;
            const auto cs = unicode::decode(w.word);
            bool ascii_letter = false, mixed = false;
            for (char32_t ch : cs) {
                ascii_letter = ascii_letter || is_ascii_letter(ch);
                mixed = mixed || is_mixed(ch);
            }
            if (!ascii_letter || !mixed) continue;

            // The target here is the smaller of the maximum extension and the hold gap before the
            // next word; the max with start + shift keeps the one-shift minimum.
            if (w.end - w.start <= cfg.low_confidence_mixed_script_short_max_duration_sec) {
                const float next = W[i + 1].start;
                const float target = std::fmin(w.end + cfg.low_confidence_mixed_script_max_extension_sec,
                                               next - cfg.low_confidence_mixed_script_hold_gap_sec);
                const float v = std::fmax(target, w.start + shift);
                if (v > w.end) w.end = quant(v);
            }

            // p counts leading ASCII letters, skipping punctuation and stopping at the first other
            // letter or number. "abc日本" gives 3 and "a-b日" gives 2.
            std::uint64_t p = 0;
            for (char32_t ch : cs) {
                if (!unicode::is_letter_or_number(ch)) continue;
                if (!is_ascii_letter(ch)) break;
                ++p;
            }
            if (p < cfg.low_confidence_mixed_script_prefix_min_ascii_chars) continue;

            // The scan runs from the last token back. Only the last token that contains a
            // mixed-script character is considered, and the loop stops there whether or not the
            // start moved. The start moves only if that token begins within the allowed delay
            // after the word start and before the word end.
            for (size_t k = tk.size(); k-- > 0;) {
                bool has_mixed = false;
                for (char32_t ch : unicode::decode(tk[k].token)) has_mixed = has_mixed || is_mixed(ch);
                if (!has_mixed) continue;
                const float delay = tk[k].start - w.start;
                if (tk[k].start < w.end && delay >= 0.0f && delay <= cfg.low_confidence_mixed_script_prefix_max_delay_sec)
                    w.start = quant(tk[k].start);
                break;
            }

            // A word still longer than the threshold is replaced by a window of the target length
            // centred on its midpoint. Example: 1.0–2.0 with a target of 0.4 becomes 1.3–1.7. The
            // shrink applies only if the window lies strictly inside the word and is at least one
            // shift long.
            if (w.end - w.start > cfg.low_confidence_mixed_script_center_shrink_min_duration_sec) {
                const float half = cfg.low_confidence_mixed_script_center_shrink_target_duration_sec * 0.5f;
                const float mid = (w.end + w.start) * 0.5f;
                const float s = mid - half;
                const float e = mid + half;
                if (s > w.start && w.end > e && e >= shift + s) {
                    w.start = quant(s);
                    w.end = quant(e);
                }
            }
        }
    }

    // Rule 5: a long number at the end.
    if (cfg.final_numeric_min_char_sec && n >= 1) {
        AlignedWord& w = W[n - 1];
        const auto cs = unicode::decode(w.word);
        const std::uint64_t k = (!cs.empty() && all_number_chars(cs)) ? cs.size() : 0;
        if (k >= cfg.final_numeric_min_chars) {
            const float need = *cfg.final_numeric_min_char_sec * static_cast<float>(k);
            const float d = w.end - w.start;
            // Example: "12345" with 0.15 s per character needs 0.75. A duration of 0.30 asks for
            // 0.45 more, which is capped by the maximum extension, and the new end is capped at
            // the audio duration. The negated test also sends a NaN duration into this branch.
            if (!(d >= need)) {
                const float ext = std::fmax(std::fmin(need - d, cfg.final_numeric_max_extension_sec), 0.0f);
                const float e = std::fmin(w.end + ext, duration);
                w.end = quant(std::fmax(e, w.start + shift));
            }
        }
    }
    return W;
}

// Fills the fixed identity strings and moves the vectors in. The audio duration and frame shift
// are quantised; path_mean_log_prob is kept as given.
AlignmentDocument alignment_document(std::string model_id, std::string backend, std::vector<AlignedWord> words,
                                     std::vector<AlignedToken> tokens, std::vector<std::string> warnings,
                                     std::uint64_t word_count, std::uint64_t target_token_count,
                                     std::uint64_t frame_count, std::uint64_t state_count, std::uint32_t sample_rate,
                                     float duration_sec, float frame_shift_sec, float path_mean_log_prob) {
    AlignmentDocument d;
    d.schema_version = "1.0";
    d.source = "kyo-aligner";
    d.runtime = "kyo-aligner";
    d.task = "word_alignment";
    d.model_id = std::move(model_id);
    d.backend = std::move(backend);
    d.audio = AudioInfo{sample_rate, quant(duration_sec)};
    d.transcript = TranscriptInfo{word_count, target_token_count};
    d.alignment = AlignmentInfo{frame_count, quant(frame_shift_sec), state_count, path_mean_log_prob};
    d.words = std::move(words);
    d.tokens = std::move(tokens);
    d.warnings = std::move(warnings);
    return d;
}

// ---------------------------------------------------------------------------
// JSON text

std::string json_float(float x) {
    if (!std::isfinite(x)) return "null";
    char buf[64];
    // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    const size_t epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    // stoi handles the exponent's sign and leading zero, so "-01" becomes -1.
    const int exp10 = std::stoi(sci.substr(epos + 1));
    std::string sign;
    if (mant[0] == '-') {
        sign = "-";
        mant.erase(0, 1);
    }
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    const float ax = std::fabs(x);
    const bool plain = ax == 0.0f || (ax >= 1e-5f && ax < 1e16f);
    if (!plain) {
        // The exponent is written back without zero padding: to_chars' "1e-07" becomes "1e-7".
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exp10 < 0 ? "e-" : "e+";
        out += std::to_string(std::abs(exp10));
        return out;
    }
    // Zero keeps its sign, so -0.0f prints "-0.0".
    if (ax == 0.0f) return sign + "0.0";
    // value = 0.digits x 10^(exp10 + 1)
    const int point = exp10 + 1;  // digits before the decimal point
    std::string out = sign;
    // Examples: 0.125 (digits "125", point 0) → "0.125"; 0.00125 (point -2) → "0.00125"; 12.5
    // (point 2) → "12.5"; 1500 (digits "15", point 4) → "1500.0".
    if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return out;
}

namespace {

// Bytes at or above 0x80 are copied unchanged, so UTF-8 text passes through as is. Only the quote,
// the backslash and bytes below 0x20 are escaped.
void json_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Pretty printer: objects and arrays with one member/element a line.
class Pretty {
public:
    // The accumulated text, read by the caller after the outermost container is closed.
    std::string out;

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // After the key and ": ", after_key_ makes the next value continue on the same line.
    void key(std::string_view k) {
        element();
        json_string(out, k);
        out += ": ";
        after_key_ = true;
    }
    void str(std::string_view s) {
        element();
        json_string(out, s);
    }
    void num(std::uint64_t v) {
        element();
        out += std::to_string(v);
    }
    void flt(float v) {
        element();
        out += json_float(v);
    }
    void null() {
        element();
        out += "null";
    }
    // Gives the same "[]" that begin_array followed by end_array would, because close adds a line
    // break only when the container has an element.
    void empty_array() {
        element();
        out += "[]";
    }

private:
    // any records whether the container already holds an element. It decides both the leading
    // comma and whether the closing bracket goes on its own line.
    struct Level {
        bool any = false;
    };
    // One entry per open container; the indent is two spaces per entry.
    std::vector<Level> levels_;
    bool after_key_ = false;

    void indent() { out.append(2 * levels_.size(), ' '); }
    // Starts a value: after a key it follows on the same line; inside an
    // array it takes its own line.
    void element() {
        // A value after a key was already counted as an element by key(), so it adds no comma or
        // line break.
        if (after_key_) {
            after_key_ = false;
            return;
        }
        // A top-level value starts the text directly, with no comma, line break or indent.
        if (levels_.empty()) return;
        if (levels_.back().any) out += ',';
        levels_.back().any = true;
        out += '\n';
        indent();
    }
    void open(char c) {
        element();
        out += c;
        levels_.push_back(Level{});
    }
    // Each close must match an earlier open. The indent is taken after the pop, so the bracket
    // lines up with the line that opened it: {"a": 1} prints as "{", "  \"a\": 1", "}".
    void close(char c) {
        const bool any = levels_.back().any;
        levels_.pop_back();
        if (any) {
            out += '\n';
            indent();
        }
        out += c;
    }
};

// The key order is fixed: word, start, end, confidence, source.
void word_value(Pretty& p, const AlignedWord& w) {
    p.begin_object();
    p.key("word");
    p.str(w.word);
    p.key("start");
    p.flt(w.start);
    p.key("end");
    p.flt(w.end);
    p.key("confidence");
    p.flt(w.confidence);
    p.key("source");
    p.str(w.source);
    p.end_object();
}

void words_value(Pretty& p, const std::vector<AlignedWord>& words) {
    if (words.empty()) return p.empty_array();
    p.begin_array();
    for (const auto& w : words) word_value(p, w);
    p.end_array();
}

}  // namespace

// The words as a top-level array, with no final line break.
std::string words_json(const std::vector<AlignedWord>& words) {
    Pretty p;
    words_value(p, words);
    return p.out;
}

// The key order is fixed as written below, and nested objects are indented one level deeper.
std::string alignment_json(const AlignmentDocument& d) {
    Pretty p;
    p.begin_object();
    p.key("schema_version");
    p.str(d.schema_version);
    p.key("source");
    p.str(d.source);
    p.key("runtime");
    p.str(d.runtime);
    p.key("task");
    p.str(d.task);
    p.key("model_id");
    p.str(d.model_id);
    p.key("backend");
    p.str(d.backend);
    p.key("audio");
    p.begin_object();
    p.key("sample_rate");
    p.num(d.audio.sample_rate);
    p.key("duration");
    p.flt(d.audio.duration);
    p.end_object();
    p.key("transcript");
    p.begin_object();
    p.key("word_count");
    p.num(d.transcript.word_count);
    p.key("target_token_count");
    p.num(d.transcript.target_token_count);
    p.end_object();
    p.key("alignment");
    p.begin_object();
    p.key("frame_count");
    p.num(d.alignment.frame_count);
    p.key("frame_shift");
    p.flt(d.alignment.frame_shift);
    p.key("state_count");
    p.num(d.alignment.state_count);
    p.key("path_mean_log_prob");
    p.flt(d.alignment.path_mean_log_prob);
    p.end_object();
    p.key("words");
    words_value(p, d.words);
    p.key("tokens");
    if (d.tokens.empty()) {
        p.empty_array();
    } else {
        p.begin_array();
        for (const AlignedToken& t : d.tokens) {
            p.begin_object();
            p.key("token");
            p.str(t.token);
            p.key("token_id");
            p.num(t.token_id);
            p.key("word_index");
            // Separator tokens have no word index and are written as null.
            if (t.word_index)
                p.num(*t.word_index);
            else
                p.null();
            p.key("start");
            p.flt(t.start);
            p.key("end");
            p.flt(t.end);
            p.key("confidence");
            p.flt(t.confidence);
            p.end_object();
        }
        p.end_array();
    }
    p.key("warnings");
    if (d.warnings.empty()) {
        p.empty_array();
    } else {
        p.begin_array();
        for (const auto& w : d.warnings) p.str(w);
        p.end_array();
    }
    p.end_object();
    return p.out;
}

void write_words_json(const std::filesystem::path& path, const std::vector<AlignedWord>& words) {
    // "create" is the context word passed to write_whole_file for its error messages.
    write_whole_file(path, words_json(words), "create");
}

void write_alignment_json(const std::filesystem::path& path, const AlignmentDocument& doc) {
    write_whole_file(path, alignment_json(doc), "create");
}

}  // namespace kyo
