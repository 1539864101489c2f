/*
 * Tests the driver's acoustic runs against fake runner programs on two roads. On the fused road
 * the runner aligns the given target ids and writes an alignment table. On the logits road it
 * writes per-frame logits, whose shape the driver reads from the runner's output before aligning
 * them itself. The tests check the command lines the driver builds, the environment switches that
 * steer backend, device and the fused road, and how runner failures become error texts. They also
 * check that frames cover the audio at the bundle's frame shift and that matrices known to be too
 * large are refused before any start.
 */
#include <gtest/gtest.h>

#include <limits>

#include "driver/acoustic_run.hpp"
#include "fake_runner.hpp"

using namespace kyo;
using namespace kyo::test;

namespace {
// 320 samples written as 32-bit floats give the 1280-byte audio.f32 checked below; at 16 kHz they
// last 20 ms.
const std::vector<float> kSamples(320, 0.1f);
// Three targets with a blank around each give 2 × 3 + 1 = 7 states, the factor in the cell counts
// below; target_ids.i32 holds 3 × 4 = 12 bytes.
const std::vector<std::uint64_t> kTargets = {3, 5, 3};

// Work folders left behind under the test's TMPDIR.
size_t leftovers(const std::filesystem::path& tmp) {
    size_t n = 0;
    // Counts every entry, files and folders alike; (void)e only silences the unused variable.
    for (auto& e : std::filesystem::directory_iterator(tmp)) (void)e, ++n;
    return n;
}
}  // namespace

struct AcousticRun : ::testing::Test {
    FakeRunners fake;
    TempFolder bundle_dir, tmp;
    // Members are built in declaration order, so tmp exists before this guard points TMPDIR at it;
    // the guard is declared last and so is undone first.
    EnvGuard tmpdir{"TMPDIR", tmp.path.c_str()};
    // Runs while tmp still exists and fails the test if any run left its work folder under TMPDIR.
    void TearDown() override { EXPECT_EQ(leftovers(tmp.path), 0u) << "work folders must be removed"; }
};

TEST_F(AcousticRun, NativeFusedRoad) {
    // The backend name " GGUF " and the runtime request " Vulkan " are both trimmed and matched
    // regardless of case. The Vulkan request selects --backend gpu and the native-ctc-vulkan
    // label.
    LoadedBundle b = make_runner_bundle(bundle_dir.path, " GGUF ");
    b.manifest.acoustic.ctc_blank_bias = -1.0f;
    b.manifest.acoustic.device_index = 2;
    fake.set_file("FAKE_TABLE", "t.tsv", make_table(kTargets));
    // The FAKE_KEEP folder is where the run's input files are read back afterwards: 12 bytes of
    // target ids and 1280 bytes of audio.
    fake.set("FAKE_KEEP", (fake.dir.path / "keep").string());
    EnvGuard rb("KYO_ALIGNER_RUNTIME_BACKEND", " Vulkan ");
    // 12345 is passed on as --align-max-cells, followed by the manifest's device index 2 and blank
    // bias -1 as flags.
    auto r = try_compute_native_ctc_alignment(b, kSamples, kTargets, 12345);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->backend, "native-ctc-vulkan");
    EXPECT_FLOAT_EQ(r->frame_shift_sec, 0.02f);
    EXPECT_EQ(r->alignment.spans.size(), 3u);
    auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(contains(runs[0], "kha_omni_ctc_transcribe --backend gpu --align-target-ids /"));
    EXPECT_TRUE(contains(runs[0], "--align-max-cells 12345 --align-only --device-index 2 --ctc-blank-bias -1 /"));
    EXPECT_TRUE(contains(runs[0], "/ctc_detok.bin "));
    EXPECT_TRUE(contains(runs[0], "/audio.f32 320 /"));
    EXPECT_EQ(read_file(fake.dir.path / "keep/target_ids.i32").size(), 12u);
    EXPECT_EQ(read_file(fake.dir.path / "keep/audio.f32").size(), 320u * 4);
}

