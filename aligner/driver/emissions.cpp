/*
 * Builds emission matrices and reads and checks kyo_align_ctc_v1 alignment tables. A matrix holds
 * either ready log-probability rows or flat raw logits with one log normaliser per frame, so each
 * log-probability is a single subtraction. The fixture path resolves the bundle's emissions file
 * and parses its JSON. It then converts the rows to log-probabilities by format, checks the token
 * count, picks a frame shift and builds through from_log_probs. read_ctc_alignment_tsv only
 * parses, so check_alignment_table must follow it against the target ids before the spans can be
 * relied on.
 */
#include "driver/emissions.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/ctc.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/json_reader.hpp"
#include "core/manifest.hpp"
#include "core/unicode.hpp"
#include "driver/runner_resolve.hpp"
#include "driver/env_text.hpp"

namespace kyo {

namespace {

// The floor keeps log away from zero; ln(1e-30) is about -69.08, the lowest value any fixture
// probability can become.
constexpr float kProbFloor = 1e-30f;

}  // namespace

// A max-shifted log-sum-exp: subtracting m keeps every exp at most 1, so large logits cannot
// overflow. For {1000, 1000}, m = 1000 and s = 2, giving about 1000.693, where exp(1000) alone
// would be infinite. A row of only -inf gives NaN terms; the sum then falls to the floor and the
// result stays -inf.
float log_normalizer(const float* row, std::size_t n) {
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < n; ++k) {
        if (row[k] > m) m = row[k];  // NaN never wins
    }
    float s = 0.0f;
    for (std::size_t k = 0; k < n; ++k) s += std::exp(row[k] - m);
    return m + std::log(std::fmax(s, kProbFloor));  // a NaN sum counts as below the floor
}

std::vector<float> log_softmax(std::vector<float> row) {
    // The empty check comes first; with no values the normaliser would be -inf.
    if (row.empty()) return row;
    const float norm = log_normalizer(row.data(), row.size());
    // For {0, ln 3} the normaliser is ln 4, so the row becomes {ln 0.25, ln 0.75}, whose
    // exponentials sum to 1.
    for (float& x : row) x -= norm;
    return row;
}

std::vector<std::vector<float>> normalize_emission_values(std::vector<std::vector<float>> rows) {
    for (auto& row : rows) {
        // Zero, negative and NaN values all become ln(1e-30). Rows are not renormalised, so
        // probabilities that do not sum to 1 keep that error in log form.
        for (float& p : row) p = std::log(std::fmax(p, kProbFloor));
    }
    return rows;
}

EmissionMatrix EmissionMatrix::from_log_probs(std::vector<std::vector<float>> rows, std::string backend,
                                              float frame_shift_sec) {
    if (rows.empty()) throw Error("emissions are empty");
    if (rows.front().empty()) throw Error("emission vocab is empty");
    // The first row sets the vocab size, and each later row must match it. The values themselves
    // are stored without any check that they are log-probabilities.
    const size_t vocab = rows.front().size();
    for (size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].size() != vocab) throw Error("emission row " + std::to_string(i) + " has inconsistent vocab size");
    }
    EmissionMatrix m;
    m.backend = std::move(backend);
    m.values = LogProbRows{std::move(rows)};
    m.frame_shift_sec = frame_shift_sec;
    return m;
}

