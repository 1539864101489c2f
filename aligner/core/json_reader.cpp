/*
 * Parses JSON text into Value trees that carry line and column positions, then converts values
 * into typed results with uniform error messages. The Parser walks the text once by index, and
 * every byte it consumes goes through advance() so the line counter and line start stay in step.
 * value() recurses into arrays and objects up to a fixed depth and records where each value begins
 * and ends. The as_* helpers and read_record check kinds and ranges, and report each failure
 * through fail_at at the position of the offending value.
 */
#include "core/json_reader.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

namespace kyo::json {

// Every parse and conversion error ends here, with " at line L column C" appended to the message.
[[noreturn]] void fail_at(const std::string& message, Pos at) {
    throw Error(message + " at line " + std::to_string(at.line) + " column " +
                std::to_string(at.column));
}

namespace {

// Counts nested arrays and objects. The top value is parsed at depth 0 and a container at depth
// 127 still opens, so 128 levels of nesting are accepted and the 129th bracket fails.
constexpr int kMaxDepth = 128;

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // Exactly one value, surrounded by optional whitespace; any other non-whitespace byte after it
    // fails as trailing characters.
    Value document() {
        skip_ws();
        if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
        Value v = value(0);
        skip_ws();
        if (i_ < s_.size()) fail_here("trailing characters");
        return v;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
    std::uint64_t line_ = 1;
    size_t line_start_ = 0;  // index of the first byte of the current line

    // Columns are 1-based: the first byte of a line (index == line_start_) is column 1, and the
    // byte just before it is column 0.
    Pos pos_of(size_t index) const {
        // `index` lies on the current line or is the byte before it.
        return Pos{line_, static_cast<std::uint64_t>(index + 1 - line_start_)};
    }
    Pos here() const { return pos_of(i_); }
    // When the last byte consumed was a newline, line_ has already moved on. The newline is then
    // reported at the end of its own line: in "ab\n" it is index 2, prev_line_len_ is 3, so it is
    // column 3 of the previous line.
    Pos last() const {  // the byte just consumed
        if (i_ == 0) return Pos{1, 0};
        if (i_ - 1 < line_start_) {
            // A newline was the last byte; report it on its own line's end.
            return Pos{line_ - 1, prev_line_len_};
        }
        return pos_of(i_ - 1);
    }
    // Set by advance() at each newline to the length of the finished line, newline included.
    std::uint64_t prev_line_len_ = 0;

    [[noreturn]] void fail_here(const std::string& msg) const { fail_at(msg, here()); }
    // The column is the number of bytes on the last line, which is the column of the final byte,
    // or 0 when that line is empty.
    [[noreturn]] void fail_eof(const std::string& msg) const {
        fail_at(msg, Pos{line_, static_cast<std::uint64_t>(s_.size() - line_start_)});
    }

    // Precondition i_ < s_.size(). Every consumed byte must pass through here, or line_ and
    // line_start_ drift and later positions come out wrong.
    void advance() {
        if (s_[i_] == '\n') {
            prev_line_len_ = i_ + 1 - line_start_;
            ++line_;
            line_start_ = i_ + 1;
        }
        ++i_;
    }

    // Only space, tab, newline and carriage return count as whitespace.
    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                advance();
            else
                break;
        }
    }