TEST_F(AcousticRun, NoFusedRunWithoutTargetsOrWhenSwitchedOff) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    // Without targets or without samples, the fused road returns an empty result.
    EXPECT_FALSE(try_compute_native_ctc_alignment(b, kSamples, {}, 1000));
    EXPECT_FALSE(try_compute_native_ctc_alignment(b, {}, kTargets, 1000));
    {
        // The switch value is trimmed and read as false, which turns the fused road off.
        EnvGuard off("KYO_ALIGNER_NATIVE_CTC_FUSED_ALIGN", " false ");
        EXPECT_FALSE(try_compute_native_ctc_alignment(b, kSamples, kTargets, 1000));
    }
    // The fixture-emissions backend has no fused road, and none of these cases starts a runner.
    LoadedBundle fixture = make_runner_bundle(bundle_dir.path, "fixture-emissions");
    EXPECT_FALSE(try_compute_native_ctc_alignment(fixture, kSamples, kTargets, 1000));
    EXPECT_TRUE(fake.runs().empty());
}

TEST_F(AcousticRun, FusedFailuresWithAndWithoutPci) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    {
        // A failed fused run alone gives an empty result, so a fallback can follow. With a PCI
        // device requested, the same failure becomes an error.
        fake.set("FAKE_STATUS", "1");
        EXPECT_FALSE(try_compute_native_ctc_alignment(b, kSamples, kTargets, 1000));
        EnvGuard pci("KYO_ALIGNER_DEVICE_PCI_ID", "0:3:0.0");
        EXPECT_EQ(error_chain([&] { try_compute_native_ctc_alignment(b, kSamples, kTargets, 1000); }),
                  "requested physical Vulkan CTC device could not run alignment");
        // The short id 0:3:0.0 is passed on padded to the full domain:bus:device.function form
        // 0000:03:00.0.
        EXPECT_TRUE(contains(fake.runs().back(), "--device-pci-id 0000:03:00.0"));
    }
    fake.set("FAKE_STATUS", "0");
    // Success without a table.
    EXPECT_FALSE(try_compute_native_ctc_alignment(b, kSamples, kTargets, 1000));
    // With a PCI id requested, a successful exit is not enough. The runner's stdout must name a
    // Vulkan backend, and after that a table must exist.
    EnvGuard pci("KYO_ALIGNER_DEVICE_PCI_ID", "0000:03:00.0");
    EXPECT_EQ(error_chain([&] { try_compute_native_ctc_alignment(b, kSamples, kTargets, 1000); }),
              "native CTC did not attest a Vulkan backend");
    fake.set_file("FAKE_STDOUT", "proof.txt",
                  "omni ctc backend: Vulkan0 (gpu)\nomni ctc physical device: Vulkan0 pci=0000:03:00.0\n");
    EXPECT_EQ(error_chain([&] { try_compute_native_ctc_alignment(b, kSamples, kTargets, 1000); }),
              "requested physical Vulkan CTC device produced no alignment");
    fake.set_file("FAKE_TABLE", "t.tsv", make_table(kTargets));
    // With the attestation and a table the run succeeds; with no runtime backend request the label
    // is native-ctc-auto.
    auto r = try_compute_native_ctc_alignment(b, kSamples, kTargets, 1000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->backend, "native-ctc-auto");
    // A PCI request with a CPU backend request fails before any start.
    size_t before = fake.runs().size();
    EnvGuard cpu("KYO_ALIGNER_RUNTIME_BACKEND", "CPU");
    EXPECT_EQ(error_chain([&] { try_compute_native_ctc_alignment(b, kSamples, kTargets, 1000); }),
              "KYO_ALIGNER_DEVICE_PCI_ID=\"0000:03:00.0\" asks for a GPU, but the runtime backend request \"CPU\" "
              "selects the CPU");
    EXPECT_EQ(fake.runs().size(), before);
}

