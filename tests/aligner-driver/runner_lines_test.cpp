/*
 * Tests how runner output is split into lines. LineSplitter cuts a byte stream at LF, CR or CR LF
 * and keeps at most kRunnerLineKeep bytes of each line. It never cuts inside a UTF-8 character and
 * reports how many bytes it dropped. Each case is fed in pieces of 1, 7, 8192 and 1 MiB bytes to
 * show the result does not depend on how the bytes arrive. The file also tests that
 * drain_runner_pipes reads both pipes of a child to their ends. Finally, it checks that
 * FirstPrefixedNumber gives the same shape from a text split in two as from the whole text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/child_process.hpp"
#include "driver/runner_capture.hpp"
#include "driver/runner_lines.hpp"

using namespace kyo;

namespace {

// One emitted line: the bytes kept and the count of bytes dropped past the bound.
struct Line {
    std::string text;
    std::uint64_t dropped;
    bool operator==(const Line&) const = default;
};

// The lines of `bytes` fed in pieces of `piece` bytes.
std::vector<Line> split(const std::string& bytes, size_t piece) {
    std::vector<Line> lines;
    LineSplitter s;
    auto keep = [&](std::string_view l, std::uint64_t dropped) { lines.push_back({std::string(l), dropped}); };
    // substr stops at the end of the text, so the last piece may be shorter than `piece`.
    for (size_t at = 0; at < bytes.size(); at += piece) s.feed(std::string_view(bytes).substr(at, piece), keep);
    // finish hands over a last line that had no line end.
    s.finish(keep);
    return lines;
}

}  // namespace

TEST(RunnerLines, SplitsAndBoundsLinesHoweverTheBytesArrive) {
    const size_t keep = kRunnerLineKeep;
    const std::string big(keep + 5000, 'x');
    // "é" (2 bytes) and "€" (3 bytes) across the bound: the cut falls before them.
    const std::string e_at_bound = std::string(keep - 1, 'a') + "\xC3\xA9" + "tail";
    const std::string euro_at_bound = std::string(keep - 2, 'a') + "\xE2\x82\xAC" + "tail";
    // A 4-byte character whose first 1, 2 or 3 bytes fit.
    auto emoji_at = [&](size_t before) { return std::string(before, 'a') + "\xF0\x9F\x98\x80" + "tail"; };
    // Each CR ends a line with nothing dropped, so all 2000 redraws appear before "bad pcm".
    std::string progress;  // a progress bar redrawn with carriage returns, then a reason
    std::vector<Line> progress_lines;
    for (int i = 0; i < 2000; ++i) {
        progress += "progress " + std::to_string(i % 100) + "%\r";
        progress_lines.push_back({"progress " + std::to_string(i % 100) + "%", 0});
    }
    progress_lines.push_back({"bad pcm", 0});
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Line> lines;
    } cases[] = {
        {"lines end at LF, CR or CR LF; a last line without an end",
         "a\r\nb\n\nc\rd\nlast", {{"a", 0}, {"b", 0}, {"", 0}, {"c", 0}, {"d", 0}, {"last", 0}}},
        {"a last line ends at its CR", "a\r\nlast\r", {{"a", 0}, {"last", 0}}},
        {"CR CR LF is two lines, LF CR too", "a\r\r\nb\n\rc", {{"a", 0}, {"", 0}, {"b", 0}, {"", 0}, {"c", 0}}},
        {"progress redrawn with CR, then a reason", progress + "bad pcm\n", progress_lines},
        {"a CR ends a long line", std::string(keep + 10, 'z') + "\rnext", {{std::string(keep, 'z'), 10}, {"next", 0}}},
        {"nothing", "", {}},
        {"a final line feed makes no empty line", "a\n", {{"a", 0}}},
        {"a line of exactly the bound", std::string(keep, 'y') + "\n", {{std::string(keep, 'y'), 0}}},
        {"a line one byte over the bound", std::string(keep + 1, 'y') + "\n", {{std::string(keep, 'y'), 1}}},
        {"a long line keeps its head and counts the rest", big + "\nnext\n",
         {{std::string(keep, 'x'), 5000}, {"next", 0}}},
        {"a long last line without LF", big, {{std::string(keep, 'x'), 5000}}},
        {"a cut never splits a 2-byte character", e_at_bound + "\n", {{std::string(keep - 1, 'a'), 6}}},
        {"a cut never splits a 3-byte character", euro_at_bound + "\n", {{std::string(keep - 2, 'a'), 7}}},
        {"a cut never splits a 4-byte character (1 byte fits)", emoji_at(keep - 1) + "\n",
         {{std::string(keep - 1, 'a'), 8}}},
        {"a cut never splits a 4-byte character (2 bytes fit)", emoji_at(keep - 2) + "\n",
         {{std::string(keep - 2, 'a'), 8}}},
        {"a cut never splits a 4-byte character (3 bytes fit)", emoji_at(keep - 3) + "\n",
         {{std::string(keep - 3, 'a'), 8}}},
        {"a 4-byte character that fits whole is kept", emoji_at(keep - 4) + "\n",
         {{std::string(keep - 4, 'a') + "\xF0\x9F\x98\x80", 4}}},
    };
    for (const auto& c : cases)
        for (size_t piece : {size_t(1), size_t(7), size_t(8192), size_t(1) << 20}) {
            // Byte-at-a-time feeding is skipped for inputs over 100000 bytes; the three larger
            // piece sizes still cover those inputs.
            if (piece == 1 && c.bytes.size() > 100000) continue;
            EXPECT_EQ(split(c.bytes, piece), c.lines) << c.what << ", pieces of " << piece;
        }
    // A note is added only when bytes were dropped, and the word "bytes" is kept even for a count
    // of 1.
    EXPECT_EQ(runner_line_text("abc", 0), "abc");
    EXPECT_EQ(runner_line_text("abc", 12), "abc [cut: 12 more bytes]");
    EXPECT_EQ(runner_line_text("abc", 1), "abc [cut: 1 more bytes]");
}

// The runner may close one stream early and go on writing the other: both
// are read to their ends, and the reading ends only when both have.
TEST(RunnerLines, BothPipesAreReadToTheirEnds) {
    // Each script writes 300000 bytes, more than a Linux pipe's default 64 KiB buffer, to a stream
    // still open. It would block unless that pipe is drained. Counts: "1234" gives 4; 300000 plus
    // "end" gives 300003; "a\n" plus the 3 non-UTF-8 bytes plus 300000 gives 300005.
    struct Case {
        const char* what;
        const char* script;
        size_t out, err;
    } cases[] = {
        {"stdout closed first", "printf 1234; exec 1>&-; head -c 300000 /dev/zero >&2; printf end >&2", 4, 300003},
        {"stderr closed first", "printf 12 >&2; exec 2>&-; head -c 300000 /dev/zero; printf end", 300003, 2},
        {"a line that is not UTF-8 between others", "printf 'a\\n\\xff\\xfe\\n'; head -c 300000 /dev/zero",
         300005, 0},
    };
    for (const Case& c : cases) {
        ChildProcess child = ChildProcess::spawn({"/bin/bash", "-c", c.script});
        size_t out = 0, err = 0;
        const PipeErrors errors = drain_runner_pipes(
            child, [&](std::string_view b) { out += b.size(); }, [&](std::string_view b) { err += b.size(); });
        // Zero error codes mean neither pipe hit a read error.
        EXPECT_EQ(errors.out, 0) << c.what;
        EXPECT_EQ(errors.err, 0) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        // A runner left blocked on a pipe is killed when `child` goes.
        if (out == c.out && err == c.err) EXPECT_TRUE(exit_success(child.wait())) << c.what;
    }
}

TEST(RunnerLines, ShapeFromPiecesEqualsShapeFromTheWholeText) {
    const std::string texts[] = {
        "omni ctc transcribe ok: samples=16000 frames=49 vocab=32 ids=0",
        "vocab=7 first\nthen frames=3",
        "frames= vocab=3 frames=4",  // the first "frames=" has no digits: no shape
        "frames=0000000000000000000000000049 vocab=000",
        "frames=99999999999999999999999 vocab=3",
        "frames=18446744073709551615 vocab=18446744073709551616",
        "fraframes=5 vvocab=6",
        "frames=6 only",
        "",
    };
    for (const std::string& text : texts) {
        const auto whole = parse_native_runner_shape(text);
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            // New trackers for each cut, so the state from one split cannot carry into the next.
            FirstPrefixedNumber frames("frames="), vocab("vocab=");
            for (auto part : {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)}) {
                frames.feed(part);
                vocab.feed(part);
            }
            // The two trackers' texts are joined by a space and parsed as one line. This must
            // agree with parsing the whole text, including no shape for "frames=" with no digits,
            // the first-prefix rule, and a vocab one past the largest 64-bit value.
            const auto pieces = parse_native_runner_shape(frames.text() + " " + vocab.text());
            ASSERT_EQ(pieces.has_value(), whole.has_value()) << text << " cut at " << cut;
            if (whole) {
                EXPECT_EQ(pieces->frames, whole->frames) << text;
                EXPECT_EQ(pieces->vocab, whole->vocab) << text;
            }
        }
    }
}
