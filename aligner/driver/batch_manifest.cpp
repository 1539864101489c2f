/*
 * Parses the JSONL batch manifest into AlignBatchManifestItem records, one per line that is
 * neither blank nor a '#' comment. Each item's id, transcript source, audio window and audio path
 * are checked before any work begins. The item methods pick the transcript and the handoff table
 * by a fixed precedence. safe_output_id and item_output_folders turn ids into distinct folder
 * names under the output root. The remaining functions read the environment switches and the
 * worker count that the batch driver uses.
 */
#include "batch_manifest.hpp"

#include <cmath>
#include <map>
#include <thread>

#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/json_reader.hpp"
#include "core/unicode.hpp"
#include "env_text.hpp"

namespace kyo {

namespace {

bool has_non_white(std::string_view s) { return !unicode::trim(s).empty(); }

AlignBatchManifestItem read_item(const json::Value& v) {
    AlignBatchManifestItem item;
    auto opt_string = [](std::optional<std::string>& dst) {
        // Each helper returns a setter bound to one optional member, so the field table names its
        // target once.
        return [&dst](const json::Value& x) { dst = json::optional_of(x, json::as_string); };
    };
    auto opt_float = [](std::optional<float>& dst) {
        return [&dst](const json::Value& x) { dst = json::optional_of(x, json::as_f32); };
    };
    std::vector<json::Field> fields = {
        {"id", true, true, [&](const json::Value& x) { item.id = json::as_string(x); }},
        {"audio", true, true, [&](const json::Value& x) { item.audio = json::as_string(x); }},
        {"transcript", false, false, opt_string(item.transcript)},
        {"transcript_path", false, false, opt_string(item.transcript_path)},
        {"transcript_text", false, false, opt_string(item.transcript_text)},
        {"audio_start_sec", false, false, opt_float(item.audio_start_sec)},
        {"audio_end_sec", false, false, opt_float(item.audio_end_sec)},
        {"alignment_tsv", false, false, opt_string(item.alignment_tsv)},
        {"ctc_alignment", false, false, opt_string(item.ctc_alignment)},
        {"ctc_alignment_path", false, false, opt_string(item.ctc_alignment_path)},
    };
    json::read_record(v, "AlignBatchManifestItem", fields);
    return item;
}

}  // namespace

std::string AlignBatchManifestItem::read_transcript() const {
    // transcript_text decides whenever it is present: a blank one throws here even when a path is
    // also given. Otherwise transcript is preferred over transcript_path.
    if (transcript_text) {
        if (has_non_white(*transcript_text)) return *transcript_text;
        throw Error("batch item " + id + " has empty transcript_text");
    }
    const std::optional<std::string>& path = transcript ? transcript : transcript_path;
    if (!path) throw Error("batch item " + id + " missing transcript_text, transcript, or transcript_path");
    std::string text = with_context("read transcript " + *path, [&] { return read_utf8_file(*path); });
    if (!has_non_white(text)) throw Error("batch item " + id + " transcript " + *path + " is empty");
    return text;
}

std::optional<std::string> AlignBatchManifestItem::handoff_table() const {
    // Precedence: ctc_alignment_path, then ctc_alignment, then alignment_tsv; with none of them
    // the result is empty.
    if (ctc_alignment_path) return ctc_alignment_path;
    if (ctc_alignment) return ctc_alignment;
    return alignment_tsv;
}

// Start 0 with no end means the whole file; a start above 0 or any end makes a window.
bool AlignBatchManifestItem::has_window() const { return audio_start_sec.value_or(0.0f) > 0.0f || audio_end_sec.has_value(); }

std::vector<AlignBatchManifestItem> parse_batch_manifest(std::string_view text, const std::string& manifest_path) {
    std::vector<AlignBatchManifestItem> items;
    // line_no counts every physical line, skipped ones included, so messages point at the file's
    // own line.
    std::uint64_t line_no = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        // A trailing CR is dropped, so CRLF files parse like LF ones.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++line_no;
        std::string_view stripped = unicode::trim(line);
        if (stripped.empty() || stripped.front() == '#') continue;
        const std::string n = std::to_string(line_no);
        AlignBatchManifestItem item =
            with_context("parse batch manifest line " + n, [&] { return read_item(json::parse(stripped)); });
        item.line = line_no;
        if (!has_non_white(item.id)) throw Error("batch manifest line " + n + " has empty id");
        // Here the path fields only need to be present, and only transcript_text must be
        // non-blank. File contents are checked later by read_transcript.
        if (!((item.transcript_text && has_non_white(*item.transcript_text)) || item.transcript ||
              item.transcript_path))
            throw Error("batch manifest line " + n + " missing transcript_text, transcript, or transcript_path");
        float s = item.audio_start_sec.value_or(0.0f);
        // NaN and infinity fail isfinite, negative starts are refused, and an absent start counts
        // as 0.
        if (!std::isfinite(s) || s < 0.0f) throw Error("batch manifest line " + n + " has invalid audio_start_sec");
        if (item.audio_end_sec) {
            float e = *item.audio_end_sec;
            if (!std::isfinite(e) || !(e > 0.0f)) throw Error("batch manifest line " + n + " has invalid audio_end_sec");
            // The end must be strictly later: start 2 with end 2 fails.
            if (!(e > s)) throw Error("batch manifest line " + n + " has audio_end_sec <= audio_start_sec");
        }
        // The runner's batch manifest is tab-separated, one row per line.
        if (item.audio.find_first_of("\t\n\r") != std::string::npos)
            throw Error("batch manifest line " + n + " has an audio path with a tab, line feed or carriage return");
        items.push_back(std::move(item));
    }
    // A file holding only blank or comment lines is an error.
    if (items.empty()) throw Error("batch manifest " + manifest_path + " has no items");
    return items;
}

