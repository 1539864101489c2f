// The command line of kyo-aligner: `align` and `align-batch`, help and
// version, and the parser's error texts (exit status 2).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kyo::cli {

inline constexpr const char* kProgram = "kyo-aligner";
inline constexpr const char* kVersion = "0.1.0";

struct Align {
    std::string bundle;
    std::string audio;
    std::string transcript;
    std::optional<std::string> ctc_alignment;
    std::string out;
    bool srt = false;
    bool vtt = false;
};

struct AlignBatch {
    std::string bundle;
    std::string manifest;
    std::string out;
    bool srt = false;
    bool vtt = false;
};

using Command = std::variant<Align, AlignBatch>;

struct Cli {
    Command command;
};

// What the parser decided when no command runs: text for standard output
// (status 0: help, version) or standard error (status 2: errors, and the help
// when there is no argument at all).
struct Exit {
    int status = 0;
    std::string text;
};

// Parses the arguments after the program name.
std::variant<Cli, Exit> parse(const std::vector<std::string>& args);

// The help texts (program, "align", "align-batch").
std::string program_help();
std::string subcommand_help(const std::string& name);

}  // namespace kyo::cli