    // Precondition: i_ is in range and sits on the first byte of a value, since each caller checks
    // for EOF first. v.end is taken with last(), so it is the position of the value's final byte,
    // such as a closing quote or bracket.
    Value value(int depth) {
        Value v;
        v.begin = here();
        char c = s_[i_];
        switch (c) {
            case 'n': literal("null"); v.kind = Value::Kind::Null; break;
            case 't': literal("true"); v.kind = Value::Kind::Bool; v.boolean = true; break;
            case 'f': literal("false"); v.kind = Value::Kind::Bool; v.boolean = false; break;
            case '"':
                v.kind = Value::Kind::String;
                v.text = string_body();
                break;
            case '[': {
                // The depth check runs before the bracket is consumed, so the error points at the
                // bracket itself.
                if (depth + 1 > kMaxDepth) fail_here("recursion limit exceeded");
                v.kind = Value::Kind::Array;
                advance();
                skip_ws();
                if (i_ >= s_.size()) fail_eof("EOF while parsing a list");
                if (s_[i_] == ']') {
                    advance();
                    break;
                }
                for (;;) {
                    skip_ws();
                    if (i_ >= s_.size()) fail_eof("EOF while parsing a list");
                    v.items.push_back(value(depth + 1));
                    skip_ws();
                    if (i_ >= s_.size()) fail_eof("EOF while parsing a list");
                    if (s_[i_] == ',') {
                        advance();
                        skip_ws();
                        // A closing bracket right after a comma is rejected as a trailing comma.
                        // Otherwise the loop goes back and parses the next element.
                        if (i_ < s_.size() && s_[i_] == ']') fail_here("trailing comma");
                        continue;
                    }
                    if (s_[i_] == ']') {
                        advance();
                        break;
                    }
                    fail_here("expected `,` or `]`");
                }
                break;
            }
            case '{': {
                if (depth + 1 > kMaxDepth) fail_here("recursion limit exceeded");
                v.kind = Value::Kind::Object;
                advance();
                skip_ws();
                if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
                if (s_[i_] == '}') {
                    advance();
                    break;
                }
                for (;;) {
                    skip_ws();
                    if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
                    // After a comma only a string key may follow; any other byte fails at that
                    // byte.
                    if (s_[i_] != '"') fail_here("key must be a string");
                    Member m;
                    m.key = string_body();
                    // The key's closing quote is remembered as key_end, which is where
                    // duplicate-field errors point.
                    m.key_end = last();
                    skip_ws();
                    if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
                    if (s_[i_] != ':') fail_here("expected `:`");
                    advance();
                    skip_ws();
                    if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
                    // Member values are owned through unique_ptr and kept in source order,
                    // duplicates included; read_record rejects duplicates later.
                    m.value = std::make_unique<Value>(value(depth + 1));
                    v.members.push_back(std::move(m));
                    skip_ws();
                    if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
                    if (s_[i_] == ',') {
                        advance();
                        skip_ws();
                        if (i_ < s_.size() && s_[i_] == '}') fail_here("trailing comma");
                        continue;
                    }
                    if (s_[i_] == '}') {
                        advance();
                        break;
                    }
                    fail_here("expected `,` or `}`");
                }
                break;
            }
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    number(v);
                } else {
                    fail_here("expected value");
                }
        }
        v.end = last();
        return v;
    }

    // Compares byte by byte. "nul" at end of input fails as EOF, and "nulx" fails at the 'x'.
    void literal(std::string_view word) {
        for (char w : word) {
            if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
            if (s_[i_] != w) fail_here("expected ident");
            advance();
        }
    }

    // Grammar: an optional minus, then either a single 0 or digits starting 1-9, an optional
    // fraction with at least one digit, and an optional exponent with an optional sign and at
    // least one digit. "01" fails at the second digit. The number ends where the grammar ends, so
    // the caller judges the next byte: "1x" in an array gives "expected `,` or `]`".
    void number(Value& v) {
        size_t start = i_;
        bool integer = true;
        if (s_[i_] == '-') advance();
        if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
        if (s_[i_] == '0') {
            advance();
            if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') fail_here("invalid number");
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
        } else {
            fail_here("invalid number");
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            integer = false;
            advance();
            if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
            if (!(s_[i_] >= '0' && s_[i_] <= '9')) fail_here("invalid number");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            integer = false;
            advance();
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
            if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
            if (!(s_[i_] >= '0' && s_[i_] <= '9')) fail_here("invalid number");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
        }
        v.kind = Value::Kind::Number;
        v.text.assign(s_.substr(start, i_ - start));
        v.integer = integer;
        // A whole number that overflows its 64-bit type becomes a real. For example,
        // "18446744073709551616" does not fit uint64 and "-9223372036854775809" does not fit
        // int64.
        if (integer) {
            // Whole numbers beyond 64 bits are read as reals.
            bool neg = v.text[0] == '-';
            if (neg) {
                std::int64_t x;
                auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), x);
                if (r.ec != std::errc()) v.integer = false;
            } else {
                std::uint64_t x;
                auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), x);
                if (r.ec != std::errc()) v.integer = false;
            }
        }
        if (!v.integer) {
            errno = 0;
            double d = std::strtod(v.text.c_str(), nullptr);
            // Only overflow to infinity is rejected, for example "1e400", reported at the number's
            // last byte. A value that underflows toward zero is accepted.
            if (std::isinf(d)) fail_at("number out of range", last());
        }
    }

    // Callers only pass code points up to 0x10FFFF and outside the surrogate range. For example,
    // U+00E9 becomes 0xC3 0xA9 (233>>6 = 3 and 233&0x3F = 0x29).
    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Reads exactly four hex digits of either case, most significant first; anything else fails at
    // the offending byte.
    std::uint32_t hex4() {
        std::uint32_t x = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
            char c = s_[i_];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                fail_here("invalid escape");
            x = x * 16 + static_cast<std::uint32_t>(d);
            advance();
        }
        return x;
    }

    // Consumes one UTF-8 sequence starting at i_ (a byte >= 0x80) into out.
    void utf8_sequence(std::string& out) {
        // Lead bytes 0xC0, 0xC1 and 0xF5 and above are refused here, as are continuation bytes
        // appearing as leads. This shuts out overlong two-byte forms and values past the four-byte
        // range.
        auto b0 = static_cast<unsigned char>(s_[i_]);
        int len;
        std::uint32_t cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            cp = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            cp = b0 & 0x07;
        } else {
            fail_here("invalid unicode code point");
        }
        // A sequence cut off by the end of input fails before any byte past the end is read.
        if (i_ + static_cast<size_t>(len) > s_.size()) fail_here("invalid unicode code point");
        for (int k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(s_[i_ + static_cast<size_t>(k)]);
            if ((b & 0xC0) != 0x80) fail_here("invalid unicode code point");
            cp = (cp << 6) | (b & 0x3F);
        }
        // These are overlong three- and four-byte forms, encoded surrogates and values above
        // 0x10FFFF. i_ has not moved yet, so the error points at the lead byte. Valid bytes are
        // then copied through unchanged.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            fail_here("invalid unicode code point");
        out.append(s_.substr(i_, static_cast<size_t>(len)));
        for (int k = 0; k < len; ++k) advance();
    }

    // Precondition: s_[i_] is the opening quote. Returns the decoded contents with escapes
    // resolved; raw bytes below 0x20 are refused.
    std::string string_body() {
        advance();  // opening quote
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                advance();
                return out;
            }
            if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                advance();
                if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
                char e = s_[i_];
                switch (e) {
                    case '"': out += '"'; advance(); break;
                    case '\\': out += '\\'; advance(); break;
                    case '/': out += '/'; advance(); break;
                    case 'b': out += '\b'; advance(); break;
                    case 'f': out += '\f'; advance(); break;
                    case 'n': out += '\n'; advance(); break;
                    case 'r': out += '\r'; advance(); break;
                    case 't': out += '\t'; advance(); break;
                    case 'u': {
                        advance();
                        std::uint32_t cp = hex4();
                        // A low surrogate that does not follow a high one is rejected, at its last
                        // hex digit.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at("lone leading surrogate in hex escape", last());
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                                fail_at("unexpected end of hex escape", last());
                            advance();
                            advance();
                            std::uint32_t lo = hex4();
                            if (lo < 0xDC00 || lo > 0xDFFF) fail_at("lone leading surrogate in hex escape", last());
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        put_utf8(out, cp);
                        break;
                    }
                    default:
                        fail_here("invalid escape");
                }
                continue;
            }
            if (c >= 0x80) {
                utf8_sequence(out);
                continue;
            }
            out += static_cast<char>(c);
            advance();
        }
    }
};