TEST_F(AcousticRun, RunnerTablesAreChecked) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    fake.set_file("FAKE_TABLE", "t.tsv", make_table({3, 5}));
    // A table for two targets against three requested ones fails while being read, and the error
    // starts with the work folder path under TMPDIR.
    std::string chain = error_chain([&] { try_compute_native_ctc_alignment(b, kSamples, kTargets, 1000); });
    EXPECT_EQ(chain.rfind("read native CTC alignment " + tmp.path.string(), 0), 0u) << chain;
    // A table whose ids differ from the targets, 6 in place of 5, also fails, and the error names
    // alignment.tsv.
    fake.set_file("FAKE_TABLE", "t.tsv", make_table({3, 6, 3}));
    chain = error_chain([&] { try_compute_native_ctc_alignment(b, kSamples, kTargets, 1000); });
    EXPECT_TRUE(contains(chain, "alignment.tsv")) << chain;
}

TEST_F(AcousticRun, OutsideFamilies) {
    struct Case {
        const char* backend;
        const char* runtime;
        const char* program;
        const char* label;
        const char* refusal;
    } cases[] = {
        {"ONNX", "gpu", "kyo_align_onnx_ctc --backend cuda", "onnxruntime-ctc-cuda",
         "ONNX Runtime acoustic backend requires fused CTC alignment; bundle test-model declares backend onnx"},
        {"coreml-ctc-runner", nullptr, "kyo_align_coreml_ctc --backend all", "coreml-ctc-all",
         "Core ML acoustic backend requires fused CTC alignment; bundle test-model declares backend "
         "coreml-ctc-runner"},
    };
    EnvGuard rb("KYO_ALIGNER_RUNTIME_BACKEND", "cpu");  // native only: ignored here
    EnvGuard pci("KYO_ALIGNER_DEVICE_PCI_ID", "0000:03:00.0");  // native only: ignored here
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        LoadedBundle b = make_runner_bundle(bundle_dir.path, c.backend);
        // ONNX with runtime gpu runs kyo_align_onnx_ctc with --backend cuda; Core ML without a
        // runtime runs with --backend all. Neither gets a device flag between --align-only and the
        // bias.
        if (c.runtime) b.manifest.acoustic.runtime_backend = c.runtime;
        b.manifest.acoustic.ctc_blank_bias = 0.25f;
        fake.set_file("FAKE_TABLE", "t.tsv", make_table(kTargets));
        fake.set("FAKE_STATUS", "0");
        // 77 goes out as --align-max-cells and 0.25 as --ctc-blank-bias.
        auto r = try_compute_native_ctc_alignment(b, kSamples, kTargets, 77);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->backend, c.label);
        std::string run = fake.runs().back();
        EXPECT_TRUE(contains(run, c.program)) << run;
        EXPECT_TRUE(contains(run, "--align-max-cells 77 --align-only --ctc-blank-bias 0.25 /")) << run;
        EXPECT_FALSE(contains(run, "--device-pci-id")) << run;
        EXPECT_TRUE(contains(run, "/audio.f32 320")) << run;
        // A failing outside runner yields nothing, and the emission road refuses the family.
        fake.set("FAKE_STATUS", "2");
        EXPECT_FALSE(try_compute_native_ctc_alignment(b, kSamples, kTargets, 77));
        // compute_emissions refuses both families and names the declared backend in lower case.
        EXPECT_EQ(error_chain([&] { compute_emissions(b, kSamples); }), c.refusal);
    }
}

