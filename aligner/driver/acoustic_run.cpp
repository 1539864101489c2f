/*
 * Produces the CTC alignment of one item's audio against its target token ids by starting an
 * external runner program. On the fused road the runner aligns the ids itself and writes a table
 * that is read back and checked here. On the emission road the native runner writes raw logits,
 * which become an emission matrix aligned by viterbi_align. Each run writes its inputs (float PCM
 * and int32 ids) into a fresh temp directory and passes absolute paths. compute_acoustic_alignment
 * keeps the order: refusal checks before any runner starts, then the fused attempt, then the
 * emission road, with the runner's frame count held to the audio length after each run.
 */
#include "acoustic_run.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "backends.hpp"
#include "child_process.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/manifest.hpp"
#include "core/temp_dir.hpp"
#include "driver/progress.hpp"
#include "gpu_proof.hpp"
#include "runner_capture.hpp"
#include "runner_resolve.hpp"
#include "env_text.hpp"
#include "runner_texts.hpp"

namespace fs = std::filesystem;

namespace kyo {

namespace {

// Puts "; " between entries and nothing at the ends, so an empty list gives an empty string;
// native_runner_failure substitutes its own text in that case.
std::string join_texts(const std::vector<std::string>& texts) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += "; ";
        out += texts[i];
    }
    return out;
}

// The failure of a native runner run, with the reasons it gave.
Error native_runner_failure(const LoadedBundle& bundle, const RunnerOutput& out) {
    // The reasons come from public_native_failure; when it finds none, the message calls the
    // failure unclassified rather than leaving the list blank.
    std::vector<std::string> texts = public_native_failure(out);
    return Error("native CTC runner failed for bundle " + bundle.manifest.model_id + " with status " +
                 describe_exit_status(out.status) + "; errors: " +
                 (texts.empty() ? std::string("unclassified native runner failure") : join_texts(texts)));
}

// Reads a runner's table and checks it against the targets it must cover.
CtcAlignment read_runner_table(const std::string& context, const fs::path& table,
                               const std::vector<std::uint64_t>& targets) {
    // A table that cannot be parsed or that does not cover the targets throws, and the error
    // carries the context and the table path.
    return with_context(context + " " + table.string(), [&] {
        CtcAlignment a = read_ctc_alignment_tsv(table);
        check_alignment_table(a, targets, table);
        return a;
    });
}

// Settings for a runner family other than the native one. name goes into messages and contexts,
// backend_arg and label are chosen from the manifest's runtime backend, and model is filled in
// after construction.
struct OutsideFamily {
    const char* name;          // "ONNX Runtime" / "Core ML"
    std::string backend_arg;   // --backend value
    std::string label;         // result label
    fs::path runner;
    fs::path model;
};

// A failed exit or a missing table gives none, and the caller then moves on to the emission road,
// which refuses these families. A table that is present but wrong throws instead. The temp
// directory lives only until this function returns, so the table is read before then.
std::optional<NativeCtcAlignment> run_outside_fused(const LoadedBundle& bundle, const OutsideFamily& family,
                                                    std::span<const float> samples,
                                                    const std::vector<std::uint64_t>& target_ids,
                                                    std::uint64_t max_cells) {
    const AcousticConfig& a = bundle.manifest.acoustic;
    fs::path detok = resolve_bundle_file(bundle.root, a, a.detok_path, "ctc_detok.bin");
    const std::string name = family.name;
    std::optional<TempDir> work;
    // The TempDir is held in an optional so that its construction runs inside with_context; after
    // this line work is used without a check.
    with_context("create " + name + " CTC alignment temp directory", [&] { work.emplace("kyo-aligner-ctc-"); });
    fs::path audio = work->path() / "audio.f32", ids = work->path() / "target_ids.i32",
             table = work->path() / "alignment.tsv";
    write_f32_pcm(audio.string(), samples);
    write_i32_ids(ids.string(), target_ids);
    std::vector<std::string> argv = {family.runner.string(), "--backend", family.backend_arg,
                                     "--align-target-ids", runner_arg_path(ids), "--align-out",
                                     runner_arg_path(table), "--align-max-cells", std::to_string(max_cells),
                                     "--align-only"};
    // No PCI address is passed because the outside families take no physical-device request.
    for (auto& x : optional_runner_args(a.device_index, std::nullopt, a.ctc_blank_bias)) argv.push_back(x);
    // Positional arguments follow the options in this order: model, the detok file, audio, and
    // then the sample count.
    argv.push_back(runner_arg_path(family.model));
    argv.push_back(runner_arg_path(detok));
    argv.push_back(runner_arg_path(audio));
    argv.push_back(std::to_string(samples.size()));
    RunnerOutput out = with_context(
        "run " + name + " fused CTC alignment " + family.runner.string() + " for bundle " + bundle.manifest.model_id,
        [&] { return run_runner_collected(argv); });
    log_runner_output_if_requested(name + " CTC runner", out);
    if (!exit_success(out.status) || !regular_file_at(table)) return std::nullopt;
    CtcAlignment alignment = read_runner_table("read " + name + " CTC alignment", table, target_ids);
    return NativeCtcAlignment{std::move(alignment), family.label, bundle_frame_shift_sec(bundle)};
}