EmissionMatrix EmissionMatrix::from_raw_logits(std::vector<float> logits, std::uint64_t frames, std::uint64_t vocab,
                                               std::string backend, float frame_shift_sec) {
    if (frames == 0) throw Error("native CTC logits have zero frames");
    if (vocab == 0) throw Error("native CTC logits have zero vocab");
    // The product is tested against size_t before it is formed, so frames * vocab fits both size_t
    // and the index arithmetic below.
    if (frames > std::numeric_limits<std::size_t>::max() / vocab) throw Error("native CTC logits shape overflow");
    const std::uint64_t expected = frames * vocab;
    if (logits.size() != expected)
        throw Error("native CTC logits size mismatch: got " + std::to_string(logits.size()) + " floats, expected " +
                    std::to_string(expected) + " (frames=" + std::to_string(frames) + " vocab=" +
                    std::to_string(vocab) + ")");
    RawLogits raw;
    raw.log_normalizers.resize(frames);
    // Each normaliser covers the contiguous slice starting at t * vocab. With frames 2 and vocab
    // 3, six floats are needed and frame 1 starts at offset 3.
    for (std::uint64_t t = 0; t < frames; ++t)
        raw.log_normalizers[t] = log_normalizer(logits.data() + t * vocab, vocab);
    raw.logits = std::move(logits);
    raw.frames = frames;
    raw.vocab = vocab;
    EmissionMatrix m;
    m.backend = std::move(backend);
    m.values = std::move(raw);
    m.frame_shift_sec = frame_shift_sec;
    return m;
}

namespace {

// Mirrors the fixture JSON; the optional members stay empty unless the record reader fills them.
struct FixtureEmissionFile {
    std::vector<std::vector<float>> emissions;
    std::optional<std::string> format;
    std::optional<std::vector<std::string>> tokens;
    std::optional<float> frame_shift_ms;
};

FixtureEmissionFile parse_fixture(std::string_view text) {
    const json::Value v = json::parse(text);
    FixtureEmissionFile f;
    // Each emission row is read as a list of f32 values, and emissions as a list of such rows.
    auto row = [](const json::Value& r) { return json::as_list<float>(r, json::as_f32); };
    json::read_record(
        v, "FixtureEmissionFile",
        {
            json::Field{"emissions", true, true,
                        [&](const json::Value& x) { f.emissions = json::as_list<std::vector<float>>(x, row); }},
            json::Field{"format", false, false,
                        [&](const json::Value& x) { f.format = json::optional_of(x, json::as_string); }},
            json::Field{"tokens", false, false,
                        [&](const json::Value& x) {
                            f.tokens = json::optional_of(x, [](const json::Value& l) {
                                return json::as_list<std::string>(l, json::as_string);
                            });
                        }},
            json::Field{"frame_shift_ms", false, false,
                        [&](const json::Value& x) { f.frame_shift_ms = json::optional_of(x, json::as_f32); }},
        });
    return f;
}

}  // namespace

EmissionMatrix compute_fixture_emissions(const std::filesystem::path& bundle_root, const AcousticConfig& acoustic,
                                         const AlignmentConfig& alignment) {
    // Relative paths are resolved under the bundle root; errors raised while parsing get "parse
    // <path>" prepended.
    const std::filesystem::path path =
        resolve_runtime_path(bundle_root, acoustic.emissions_path ? *acoustic.emissions_path : "emissions.json", false);
    const std::string text = read_whole_file(path);
    FixtureEmissionFile file =
        with_context("parse " + path.string(), [&] { return parse_fixture(text); });

    // Precedence: the bundle's acoustic.emissions_format, then the file's format, then
    // "log_probs". The result is trimmed and lowercased, so " Logits " selects the logits branch.
    const std::string configured =
        acoustic.emissions_format ? *acoustic.emissions_format : file.format ? *file.format : "log_probs";
    const std::string format = lower_unicode(unicode::trim(configured));
    std::vector<std::vector<float>> rows = std::move(file.emissions);
    if (format == "logprob" || format == "logprobs" || format == "log_probs" || format == "log-probs") {
        // already natural-log probabilities
    } else if (format == "probs" || format == "probabilities") {
        rows = normalize_emission_values(std::move(rows));
    } else if (format == "logits") {
        for (auto& r : rows) r = log_softmax(std::move(r));
    } else {
        throw Error("unsupported emissions format: " + format);
    }

    // Checked only when the file lists tokens. The conversions keep row lengths, so the first
    // row's length is the vocab; no rows gives 0, and from_log_probs would refuse that anyway.
    if (file.tokens) {
        const size_t vocab = rows.empty() ? 0 : rows.front().size();
        if (file.tokens->size() != vocab)
            throw Error("fixture token count " + std::to_string(file.tokens->size()) +
                        " does not match emission vocab size " + std::to_string(vocab));
    }
    // Here the file's frame_shift_ms wins over the alignment configuration, the reverse of the
    // format's precedence; 20 ms becomes 0.02 s.
    const float shift_ms = file.frame_shift_ms ? *file.frame_shift_ms : alignment.frame_shift_ms;
    return EmissionMatrix::from_log_probs(std::move(rows), "fixture-emissions", shift_ms / 1000.0f);
}