TEST_F(AcousticRun, LogitsRoad) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "native-ctc-runner");
    // Six frames of four vocabulary entries, stored row by row as raw 32-bit floats; logits[1] is
    // frame 0, entry 1.
    std::vector<float> logits(6 * 4, 0.0f);
    logits[1] = 5.0f;
    write_file(fake.dir.path / "logits.f32", std::string(reinterpret_cast<const char*>(logits.data()), logits.size() * 4));
    fake.set("FAKE_LOGITS", (fake.dir.path / "logits.f32").string());
    // The driver reads the shape from the frames= and vocab= fields of the runner's output line.
    fake.set_file("FAKE_STDERR", "err.txt", "omni ctc transcribe ok: samples=320 frames=6 vocab=4 ids=0\n");
    EmissionMatrix m = compute_emissions(b, kSamples);
    EXPECT_EQ(m.frame_count(), 6u);
    EXPECT_EQ(m.vocab_size(), 4u);
    EXPECT_EQ(m.backend, "native-ctc-auto");
    std::string run = fake.runs().back();
    // With no runtime request the logits road passes --backend auto and asks only for logits, not
    // for alignment.
    EXPECT_TRUE(contains(run, "kha_omni_ctc_transcribe --backend auto --logits-out /")) << run;
    EXPECT_FALSE(contains(run, "--align-only"));

    // Each check below has its own failure: empty audio is refused before any start, then a
    // missing vocab field, a zero frame count, and a logits file of 7 bytes, which is not a
    // multiple of 4.
    EXPECT_EQ(error_chain([&] { compute_emissions(b, {}); }), "audio samples are empty");
    fake.set_file("FAKE_STDERR", "err.txt", "frames=6 only\n");
    EXPECT_EQ(error_chain([&] { compute_emissions(b, kSamples); }),
              "native CTC runner output did not include frames/vocab shape");
    fake.set_file("FAKE_STDERR", "err.txt", "frames=0 vocab=4\n");
    EXPECT_EQ(error_chain([&] { compute_emissions(b, kSamples); }), "native CTC logits have zero frames");
    fake.set_file("FAKE_STDERR", "err.txt", "frames=6 vocab=4\n");
    write_file(fake.dir.path / "logits.f32", "1234567");
    std::string chain = error_chain([&] { compute_emissions(b, kSamples); });
    EXPECT_TRUE(contains(chain, "read native CTC logits ")) << chain;
    EXPECT_TRUE(contains(chain, "logits.f32 has non-f32 byte length 7")) << chain;

    // Failures carry the public texts of the classified lines, in order,
    // each once.
    fake.set("FAKE_STATUS", "1");
    // The stdout CUDA line and the stderr allocation line both map to the one memory text. private
    // detail is dropped, and bad pcm maps to the audio text.
    fake.set_file("FAKE_STDOUT", "out.txt", "CUDA error: out of memory\n");
    fake.set_file("FAKE_STDERR", "err.txt", "private detail\nbad pcm\nfailed to allocate 1 GiB\n");
    EXPECT_EQ(error_chain([&] { compute_emissions(b, kSamples); }),
              "native CTC runner failed for bundle test-model with status exit status: 1; errors: kyo-aligner native "
              "CTC error: memory allocation failed; kyo-aligner native CTC error: audio input was rejected");
    fake.set_file("FAKE_STDOUT", "out.txt", "");
    fake.set_file("FAKE_STDERR", "err.txt", "private detail\n");
    // A runner ended by a signal is named; SIGILL (a processor without an
    // instruction set the runner runs) says so.
    struct SignalCase {
        const char *name, *status, *errors;
    } signal_cases[] = {
        {"TERM", "signal: 15 (SIGTERM)", "unclassified native runner failure"},
        {"ILL", "signal: 4 (SIGILL)",
         "kyo-aligner native CTC error: the runner was ended by signal 4 (SIGILL, illegal instruction): this "
         "processor may lack an instruction set the runner needs"},
    };
    for (const auto& c : signal_cases) {
        fake.set("FAKE_SIGNAL", c.name);
        EXPECT_EQ(error_chain([&] { compute_emissions(b, kSamples); }),
                  std::string("native CTC runner failed for bundle test-model with status ") + c.status +
                      "; errors: " + c.errors);
    }
    fake.set("FAKE_SIGNAL", "");
    // A runner that refuses this processor: its reason, checked, reaches the user.
    fake.set("FAKE_STATUS", "2");
    fake.set_file("FAKE_STDERR", "err.txt",
                  "no compute backend can be started: this processor lacks AVX2 FMA BMI2, which this program's CPU "
                  "code needs\n");
    EXPECT_EQ(error_chain([&] { compute_emissions(b, kSamples); }),
              "native CTC runner failed for bundle test-model with status exit status: 2; errors: kyo-aligner native "
              "CTC error: no compute backend can be started: this processor lacks AVX2 FMA BMI2, which the runner's "
              "CPU code needs");
}