// Differs from run_outside_fused on failure. With a PCI request, a failed run or a missing table
// throws rather than falling back, and a successful run must carry the device proof. Without a PCI
// request, a failure falls back to the logits run unless native_failure_repeats says that run
// would be refused the same way.
std::optional<NativeCtcAlignment> run_native_fused(const LoadedBundle& bundle, std::span<const float> samples,
                                                   const std::vector<std::uint64_t>& target_ids,
                                                   std::uint64_t max_cells) {
    NativeRunnerSetup setup = prepare_native_runner(bundle);
    std::optional<TempDir> work;
    with_context("create native CTC alignment temp directory", [&] { work.emplace("kyo-aligner-ctc-"); });
    fs::path audio = work->path() / "audio.f32", ids = work->path() / "target_ids.i32",
             table = work->path() / "alignment.tsv", text = work->path() / "ctc-text.txt";
    write_f32_pcm(audio.string(), samples);
    write_i32_ids(ids.string(), target_ids);
    std::vector<std::string> argv = {setup.runner.string(),
                                     "--backend",
                                     native_runner_backend_arg(setup.runtime_backend),
                                     "--align-target-ids",
                                     runner_arg_path(ids),
                                     "--align-out",
                                     runner_arg_path(table),
                                     "--align-max-cells",
                                     std::to_string(max_cells),
                                     "--align-only"};
    for (auto& x : optional_runner_args(setup.device_index, setup.pci, bundle.manifest.acoustic.ctc_blank_bias))
        argv.push_back(x);
    // This positional order (encoder, projection, detok, audio, sample count, text output) matches
    // the one compute_emissions passes for the logits run.
    for (const fs::path* p : {&setup.encoder, &setup.projection, &setup.detok, &audio})
        argv.push_back(runner_arg_path(*p));
    argv.push_back(std::to_string(samples.size()));
    argv.push_back(runner_arg_path(text));
    RunnerOutput out = with_context("run native fused CTC alignment " + setup.runner.string() + " for bundle " +
                                        bundle.manifest.model_id,
                                    [&] { return run_native_runner_captured(argv); });
    log_native_runner_output_if_requested(out);
    if (!exit_success(out.status)) {
        // A requested physical device may not fall back to the logits run, which could run
        // elsewhere.
        if (setup.pci) throw Error("requested physical Vulkan CTC device could not run alignment");
        // The logits run would meet the same refusal: it is not started.
        if (native_failure_repeats(out.status, public_native_failure(out))) throw native_runner_failure(bundle, out);
        return std::nullopt;
    }
    // The device proof is checked before the table is read, so a table from an unproven device is
    // never used.
    if (setup.pci) verify_native_physical_proof(out.out.claims(), *setup.pci);
    if (!regular_file_at(table)) {
        if (setup.pci) throw Error("requested physical Vulkan CTC device produced no alignment");
        return std::nullopt;
    }
    CtcAlignment alignment = read_runner_table("read native CTC alignment", table, target_ids);
    return NativeCtcAlignment{std::move(alignment), native_backend_name(setup.runtime_backend),
                              bundle_frame_shift_sec(bundle)};
}

}  // namespace