// ---------------------------------------------------------------------------
// kyo_align_ctc_v1 tables

namespace {

// Digits read from the left: the first character that is not a digit, or
// the first digit that takes the value past 64 bits, decides the error.
std::uint64_t parse_whole(std::string_view s) {
    if (s.empty()) throw Error("cannot parse integer from empty string");
    std::string_view digits = s;
    // One leading '+' is allowed. "+" alone, "-5", " 5" and "5 " all fail as invalid digits.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) throw Error("invalid digit found in string");
    std::uint64_t x = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') throw Error("invalid digit found in string");
        const auto d = static_cast<std::uint64_t>(c - '0');
        // The check runs before multiplying. At x = 1844674407370955161, d = 5 passes and gives
        // the maximum 18446744073709551615, while d = 6 fails as (max - 6) / 10 =
        // 1844674407370955160.
        if (x > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            throw Error("number too large to fit in target type");
        x = x * 10 + d;
    }
    return x;
}

// Only a is lowercased; b must already be lowercase, as every literal passed here is. So "INF" and
// "Infinity" match.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (x != b[i]) return false;
    }
    return true;
}

// Checks the grammar before calling strtof, so forms strtof would take, such as leading spaces,
// hex or trailing text, are refused. "5.", ".5" and "1e5" pass; ".", "e5", "1e" and "+-1" fail. A
// sign before "nan" is dropped.
float parse_float(std::string_view s) {
    if (s.empty()) throw Error("cannot parse float from empty string");
    std::string_view body = s;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (ieq(body, "inf") || ieq(body, "infinity"))
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    if (ieq(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
    // digits [. digits] [e [sign] digits], at least one mantissa digit
    size_t i = 0, mant = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mant;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mant;
    }
    if (mant == 0) throw Error("invalid float literal");
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) throw Error("invalid float literal");
    }
    if (i != body.size()) throw Error("invalid float literal");
    // strtof needs a NUL-terminated string, which a string_view does not provide; the copy keeps
    // the sign, so negative values parse.
    const std::string copy(s);
    return std::strtof(copy.c_str(), nullptr);  // nearest float; overflow gives infinity
}

// Each tab separates two fields, so empty fields survive: "a\t\tb" gives {"a", "", "b"}, and an
// empty line gives one empty field.
std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// The second line must equal this text exactly, tabs included, with no extra columns.
constexpr std::string_view kColumns = "token_index\ttoken_id\tstart_frame\tend_frame\tconfidence\tmean_log_prob";

}  // namespace