TEST_F(AcousticRun, FusedFailureFallsBackToLogits) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    // Only the fused run fails. The separate logits call still starts the runner and then fails on
    // the missing shape line, two starts in all.
    fake.set("FAKE_STATUS_FUSED", "1");
    EXPECT_FALSE(try_compute_native_ctc_alignment(b, kSamples, kTargets, 1000));
    EXPECT_EQ(error_chain([&] { compute_emissions(b, kSamples); }),
              "native CTC runner output did not include frames/vocab shape");
    auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(contains(runs[0], "--align-only"));
    EXPECT_TRUE(contains(runs[1], "--logits-out"));
}

TEST_F(AcousticRun, AFailureThatWouldRepeatStartsTheRunnerOnce) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    const std::string refusal = "no compute backend can be started: this processor lacks AVX2, which this program's "
                                "CPU code needs\n";
    struct Case {
        const char *status, *signal, *err, *errors;
        size_t starts;
    } cases[] = {
        {"2", "", refusal.c_str(),
         "exit status: 2; errors: kyo-aligner native CTC error: no compute backend can be started: this processor "
         "lacks AVX2, which the runner's CPU code needs",
         1},
        {"1", "", "cannot load model file x: bad\nencoder load failed\n",
         "exit status: 1; errors: kyo-aligner native CTC error: model load failed", 1},
        {"0", "ILL", "",
         "signal: 4 (SIGILL); errors: kyo-aligner native CTC error: the runner was ended by signal 4 (SIGILL, illegal "
         "instruction): this processor may lack an instruction set the runner needs",
         1},
        // Memory and the fused run's own work may go otherwise in a logits run.
        {"1", "", "out of memory\n", "exit status: 1; errors: kyo-aligner native CTC error: memory allocation failed",
         2},
    };
    // Each case clears the fake's log so runs() counts only its own starts.
    // compute_acoustic_alignment tries the fused road first. A processor refusal, a model load
    // failure or SIGILL ends the item after one start, while a memory failure still allows a
    // logits run, making two starts.
    for (const auto& c : cases) {
        std::filesystem::remove(fake.log);
        fake.set("FAKE_STATUS", c.status);
        fake.set("FAKE_SIGNAL", c.signal);
        fake.set_file("FAKE_STDERR", "err.txt", c.err);
        EXPECT_EQ(error_chain([&] { compute_acoustic_alignment(b, kSamples, kTargets, 0); }),
                  std::string("native CTC runner failed for bundle test-model with status ") + c.errors);
        EXPECT_EQ(fake.runs().size(), c.starts) << c.err;
    }
}

TEST_F(AcousticRun, ReasonsComeFromTheRunnersWordsNotFromPaths) {
    TempFolder named;
    // The folder names hold phrases like those of memory and audio failures, and the model load
    // lines quote those paths. Even so, only model load failed is reported.
    const std::filesystem::path root = named.path / "Out of Memory" / "Bad Audio Project";
    std::filesystem::create_directories(root);
    LoadedBundle b = make_runner_bundle(root, "gguf");
    const std::string encoder = (root / "wav2vec2_encoder.gguf").string();
    fake.set("FAKE_STATUS", "1");
    fake.set_file("FAKE_STDERR", "err.txt",
                  "gguf_init_from_file_impl: failed to open GGUF file '" + encoder + "'\ncannot load model file " +
                      encoder + ": not a GGUF file\nencoder load failed\n");
    EXPECT_EQ(error_chain([&] { compute_emissions(b, kSamples); }),
              "native CTC runner failed for bundle test-model with status exit status: 1; errors: kyo-aligner native "
              "CTC error: model load failed");
}

TEST_F(AcousticRun, UnsupportedBackend) {
    // Native_GGUF is not an accepted name: the fused road returns empty, and compute_emissions
    // reports the name in lower case.
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "Native_GGUF");
    EXPECT_FALSE(try_compute_native_ctc_alignment(b, kSamples, kTargets, 1000));
    EXPECT_EQ(error_chain([&] { compute_emissions(b, kSamples); }), "unsupported acoustic backend: native_gguf");
}

