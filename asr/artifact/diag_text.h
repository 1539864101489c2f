// Names and paths as they appear in diagnostic lines.
#pragma once

#include <string>

// text with every control character (below 0x20, and 0x7F) written as an
// escape (\n, \r, \t, else \xNN), so that a name read from a file or a path
// holding a line break cannot start a line of its own.
std::string kha_escaped(const std::string& text);
