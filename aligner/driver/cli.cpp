/*
 * Parses the kyo-aligner argument list against a static table of two subcommands and their
 * options. The result is either a filled Align or AlignBatch, or an Exit holding text and a
 * status. parse decides from the first argument: the global help and version flags, the "help"
 * command, or a subcommand name, whose remaining arguments parse_subcommand checks one at a time.
 * Parsing, usage lines, help rows and error texts are all built from the same table through
 * option_label, usage_line and rows. An option added there therefore shows up everywhere at once.
 * Every error has status 2 and ends with the usage line of the subcommand in play.
 */
#include "driver/cli.hpp"

#include <algorithm>
#include <map>

#include "driver/env_text.hpp"

namespace kyo::cli {

namespace {

// value_name decides how the option parses: with one, the value follows '=' or comes as the next
// argument; without one, the option is a switch that refuses '='.
struct OptionSpec {
    const char* name;        // without the leading "--"
    const char* value_name;  // nullptr for a switch
    bool required;
    const char* help;
};

struct SubcommandSpec {
    const char* name;
    const char* about;
    std::vector<OptionSpec> options;
};

// Built once on first use; the order of entries is the order of commands in the program help and
// of options in usage lines and subcommand help.
const std::vector<SubcommandSpec>& subcommands() {
    static const std::vector<SubcommandSpec> specs = {
        {"align",
         "Align a Zorva transcript to an audio file and write word-level timestamps",
         {
             {"bundle", "BUNDLE", true, "Path to a .kyo alignment bundle"},
             {"audio", "AUDIO", true, "Path to the input audio file. It will be converted to 16 kHz mono PCM"},
             {"transcript", "TRANSCRIPT", true, "Path to the transcript text produced by Kyo Zorva"},
             {"ctc-alignment", "CTC_ALIGNMENT", false,
              "Optional kyo_align_ctc_v1 TSV handoff from Kyo Zorva; skips acoustic inference"},
             {"out", "OUT", true, "Output directory for words.json and alignment.json"},
             {"srt", nullptr, false, "Also write aligned.srt"},
             {"vtt", nullptr, false, "Also write aligned.vtt"},
         }},
        {"align-batch",
         "Align multiple Zorva transcripts from a JSONL manifest",
         {
             {"bundle", "BUNDLE", true, "Path to a .kyo alignment bundle"},
             {"manifest", "MANIFEST", true, "JSONL rows with id, audio, and transcript_text or transcript fields"},
             {"out", "OUT", true, "Output root; each item writes to <out>/<id>/"},
             {"srt", nullptr, false, "Also write aligned.srt for each item"},
             {"vtt", nullptr, false, "Also write aligned.vtt for each item"},
         }},
    };
    return specs;
}

// Exact, case-sensitive match on the name; any unknown name gives nullptr, which callers turn into
// "unrecognized subcommand" or the program help.
const SubcommandSpec* find_subcommand(const std::string& name) {
    for (const auto& s : subcommands())
        if (name == s.name) return &s;
    return nullptr;
}

// {"bundle", "BUNDLE"} gives "--bundle <BUNDLE>"; a switch such as srt gives just "--srt".
std::string option_label(const OptionSpec& o) {
    std::string s = "--";
    s.append(o.name);
    if (o.value_name) {
        s.append(" <");
        s.append(o.value_name);
        s.push_back('>');
    }
    return s;
}

// Only required options are listed, in table order. For align this is "Usage: kyo-aligner align
// [OPTIONS] --bundle <BUNDLE> --audio <AUDIO> --transcript <TRANSCRIPT> --out <OUT>".
std::string usage_line(const SubcommandSpec* sub) {
    std::string u = "Usage: ";
    u.append(kProgram);
    if (!sub) {
        u.append(" <COMMAND>\n");
        return u;
    }
    u.append(" ");
    u.append(sub->name);
    u.append(" [OPTIONS]");
    for (const auto& o : sub->options)
        if (o.required) {
            u.push_back(' ');
            u.append(option_label(o));
        }
    u.push_back('\n');
    return u;
}

// Two-column rows: the labels padded to a common width.
std::string rows(const std::vector<std::pair<std::string, std::string>>& items) {
    // The width is that of the longest label; each label gets its own padding plus two spaces.
    // With "-h, --help" (10) and "-V, --version" (13), the first is followed by 5 spaces and the
    // second by 2.
    size_t width = 0;
    for (const auto& [l, _] : items) width = std::max(width, l.size());
    std::string out;
    for (const auto& [l, h] : items) out += "  " + l + std::string(width - l.size() + 2, ' ') + h + "\n";
    return out;
}

std::string error_text(const std::string& message, const SubcommandSpec* sub) {
    return "error: " + message + "\n\n" + usage_line(sub) + "\nFor more information, try '--help'.\n";
}

std::variant<Cli, Exit> parse_subcommand(const SubcommandSpec& sub, const std::vector<std::string>& args,
                                         size_t first) {
    // values holds the text of each option given, empty for switches; seen records which names
    // appeared and catches duplicates.
    std::map<std::string, std::string> values;
    std::map<std::string, bool> seen;
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help stops parsing with status 0, but only if no earlier argument has already failed.
        if (a == "-h" || a == "--help") return Exit{0, subcommand_help(sub.name)};
        // Rejects positional words, a lone "-", "--" and any "-x" short form; each argument must
        // be a "--name" or "--name=value".
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            return Exit{2, error_text("unexpected argument '" + escape_controls(a) + "' found", &sub)};
        }
        const size_t eq = a.find('=');
        // The name is the text between "--" and the first '='. So "--out=dir" gives "out", and
        // "--=x" gives an empty name that matches no option.
        const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const OptionSpec* spec = nullptr;
        for (const auto& o : sub.options)
            if (name == o.name) spec = &o;
        if (!spec) return Exit{2, error_text("unexpected argument '--" + escape_controls(name) + "' found", &sub)};
        // operator[] inserts false for a new name. A repeat is refused even in a different form,
        // as in "--out a --out=b".
        if (seen[name])
            return Exit{2, error_text("the argument '" + option_label(*spec) + "' cannot be used multiple times", &sub)};
        seen[name] = true;
        if (!spec->value_name) {
            if (eq != std::string::npos)
                return Exit{2, error_text("unexpected value '" + escape_controls(a.substr(eq + 1)) + "' for '--" +
                                              name + "' found; no more were expected",
                                          &sub)};
            values[name] = "";
            continue;
        }
        if (eq != std::string::npos) {
            values[name] = a.substr(eq + 1);
            continue;
        }
        // A next argument longer than one character that starts with '-' counts as an option, so
        // "--out -x" fails. "--out -" takes "-" as the value, and "--out=-x" still works.
        if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-'))
            return Exit{2, error_text("a value is required for '" + option_label(*spec) + "' but none was supplied",
                                      &sub)};
        values[name] = args[++i];
    }
    std::vector<std::string> missing;
    // Every missing required option is named in one message, in table order.
    for (const auto& o : sub.options)
        if (o.required && !seen[o.name]) missing.push_back(option_label(o));
    if (!missing.empty()) {
        std::string msg = "the following required arguments were not provided:";
        for (const auto& m : missing) msg += "\n  " + m;
        return Exit{2, error_text(msg, &sub)};
    }
    // Gives nullopt only for an option that was not given. The dereferences below touch only
    // required options, which the check above guarantees.
    const auto opt = [&](const char* n) -> std::optional<std::string> {
        auto it = values.find(n);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    // The table has only two entries, so any name other than "align" here is align-batch.
    if (std::string(sub.name) == "align") {
        Align a;
        a.bundle = *opt("bundle");
        a.audio = *opt("audio");
        a.transcript = *opt("transcript");
        a.ctc_alignment = opt("ctc-alignment");
        a.out = *opt("out");
        // Switches are read from seen, since their entry in values is always empty.
        a.srt = seen["srt"];
        a.vtt = seen["vtt"];
        return Cli{a};
    }
    AlignBatch b;
    b.bundle = *opt("bundle");
    b.manifest = *opt("manifest");
    b.out = *opt("out");
    b.srt = seen["srt"];
    b.vtt = seen["vtt"];
    return Cli{b};
}

}  // namespace

