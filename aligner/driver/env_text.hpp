// Small text helpers for the driver's environment switches and messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kyo {

class Error;

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// `s` without Unicode White_Space at both ends (invalid UTF-8 is left alone).
std::string trim_unicode(std::string_view s);
// `s` without Unicode White_Space at its end.
std::string trim_end_unicode(std::string_view s);
// `s` without ASCII white space at both ends.
std::string_view trim_ascii(std::string_view s);
// Full Unicode lower-casing (root locale).
std::string lower_unicode(std::string_view s);
// ASCII letters lower-cased, everything else unchanged.
std::string lower_ascii(std::string_view s);
// `s` in double quotes with backslash escapes for quotes, backslashes and
// control characters (the form used in messages naming a value).
std::string quote_text(std::string_view s);
// `s` as it may reach a terminal: every control character (C0, DEL and C1,
// a tab and a carriage return included) as an escape ("\t", "\r", "\n",
// "\0", else "\u{1b}"), every ill-formed UTF-8 sequence as U+FFFD, the rest
// unchanged.
std::string escape_controls(std::string_view s);

// The program's error report (Error::report) with every message passed
// through escape_controls: the paths, ids and bundle texts that messages
// quote reach the terminal without a raw control character.
std::string terminal_error_report(const Error& error);

// The value of an environment variable as text; unset and values that are
// not valid UTF-8 both give none.
std::optional<std::string> env_text(const char* name);

}  // namespace kyo