std::string debug_string(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// A real as type errors show it: the shortest digits that read back, never
// with an exponent, and ".0" when there is no fraction ("1000.0",
// "100000000000000000000.0", "0.000001").
std::string float_text(const std::string& literal) {
    // to_chars with only a format and no precision gives the shortest fixed-notation digits that
    // read back to the same double; 400 bytes fits any double in fixed notation.
    double d = std::strtod(literal.c_str(), nullptr);
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string t(buf, r.ptr);
    if (t.find('.') == std::string::npos) t += ".0";
    return t;
}

}  // namespace

// Parses the whole text at once; the first error throws.
Value parse(std::string_view text) { return Parser(text).document(); }

// Produces the wording used after "invalid type:". For example, an integer becomes integer `7`, a
// real literal 1e3 becomes floating point `1000.0`, and arrays and objects become sequence and
// map.
std::string describe(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Value::Kind::Number:
            if (v.integer) return "integer `" + v.text + "`";
            return "floating point `" + float_text(v.text) + "`";
        case Value::Kind::String: return "string " + debug_string(v.text);
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

namespace {
// Containers are blamed at their opening bracket and scalars at their last byte.
Pos fault_pos(const Value& v) {
    if (v.kind == Value::Kind::Array || v.kind == Value::Kind::Object) return v.begin;
    return v.end;
}
}  // namespace

[[noreturn]] void invalid_type(const Value& v, const std::string& wanted) {
    fail_at("invalid type: " + describe(v) + ", expected " + wanted, fault_pos(v));
}

std::string as_string(const Value& v) {
    if (v.kind != Value::Kind::String) invalid_type(v, "a string");
    return v.text;
}

bool as_bool(const Value& v) {
    if (v.kind != Value::Kind::Bool) invalid_type(v, "a boolean");
    return v.boolean;
}

namespace {
// Requires an integer Number, then parses it into T. A value outside T's range fails as "invalid
// value": "4294967296" for u32, or "-1" for any unsigned type.
template <class T>
T whole(const Value& v, const char* wanted) {
    if (v.kind != Value::Kind::Number || !v.integer) invalid_type(v, wanted);
    T x{};
    auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), x);
    if (r.ec != std::errc() || r.ptr != v.text.data() + v.text.size())
        fail_at("invalid value: integer `" + v.text + "`, expected " + wanted, fault_pos(v));
    return x;
}
}  // namespace