CtcAlignment read_ctc_alignment_tsv(const std::filesystem::path& path) {
    const std::string p = path.string();
    // Every line view points into data, a local, so views live only during this call; parsed
    // numbers are copied into the result.
    const std::string data = read_whole_file(path);

    size_t pos = 0;
    // The next line without its line end (and a carriage return before it);
    // false at the end of the file.
    auto next_line = [&](std::string_view& line) {
        // A final newline yields no extra empty line, since pos then equals the size.
        if (pos >= data.size()) return false;
        size_t nl = data.find('\n', pos);
        size_t end = nl == std::string::npos ? data.size() : nl;
        line = std::string_view(data).substr(pos, end - pos);
        pos = nl == std::string::npos ? data.size() : nl + 1;
        // A carriage return is removed only before a newline; a last line with no newline keeps
        // it.
        if (!line.empty() && line.back() == '\r' && nl != std::string::npos) line.remove_suffix(1);
        // The check runs as each line is read, so a blank line with invalid UTF-8 still fails.
        if (!unicode::valid_utf8(line)) throw Error("read " + p, Error("stream did not contain valid UTF-8"));
        return true;
    };

    std::string_view header;
    if (!next_line(header)) throw Error("native alignment is empty");
    const auto h = split_tabs(header);
    // The header has seven tab-separated fields: marker, "frames", count, "states", count,
    // "path_mean_log_prob", score. The values sit in fields 2, 4 and 6.
    if (h.size() != 7 || h[0] != "kyo_align_ctc_v1" || h[1] != "frames" || h[3] != "states" ||
        h[5] != "path_mean_log_prob")
        throw Error("unsupported native CTC alignment header: " + escape_controls(header));
    CtcAlignment out;
    out.frame_count = with_context("parse native frame count in " + p, [&] { return parse_whole(h[2]); });
    out.state_count = with_context("parse native state count in " + p, [&] { return parse_whole(h[4]); });
    out.path_mean_log_prob = with_context("parse native path score in " + p, [&] { return parse_float(h[6]); });

    std::string_view columns;
    if (!next_line(columns)) throw Error("native alignment is missing column header");
    if (columns != kColumns) throw Error("unsupported native CTC alignment columns: " + escape_controls(columns));

    // Starts at 2 for the two header lines, so the first data line reports as 3, its 1-based
    // position in the file.
    std::uint64_t line_no = 2;
    std::string_view line;
    while (next_line(line)) {
        ++line_no;
        // Lines that trim to empty are skipped wherever they occur but still counted, so later
        // line numbers stay true.
        if (unicode::trim(line).empty()) continue;
        const auto f = split_tabs(line);
        const std::string n = std::to_string(line_no);
        // A trailing tab adds an empty seventh field and fails this check.
        if (f.size() != 6)
            throw Error("native CTC alignment line " + n + " has " + std::to_string(f.size()) + " fields, expected 6");
        TokenSpan s;
        s.token_index = with_context("parse token_index on line " + n, [&] { return parse_whole(f[0]); });
        s.token_id = with_context("parse token_id on line " + n, [&] { return parse_whole(f[1]); });
        s.start_frame = with_context("parse start_frame on line " + n, [&] { return parse_whole(f[2]); });
        s.end_frame = with_context("parse end_frame on line " + n, [&] { return parse_whole(f[3]); });
        s.confidence = with_context("parse confidence on line " + n, [&] { return parse_float(f[4]); });
        s.mean_log_prob = with_context("parse mean_log_prob on line " + n, [&] { return parse_float(f[5]); });
        // Spans are kept in file order, unsorted and unchecked against each other.
        out.spans.push_back(s);
    }
    return out;
}

void check_alignment_table(const CtcAlignment& alignment, const std::vector<std::uint64_t>& targets,
                           const std::filesystem::path& table) {
    // Checks run in order: span count first, then each row's index, id and frames, stopping at the
    // first bad row. Confidence, mean_log_prob, state count and path score are not checked.
    const std::string name = "CTC alignment table " + table.string();
    if (alignment.spans.size() != targets.size())
        throw Error(name + " has " + std::to_string(alignment.spans.size()) + " spans for " +
                    std::to_string(targets.size()) + " target tokens");
    for (size_t i = 0; i < targets.size(); ++i) {
        const TokenSpan& s = alignment.spans[i];
        const std::string row = name + " row " + std::to_string(i) + ": ";
        if (s.token_index != i)
            throw Error(row + "token_index " + std::to_string(s.token_index) + " does not match its position " +
                        std::to_string(i));
        if (s.token_id != targets[i])
            throw Error(row + "token_id " + std::to_string(s.token_id) + " does not match target token id " +
                        std::to_string(targets[i]));
        // Frames form a half-open range: with frame_count 100, 98 to 100 passes, 100 to 101 fails,
        // and 5 to 5 fails as empty.
        if (!(s.start_frame < s.end_frame) || s.end_frame > alignment.frame_count)
            throw Error(row + "frames " + std::to_string(s.start_frame) + " to " + std::to_string(s.end_frame) +
                        " are empty or beyond the table's " + std::to_string(alignment.frame_count) + " frames");
    }
}

}  // namespace kyo
