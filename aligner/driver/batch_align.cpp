/*
 * Runs align-batch. The bundle and tokenizer are loaded once, the JSONL manifest is parsed, and
 * every item's output folder is fixed before items are prepared on worker threads. Target ids
 * computed once per item serve three uses: the known-failure check, the batched runner input and
 * the per-item fallback. The acoustic stage tries one batched runner call when no item brings its
 * own CTC alignment. Otherwise, or when the runner does not accept the batch, items are aligned
 * one by one. Outputs are written last, in manifest order, and summed into the summary.
 */
#include "batch_align.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "batch_manifest.hpp"
#include "batch_run.hpp"
#include "core/bundle.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/tokenizer.hpp"
#include "core/unicode.hpp"
#include "driver/aligner.hpp"
#include "driver/audio.hpp"
#include "driver/progress.hpp"
#include "env_text.hpp"

namespace fs = std::filesystem;

namespace kyo {

namespace {

std::string read_manifest_text(const std::string& path) {
    return with_context("read batch manifest " + path, [&] { return read_utf8_file(path); });
}

// Lowers by ASCII only and accepts just the native and ONNX Runtime names. Core ML and fixture
// backends therefore never get direct WAV-window input.
bool window_batch_backend(const std::string& backend) {
    std::string n = lower_ascii(unicode::trim(backend));
    for (const char* name : {"gguf", "metal-gguf", "native-gguf", "native-ctc-runner", "omnilingual-ctc-gguf", "onnx",
                             "onnxruntime", "onnx-ctc-runner", "onnxruntime-ctc-runner"})
        if (n == name) return true;
    return false;
}

PreparedAlignItem prepare_one(const AlignBatchManifestItem& item, const Tokenizer& tokenizer, bool direct_wav_window) {
    std::optional<AudioWindow> window;
    // A window exists when the start is above zero or an end is given. A missing start counts as
    // 0, and a missing end stays absent.
    if (item.has_window()) window = AudioWindow{item.audio_start_sec.value_or(0.0f), item.audio_end_sec};
    std::string text = item.read_transcript();
    std::optional<fs::path> handoff;
    // The handoff table is chosen by handoff_table's precedence: ctc_alignment_path, then
    // ctc_alignment, then alignment_tsv.
    if (auto t = item.handoff_table()) handoff = fs::path(*t);
    return prepare_align_item(item.id, item.audio, text, tokenizer, true, window, direct_wav_window, handoff);
}

using Slot = std::variant<std::monostate, PreparedAlignItem, Error>;

std::vector<PreparedAlignItem> prepare_align_items_parallel(const std::vector<AlignBatchManifestItem>& items,
                                                            const Tokenizer& tokenizer, bool direct_wav_window) {
    const std::size_t n = items.size();
    std::vector<PreparedAlignItem> prepared;
    prepared.reserve(n);
    // A single item never reads KYO_ALIGNER_BATCH_PREP_JOBS. With zero items or fewer than two
    // workers, everything is prepared on this thread.
    const std::size_t workers = n == 1 ? 1 : batch_prep_workers(n);
    if (workers < 2) {
        for (const auto& item : items) prepared.push_back(prepare_one(item, tokenizer, direct_wav_window));
        return prepared;
    }
    // Chunks are ceil(n / workers) long. For example, 10 items on 4 workers give [0,3), [3,6),
    // [6,9) and [9,10).
    const std::size_t chunk = batch_chunk_size(n, workers);
    struct Chunk {
        std::size_t begin = 0, end = 0;
        std::vector<Slot> slots;
        bool panicked = false;
        std::thread thread;
    };
    // All chunks are built before any thread starts, so the vector never reallocates and each
    // thread's &c stays valid. Each thread writes only its own chunk.
    std::vector<Chunk> chunks;
    for (std::size_t b = 0; b < n; b += chunk) {
        Chunk c;
        c.begin = b;
        c.end = std::min(n, b + chunk);
        chunks.push_back(std::move(c));
    }
    auto join_all = [&] {
        for (auto& c : chunks)
            if (c.thread.joinable()) c.thread.join();
    };
    try {
        for (auto& c : chunks) {
            c.thread = std::thread([&c, &items, &tokenizer, direct_wav_window] {
                try {
                    for (std::size_t i = c.begin; i < c.end; ++i) {
                        // An item's Error is kept in its slot, so the rest of the chunk still
                        // runs. Any other exception marks the whole chunk as panicked and stops
                        // it.
                        try {
                            c.slots.emplace_back(prepare_one(items[i], tokenizer, direct_wav_window));
                        } catch (const Error& e) {
                            c.slots.emplace_back(e);
                        }
                    }
                } catch (...) {
                    c.panicked = true;
                }
            });
        }
    } catch (const std::system_error& e) {
        // Threads already started are joined before throwing, because destroying a joinable
        // std::thread terminates the program.
        join_all();
        throw Error("failed to spawn thread", Error(e.what()));
    }
    join_all();
    // monostate holds each position until a chunk's results are moved into their manifest index.
    std::vector<Slot> slots(n);
    // Chunks are scanned in order, so the failure thrown comes from the earliest failing chunk,
    // and within it from the first failing item.
    for (auto& c : chunks) {
        if (c.panicked) throw Error("batch preparation worker panicked");
        for (std::size_t k = 0; k < c.slots.size(); ++k) {
            if (auto* err = std::get_if<Error>(&c.slots[k])) throw *err;
            slots[c.begin + k] = std::move(c.slots[k]);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        auto* item = std::get_if<PreparedAlignItem>(&slots[i]);
        if (!item) throw Error("batch preparation missing item at index " + std::to_string(i));
        prepared.push_back(std::move(*item));
    }
    return prepared;
}

NativeCtcAlignmentBatchInput batch_input(const PreparedAlignItem& item, std::vector<std::uint64_t> target_ids) {
    NativeCtcAlignmentBatchInput in;
    in.id = item.id;
    in.target_ids = std::move(target_ids);
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            // In-memory samples, a windowed WAV and a whole WAV become the three batch audio
            // forms. Any other alternative takes the whole-WAV branch.
            if constexpr (std::is_same_v<T, AudioSamples>)
                in.audio = BatchF32Samples{a.samples};
            else if constexpr (std::is_same_v<T, RuntimeReadyWavWindow>)
                in.audio = BatchWavWindow{a.path, a.start_sample, a.sample_count};
            else
                in.audio = BatchWav{a.path, a.sample_count};
        },
        item.audio);
    return in;
}

}  // namespace