std::uint32_t as_u32(const Value& v) { return whole<std::uint32_t>(v, "u32"); }
std::int32_t as_i32(const Value& v) { return whole<std::int32_t>(v, "i32"); }
std::uint64_t as_u64(const Value& v) { return whole<std::uint64_t>(v, "u64"); }

// Accepts integers and reals. An integer flagged as such is known to fit 64 bits, so its
// from_chars cannot fail; the 64-bit value is then rounded to float. Reals go through strtod and
// are narrowed to float.
float as_f32(const Value& v) {
    if (v.kind != Value::Kind::Number) invalid_type(v, "f32");
    if (v.integer) {
        // Whole numbers go through their exact 64-bit value, as written.
        if (v.text[0] == '-') {
            std::int64_t x = 0;
            std::from_chars(v.text.data(), v.text.data() + v.text.size(), x);
            return static_cast<float>(x);
        }
        std::uint64_t x = 0;
        std::from_chars(v.text.data(), v.text.data() + v.text.size(), x);
        return static_cast<float>(x);
    }
    return static_cast<float>(std::strtod(v.text.c_str(), nullptr));
}

// For an object, each key is checked for duplicates and given to the first field with that name,
// in member order. Unknown keys are ignored, and a missing required field fails at the object's
// end. For an array, items fill fields by position. With 3 fields, 2 items and field 2
// required_in_array, the error is "invalid length 2, expected struct R with 3 elements". Extra
// items fail at the first extra item.
void read_record(const Value& v, const char* record_name, const std::vector<Field>& fields) {
    const std::string expected = std::string("struct ") + record_name;
    if (v.kind == Value::Kind::Object) {
        // The views point into the members' own keys, which outlive this call.
        std::unordered_set<std::string_view> seen;
        seen.reserve(v.members.size());
        std::vector<bool> given(fields.size(), false);
        for (const Member& m : v.members) {
            if (!seen.insert(m.key).second) fail_at("duplicate field `" + m.key + "`", m.key_end);
            for (size_t f = 0; f < fields.size(); ++f) {
                if (m.key == fields[f].name) {
                    given[f] = true;
                    fields[f].set(*m.value);
                    break;
                }
            }
        }
        for (size_t f = 0; f < fields.size(); ++f) {
            if (fields[f].required && !given[f])
                fail_at(std::string("missing field `") + fields[f].name + "`", v.end);
        }
        return;
    }
    if (v.kind == Value::Kind::Array) {
        const size_t n = v.items.size();
        for (size_t f = 0; f < fields.size(); ++f) {
            if (f < n) {
                fields[f].set(v.items[f]);
            } else if (fields[f].required_in_array) {
                fail_at("invalid length " + std::to_string(f) + ", expected " + expected + " with " +
                            std::to_string(fields.size()) + " elements",
                        v.end);
            }
        }
        // At this point every field has been handled, so only items beyond the field count are
        // left to reject.
        if (n > fields.size()) fail_at("trailing characters", v.items[fields.size()].begin);
        return;
    }
    invalid_type(v, expected);
}

}  // namespace kyo::json