TEST_F(AcousticRun, AcousticAlignmentFromLogitsAndViterbi) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    // A 40 ms model: one frame per 640 samples.
    write_file(bundle_dir.path / "wav2vec2_encoder.gguf", encoder_with_frame_of(640));
    b.manifest.alignment.frame_shift_ms = 40.0f;
    // Frames favour: blank, 1, 1, blank, 2, blank.
    const int best[6] = {0, 1, 1, 0, 2, 0};
    std::vector<float> logits(6 * 4, -5.0f);
    // Each frame's best entry scores 5 and every other entry -5.
    for (int t = 0; t < 6; ++t) logits[t * 4 + best[t]] = 5.0f;
    write_file(fake.dir.path / "logits.f32", std::string(reinterpret_cast<const char*>(logits.data()), logits.size() * 4));
    fake.set("FAKE_LOGITS", (fake.dir.path / "logits.f32").string());
    fake.set_file("FAKE_STDOUT_LOGITS", "out.txt", "omni ctc transcribe ok: samples=3840 frames=6 vocab=4 ids=2\n");
    // The fused run fails, so compute_acoustic_alignment falls back to logits and aligns them
    // itself, two starts in all.
    fake.set("FAKE_STATUS_FUSED", "1");
    const std::vector<float> samples(3840, 0.1f);  // six 40 ms frames
    // For targets 1 and 2, token 1 holds frames 1 and 2, so its span ends at 3 exclusive, and
    // token 2 starts at frame 4.
    NativeCtcAlignment r = compute_acoustic_alignment(b, samples, {1, 2}, 0);
    EXPECT_EQ(r.backend, "native-ctc-auto");
    EXPECT_FLOAT_EQ(r.frame_shift_sec, 0.04f);
    ASSERT_EQ(r.alignment.spans.size(), 2u);
    EXPECT_EQ(r.alignment.spans[0].start_frame, 1u);
    EXPECT_EQ(r.alignment.spans[0].end_frame, 3u);
    EXPECT_EQ(r.alignment.spans[1].start_frame, 4u);
    EXPECT_EQ(fake.runs().size(), 2u);
}

// Frames that a runner computed from this audio must cover it at the
// bundle's frame shift, on the fused and on the logits road.
TEST_F(AcousticRun, RunnerFramesMustCoverTheAudio) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    // 16000 samples at 16 kHz last 1 s; at 20 ms, 50 frames cover exactly 1.000 s.
    const std::vector<float> samples(16000, 0.1f);  // 1 s: fifty 20 ms frames
    std::vector<float> logits(50 * 6, 0.0f);
    write_file(fake.dir.path / "logits.f32", std::string(reinterpret_cast<const char*>(logits.data()), logits.size() * 4));
    fake.set("FAKE_LOGITS", (fake.dir.path / "logits.f32").string());
    // This stdout line is for the logits run only and reports 50 frames and 6 vocabulary entries;
    // it is used when the fused run fails.
    fake.set_file("FAKE_STDOUT_LOGITS", "out.txt", "omni ctc transcribe ok: samples=16000 frames=50 vocab=6 ids=0\n");
    const std::string unfit = ": alignment.frame_shift_ms of bundle test-model does not fit its acoustic model";
    struct Case {
        const char* road;
        std::uint64_t table_frames;  // 0: the fused run fails, the logits run follows
        float shift_ms;
        std::string error;
    } cases[] = {
        {"fused", 50, 20.0f, "no error"},
        {"fused", 47, 20.0f, "no error"},  // within two frames and the margin
        {"fused", 54, 20.0f, "no error"},
        {"fused", 45, 20.0f, "45 CTC frames of 20 ms cover 0.900 s but the audio lasts 1.000 s" + unfit},
        {"fused", 50, 1.25f, "50 CTC frames of 1.25 ms cover 0.062 s but the audio lasts 1.000 s" + unfit},
        {"logits", 0, 20.0f, "no error"},
        {"logits", 0, 320.0f, "50 CTC frames of 320 ms cover 16.000 s but the audio lasts 1.000 s" + unfit},
    };
    // Traced: 47 frames cover 0.94 s and pass, 45 frames cover 0.90 s and fail, and 54 frames
    // cover 1.08 s and pass. 50 frames of 1.25 ms cover 0.0625 s, printed as 0.062. On the logits
    // road, 50 frames of 320 ms cover 16 s, far more than the audio, and fail.
    for (const Case& c : cases) {
        b.manifest.alignment.frame_shift_ms = c.shift_ms;
        // A nonzero frame count lets the fused run succeed with a table of that many frames. Zero
        // makes it fail, so the logits run's 50 frames are checked instead.
        fake.set("FAKE_STATUS_FUSED", c.table_frames ? "0" : "1");
        fake.set_file("FAKE_TABLE", "t.tsv", make_table(kTargets, 2, c.table_frames ? c.table_frames : 50));
        const std::string chain = error_chain([&] { compute_acoustic_alignment(b, samples, kTargets, 0); });
        EXPECT_EQ(chain, c.error) << c.road << " " << c.table_frames << " " << c.shift_ms;
    }
}