// For example, a frame_shift_ms of 20 gives 0.02.
float bundle_frame_shift_sec(const LoadedBundle& bundle) { return bundle.manifest.alignment.frame_shift_ms / 1000.0f; }

// Worked example at a 20 ms shift and 3.548 s of audio: the tolerance is 2 x 0.02 + 0.05 = 0.09 s.
// 177 frames cover 3.540 s and miss by 0.008 s, which passes. 2837 frames cover 56.740 s, which
// fails.
std::optional<std::string> frame_coverage_mismatch(std::uint64_t frames, float frame_shift_sec, double duration_sec) {
    const double shift = frame_shift_sec;
    // A shift that is zero, negative, NaN or infinite reports no mismatch, so any frame count
    // passes.
    if (!(shift > 0.0) || !std::isfinite(shift)) return std::nullopt;
    // Each frame of a convolutional front end looks at a window of samples
    // and the frames stop where a whole window no longer fits: a
    // wav2vec2-style stack (a 400-sample window every 320 samples, 1.25
    // frame shifts) covers the audio up to less than its window, and a
    // runner that pads the end overshoots by less than one shift. Frame
    // count x frame shift may therefore differ from the duration by up to
    // one frame window, taken as two frame shifts, plus a margin of 50 ms
    // for runners that pad or trim their input a little. A frame shift
    // that does not fit the model misses by a whole factor instead.
    constexpr double kMarginSec = 0.05;
    const double covered = static_cast<double>(frames) * shift;
    if (std::fabs(covered - duration_sec) <= 2.0 * shift + kMarginSec) return std::nullopt;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%" PRIu64 " CTC frames of %g ms cover %.3f s but the audio lasts %.3f s", frames,
                  shift * 1000.0, covered, duration_sec);
    return std::string(buf);
}

void check_runner_frames(const LoadedBundle& bundle, std::uint64_t frames, float frame_shift_sec,
                         std::uint64_t sample_count) {
    // The duration assumes 16 kHz samples: 56768 samples are 3.548 s.
    const double duration = static_cast<double>(sample_count) / 16000.0;
    if (auto mismatch = frame_coverage_mismatch(frames, frame_shift_sec, duration))
        throw Error(*mismatch + ": alignment.frame_shift_ms of bundle " + bundle.manifest.model_id +
                    " does not fit its acoustic model");
}

// Worked example at a 20 ms shift with 56768 samples (3.548 s): below = floor(3.458 / 0.02) - 2 =
// 170. Counts 170, 171 and 172 miss by more than 0.09 s. 173 frames cover 3.46 s, so the result is
// 173.
std::optional<std::uint64_t> fewest_runner_frames(float frame_shift_sec, std::uint64_t sample_count) {
    const double shift = frame_shift_sec;
    if (!(shift > 0.0) || !std::isfinite(shift)) return std::nullopt;
    const double duration = static_cast<double>(sample_count) / 16000.0;
    // A little below the least count the tolerance of frame_coverage_mismatch
    // allows, then upwards to the first count it accepts: the counts it
    // accepts are a run at least four long, and frames x shift only grows.
    const double below = std::floor((duration - 2.0 * shift - 0.05) / shift) - 2.0;
    // Rejects a start point too large for a uint64_t cast.
    if (!(below < 1e18)) return std::nullopt;
    // For short audio the start point is negative, so the search starts at zero.
    std::uint64_t frames = below > 0.0 ? static_cast<std::uint64_t>(below) : 0;
    // Eight candidates are tried upwards; if none of them is accepted, the result is none.
    for (int step = 0; step < 8; ++step, ++frames)
        if (!frame_coverage_mismatch(frames, frame_shift_sec, duration)) return frames;
    return std::nullopt;
}

