/*
 * Drives try_compute_native_ctc_alignment_batch against fake runner programs and checks both what
 * it hands the runner and how it reads the runner's results and messages. The BatchRun fixture
 * builds three items, one per audio kind (in-memory samples, a WAV file, a WAV window), writes one
 * alignment table per item into the folder named by FAKE_TABLE_DIR, and points TMPDIR at an empty
 * folder that must be empty again after every test. FakeRunners records each command line and is
 * steered by variables: exit status, signal, stdout and stderr text, repeat count and a folder
 * that keeps the batch files. The tests cover when the batch is declined, which runner texts are
 * shown or hidden, how failures decline or end the batch, device claims, frame coverage, progress
 * and the bound on shown texts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "driver/batch_run.hpp"
#include "driver/progress.hpp"
#include "fake_runner.hpp"

using namespace kyo;
using namespace kyo::test;

namespace {
// At 320 samples per 20 ms frame, these 1600 samples make the 5 frames of item 0.
const std::vector<float> kSamples(1600, 0.25f);
// The items' 20 ms frames: 1600, 32000 and 8000 samples.
const std::uint64_t kFrames[] = {5, 100, 25};
}  // namespace

struct BatchRun : ::testing::Test {
    FakeRunners fake;
    TempFolder bundle_dir, tmp, tables;
    EnvGuard tmpdir{"TMPDIR", tmp.path.c_str()};
    std::vector<NativeCtcAlignmentBatchInput> items;
    void SetUp() override {
        // The first id holds a tab and a carriage return, which must not reach the tab-separated
        // batch file; the WAV item's path is relative.
        items.push_back({"a\tb\r", BatchF32Samples{kSamples}, {3, 4}});
        items.push_back({"w", BatchWav{"rel/w.wav", 32000}, {5}});
        items.push_back({"win", BatchWavWindow{"/abs/x.wav", 16000, 8000}, {6, 7, 8}});
        for (size_t i = 0; i < items.size(); ++i)
            write_file(tables.path / (std::to_string(i) + ".tsv"), make_table(items[i].target_ids, 2, kFrames[i]));
        fake.set("FAKE_TABLE_DIR", tables.path.string());
        fake.set("FAKE_KEEP", (fake.dir.path / "keep").string());
    }
    void TearDown() override {
        // The batch folder under TMPDIR must be gone after every outcome, success or failure.
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path)) << "the batch folder must be removed";
    }
};

TEST_F(BatchRun, NativeRunWritesManifestAndReadsTables) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "omnilingual-ctc-gguf");
    // This device index reaches the runner as "--device-index 1".
    b.manifest.acoustic.device_index = 1;
    fake.set("FAKE_BATCH_LINES", "1");
    // Known texts are mixed with lines that match nothing, to check which ones reach stderr.
    fake.set_file("FAKE_STDOUT", "out.txt",
                  "omni ctc backend: Vulkan0 (gpu)\nomni ctc loaded: load_ms=1.0\nraw secret line\n");
    fake.set_file("FAKE_STDERR", "err.txt",
                  "ggml_vulkan: 0 = Example GPU | uma: 0\nCUDA error: out of memory\nunclassified\n\n");
    std::optional<std::vector<NativeCtcAlignment>> r;
    // The 999 passed here reaches the runner as --align-max-cells 999.
    std::string err = capture_stderr([&] { r = try_compute_native_ctc_alignment_batch(b, items, 999); });
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[2].alignment.spans.size(), 3u);
    EXPECT_EQ((*r)[0].backend, "native-ctc-auto");
    // Public texts only; the announcements are printed even with reporting off.
    EXPECT_TRUE(contains(err, "omni ctc backend: Vulkan0 (gpu)\n"));
    EXPECT_TRUE(contains(err, "kyo-aligner native CTC model loaded\n"));
    // A device line is cut after its '|', dropping the rest; an out-of-memory line and the load
    // line are replaced by fixed messages.
    EXPECT_TRUE(contains(err, "ggml_vulkan: 0 = Example GPU |\n"));
    EXPECT_TRUE(contains(err, "kyo-aligner native CTC error: memory allocation failed\n"));
    EXPECT_TRUE(contains(err, "kyo-aligner native CTC batch progress: 3/3 items completed\n"));
    // Lines that match no known text are never echoed.
    EXPECT_FALSE(contains(err, "secret"));
    EXPECT_FALSE(contains(err, "unclassified"));

    auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 1u);
    // The runner gets the native backend argument, the fixed flags, then the batch manifest, with
    // the device index after it.
    EXPECT_TRUE(contains(runs[0], "kha_omni_ctc_transcribe --backend auto --align-only --align-max-cells 999 "
                                  "--batch-manifest /"));
    EXPECT_TRUE(contains(runs[0], "/batch.tsv --device-index 1 /")) << runs[0];
    // batch.tsv holds one tab-separated row per item, each ending in a line feed.
    std::string manifest = read_file(fake.dir.path / "keep/batch.tsv");
    std::vector<std::string> rows;
    for (size_t s = 0, nl; (nl = manifest.find('\n', s)) != std::string::npos; s = nl + 1)
        rows.push_back(manifest.substr(s, nl - s));
    ASSERT_EQ(rows.size(), 3u);
    // Row 0 starts with the id, its tab and carriage return turned into '_', then the written
    // samples file with its count 1600, two '-' fields and the target ids file, and ends with the
    // output table path.
    EXPECT_TRUE(rows[0].rfind("a_b_\t/", 0) == 0) << rows[0];
    EXPECT_TRUE(contains(rows[0], "/item-0000/audio.f32\t1600\t-\t-\t/")) << rows[0];
    EXPECT_TRUE(contains(rows[0], "/item-0000/target_ids.i32\t/")) << rows[0];
    EXPECT_TRUE(rows[0].size() > 14 && rows[0].substr(rows[0].size() - 14) == "/alignment.tsv") << rows[0];
    // A relative WAV path is made absolute against the working directory, and the row ends with
    // the kind "wav".
    EXPECT_TRUE(contains(rows[1], "w\t" + (std::filesystem::current_path() / "rel/w.wav").string() + "\t32000\t-\t-\t"))
        << rows[1];
    EXPECT_TRUE(rows[1].substr(rows[1].size() - 4) == "\twav") << rows[1];
    // The window row keeps its absolute path with 8000 after it and ends with "wav-window" and
    // 16000.
    EXPECT_TRUE(rows[2].rfind("win\t/abs/x.wav\t8000\t-\t-\t/", 0) == 0) << rows[2];
    EXPECT_TRUE(rows[2].substr(rows[2].size() - 17) == "\twav-window\t16000") << rows[2];
    // Samples are written as 4-byte floats, 1600 × 4 bytes, and item 2's three target ids take 12
    // bytes; the WAV item gets no samples file.
    EXPECT_EQ(read_file(fake.dir.path / "keep/item-0000/audio.f32").size(), 1600u * 4);
    EXPECT_EQ(read_file(fake.dir.path / "keep/item-0002/target_ids.i32").size(), 12u);
    EXPECT_FALSE(std::filesystem::exists(fake.dir.path / "keep/item-0001/audio.f32"));
}

// Each case here declines the batch before any runner starts, as the empty run list at the end
// shows: a fixture bundle, no items, an item without targets, a window whose numbers are both 0,
// or fused alignment turned off for the family.
TEST_F(BatchRun, NotTaken) {
    LoadedBundle fixture = make_runner_bundle(bundle_dir.path, "fixture-emissions");
    EXPECT_FALSE(try_compute_native_ctc_alignment_batch(fixture, items, 10));
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    EXPECT_FALSE(try_compute_native_ctc_alignment_batch(b, {}, 10));
    auto no_targets = items;
    no_targets[1].target_ids.clear();
    EXPECT_FALSE(try_compute_native_ctc_alignment_batch(b, no_targets, 10));
    auto no_audio = items;
    no_audio[2].audio = BatchWavWindow{"/abs/x.wav", 0, 0};
    EXPECT_FALSE(try_compute_native_ctc_alignment_batch(b, no_audio, 10));
    {
        EnvGuard off("KYO_ALIGNER_NATIVE_CTC_FUSED_ALIGN", "0");
        EXPECT_FALSE(try_compute_native_ctc_alignment_batch(b, items, 10));
    }
    LoadedBundle onnx = make_runner_bundle(bundle_dir.path, "onnx");
    EnvGuard off("KYO_ALIGNER_ONNX_CTC_FUSED_ALIGN", "false");
    EXPECT_FALSE(try_compute_native_ctc_alignment_batch(onnx, items, 10));
    EXPECT_TRUE(fake.runs().empty());
}

TEST_F(BatchRun, RunnerFailures) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    // With exit status 1, the recognized bad pcm line becomes a fixed reason, and the exit line
    // counts the two unrecognized lines; without a device request the result is nullopt, not an
    // error.
    fake.set("FAKE_STATUS", "1");
    fake.set_file("FAKE_STDERR", "err.txt", "one\ntwo\nbad pcm for batch item 0 (a)\n");
    std::optional<std::vector<NativeCtcAlignment>> r;
    std::string err = capture_stderr([&] { r = try_compute_native_ctc_alignment_batch(b, items, 10); });
    EXPECT_FALSE(r);
    EXPECT_TRUE(contains(err, "kyo-aligner native CTC error: audio input was rejected\n"));
    EXPECT_TRUE(contains(err, "kyo-aligner native CTC batch runner exited unsuccessfully: exit status: 1; "
                              "unclassified stderr lines=2\n"))
        << err;
    {
        // With a PCI id requested, the same failure throws instead of declining.
        EnvGuard pci("KYO_ALIGNER_DEVICE_PCI_ID", "0000:03:00.0");
        EXPECT_EQ(error_chain([&] { capture_stderr([&] { try_compute_native_ctc_alignment_batch(b, items, 10); }); }),
                  "requested physical Vulkan CTC device could not run batch alignment");
    }
    fake.set("FAKE_STATUS", "0");
    // A SIGKILL declines the batch without an error, while a SIGILL throws and adds a line about
    // the processor after the exit line.
    for (const auto &[name, status] : {std::pair{"KILL", "signal: 9 (SIGKILL);"}, std::pair{"ILL", "signal: 4 (SIGILL);"}}) {
        fake.set("FAKE_SIGNAL", name);
        std::string chain;
        err = capture_stderr(
            [&] { chain = error_chain([&] { r = try_compute_native_ctc_alignment_batch(b, items, 10); }); });
        EXPECT_FALSE(r);
        // SIGILL would end each item alone the same way: the batch ends.
        EXPECT_EQ(chain == "no error", std::string(name) == "KILL") << chain;
        EXPECT_TRUE(contains(err, std::string("exited unsuccessfully: ") + status)) << err;
        // SIGILL points at the processor, after the exit line.
        EXPECT_EQ(contains(err, std::string(status) + " unclassified stderr lines=2\nkyo-aligner native CTC error: the "
                                "runner was ended by signal 4 (SIGILL, illegal instruction): this processor may lack "
                                "an instruction set the runner needs\n"),
                  std::string(name) == "ILL")
            << err;
    }
    fake.set("FAKE_SIGNAL", "");
    // The runner's refusal of this processor is shown as it comes, once
    // however often it is said, and ends the batch: each item alone would
    // meet it again.
    fake.set("FAKE_STATUS", "2");
    fake.set("FAKE_REPEAT", "50");
    fake.set_file("FAKE_STDERR", "err.txt",
                  "no compute backend can be started: the operating system has not enabled AVX AVX2 FMA F16C (the "
                  "processor has them), which this program's CPU code needs\n");
    std::string chain;
    err = capture_stderr([&] { chain = error_chain([&] { try_compute_native_ctc_alignment_batch(b, items, 10); }); });
    EXPECT_EQ(chain, "native CTC batch runner failed for bundle test-model with status exit status: 2; the reason "
                     "shown above would stop each item alone the same way");
    // The first and last match are at the same place only if the text occurs exactly once.
    EXPECT_EQ(err.find("no compute backend"), err.rfind("no compute backend")) << err;
    fake.set("FAKE_REPEAT", "1");
    EXPECT_TRUE(contains(err, "kyo-aligner native CTC error: no compute backend can be started: the operating system "
                              "has not enabled AVX AVX2 FMA F16C (the processor has them), which the runner's CPU code "
                              "needs\nkyo-aligner native CTC batch runner exited unsuccessfully: exit status: 2; "
                              "unclassified stderr lines=0\n"))
        << err;
    // A name the runner quotes never selects a reason, and never hides the
    // runner's own words: an item's id.
    struct IdCase {
        const char *id, *line, *reason;
    } id_cases[] = {
        {"Out of Memory take", "bad alignment target ids for batch item 0 (Out of Memory take)",
         "alignment targets were rejected"},
        {"bad pcm", "bad pcm for batch item 0 (bad pcm)", "audio input was rejected"},
        {"encoder load failed", "bad pcm for batch item 0 (encoder load failed)", "audio input was rejected"},
        {"a", "bad pcm for batch item 0 (a)", "audio input was rejected"},
        // As the runner shows it: control characters escaped.
        {"bad pcm\x1b", "bad pcm for batch item 0 (bad pcm\\x1b)", "audio input was rejected"},
        {"failed to allocate\x1b", "bad alignment output for batch item 0 (failed to allocate\\x1b)",
         "alignment output could not be written"},
    };
    fake.set("FAKE_STATUS", "1");
    for (const IdCase& c : id_cases) {
        items[0].id = c.id;
        fake.set_file("FAKE_STDERR", "err.txt", std::string(c.line) + "\n");
        err = capture_stderr([&] { r = try_compute_native_ctc_alignment_batch(b, items, 10); });
        EXPECT_FALSE(r);
        // Stderr holds only the reason and the exit line, so the runner's line and the id it
        // quotes are not echoed, and the reason follows the line's opening words, not the id.
        EXPECT_EQ(err, std::string("kyo-aligner native CTC error: ") + c.reason +
                           "\nkyo-aligner native CTC batch runner exited unsuccessfully: exit status: 1; unclassified "
                           "stderr lines=0\n")
            << c.id;
    }
    fake.set("FAKE_STATUS", "0");
    // A missing table: no result, or with a PCI request an error.
    std::filesystem::remove(tables.path / "1.tsv");
    EXPECT_FALSE(try_compute_native_ctc_alignment_batch(b, items, 10));
    // A malformed table ends the batch.
    write_file(tables.path / "1.tsv", make_table({9}));
    chain = error_chain([&] { try_compute_native_ctc_alignment_batch(b, items, 10); });
    EXPECT_TRUE(chain.rfind("read native CTC alignment " + tmp.path.string(), 0) == 0) << chain;
}

TEST_F(BatchRun, GpuProofFromClaimLines) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    EnvGuard pci("KYO_ALIGNER_DEVICE_PCI_ID", "0000:03:00.0");
    std::string claims;
    // Five claims are kept; a sixth (the conflicting one) is not seen.
    for (int i = 0; i < 4; ++i) claims += "omni ctc physical device: Vulkan0 pci=0000:03:00.0\n";
    fake.set_file("FAKE_STDOUT", "out.txt", "omni ctc backend: Vulkan0 (gpu)\n" + claims);
    std::string chain = error_chain([&] { capture_stderr([&] { try_compute_native_ctc_alignment_batch(b, items, 10); }); });
    EXPECT_TRUE(contains(chain, "native CTC emitted multiple physical device claims")) << chain;
    EXPECT_EQ(chain.rfind("run native batch fused CTC alignment ", 0), 0u) << chain;
    fake.set_file("FAKE_STDOUT", "out.txt",
                  "omni ctc backend: Vulkan0 (gpu)\nomni ctc physical device: Vulkan0 pci=0:3:0.0\n");
    std::optional<std::vector<NativeCtcAlignment>> r;
    capture_stderr([&] { r = try_compute_native_ctc_alignment_batch(b, items, 10); });
    ASSERT_TRUE(r);
    std::filesystem::remove(tables.path / "2.tsv");
    // Once a device claim is proven, a missing table throws instead of declining.
    EXPECT_EQ(error_chain([&] { capture_stderr([&] { try_compute_native_ctc_alignment_batch(b, items, 10); }); }),
              "requested physical Vulkan CTC device produced no batch alignment");
}

TEST_F(BatchRun, OutsideFamilies) {
    // A Core ML bundle with runtime_backend "ane" runs kyo_align_coreml_ctc with its .mlpackage
    // and no PCI argument, although a PCI id is set.
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "coreml");
    b.manifest.acoustic.runtime_backend = "ane";
    EnvGuard pci("KYO_ALIGNER_DEVICE_PCI_ID", "0000:03:00.0");
    auto r = try_compute_native_ctc_alignment_batch(b, items, 10);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].backend, "coreml-ctc-ane");
    std::string run = fake.runs().back();
    EXPECT_TRUE(contains(run, "kyo_align_coreml_ctc --backend ane --align-only --align-max-cells 10 --batch-manifest /"));
    EXPECT_TRUE(contains(run, "/model.mlpackage /")) << run;
    EXPECT_FALSE(contains(run, "--device-pci-id"));
    fake.set("FAKE_STATUS", "3");
    std::optional<std::vector<NativeCtcAlignment>> none;
    // A Core ML runner failure declines the batch and prints nothing to stderr.
    EXPECT_EQ(capture_stderr([&] { none = try_compute_native_ctc_alignment_batch(b, items, 10); }), "");
    EXPECT_FALSE(none);
}

// Each item's frames must cover its own audio at the bundle's frame shift
// (item 1: 100 frames for 2 s; item 2: 25 frames for a 0.5 s window).
TEST_F(BatchRun, TablesMustCoverEachItemsAudio) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    // The fixture's tables fit, so the first run succeeds; giving item 2 100 frames, 100 × 20 ms =
    // 2.000 s against a 0.500 s window, makes it throw naming the bundle's frame shift.
    capture_stderr([&] { EXPECT_TRUE(try_compute_native_ctc_alignment_batch(b, items, 10)); });
    write_file(tables.path / "2.tsv", make_table(items[2].target_ids, 2, 100));
    EXPECT_EQ(error_chain([&] { capture_stderr([&] { try_compute_native_ctc_alignment_batch(b, items, 10); }); }),
              "100 CTC frames of 20 ms cover 2.000 s but the audio lasts 0.500 s: alignment.frame_shift_ms of bundle "
              "test-model does not fit its acoustic model");
}

TEST_F(BatchRun, ProgressFromRunnerLines) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    fake.set_file("FAKE_STDOUT", "out.txt",
                  "omni ctc progress: index=0 step=40\nomni ctc progress: index=0 step=25\n"
                  "omni ctc progress: index=1 step=90\nomni ctc loaded: load_ms=3\n");
    // WORK only grows while ENABLED is set; it is cleared afterwards so later tests do not count,
    // and these three progress lines must add 91.
    progress::ENABLED.store(true);
    std::uint64_t before = progress::WORK.load();
    capture_stderr([&] { try_compute_native_ctc_alignment_batch(b, items, 10); });
    progress::ENABLED.store(false);
    EXPECT_EQ(progress::WORK.load() - before, 91u);
}

TEST_F(BatchRun, LineEnds) {
    // A line ends at a line feed, a carriage return, or both together.
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    // A CRLF pair, a lone CR and an unterminated last line each end one line, and each is echoed
    // with a single line feed.
    fake.set_file("FAKE_STDOUT", "out.txt",
                  "omni ctc backend: Vulkan0 (gpu)\r\nomni ctc backend: Vulkan1 (gpu)\romni ctc backend: Vulkan2 (gpu)");
    std::string err = capture_stderr([&] { try_compute_native_ctc_alignment_batch(b, items, 10); });
    EXPECT_EQ(err, "omni ctc backend: Vulkan0 (gpu)\nomni ctc backend: Vulkan1 (gpu)\nomni ctc backend: Vulkan2 (gpu)\n");
}

// Standard output is read to its end whatever it holds: a line that is not
// UTF-8, with more output after it than a pipe holds, leaves the batch whole.
TEST_F(BatchRun, AStrayLineIsDroppedAndTheRestRead) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    std::string filler;
    // 2000 progress lines after a non-UTF-8 line fill more than a pipe holds; one run and the 3/3
    // line show the output was read to its end without a retry per item.
    for (int i = 0; i < 2000; ++i) filler += "omni ctc progress: index=0 step=" + std::to_string(i) + "\n";
    fake.set_file("FAKE_STDOUT", "out.txt", "\xff\xfe stray\n" + filler);
    fake.set("FAKE_BATCH_LINES", "1");
    std::optional<std::vector<NativeCtcAlignment>> r;
    std::string err = capture_stderr([&] { r = try_compute_native_ctc_alignment_batch(b, items, 10); });
    EXPECT_TRUE(r) << err;
    EXPECT_TRUE(contains(err, "kyo-aligner native CTC batch progress: 3/3 items completed\n")) << err;
    EXPECT_EQ(fake.runs().size(), 1u);
}

// Each public text is printed once, however many others came before it.
TEST_F(BatchRun, EachTextOnceAfterManyOthers) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    std::string lines;
    // After 70 distinct device lines, 1000 out-of-memory lines must still yield the reason once,
    // and the 70th device line is shown cut at its '|'.
    for (int i = 0; i < 70; ++i) lines += "ggml_vulkan: " + std::to_string(i) + " = GPU " + std::to_string(i) + " | x\n";
    for (int i = 0; i < 1000; ++i) lines += "CUDA error: out of memory\n";
    fake.set_file("FAKE_STDERR", "err.txt", lines);
    fake.set("FAKE_STATUS", "1");
    const std::string err = capture_stderr([&] { try_compute_native_ctc_alignment_batch(b, items, 10); });
    const std::string reason = "kyo-aligner native CTC error: memory allocation failed\n";
    EXPECT_NE(err.find(reason), std::string::npos) << err;
    EXPECT_EQ(err.find(reason), err.rfind(reason)) << err.size();
    EXPECT_TRUE(contains(err, "ggml_vulkan: 69 = GPU 69 |\n")) << err;
}

namespace {
// `n` different device lines of the compute library, each a public text.
std::string device_lines(int n, int first = 0) {
    std::string lines;
    // Each line differs only in the GPU number, so every one counts as a new text.
    for (int i = first; i < first + n; ++i) lines += "ggml_vulkan: 0 = GPU " + std::to_string(i) + " | x\n";
    return lines;
}
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Counts non-overlapping occurrences of part in text.
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}
const char* kNote = "kyo-aligner native CTC batch runner: more than 1024 different texts; later ones are not shown";
}  // namespace

// Past the bound of texts shown, the note comes once; the reason the
// batch's end rests on is still shown, once, as the last line says.
TEST_F(BatchRun, PastTheBoundTheReasonIsStillShown) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    // After 1100 distinct texts, only GPU 0 to 1023 are shown and the note comes once, yet both
    // reasons are still printed, each once, although "encoder load failed" occurs twice.
    fake.set_file("FAKE_STDERR", "err.txt", device_lines(1100) + "encoder load failed\n" + device_lines(5) +
                                                "encoder load failed\nCUDA error: out of memory\n");
    fake.set("FAKE_STATUS", "1");
    std::string chain;
    const std::string err =
        capture_stderr([&] { chain = error_chain([&] { try_compute_native_ctc_alignment_batch(b, items, 10); }); });
    EXPECT_EQ(chain, "native CTC batch runner failed for bundle test-model with status exit status: 1; the reason "
                     "shown above would stop each item alone the same way");
    EXPECT_EQ(count_of(err, "kyo-aligner native CTC error: model load failed\n"), 1u) << err.substr(err.size() - 600);
    EXPECT_EQ(count_of(err, "kyo-aligner native CTC error: memory allocation failed\n"), 1u);
    EXPECT_EQ(count_of(err, kNote), 1u);
    EXPECT_EQ(count_of(err, "ggml_vulkan: 0 = GPU 1023 |\n"), 1u);
    EXPECT_EQ(count_of(err, "ggml_vulkan: 0 = GPU 1024 |\n"), 0u);
    EXPECT_EQ(fake.runs().size(), 1u);
}

TEST_F(BatchRun, TheNoteComesOnlyPastTheBoundAndOnce) {
    LoadedBundle b = make_runner_bundle(bundle_dir.path, "gguf");
    struct Case {
        const char* what;
        std::string lines;
        size_t notes, shown;
    } cases[] = {
        {"exactly 1024 texts, one said again", device_lines(1024) + device_lines(1, 7), 0, 1024},
        {"1024 texts, every one said twice", device_lines(1024) + device_lines(1024), 0, 1024},
        {"1025 texts", device_lines(1025), 1, 1024},
        {"1100 texts, then the first ones again", device_lines(1100) + device_lines(50), 1, 1024},
    };
    for (const Case& c : cases) {
        fake.set_file("FAKE_STDERR", "err.txt", c.lines);
        const std::string err = capture_stderr([&] { try_compute_native_ctc_alignment_batch(b, items, 10); });
        EXPECT_EQ(count_of(err, kNote), c.notes) << c.what;
        EXPECT_EQ(count_of(err, "ggml_vulkan: "), c.shown) << c.what;
    }
}

TEST(BatchRunNames, Ids) {
    // Tab, carriage return and line feed become '_' while spaces stay; folder numbers are padded
    // to four digits, and larger ones are written in full.
    EXPECT_EQ(sanitize_batch_id("a\tb\r"), "a_b_");
    EXPECT_EQ(sanitize_batch_id("x y\n"), "x y_");
    EXPECT_EQ(batch_item_folder_name(0), "item-0000");
    EXPECT_EQ(batch_item_folder_name(9999), "item-9999");
    EXPECT_EQ(batch_item_folder_name(10000), "item-10000");
}