// The fewest frames the runner roads accept for a length of audio is the
// least count that the frame check after a run accepts.
TEST(MatrixBound, FewestFramesAreTheLeastTheFrameCheckAccepts) {
    for (float shift_ms : {20.0f, 1.25f, 40.0f, 0.5f, 320.0f, 0.001f}) {
        const float shift = shift_ms / 1000.0f;
        // Sample counts grow by half plus 157 each step (0, 157, 392, ...), reaching about three
        // minutes of 16 kHz audio.
        for (std::uint64_t samples = 0; samples < 3000000; samples = samples * 3 / 2 + 157) {
            SCOPED_TRACE(std::to_string(shift_ms) + " ms, " + std::to_string(samples) + " samples");
            const double duration = static_cast<double>(samples) / 16000.0;
            const std::optional<std::uint64_t> fewest = fewest_runner_frames(shift, samples);
            ASSERT_TRUE(fewest);
            EXPECT_FALSE(frame_coverage_mismatch(*fewest, shift, duration));
            // The count is the least one the check accepts: one frame fewer must fail the check.
            if (*fewest > 0) EXPECT_TRUE(frame_coverage_mismatch(*fewest - 1, shift, duration));
        }
    }
    // A frame shift that is not a positive number lets any count pass.
    for (float bad : {0.0f, -0.02f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        EXPECT_FALSE(fewest_runner_frames(bad, 16000));
}

// An item whose run is known to fail is refused before the runner starts:
// with the frame check's reason when the model's frames (its encoder file's
// feature layers) do not fit the bundle's frame shift, else with the text
// of the bound when its matrix is too large; a matrix at the bound runs.
// When the model's frames cannot be known, the run decides.
TEST_F(AcousticRun, AMatrixKnownTooLargeStartsNoRunner) {
    // With 20 ms frames the least count accepted for 1 s is 46, and 46 × 7 states = 322 cells, the
    // figure in the refusal text.
    const std::vector<float> samples(16000, 0.1f);  // 1 s: at least 46 frames of 20 ms are accepted
    fake.set("FAKE_TABLE", "auto");                 // one frame per 320 samples
    const std::string refused20 =
        "alignment matrix too large: at least 46 frames (1.000 s of audio at 20 ms a frame) x 7 states = 322 cells; "
        "use chunked input or raise alignment.max_alignment_cells in the bundle";
    const std::string unfit = "alignment.frame_shift_ms of bundle test-model does not fit its acoustic model";
    // A 20 ms model gives 1 s / 20 ms = 50 frames; read at 10 ms, they cover only 0.5 s.
    const std::string unfit10 = "50 CTC frames of 10 ms cover 0.500 s but the audio lasts 1.000 s: " + unfit;
    struct Case {
        const char* what;
        const char* backend;
        float shift_ms;
        std::string encoder;  // the encoder file's bytes; "": the default layers and their 28 tensors
        std::uint64_t max_cells;
        std::string error;  // "": the runner runs and aligns; else what the chain holds
        bool runs;
    } cases[] = {
        {"at the bound", "gguf", 20.0f, encoder_with_frame_of(320), 46 * 7, "", true},
        {"one cell over", "gguf", 20.0f, encoder_with_frame_of(320), 46 * 7 - 1, refused20, false},
        {"1.25 ms model and bundle", "native-ctc-runner", 1.25f, encoder_with_frame_of(20), 1,
         "alignment matrix too large: at least 759 frames (1.000 s of audio at 1.25 ms a frame) x 7 states = 5313 "
         "cells; use chunked input or raise alignment.max_alignment_cells in the bundle",
         false},
        {"the runner's default layers", "gguf", 20.0f, "", 1, refused20, false},
        // The bundle's frame shift does not fit the model's frames: the
        // frame check's reason before any start, whatever the bound.
        {"10 ms bundle, 20 ms model", "gguf", 10.0f, encoder_with_frame_of(320), 1, unfit10, false},
        {"10 ms bundle, 20 ms model, a large bound", "gguf", 10.0f, encoder_with_frame_of(320), 1u << 30, unfit10,
         false},
        {"40 ms bundle, 20 ms model", "native-ctc-runner", 40.0f, encoder_with_frame_of(320), 1u << 30,
         "50 CTC frames of 40 ms cover 2.000 s but the audio lasts 1.000 s: " + unfit, false},
        // The model's frames cannot be known: the run decides.
        {"encoder not a GGUF file", "gguf", 20.0f, "x", 1, "", true},
        {"default layers without their tensors", "gguf", 20.0f, gguf_with_keys({}), 1, "", true},
        {"a layer key of another type", "gguf", 20.0f,
         gguf_with_keys({{"wav2vec2.feature_extractor.num_layers", 4, 1},
                         {"wav2vec2.feature_extractor.layers.0.kernel", 5, 320},
                         {"wav2vec2.feature_extractor.layers.0.stride", 4, 320}}),
         1, "", true},
        {"audio shorter than the model's first kernel", "gguf", 20.0f, encoder_with_frame_of(20000), 1, "", true},
        // A frame shift the check after a run does not hold frames to, and
        // runners that align by themselves, are left to the run.
        {"no frame shift", "gguf", 0.0f, encoder_with_frame_of(320), 1, "", true},
        {"ONNX Runtime", "onnx", 20.0f, encoder_with_frame_of(320), 1, "", true},
    };
    // Traced: a bound of 322 runs and 321 is refused. A 20-sample (1.25 ms) frame needs 759 frames
    // × 7 = 5313 cells. With no layer keys but the 28 tensors present, the runner's default layers
    // count as known and give the same 322-cell refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadedBundle b = make_runner_bundle(bundle_dir.path, c.backend);
        // An empty encoder case writes a file with no layer keys and 28 tensors.
        write_file(bundle_dir.path / "wav2vec2_encoder.gguf", c.encoder.empty() ? gguf_with_keys({}, 28) : c.encoder);
        b.manifest.alignment.frame_shift_ms = c.shift_ms;
        b.manifest.alignment.max_alignment_cells = c.max_cells;
        // Clearing the log makes runs() report only this case's starts.
        std::filesystem::remove(fake.log);
        const std::string chain = error_chain([&] { compute_acoustic_alignment(b, samples, kTargets, 0); });
        EXPECT_EQ(!fake.runs().empty(), c.runs) << chain;
        // A case that runs must not be refused by the bound; a refused case must fail with exactly
        // the expected text and must start no runner.
        if (c.error.empty())
            EXPECT_FALSE(contains(chain, "alignment matrix too large: at least")) << chain;
        else if (c.runs)
            EXPECT_TRUE(contains(chain, c.error)) << chain;
        else
            EXPECT_EQ(chain, c.error);
    }
    // Without targets a run still meets the frame check.
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    // The encoder written by the last loop case, a 20 ms model, stays in the bundle. A 10 ms shift
    // therefore fails the frame check before any start, even with no targets.
    b.manifest.alignment.frame_shift_ms = 10.0f;
    std::filesystem::remove(fake.log);
    EXPECT_EQ(error_chain([&] { compute_acoustic_alignment(b, samples, {}, 0); }), unfit10);
    EXPECT_TRUE(fake.runs().empty());
}