// read_ is set before the read is tried, so the encoder file is read at most once. A read that
// throws Error leaves layers_ empty for this call and every later call. Any other exception
// propagates, and later calls then also return empty layers.
const std::optional<std::vector<FeatureLayer>>& BundleEncoderLayers::get() {
    if (!read_) {
        read_ = true;
        const AcousticConfig& a = bundle_.manifest.acoustic;
        try {
            layers_ = read_encoder_feature_layers(
                resolve_bundle_file(bundle_.root, a, a.encoder_path, "wav2vec2_encoder.gguf"));
        } catch (const Error&) {
            // No encoder to be found: the run says so.
        }
    }
    return layers_;
}

// Worked example with 56768 samples at 20 ms and 100 targets: the fewest accepted frames are 173
// and there are 201 states, giving 34773 cells, which are compared with max_alignment_cells. When
// audio is present, the encoder check runs even if there are no targets.
void refuse_runs_known_to_fail(const LoadedBundle& bundle, std::uint64_t sample_count, std::uint64_t target_count,
                               BundleEncoderLayers& encoder) {
    if (sample_count == 0) return;
    // Only the native runner's frames are held to the audio and its matrix
    // to the bound (the outside families align by themselves).
    if (classify_backend(normalize_backend_name(bundle.manifest.acoustic.backend)) != BackendFamily::Native) return;
    const float shift = bundle_frame_shift_sec(bundle);
    // The model's frames for this audio, as its encoder's keys give them:
    // every run is held to them by the frame check, whatever the bound.
    const auto& layers = encoder.get();
    const std::optional<std::uint64_t> model_frames = layers ? feature_frames(*layers, sample_count) : std::nullopt;
    // A model frame count that misses the bundle's frame shift throws here, before the bound is
    // considered.
    if (model_frames) check_runner_frames(bundle, *model_frames, shift, sample_count);

    if (target_count == 0) return;
    const std::optional<std::uint64_t> frames = fewest_runner_frames(shift, sample_count);
    // Rejecting target counts past (UINT64_MAX - 1) / 2 keeps 2 x targets + 1 from overflowing,
    // and a zero frame count would make the division below invalid.
    if (!frames || *frames == 0 || target_count > (UINT64_MAX - 1) / 2) return;
    const std::uint64_t states = 2 * target_count + 1;
    // Dividing before multiplying detects a product that would not fit in 64 bits.
    const bool overflows = states > UINT64_MAX / *frames;
    if (!overflows && *frames * states <= bundle.manifest.alignment.max_alignment_cells) return;
    // Past the bound at this frame shift: the run ends at the bound only when
    // the model's frames are known (they fit the shift, or the check above
    // refused); otherwise the run decides.
    if (!model_frames) return;
    if (overflows) throw Error("alignment matrix is too large");
    const std::uint64_t cells = *frames * states;
    const double duration = static_cast<double>(sample_count) / 16000.0;
    char audio[96];
    std::snprintf(audio, sizeof audio, "%.3f s of audio at %g ms a frame", duration,
                  static_cast<double>(shift) * 1000.0);
    throw Error("alignment matrix too large: at least " + std::to_string(*frames) + " frames (" + audio + ") x " +
                std::to_string(states) + " states = " + std::to_string(cells) +
                " cells; use chunked input or raise alignment.max_alignment_cells in the bundle");
}

// Builds a reader used only for this call; the other overload lets a caller keep one reader so the
// encoder file is read once across calls.
void refuse_runs_known_to_fail(const LoadedBundle& bundle, std::uint64_t sample_count, std::uint64_t target_count) {
    BundleEncoderLayers encoder(bundle);
    refuse_runs_known_to_fail(bundle, sample_count, target_count, encoder);
}

// When the path cannot be made absolute, the path is returned as given.
std::string runner_arg_path(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return ec ? p.string() : abs.string();
}

