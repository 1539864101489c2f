// Ordered JSON (nlohmann::ordered_json, whose objects keep their keys in the
// order they came) read and merged in time linear in its size. An ordered_json
// object finds a key by a scan of the keys it has, so its own parse, or n keys
// set one by one, take time in proportion to n²: an object of 100,000 keys held
// a thread for about ten seconds each time it was read or copied key by key.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace kyo_ordered_json {

// The most arrays and objects a text may hold one inside another. nlohmann's
// copy, compare and dump recurse a level at a time, so a value nested
// 100,000 deep ends the process that copies or writes it; no real request or
// setting comes near this bound.
constexpr size_t max_depth = 512;

// The value of a JSON text, as nlohmann::ordered_json::parse(text) gives it
// (a key given twice keeps its first place and its last value) and with its
// errors (nlohmann::json parse_error); a text nested deeper than max_depth is
// refused with a parse_error naming the bound.
nlohmann::ordered_json parse(std::string_view text);

// Every entry of from (an object) set in to (an object) as to[key] = value
// would set it: a key to has keeps its place and takes the new value, the
// others follow in from's order.
void set_all(nlohmann::ordered_json & to, nlohmann::ordered_json && from);

} // namespace kyo_ordered_json