std::string program_help() {
    std::string h = "Kyo Aligner local forced-alignment runtime\n\n" + usage_line(nullptr) + "\nCommands:\n";
    std::vector<std::pair<std::string, std::string>> cmds;
    for (const auto& s : subcommands()) cmds.emplace_back(s.name, s.about);
    // "help" is not in the table; it is added as a row here and handled only in parse.
    cmds.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    h += rows(cmds);
    h += "\nOptions:\n";
    h += rows({{"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
    return h;
}

std::string subcommand_help(const std::string& name) {
    const SubcommandSpec* sub = find_subcommand(name);
    // An unknown name falls back to the program help; parse itself passes only known names.
    if (!sub) return program_help();
    std::string h = std::string(sub->about) + "\n\n" + usage_line(sub) + "\nOptions:\n";
    std::vector<std::pair<std::string, std::string>> opts;
    // The four-space indent lines the option labels up after "-h, " in the "-h, --help" row.
    for (const auto& o : sub->options) opts.emplace_back("    " + option_label(o), o.help);
    opts.emplace_back("-h, --help", "Print help");
    h += rows(opts);
    return h;
}

std::variant<Cli, Exit> parse(const std::vector<std::string>& args) {
    // No arguments at all prints the program help but with status 2, which the header sends to
    // standard error.
    if (args.empty()) return Exit{2, program_help()};
    const std::string& first = args[0];
    if (first == "-h" || first == "--help") return Exit{0, program_help()};
    if (first == "-V" || first == "--version") return Exit{0, std::string(kProgram) + " " + kVersion + "\n"};
    // "help" accepts at most one further argument, which must be a known subcommand; "help help"
    // prints the program help.
    if (first == "help") {
        if (args.size() == 1) return Exit{0, program_help()};
        if (args[1] == "help") return Exit{0, program_help()};
        if (!find_subcommand(args[1]))
            return Exit{2, error_text("unrecognized subcommand '" + escape_controls(args[1]) + "'", nullptr)};
        if (args.size() > 2)
            return Exit{2, error_text("unexpected argument '" + escape_controls(args[2]) + "' found", nullptr)};
        return Exit{0, subcommand_help(args[1])};
    }
    if (const SubcommandSpec* sub = find_subcommand(first)) return parse_subcommand(*sub, args, 1);
    // The global flags are recognised only in first place. An unknown first word starting with '-'
    // is an unexpected argument, and any other word is an unrecognized subcommand.
    if (first.size() > 1 && first[0] == '-')
        return Exit{2, error_text("unexpected argument '" + escape_controls(first) + "' found", nullptr)};
    return Exit{2, error_text("unrecognized subcommand '" + escape_controls(first) + "'", nullptr)};
}

}  // namespace kyo::cli
