/*
 * Checks the command-line parser, which turns an argument list into either a Cli holding an Align
 * or AlignBatch command, or an Exit carrying a status and the text to print. The tests cover
 * option values written as --opt=value or as the following argument, switches, the help and
 * version texts with their statuses, and how control characters echoed back in error messages are
 * escaped. status_of folds both outcomes into one int, so a whole table of argument lists can be
 * checked in a single loop.
 */
#include "driver/cli.hpp"

#include <gtest/gtest.h>

using kyo::cli::Align;
using kyo::cli::AlignBatch;
using kyo::cli::Cli;
using kyo::cli::Exit;

namespace {

// Takes the vector by value so the tests can pass brace lists directly.
std::variant<Cli, Exit> parse(std::vector<std::string> args) { return kyo::cli::parse(args); }

// The tables only expect 0 or 2 as exit statuses, so -1 cannot be mistaken for one; it marks a
// parse that produced a command to run.
int status_of(std::vector<std::string> args) {
    auto r = parse(std::move(args));
    if (auto* e = std::get_if<Exit>(&r)) return e->status;
    return -1;  // a command to run
}

}  // namespace

TEST(Cli, ParsesAlign) {
    // Mixes both value forms (--out=o attached, the rest taking the next argument), sets the --vtt
    // switch and leaves --srt off.
    auto r = parse({"align", "--out=o", "--bundle", "b.kyo", "--audio", "a.wav", "--transcript", "t.txt", "--vtt",
                    "--ctc-alignment", "h.tsv"});
    ASSERT_TRUE(std::holds_alternative<Cli>(r));
    const auto& a = std::get<Align>(std::get<Cli>(r).command);
    EXPECT_EQ(a.bundle, "b.kyo");
    EXPECT_EQ(a.audio, "a.wav");
    EXPECT_EQ(a.transcript, "t.txt");
    EXPECT_EQ(a.out, "o");
    // ctc_alignment is optional: here it holds the given path, and the second parse shows it stays
    // empty when the option is absent.
    EXPECT_EQ(a.ctc_alignment, "h.tsv");
    EXPECT_FALSE(a.srt);
    EXPECT_TRUE(a.vtt);
    // Paths are kept as typed, bytes included.
    auto r2 = parse({"align", "--bundle", "b\xff", "--audio", "-", "--transcript", "t", "--out", ""});
    ASSERT_TRUE(std::holds_alternative<Cli>(r2));
    EXPECT_EQ(std::get<Align>(std::get<Cli>(r2).command).bundle, "b\xff");
    EXPECT_FALSE(std::get<Align>(std::get<Cli>(r2).command).ctc_alignment);
}

TEST(Cli, ParsesAlignBatch) {
    auto r = parse({"align-batch", "--bundle", "b", "--manifest", "m.jsonl", "--out", "o", "--srt"});
    ASSERT_TRUE(std::holds_alternative<Cli>(r));
    const auto& b = std::get<AlignBatch>(std::get<Cli>(r).command);
    EXPECT_EQ(b.manifest, "m.jsonl");
    EXPECT_TRUE(b.srt);
    EXPECT_FALSE(b.vtt);
}