// The environment overrides the manifest for the runtime backend and the device index. A PCI
// address comes only from the environment and is checked against the chosen backend before any
// file path is resolved. Each model file has a default name that is passed to resolve_bundle_file.
NativeRunnerSetup prepare_native_runner(const LoadedBundle& bundle) {
    const AcousticConfig& a = bundle.manifest.acoustic;
    NativeRunnerSetup s;
    s.runtime_backend = runtime_backend_override();
    if (!s.runtime_backend) s.runtime_backend = a.runtime_backend;
    s.device_index = device_index_override();
    if (!s.device_index) s.device_index = a.device_index;
    s.pci = device_pci_id_override();
    check_pci_request_backend(s.pci, s.runtime_backend);
    s.runner = resolve_native_runner(bundle.root, bundle.manifest);
    s.encoder = resolve_bundle_file(bundle.root, a, a.encoder_path, "wav2vec2_encoder.gguf");
    s.projection = resolve_bundle_file(bundle.root, a, a.projection_path, "ctc_projection.gguf");
    s.detok = resolve_bundle_file(bundle.root, a, a.detok_path, "ctc_detok.bin");
    return s;
}

// Only the Core ML, ONNX and native families have a fused run. Fixture and unknown backends give
// none, and so does each family whose fused run is switched off.
std::optional<NativeCtcAlignment> try_compute_native_ctc_alignment(const LoadedBundle& bundle,
                                                                   std::span<const float> samples,
                                                                   const std::vector<std::uint64_t>& target_ids,
                                                                   std::uint64_t max_cells) {
    if (samples.empty() || target_ids.empty()) return std::nullopt;
    const AcousticConfig& a = bundle.manifest.acoustic;
    std::string name = normalize_backend_name(a.backend);
    switch (classify_backend(name)) {
        case BackendFamily::CoreMl: {
            if (coreml_fused_alignment_disabled()) return std::nullopt;
            // model is left empty in the initializer and resolved on the next line.
            OutsideFamily f{"Core ML", coreml_runner_backend_arg(a.runtime_backend),
                            coreml_backend_name(a.runtime_backend), resolve_coreml_runner(bundle.root, bundle.manifest),
                            {}};
            f.model = resolve_coreml_model(bundle.root, a);
            return run_outside_fused(bundle, f, samples, target_ids, max_cells);
        }
        case BackendFamily::Onnx: {
            if (onnx_fused_alignment_disabled()) return std::nullopt;
            OutsideFamily f{"ONNX Runtime", onnx_runner_backend_arg(a.runtime_backend),
                            onnx_backend_name(a.runtime_backend), resolve_onnx_runner(bundle.root, bundle.manifest),
                            {}};
            f.model = resolve_onnx_model(bundle.root, a);
            return run_outside_fused(bundle, f, samples, target_ids, max_cells);
        }
        case BackendFamily::Native:
            if (native_fused_alignment_disabled()) return std::nullopt;
            return run_native_fused(bundle, samples, target_ids, max_cells);
        default:
            return std::nullopt;
    }
}

