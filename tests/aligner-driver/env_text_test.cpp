#include <gtest/gtest.h>

#include "core/error.hpp"
#include "driver/env_text.hpp"

using namespace kyo;

// Every control character (C0 up to 0x1F, DEL, C1 up to U+009F) is
// escaped; the characters just outside those ranges, quotes and
// backslashes stay as they are; a byte that is not UTF-8 becomes the
// replacement character U+FFFD itself, never an escape of it.
TEST(EscapeControls, ControlsEscapedTheRestAsItIs) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain /path/é€😀", "plain /path/é€😀"},
        {std::string("\0", 1), "\\0"},
        {"\x01\x1f", "\\u{1}\\u{1f}"},
        {"\t\n\r", "\\t\\n\\r"},
        {"\x1b[31mred\a", "\\u{1b}[31mred\\u{7}"},
        {" ~\x7f", " ~\\u{7f}"},
        {"\xc2\x80|\xc2\x9b|\xc2\x9f|\xc2\xa0", "\\u{80}|\\u{9b}|\\u{9f}|\xc2\xa0"},
        {"say \"hi\" C:\\dir\\", "say \"hi\" C:\\dir\\"},
        {"\\u{1b} written out", "\\u{1b} written out"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xe2\x82", "\xef\xbf\xbd"},
        {"\xc0\xaf\x1b", "\xef\xbf\xbd\xef\xbf\xbd\\u{1b}"},
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
    // Escaping twice changes nothing more.
    for (const Case& c : cases) EXPECT_EQ(escape_controls(c.out), c.out) << c.in;
}

TEST(EscapeControls, QuoteTextEscapesQuotesAndBackslashesToo) {
    EXPECT_EQ(quote_text("a \"b\" \\c\x1b\xc2\x9f"), "\"a \\\"b\\\" \\\\c\\u{1b}\\u{9f}\"");
}

// The error report on the terminal: every message of the chain escaped,
// the report's own line breaks kept.
TEST(EscapeControls, TerminalErrorReport) {
    const Error e("open wav /tmp/\x1b[31mx.wav\n", Error("read \xff", Error("No such file or directory")));
    EXPECT_EQ(terminal_error_report(e),
              "Error: open wav /tmp/\\u{1b}[31mx.wav\\n\n\nCaused by:\n    0: read \xef\xbf\xbd\n"
              "    1: No such file or directory\n");
    EXPECT_EQ(terminal_error_report(Error("audio file does not exist: a\tb")),
              "Error: audio file does not exist: a\\tb\n");
}