// Status 0 is for help and version requests, 2 for every usage error. --version only works before
// a subcommand, an option name where a value is expected counts as a missing value, and short
// forms other than -h and -V, as well as stray positionals, are rejected.
TEST(Cli, StatusesAndTexts) {
    const std::vector<std::string> full = {"align", "--bundle", "b", "--audio", "a", "--transcript", "t", "--out", "o"};
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{"--help"}, 0},
        {{"-h"}, 0},
        {{"help"}, 0},
        {{"help", "align"}, 0},
        {{"help", "nope"}, 2},
        {{"--version"}, 0},
        {{"-V"}, 0},
        {{"align", "--version"}, 2},
        {{"align", "--help"}, 0},
        {{"align-batch", "-h"}, 0},
        {{"align", "--bundle", "b", "--audio", "a", "--transcript", "t"}, 2},
        {{"nope"}, 2},
        {{"--bundle", "b"}, 2},
        {{"align", "--bundle"}, 2},
        {{"align", "--bundle", "--out", "o"}, 2},
        {{"align", "-b", "x"}, 2},
        {{"align", "pos"}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(status_of(c.args), c.status) << testing::PrintToString(c.args);
    auto with = [&](std::vector<std::string> extra) {
        auto v = full;
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    // The complete argument set parses to a command. Each addition then turns it into status 2: a
    // value on a switch, a repeated switch, a repeated option, or an option that only align-batch
    // accepts.
    EXPECT_EQ(status_of(full), -1);
    EXPECT_EQ(status_of(with({"--srt=yes"})), 2);
    EXPECT_EQ(status_of(with({"--srt", "--srt"})), 2);
    EXPECT_EQ(status_of(with({"--out", "o2"})), 2);
    EXPECT_EQ(status_of(with({"--manifest", "m"})), 2);

    EXPECT_EQ(std::get<Exit>(parse({"--version"})).text, "kyo-aligner 0.1.0\n");
    // No arguments prints the same top-level help as --help, but with status 2, as the table
    // shows.
    const std::string help = std::get<Exit>(parse({})).text;
    EXPECT_EQ(help, std::get<Exit>(parse({"--help"})).text);
    EXPECT_NE(help.find("Kyo Aligner local forced-alignment runtime"), std::string::npos);
    EXPECT_NE(help.find("align-batch  Align multiple Zorva transcripts from a JSONL manifest"), std::string::npos);
    // Subcommand help is identical whether it is reached through "help align" or "align --help".
    const std::string ah = std::get<Exit>(parse({"help", "align"})).text;
    EXPECT_EQ(ah, std::get<Exit>(parse({"align", "--help"})).text);
    // Options in table order, each with its value name and help text.
    const char* order[] = {"--bundle <BUNDLE>", "--audio <AUDIO>", "--transcript <TRANSCRIPT>",
                           "--ctc-alignment <CTC_ALIGNMENT>", "--out <OUT>", "--srt", "--vtt"};
    // Each search starts at the previous match, so the options must appear in this order after the
    // Options: heading. A missing one gives npos, which fails its check and also makes every later
    // search fail.
    size_t pos = ah.find("Options:");
    for (const char* o : order) {
        const size_t p = ah.find(o, pos);
        EXPECT_NE(p, std::string::npos) << o;
        pos = p;
    }
    EXPECT_NE(ah.find("Optional kyo_align_ctc_v1 TSV handoff from Kyo Zorva; skips acoustic inference"), std::string::npos);
    // A missing required option gives an error text that starts with "error: ", names --out <OUT>
    // and includes the align usage line.
    const std::string missing = std::get<Exit>(parse({"align", "--bundle", "b"})).text;
    EXPECT_EQ(missing.substr(0, 7), "error: ");
    EXPECT_NE(missing.find("--out <OUT>"), std::string::npos);
    EXPECT_NE(missing.find("Usage: kyo-aligner align"), std::string::npos);
}

// Whatever an error message echoes of the arguments reaches the terminal
// with its control characters escaped: an unknown subcommand, an unknown
// option, a switch's value and a stray argument.
TEST(Cli, EchoedArgumentsAreEscaped) {
    const std::string clear = "\x1b[2J\r\b\v";
    const std::string shown = "\\u{1b}[2J\\r\\u{8}\\u{b}";
    struct Case {
        std::vector<std::string> args;
        std::string echoed;
    } cases[] = {
        {{"x" + clear}, "unrecognized subcommand 'x" + shown + "'"},
        {{"-x" + clear}, "unexpected argument '-x" + shown + "' found"},
        {{"help", "x" + clear}, "unrecognized subcommand 'x" + shown + "'"},
        {{"help", "align", "x" + clear}, "unexpected argument 'x" + shown + "' found"},
        {{"align", "--x" + clear}, "unexpected argument '--x" + shown + "' found"},
        {{"align-batch", "--x" + clear + "=v"}, "unexpected argument '--x" + shown + "' found"},
        {{"align", "--srt=" + clear}, "unexpected value '" + shown + "' for '--srt' found"},
        {{"align-batch", "--vtt=" + clear}, "unexpected value '" + shown + "' for '--vtt' found"},
        {{"align", "p" + clear}, "unexpected argument 'p" + shown + "' found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Exit>(r));
        const Exit& e = std::get<Exit>(r);
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(e.text.find(c.echoed), std::string::npos) << e.text;
        // Beyond the echoed fragment, no byte of the whole message may be a control character
        // other than newline. Bytes of 0x80 and above pass this check.
        for (char ch : e.text)
            EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << "raw control " << int(ch);
    }
}
