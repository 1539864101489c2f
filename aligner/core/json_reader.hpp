// A strict JSON reader for the program's own input files (the bundle
// manifest, fixture emissions) and typed access to its values.
//
// The document is parsed whole into a tree that keeps, for every value, the
// place of its characters in the text, so that a later type or structure fault
// can still say where it was found. Every failure is a kyo::Error whose text
// ends with " at line {} column {}" (1-based line; the column counts bytes on
// that line, 1-based, of the byte where the fault was found):
//   - syntax faults point at the offending byte ("expected value", "trailing
//     characters", ...; end-of-input faults at the last byte, column 0 for an
//     empty text);
//   - nesting deeper than 128 arrays/objects: "recursion limit exceeded";
//   - a wrong type: "invalid type: {found}, expected {wanted}", at the last
//     byte of a scalar value or at the opening bracket of an array/object;
//   - records: "duplicate field `{}`" at the closing quote of the repeated
//     key, "missing field `{}`" at the closing brace, "invalid length {},
//     expected struct X with N elements" at the closing bracket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kyo::json {

// Place of one byte of the text.
struct Pos {
    std::uint64_t line = 1;
    std::uint64_t column = 0;
};

struct Value;

struct Member {
    std::string key;
    Pos key_end;  // the key's closing quote
    std::unique_ptr<Value> value;
};

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    // Number: the literal as written; integer when it has no fraction and no
    // exponent.
    std::string text;  // Number literal or String contents (decoded UTF-8)
    bool integer = false;
    std::vector<Value> items;     // Array
    std::vector<Member> members;  // Object, in file order
    Pos begin;  // first byte
    Pos end;    // last byte (closing quote/bracket/brace, last digit, ...)
};

// Parses one JSON document (`text` must hold exactly one value, white space
// around it allowed). Throws kyo::Error.
Value parse(std::string_view text);

// An error positioned at `at`.
[[noreturn]] void fail_at(const std::string& message, Pos at);
// "invalid type: {found}, expected {wanted}" for `v`.
[[noreturn]] void invalid_type(const Value& v, const std::string& wanted);
// How `v` is named in a type error ("null", "integer `5`", "sequence", ...).
std::string describe(const Value& v);

// Typed readers; each throws the positioned type error.
std::string as_string(const Value& v);
bool as_bool(const Value& v);
std::uint32_t as_u32(const Value& v);
std::int32_t as_i32(const Value& v);
std::uint64_t as_u64(const Value& v);
float as_f32(const Value& v);
// A JSON array, each element read by `elem`.
template <class T, class Fn>
std::vector<T> as_list(const Value& v, Fn&& elem) {
    if (v.kind != Value::Kind::Array) invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const Value& item : v.items) out.push_back(elem(item));
    return out;
}

// One field of a record, for read_record.
struct Field {
    const char* name;
    // Required: an absent key is "missing field"; in the array form the
    // element must be present.
    bool required = false;
    // Whether the array form must hold this element (default fields and
    // most optional fields may be left out at the end).
    bool required_in_array = false;
    // Called with the value when the field is given (null included: the
    // reader decides whether null is allowed).
    std::function<void(const Value&)> set;
};

// Reads a record written as an object (keys matched exactly, unknown keys
// ignored, repeated keys refused) or as an array of its fields in declaration
// order (trailing non-required fields may be left out).
void read_record(const Value& v, const char* record_name, const std::vector<Field>& fields);

// Field helpers: the value of an optional field (null or absent: not set).
template <class Fn>
auto optional_of(const Value& v, Fn&& read) -> std::optional<decltype(read(v))> {
    if (v.kind == Value::Kind::Null) return std::nullopt;
    return read(v);
}

}  // namespace kyo::json