std::string safe_output_id(std::string_view id) {
    std::string out;
    bool only_dots = true;
    // Works per decoded code point, so a multi-byte character becomes one '_': "a b/é" gives
    // "a_b__".
    for (char32_t c : unicode::decode(id)) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
        out += keep ? static_cast<char>(c) : '_';
        if (c != '.') only_dots = false;
    }
    // ".", ".." and other dot-only names would not be a folder of their own.
    if (only_dots) out.assign(out.size(), '_');
    return out;
}

std::vector<std::filesystem::path> item_output_folders(const std::filesystem::path& out,
                                                       const std::vector<AlignBatchManifestItem>& items) {
    std::vector<std::filesystem::path> folders;
    std::map<std::string, std::uint64_t> seen;  // safe id -> line
    for (const auto& item : items) {
        std::string safe = safe_output_id(item.id);
        // One plain name below the root, whatever form the root was given in
        // ("out", "out/", "./out/.").
        std::filesystem::path folder = out / safe;
        if (safe.empty() || safe.find('/') != std::string::npos || safe == "." || safe == "..")
            throw Error("batch manifest line " + std::to_string(item.line) + " id " + quote_text(item.id) +
                        " does not name a folder under the output root");
        // Collisions are judged on the folder name, so ids "a b" and "a_b" both map to "a_b". The
        // error then names both manifest lines.
        auto [it, fresh] = seen.emplace(safe, item.line);
        if (!fresh)
            throw Error("batch manifest lines " + std::to_string(it->second) + " and " + std::to_string(item.line) +
                        " both write to output folder " + folder.string());
        folders.push_back(std::move(folder));
    }
    return folders;
}

std::string batch_item_name(const AlignBatchManifestItem& item) {
    return "batch item " + quote_text(item.id) + " (manifest line " + std::to_string(item.line) + ")";
}

// Unset means on. Only 0, no, off and false, in any ASCII case, turn the switch off; any other
// text leaves it on.
bool batch_switch_on(const std::optional<std::string>& value) {
    if (!value) return true;
    std::string t = lower_ascii(trim_unicode(*value));
    return !(t == "0" || t == "no" || t == "off" || t == "false");
}

bool runtime_ready_wav_batch_enabled() { return batch_switch_on(env_text("KYO_ALIGNER_NATIVE_WAV_BATCH")); }
bool runtime_ready_wav_window_batch_enabled() {
    return batch_switch_on(env_text("KYO_ALIGNER_NATIVE_WAV_WINDOW_BATCH"));
}

// The job count must be decimal digits with an optional '+'. Overflow, other text or 0 are ignored
// and hardware_concurrency is used instead. That may report 0, which makes preparation run on one
// thread. The result is capped at the item count: 16 jobs for 5 items give 5.
std::size_t batch_prep_workers(std::size_t items) {
    std::optional<std::uint64_t> jobs;
    if (auto v = env_text("KYO_ALIGNER_BATCH_PREP_JOBS")) {
        std::string t = trim_unicode(*v);
        std::string_view d = t;
        if (!d.empty() && d.front() == '+') d.remove_prefix(1);
        bool ok = !d.empty();
        std::uint64_t n = 0;
        for (char c : d) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            unsigned x = static_cast<unsigned>(c - '0');
            // Refuses a digit that would push n past UINT64_MAX.
            if (n > (UINT64_MAX - x) / 10) {
                ok = false;
                break;
            }
            n = n * 10 + x;
        }
        if (ok && n > 0) jobs = n;
    }
    std::uint64_t w = jobs ? *jobs : std::thread::hardware_concurrency();
    return static_cast<std::size_t>(std::min<std::uint64_t>(w, items));
}

std::size_t batch_chunk_size(std::size_t items, std::size_t workers) {
    // Ceiling division: 10 items on 3 workers give 4 per chunk. Zero workers put everything in one
    // chunk.
    if (workers == 0) return items;
    return (items + workers - 1) / workers;
}

}  // namespace kyo
