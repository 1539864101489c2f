// The acoustic result for one prepared item from a runner program: the fused
// road (the runner aligns the target ids itself and writes a
// kyo_align_ctc_v1 table) and the emission road (the native runner's raw
// logits, or the bundle's fixture emissions).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bundle.hpp"
#include "core/ctc.hpp"
#include "driver/emissions.hpp"
#include "driver/encoder_frames.hpp"

namespace kyo {

// An alignment as the driver obtained it, whichever way.
struct NativeCtcAlignment {
    CtcAlignment alignment;
    std::string backend;  // "zorva-ctc-handoff", "fixture-emissions", "native-ctc-...", ...
    float frame_shift_sec = 0.0f;
};

// What a native runner start needs, from the bundle and the environment.
struct NativeRunnerSetup {
    std::optional<std::string> runtime_backend;  // environment override, else the manifest
    std::optional<std::int32_t> device_index;
    std::optional<std::string> pci;  // canonical PCI address
    std::filesystem::path runner;
    std::filesystem::path encoder;
    std::filesystem::path projection;
    std::filesystem::path detok;
};
NativeRunnerSetup prepare_native_runner(const LoadedBundle& bundle);

// Fused road: none when the bundle's family has no fused run or it is
// switched off, when the audio or the targets are empty, or (without a PCI
// request) when the runner fails or writes no table.
std::optional<NativeCtcAlignment> try_compute_native_ctc_alignment(const LoadedBundle& bundle,
                                                                   std::span<const float> samples,
                                                                   const std::vector<std::uint64_t>& target_ids,
                                                                   std::uint64_t max_cells);
// Emission road.
EmissionMatrix compute_emissions(const LoadedBundle& bundle, std::span<const float> samples);

// The acoustic roads of one item after its samples were obtained: phase
// "acoustic", the fused road, else the emission road and the Viterbi (phase
// "viterbi") with the bundle's cell bound.
NativeCtcAlignment compute_acoustic_alignment(const LoadedBundle& bundle, std::span<const float> samples,
                                              const std::vector<std::uint64_t>& target_ids, std::uint64_t blank_id);

// The bundle's frame shift in seconds.
float bundle_frame_shift_sec(const LoadedBundle& bundle);

// When `frames` frames of `frame_shift_sec` do not cover `duration_sec`
// seconds of audio (see the tolerance in the source), the figures as
// "2837 CTC frames of 20 ms cover 56.740 s but the audio lasts 3.548 s";
// none when they fit or the frame shift is not a positive number.
std::optional<std::string> frame_coverage_mismatch(std::uint64_t frames, float frame_shift_sec, double duration_sec);
// Fails, naming the figures and alignment.frame_shift_ms of the bundle, when
// frames computed by a runner from `sample_count` 16 kHz samples do not cover
// them.
void check_runner_frames(const LoadedBundle& bundle, std::uint64_t frames, float frame_shift_sec,
                         std::uint64_t sample_count);
// The fewest frames that check_runner_frames accepts from a runner for
// `sample_count` 16 kHz samples at `frame_shift_sec`; none when it would
// accept any count (a frame shift that is not a positive number) or the
// count is past what the figures can tell.
std::optional<std::uint64_t> fewest_runner_frames(float frame_shift_sec, std::uint64_t sample_count);
// The feature layers of a bundle's native encoder file (see
// read_encoder_feature_layers), read when first asked and then kept; none
// when they cannot be known.
class BundleEncoderLayers {
public:
    explicit BundleEncoderLayers(const LoadedBundle& bundle) : bundle_(bundle) {}
    const std::optional<std::vector<FeatureLayer>>& get();

private:
    const LoadedBundle& bundle_;
    bool read_ = false;
    std::optional<std::vector<FeatureLayer>> layers_;
};
// Fails before any runner starts, for the native runner family only, when
// the run is known to fail:
// - with the frame check's reason ("... does not fit its acoustic model"),
//   when the model's frames for `sample_count` samples (its encoder's
//   feature layers) do not fit the bundle's frame shift;
// - with "alignment matrix too large", when they fit and even the fewest
//   frames that check accepts make a matrix (frames x (2 x targets + 1)
//   states) past the bundle's alignment.max_alignment_cells.
// Whenever the model's frames cannot be known, the run decides. Empty audio
// passes; no targets pass the bound.
void refuse_runs_known_to_fail(const LoadedBundle& bundle, std::uint64_t sample_count, std::uint64_t target_count,
                               BundleEncoderLayers& encoder);
void refuse_runs_known_to_fail(const LoadedBundle& bundle, std::uint64_t sample_count, std::uint64_t target_count);
// A path as the runner receives it: absolute, so it is never read as an option.
std::string runner_arg_path(const std::filesystem::path& p);

}  // namespace kyo