AlignBatchSummary align_batch(const AlignBatchRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    progress::set_phase(progress::kPhaseLoad);
    LoadedBundle bundle = load_bundle(request.bundle);
    Tokenizer tokenizer = Tokenizer::from_config(bundle.root, bundle.manifest.tokenizer);

    progress::set_phase(progress::kPhasePrepare);
    std::string text = read_manifest_text(request.manifest);
    std::vector<AlignBatchManifestItem> items = parse_batch_manifest(text, request.manifest);
    // Every item's folder is known, and checked, before anything is prepared or written.
    std::vector<fs::path> folders = item_output_folders(request.out, items);

    const bool direct_wav_window =
        runtime_ready_wav_window_batch_enabled() && window_batch_backend(bundle.manifest.acoustic.backend);
    std::vector<PreparedAlignItem> prepared = prepare_align_items_parallel(items, tokenizer, direct_wav_window);

    std::vector<std::vector<std::uint64_t>> targets;
    targets.reserve(prepared.size());
    for (const auto& item : prepared) targets.push_back(target_ids_of(item.tokenized));

    // Acoustic stage. An item whose run is known to fail (its frames do not
    // fit the frame shift, or its matrix is too large) ends the batch before
    // any runner starts.
    BundleEncoderLayers encoder(bundle);
    // Items with a handoff alignment are read rather than run, so only the others are checked. The
    // item's name is put in front of any refusal.
    for (std::size_t i = 0; i < prepared.size(); ++i)
        if (!prepared[i].ctc_alignment)
            with_context(batch_item_name(items[i]), [&] {
                refuse_runs_known_to_fail(bundle, prepared_sample_count(prepared[i].audio), targets[i].size(),
                                              encoder);
            });
    const std::uint64_t n = prepared.size();
    std::optional<std::vector<NativeCtcAlignment>> results;
    // A single handoff item sends the whole batch down the per-item path.
    bool any_handoff = false;
    for (const auto& item : prepared)
        if (item.ctc_alignment) any_handoff = true;
    if (!any_handoff) {
        progress::set_phase(progress::kPhaseAcoustic);
        std::vector<NativeCtcAlignmentBatchInput> inputs;
        inputs.reserve(prepared.size());
        for (std::size_t i = 0; i < prepared.size(); ++i) inputs.push_back(batch_input(prepared[i], targets[i]));
        // No result means the runner did not take the batch, and the per-item loop below runs
        // instead. On success, progress jumps straight to n of n.
        results = try_compute_native_ctc_alignment_batch(bundle, inputs, bundle.manifest.alignment.max_alignment_cells);
        if (results) progress::item_completed(n, n);
    }
    if (!results) {
        results.emplace();
        results->reserve(prepared.size());
        for (std::size_t i = 0; i < prepared.size(); ++i) {
            results->push_back(compute_or_read_alignment(bundle, prepared[i], targets[i], tokenizer.blank_id));
            progress::item_completed(i + 1, n);
        }
    }

    // Write phase.
    progress::set_phase(progress::kPhaseWrite);
    AlignBatchSummary summary;
    summary.items = n;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        const NativeCtcAlignment& r = (*results)[i];
        // Results are matched to items by index, so there is one result per prepared item, in
        // manifest order.
        summary.words += write_prepared_alignment(bundle, prepared[i], r.alignment, r.backend, folders[i],
                                                  r.frame_shift_sec, request.srt, request.vtt);
        summary.duration_sec += prepared_duration_sec(prepared[i].audio);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    // Elapsed time in seconds is whole seconds plus the nanosecond remainder. It covers the whole
    // command, loading and writing included: 12 s for 60 s of audio gives an RTF of 0.2, and no
    // audio gives 0.
    const float elapsed_sec = static_cast<float>(secs.count()) +
                              static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs).count()) / 1e9f;
    summary.rtf = summary.duration_sec > 0.0f ? elapsed_sec / summary.duration_sec : 0.0f;
    return summary;
}

}  // namespace kyo
