/*
 * Turns one bundle, one audio file and one transcript into output files. align loads the bundle
 * and tokenizer, reads the transcript and prepares the item (tokens, audio samples and optional
 * window). It then takes the alignment either from a given handoff table or from the acoustic run,
 * and writes words.json, alignment.json and optionally SRT and VTT files. Progress phases and work
 * units advance at each stage. The preparing, aligning and writing steps are separate functions
 * that pass a PreparedAlignItem from one to the next.
 */
#include "driver/aligner.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/error.hpp"
#include "core/normalize.hpp"
#include "core/output.hpp"
#include "core/srt.hpp"
#include "core/unicode.hpp"
#include "driver/batch_manifest.hpp"
#include "driver/emissions.hpp"
#include "driver/progress.hpp"

namespace kyo {

namespace fs = std::filesystem;

namespace {

// x rounded to the nearest millisecond, halves away from zero.
float round_ms(float x) { return std::round(x * 1000.0f) / 1000.0f; }

// Moves a [start, end] pair onto the source timeline of a window.
void offset_times(float& start, float& end, float offset, float limit) {
    // Worked example with offset 10.0 and limit 10.5: a span of 0.4 to 0.9 becomes 10.4 to 10.5.
    // Both ends are clamped to the limit, and the end is never left below the start.
    const float s = round_ms(std::fmin(start + offset, limit));
    float e = round_ms(std::fmin(end + offset, limit));
    if (e < s) e = s;
    start = s;
    end = e;
}

// An existing directory returns at once. After create_directories, the path is checked again, so a
// path that exists but is not a directory throws with ENOTDIR when no error code was set.
void create_output_dir(const fs::path& out) {
    struct stat st;
    if (::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    std::error_code ec;
    fs::create_directories(out, ec);
    if (!ec && ::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw Error("create output dir " + out.string(), os_error(ec ? ec.value() : ENOTDIR));
}

}  // namespace

// Worked example: seven words give "7 words have ... not timed: " followed by the first five words
// and "and 2 more"; a single word uses "word has" and "was".
std::string unspellable_words_warning(const std::vector<std::string>& words) {
    constexpr size_t kShown = 5;
    const size_t n = words.size();
    std::string text = std::to_string(n) + (n == 1 ? " word has" : " words have") +
                       " no character this bundle can spell and " + (n == 1 ? "was" : "were") + " not timed: ";
    for (size_t i = 0; i < n && i < kShown; ++i) text += (i ? ", " : "") + words[i];
    if (n > kShown) text += " and " + std::to_string(n - kShown) + " more";
    return text;
}

// One id per token, in token order, as both the aligners and the handoff check expect.
std::vector<std::uint64_t> target_ids_of(const TokenizedTranscript& tokenized) {
    std::vector<std::uint64_t> ids;
    ids.reserve(tokenized.tokens.size());
    for (const auto& t : tokenized.tokens) ids.push_back(t.token_id);
    return ids;
}

// The bytes are kept unchanged. A failed open reports errno, a read error reports errno or EIO,
// and text that is not valid UTF-8 is refused.
std::string read_transcript_text(const fs::path& path) {
    return with_context("read transcript " + path.string(), [&] {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw os_error(errno);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw os_error(errno ? errno : EIO);
        if (!unicode::valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
        return text;
    });
}

// source_word_count counts the whitespace-separated pieces of the raw text before normalization;
// write_prepared_alignment compares it with the tokenized word count to warn. The direct WAV road
// is used only when the caller asks for it and runtime_ready_wav_batch_enabled is on.
// window_applied is set only for a window that starts after zero or has an end.
PreparedAlignItem prepare_align_item(const std::string& id, const fs::path& audio, const std::string& text,
                                     const Tokenizer& tokenizer, bool direct_wav,
                                     const std::optional<AudioWindow>& window, bool direct_wav_window,
                                     const std::optional<fs::path>& ctc_alignment) {
    PreparedAlignItem item;
    item.id = id;
    item.ctc_alignment = ctc_alignment;
    item.source_word_count = unicode::split_white_space(text).size();
    item.tokenized = tokenizer.tokenize_words(normalize_transcript(text));

    const bool switch_on = direct_wav && runtime_ready_wav_batch_enabled();
    const AudioWindow w = window.value_or(AudioWindow{});
    PreparedItemAudio prepared = prepare_item_audio(audio.string(), w, switch_on, direct_wav_window);
    // Adds one unit of work per prepared item.
    progress::add_work(1);

    item.audio = std::move(prepared.audio);
    item.source_start_sec = prepared.source_start_sec;
    item.source_end_sec = prepared.source_end_sec;
    item.window_applied = window.has_value() && (w.start_sec > 0.0f || w.end_sec.has_value());
    return item;
}

// A handoff table must have exactly one span per target, with each token_index equal to its
// position and each token_id equal to the transcript's id. Its frame shift comes from the bundle.
// Without a handoff table, the acoustic road runs and also checks the runner's frames.
NativeCtcAlignment compute_or_read_alignment(const LoadedBundle& bundle, const PreparedAlignItem& item,
                                             const std::vector<std::uint64_t>& target_ids, std::uint64_t blank_id) {
    if (item.ctc_alignment) {
        const fs::path& table = *item.ctc_alignment;
        const std::string name = table.string();
        progress::set_phase(progress::kPhaseViterbi);
        CtcAlignment a =
            with_context("read CTC alignment handoff " + name, [&] { return read_ctc_alignment_tsv(table); });
        if (a.spans.size() != target_ids.size())
            throw Error("CTC alignment handoff " + name + " has " + std::to_string(a.spans.size()) +
                        " token spans, expected " + std::to_string(target_ids.size()) + " from transcript");
        for (size_t i = 0; i < a.spans.size(); ++i) {
            const TokenSpan& s = a.spans[i];
            if (s.token_index != i)
                throw Error("CTC alignment handoff " + name + " token span " + std::to_string(i) + " has token_index " +
                            std::to_string(s.token_index) + ", expected " + std::to_string(i));
            if (s.token_id != target_ids[i])
                throw Error("CTC alignment handoff " + name + " token span " + std::to_string(i) + " has token_id " +
                            std::to_string(s.token_id) + ", expected " + std::to_string(target_ids[i]) +
                            " from transcript");
        }
        // Frame ranges must be non-empty and inside the table's frames.
        check_alignment_table(a, target_ids, table);
        progress::add_work(1);
        // A handoff table skips the refusal and runner-frame checks, so a frame mismatch only
        // produces a warning when the outputs are written.
        return NativeCtcAlignment{std::move(a), "zorva-ctc-handoff",
                                  bundle.manifest.alignment.frame_shift_ms / 1000.0f};
    }
    progress::set_phase(progress::kPhaseAcoustic);
    const AudioSamples samples = samples_from_prepared(item.audio);
    return compute_acoustic_alignment(bundle, samples.samples, target_ids, blank_id);
}

// Collects warnings first, then builds word and token times. When the window starts after zero,
// those times are shifted onto the source timeline. The output directory is created only after
// that, and the function returns the number of words written.
std::uint64_t write_prepared_alignment(const LoadedBundle& bundle, const PreparedAlignItem& item,
                                       const CtcAlignment& alignment, const std::string& backend, const fs::path& out,
                                       float frame_shift_sec, bool srt, bool vtt) {
    const float duration = prepared_duration_sec(item.audio);
    std::vector<std::string> warnings;
    if (!(frame_shift_sec > 0.0f)) warnings.push_back(kWarnFrameShift);
    // Runner frames that miss the audio have failed the item already; a
    // handoff table or fixture emissions only get this warning.
    if (auto mismatch = frame_coverage_mismatch(alignment.frame_count, frame_shift_sec, duration))
        warnings.push_back(*mismatch + kWarnFrameCoverage);
    if (item.tokenized.words.size() != item.source_word_count) warnings.push_back(kWarnNormalization);
    if (const auto unspellable = words_without_tokens(item.tokenized); !unspellable.empty())
        warnings.push_back(unspellable_words_warning(unspellable));
    if (item.window_applied) warnings.push_back(kWarnWindow);
    if (item.ctc_alignment) warnings.push_back(kWarnHandoff);

    std::vector<AlignedWord> words = build_aligned_words(item.tokenized, alignment.spans,
                                                         bundle.manifest.alignment.word_timing, frame_shift_sec,
                                                         duration);
    std::vector<AlignedToken> tokens = build_aligned_tokens(item.tokenized, alignment.spans, frame_shift_sec, duration);
    // Times are shifted only when the window starts after zero, and they are clamped at the
    // window's source end.
    if (item.source_start_sec > 0.0f) {
        for (auto& w : words) offset_times(w.start, w.end, item.source_start_sec, item.source_end_sec);
        for (auto& t : tokens) offset_times(t.start, t.end, item.source_start_sec, item.source_end_sec);
    }

    create_output_dir(out);
    write_words_json(out / "words.json", words);
    progress::add_work(1);

    const std::uint64_t word_count = words.size();
    // The sample rate is read from whichever audio variant the item holds.
    const std::uint32_t sample_rate = std::visit([](const auto& a) { return a.sample_rate; }, item.audio);
    AlignmentDocument doc = alignment_document(
        bundle.manifest.model_id, backend, words, std::move(tokens), std::move(warnings),
        item.tokenized.words.size(), item.tokenized.tokens.size(), alignment.frame_count, alignment.state_count,
        sample_rate, item.source_end_sec, frame_shift_sec, alignment.path_mean_log_prob);
    write_alignment_json(out / "alignment.json", doc);
    progress::add_work(1);

    if (srt) {
        write_srt(out / "aligned.srt", words);
        progress::add_work(1);
    }
    if (vtt) {
        write_vtt(out / "aligned.vtt", words);
        progress::add_work(1);
    }
    return word_count;
}

// rtf is elapsed time divided by audio duration: 2 s of work for 8 s of audio gives 0.25; with
// zero duration it is 0.
AlignSummary align(const AlignRequest& request) {
    const auto started = std::chrono::steady_clock::now();
    progress::set_phase(progress::kPhaseLoad);
    const LoadedBundle bundle = load_bundle(request.bundle);
    const Tokenizer tokenizer = Tokenizer::from_config(bundle.root, bundle.manifest.tokenizer);
    progress::set_phase(progress::kPhasePrepare);
    const std::string text = read_transcript_text(request.transcript);

    const PreparedAlignItem item =
        prepare_align_item("single", request.audio, text, tokenizer, false, std::nullopt, false, request.ctc_alignment);
    const std::vector<std::uint64_t> target_ids = target_ids_of(item.tokenized);
    const NativeCtcAlignment result = compute_or_read_alignment(bundle, item, target_ids, tokenizer.blank_id);

    // When progress is enabled, the done count is raised to at least one without lowering a higher
    // value; the compare-exchange retries when it fails spuriously or the value changes. One more
    // unit of work is then added.
    if (progress::ENABLED.load(std::memory_order_relaxed)) {
        std::uint64_t cur = progress::DONE.load(std::memory_order_relaxed);
        while (cur < 1 && !progress::DONE.compare_exchange_weak(cur, 1, std::memory_order_relaxed)) {
        }
        progress::add_work(1);
    }
    progress::set_phase(progress::kPhaseWrite);
    AlignSummary summary;
    summary.words = write_prepared_alignment(bundle, item, result.alignment, result.backend, request.out,
                                             result.frame_shift_sec, request.srt, request.vtt);
    summary.duration_sec = prepared_duration_sec(item.audio);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // The nanosecond count is split into whole seconds and a remainder before converting to float,
    // so a large count does not lose its fractional part.
    const float elapsed_sec =
        static_cast<float>(ns / 1000000000) + static_cast<float>(ns % 1000000000) / 1e9f;
    summary.rtf = summary.duration_sec > 0.0f ? elapsed_sec / summary.duration_sec : 0.0f;
    return summary;
}

}  // namespace kyo