// Only the fixture and native families produce a matrix, and the other families throw. On the
// native road, empty audio throws here, whereas the fused road returns none for it.
EmissionMatrix compute_emissions(const LoadedBundle& bundle, std::span<const float> samples) {
    const AcousticConfig& a = bundle.manifest.acoustic;
    std::string name = normalize_backend_name(a.backend);
    switch (classify_backend(name)) {
        case BackendFamily::Fixture:
            return compute_fixture_emissions(bundle.root, a, bundle.manifest.alignment);
        case BackendFamily::Onnx:
            throw Error("ONNX Runtime acoustic backend requires fused CTC alignment; bundle " +
                        bundle.manifest.model_id + " declares backend " + name);
        case BackendFamily::CoreMl:
            throw Error("Core ML acoustic backend requires fused CTC alignment; bundle " + bundle.manifest.model_id +
                        " declares backend " + name);
        case BackendFamily::Unknown:
            throw Error("unsupported acoustic backend: " + name);
        case BackendFamily::Native:
            break;
    }
    if (samples.empty()) throw Error("audio samples are empty");
    NativeRunnerSetup setup = prepare_native_runner(bundle);
    std::optional<TempDir> work;
    with_context("create native CTC temp directory", [&] { work.emplace("kyo-aligner-ctc-"); });
    fs::path audio = work->path() / "audio.f32", logits = work->path() / "logits.f32",
             text = work->path() / "ctc-text.txt";
    write_f32_pcm(audio.string(), samples);
    std::vector<std::string> argv = {setup.runner.string(), "--backend", native_runner_backend_arg(setup.runtime_backend),
                                     "--logits-out", runner_arg_path(logits)};
    for (auto& x : optional_runner_args(setup.device_index, setup.pci, a.ctc_blank_bias)) argv.push_back(x);
    for (const fs::path* p : {&setup.encoder, &setup.projection, &setup.detok, &audio})
        argv.push_back(runner_arg_path(*p));
    argv.push_back(std::to_string(samples.size()));
    argv.push_back(runner_arg_path(text));
    RunnerOutput out =
        with_context("run native CTC runner " + setup.runner.string() + " for bundle " + bundle.manifest.model_id,
                     [&] { return run_native_runner_captured(argv); });
    log_native_runner_output_if_requested(out);
    // Every failure throws here, because no other road remains after the emission road.
    if (!exit_success(out.status)) throw native_runner_failure(bundle, out);
    if (setup.pci) verify_native_physical_proof(out.out.claims(), *setup.pci);
    // The runner prints the frames and vocab shape; stdout is tried first and stderr second.
    std::optional<NativeShape> shape = parse_native_runner_shape(out.out.shape_text());
    if (!shape) shape = parse_native_runner_shape(out.err.shape_text());
    if (!shape) throw Error("native CTC runner output did not include frames/vocab shape");
    std::vector<float> values =
        with_context("read native CTC logits " + logits.string(), [&] { return read_f32_file(logits.string()); });
    // The logits file is read as frames x vocab values using the printed shape.
    return EmissionMatrix::from_raw_logits(std::move(values), shape->frames, shape->vocab,
                                           native_backend_name(setup.runtime_backend), bundle_frame_shift_sec(bundle));
}

// The refusal checks run before any runner, and then the fused road is tried. When it gives none,
// the emission road is computed and aligned under the same max_alignment_cells bound, so a runner
// failure on the fused road can surface as an emission-road error.
NativeCtcAlignment compute_acoustic_alignment(const LoadedBundle& bundle, std::span<const float> samples,
                                              const std::vector<std::uint64_t>& target_ids, std::uint64_t blank_id) {
    progress::set_phase(progress::kPhaseAcoustic);
    refuse_runs_known_to_fail(bundle, samples.size(), target_ids.size());
    const std::uint64_t max_cells = bundle.manifest.alignment.max_alignment_cells;
    if (auto fused = try_compute_native_ctc_alignment(bundle, samples, target_ids, max_cells)) {
        // The fused table's frame count is held to the audio just like emission frames, using the
        // shift the fused result carries.
        check_runner_frames(bundle, fused->alignment.frame_count, fused->frame_shift_sec, samples.size());
        return std::move(*fused);
    }
    EmissionMatrix matrix = compute_emissions(bundle, samples);
    // Fixture emissions do not come from this audio (alignment.json warns instead).
    if (classify_backend(normalize_backend_name(bundle.manifest.acoustic.backend)) != BackendFamily::Fixture)
        check_runner_frames(bundle, matrix.frame_count(), matrix.frame_shift_sec, samples.size());
    progress::set_phase(progress::kPhaseViterbi);
    // A path past max_cells is refused by viterbi_align using the bundle's bound.
    CtcAlignment alignment = viterbi_align(matrix, blank_id, target_ids, max_cells);
    return NativeCtcAlignment{std::move(alignment), matrix.backend, matrix.frame_shift_sec};
}

}  // namespace kyo
