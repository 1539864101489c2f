#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "core/error.hpp"
#include "driver/gpu_proof.hpp"
#include "driver/runner_texts.hpp"
#include "test_util.hpp"

using namespace kyo;
using kyo::test::capture_stderr;

namespace {
// A finished run whose streams held `out` and `err`.
RunnerOutput finished(int status, std::string_view out, std::string_view err) {
    return RunnerOutput{status, capture_text(out), capture_text(err)};
}
}  // namespace

TEST(RunnerTexts, BatchStatus) {
    struct Case {
        const char* line;
        const char* text;  // nullptr: none
    } cases[] = {
        {"omni ctc backend: Vulkan0 (gpu)", "omni ctc backend: Vulkan0 (gpu)"},
        {"omni ctc backend: Vulkan+007 (gpu)", "omni ctc backend: Vulkan7 (gpu)"},
        {"omni ctc backend: Vulkan200 (gpu)", "omni ctc backend: accelerated (gpu)"},
        {"omni ctc backend: CUDA0 (gpu)", "omni ctc backend: accelerated (gpu)"},
        {"omni ctc backend: CPU", "omni ctc backend: cpu"},
        {"omni ctc backend: Vulkan0", "omni ctc backend: cpu"},
        {"omni ctc physical device: Vulkan1 pci=0000:3B:00.0", "omni ctc physical device: Vulkan1 pci=0000:3b:00.0"},
        {"omni ctc physical device: Vulkan1 pci=0000:3B:00.0 extra", nullptr},
        {"omni ctc physical device: Vulkan1 pci=0000:3B:20.0", nullptr},
        {"omni ctc physical device: Vulkan-1 pci=0000:3b:00.0", nullptr},
        {"omni ctc loaded: load_ms=12.5", "kyo-aligner native CTC model loaded"},
        {"omni ctc batch item: index=4 id=x  samples=1", "kyo-aligner native CTC batch progress: 5/5 items completed"},
        {"omni ctc batch item: index=5 id=x  samples=1", nullptr},
        // Words are separated by any Unicode white space (here U+00A0 and U+2003).
        {"omni ctc batch item: index=3\u00a0id=x", "kyo-aligner native CTC batch progress: 4/5 items completed"},
        {"omni ctc physical device: Vulkan1\u2003pci=0:3b:0.0", "omni ctc physical device: Vulkan1 pci=0000:3b:00.0"},
        {"omni ctc progress: index=0 step=3", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = public_native_batch_status(c.line, 5);
        if (c.text) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.text);
        } else {
            EXPECT_FALSE(got.has_value()) << *got;
        }
    }
    EXPECT_EQ(native_batch_item_done("omni ctc batch item: index=+2 id=a", 3), 3u);
    EXPECT_FALSE(native_batch_item_done("omni ctc batch item: index=x id=a", 3));
}

TEST(RunnerTexts, ErrorTable) {
    struct Case {
        const char* line;
        const char* suffix;
    } cases[] = {
        {"CUDA error: no kernel image is available", "no kernel image is available"},
        {"cudaErrorNoKernelImageForDevice", "no kernel image is available"},
        {"INVALID DEVICE FUNCTION", "invalid device function"},
        {"CUBLAS_STATUS_ARCH_MISMATCH", "no binary for GPU"},
        {"CUDA error: Out Of Memory", "memory allocation failed"},
        {"ggml: failed to allocate buffer", "memory allocation failed"},
        {"bad pcm for batch item 0 (a)", "audio input was rejected"},
        {"bad batch manifest line 3: expected 5", "batch manifest was rejected"},
        {"bad alignment target ids", "alignment targets were rejected"},
        {"native CTC alignment failed: x", "word alignment failed"},
        {"bad alignment output", "alignment output could not be written"},
        {"detok load failed", "model load failed"},
    };
    for (const auto& c : cases) {
        auto got = public_native_batch_error(c.line);
        ASSERT_TRUE(got.has_value()) << c.line;
        EXPECT_EQ(*got, std::string("kyo-aligner native CTC error: ") + c.suffix);
    }
    EXPECT_FALSE(public_native_batch_error("some other line"));
    // Each reason once, in the order first given: standard output's, then
    // standard error's.
    auto all = public_native_failure(finished(1 << 8, "out of memory\nfine\n", "bad pcm\r\nout of memory"));
    std::vector<std::string> want = {"kyo-aligner native CTC error: memory allocation failed",
                                     "kyo-aligner native CTC error: audio input was rejected"};
    EXPECT_EQ(all, want);
    // A reason said many times takes one place of the few a stream keeps:
    // a later one is still seen.
    std::string repeated;
    for (int i = 0; i < 100; ++i) repeated += "CUDA error: out of memory\n";
    EXPECT_EQ(capture_text(repeated + "bad pcm\n").errors(), want);
    EXPECT_EQ(capture_text(repeated + "bad pcm\n").texts(), want);
    // A carriage return ends a line: a progress bar redrawn 2,000 times
    // before the reason leaves the reason whole.
    std::string progress;
    for (int i = 0; i < 2000; ++i) progress += "progress 50%\r";
    EXPECT_EQ(capture_text(progress + "bad pcm: short\n").errors(),
              std::vector<std::string>{"kyo-aligner native CTC error: audio input was rejected"});
    // Many other texts first (70 device lines) do not make a reason said
    // again count as new.
    std::string devices;
    for (int i = 0; i < 70; ++i) devices += "ggml_vulkan: " + std::to_string(i) + " = GPU " + std::to_string(i) + " | x\n";
    const CapturedStream many = capture_text(devices + repeated + "bad pcm\n" + repeated);
    EXPECT_EQ(many.errors(), want);
    EXPECT_EQ(many.texts().size(), 72u);
    EXPECT_EQ(many.texts().back(), want[1]);
}

TEST(RunnerTexts, ReasonsAreNeverTakenFromQuotedNames) {
    const std::string bundle = "/data/Out of Memory/Bad Audio Project";
    const std::string encoder = bundle + "/encoder.gguf", id = "No Kernel Image take\t2";
    const RunnerQuotes quotes = runner_quotes({encoder, bundle + "/detok.bin", "/tmp/plain/audio.f32", id});
    const std::string memory = "kyo-aligner native CTC error: memory allocation failed";
    struct Case {
        std::string line;
        const char* text;  // nullptr: none
    } cases[] = {
        // The lines the runner prints when a model file will not load.
        {"cannot load model file " + encoder + ": not a GGUF file", nullptr},
        {"gguf_init_from_file_impl: failed to open GGUF file '" + encoder + "' (No such file)", nullptr},
        {"cannot read " + bundle + "/detok.bin: too short", nullptr},
        {"encoder load failed", "kyo-aligner native CTC error: model load failed"},
        // An id as the runner shows it (control characters escaped).
        {"omni ctc batch item: index=0 id=No Kernel Image take\\t2 samples=1", nullptr},
        {"bad pcm for batch item 0 (No Kernel Image take\\t2)",
         "kyo-aligner native CTC error: audio input was rejected"},
        // The runner's own words around a quote still count; a quote never
        // joins with them into a word.
        {"CUDA error: out of memory reading " + encoder, memory.c_str()},
        {"out of " + encoder, nullptr},
    };
    for (const auto& c : cases) {
        auto got = public_native_batch_error(c.line, quotes);
        EXPECT_EQ(got.value_or("none"), c.text ? c.text : "none") << c.line;
    }
    // A name is blanked in the bytes the runner wrote: a folder name that is
    // not UTF-8 still matches.
    const std::string tmp = "/tmp/t\xff failed to allocate/kyo-aligner-ctc-1";
    const RunnerQuotes tmp_quotes = runner_quotes({tmp + "/audio.f32", tmp + "/ctc-text.txt"});
    CapturedStream stream(&tmp_quotes);
    stream.feed("bad pcm: " + tmp + "/audio.f32 holds 0 float32 samples\n");
    stream.finish();
    EXPECT_EQ(stream.errors(), std::vector<std::string>{"kyo-aligner native CTC error: audio input was rejected"});
    // Without the quotes the words of the names would be taken.
    EXPECT_EQ(public_native_batch_error("cannot load model file " + encoder).value_or("none"), memory);
    // Only names that hold a rule's words are kept.
    EXPECT_EQ(runner_quotes({"/tmp/plain/audio.f32", "/x/y"}), RunnerQuotes{});
}

TEST(RunnerTexts, ProcessorRefusal) {
    const std::string head = "kyo-aligner native CTC error: no compute backend can be started: ";
    const std::string needs = ", which this program's CPU code needs";
    const std::string public_needs = ", which the runner's CPU code needs";
    // count copies of name, one space between them.
    auto names = [](int count, const std::string& name) {
        std::string all = name;
        for (int i = 1; i < count; ++i) all += " " + name;
        return all;
    };
    struct Case {
        std::string line;
        std::string text;  // empty: none
    } cases[] = {
        {"no compute backend can be started: this processor lacks AVX2 FMA BMI2" + needs,
         head + "this processor lacks AVX2 FMA BMI2" + public_needs},
        {"no compute backend can be started: this processor lacks SSSE3 SSE4.1 AVX-VNNI" + needs,
         head + "this processor lacks SSSE3 SSE4.1 AVX-VNNI" + public_needs},
        {"no compute backend can be started: the operating system has not enabled AVX AVX2 (the processor has them)" +
             needs,
         head + "the operating system has not enabled AVX AVX2 (the processor has them)" + public_needs},
        {"no compute backend can be started: this processor lacks AVX512F; the operating system has not enabled AVX "
         "(the processor has them)" + needs,
         head + "this processor lacks AVX512F; the operating system has not enabled AVX (the processor has them)" +
             public_needs},
        // Anything else in the names, or another shape, is not shown.
        {"no compute backend can be started: this processor lacks /home/x" + needs, ""},
        {"no compute backend can be started: this processor lacks avx2" + needs, ""},
        {"no compute backend can be started: this processor lacks AVX2  FMA" + needs, ""},
        {"no compute backend can be started: this processor lacks " + needs, ""},
        {"no compute backend can be started: this processor lacks AVX2; " + needs, ""},
        {"no compute backend can be started: this processor lacks AVX2; secret" + needs, ""},
        {"no compute backend can be started: the operating system has not enabled AVX" + needs, ""},
        {"no compute backend can be started: this processor lacks AVX2", ""},
        {"no compute backend can be started: " + needs, ""},
        {"no compute backend can be started: this processor lacks AVX2 ABCDEFGHIJKLMNOPQ" + needs, ""},
        {"warning: no compute backend can be started: this processor lacks AVX2" + needs, ""},
        // The runner's stderr is outside input: a control character, a NUL
        // or a byte that is not ASCII inside a name, a tab between names,
        // and more names than a processor has, are never passed on.
        {"no compute backend can be started: this processor lacks AVX\x1b[2J" + needs, ""},
        {"no compute backend can be started: this processor lacks AVX2 F" + std::string(1, '\0') + "MA" + needs, ""},
        {"no compute backend can be started: this processor lacks AVX2 FMA\r" + needs, ""},
        {"no compute backend can be started: the operating system has not enabled AVX\x7f (the processor has them)" +
             needs,
         ""},
        {"no compute backend can be started: this processor lacks AVX\xc3\x89" + needs, ""},
        {"no compute backend can be started: this processor lacks AVX2\tFMA" + needs, ""},
        {"no compute backend can be started: this processor lacks " + names(33, "AVX2") + needs, ""},
        // A name starts with a capital letter: "-", ".", a digit, and the
        // characters either side of A-Z, are refused first in any name;
        // A and Z themselves pass.
        {"no compute backend can be started: this processor lacks -1" + needs, ""},
        {"no compute backend can be started: this processor lacks ." + needs, ""},
        {"no compute backend can be started: this processor lacks 9" + needs, ""},
        {"no compute backend can be started: this processor lacks AVX2 9X" + needs, ""},
        {"no compute backend can be started: this processor lacks @VX" + needs, ""},
        {"no compute backend can be started: this processor lacks [VX" + needs, ""},
        {"no compute backend can be started: the operating system has not enabled AVX -1 (the processor has them)" +
             needs,
         ""},
        {"no compute backend can be started: this processor lacks A Z9 Z-1 A.9" + needs,
         head + "this processor lacks A Z9 Z-1 A.9" + public_needs},
        // The bounds themselves: 32 names of 16 characters.
        {"no compute backend can be started: this processor lacks " + names(32, "AVX512-ABCDEFGHI") + needs,
         head + "this processor lacks " + names(32, "AVX512-ABCDEFGHI") + public_needs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = public_native_batch_error(c.line);
        if (c.text.empty()) {
            EXPECT_FALSE(got.has_value()) << *got;
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.text);
        }
    }
}

TEST(RunnerTexts, FailureTextsNameSigill) {
    const std::string sigill =
        "kyo-aligner native CTC error: the runner was ended by signal 4 (SIGILL, illegal instruction): this "
        "processor may lack an instruction set the runner needs";
    // Raw wait statuses: a death by a signal holds its number, 0x80 adds a
    // core dump; an exit holds its code times 256.
    EXPECT_EQ(public_native_failure(finished(SIGILL, "", "private\n")), std::vector<std::string>{sigill});
    EXPECT_EQ(public_native_failure(finished(SIGILL, "", "out of memory\n")),
              (std::vector<std::string>{"kyo-aligner native CTC error: memory allocation failed", sigill}));
    EXPECT_EQ(public_native_failure(finished(SIGILL | 0x80, "", "")), std::vector<std::string>{sigill});
    for (int status : {SIGKILL, SIGSEGV, SIGTERM, 1 << 8, SIGILL << 8})
        EXPECT_TRUE(public_native_failure(finished(status, "", "")).empty()) << status;
}

TEST(RunnerTexts, VulkanDeviceLine) {
    struct Case {
        const char* line;
        const char* text;
    } cases[] = {
        {"ggml_vulkan: 0 = Example GPU (driver) | uma: 0 | fp16: 1", "ggml_vulkan: 0 = Example GPU (driver) |"},
        {"ggml_vulkan: +01 =   Spaced Name   | x", "ggml_vulkan: 1 = Spaced Name |"},
        {"ggml_vulkan: Found 1 Vulkan devices:", nullptr},
        {"ggml_vulkan: 0 = a/b | x", nullptr},
        {"ggml_vulkan: 0 = a..b | x", nullptr},
        {"ggml_vulkan: 0 = a\\b | x", nullptr},
        {"ggml_vulkan: 0 = a\x01 b | x", nullptr},
        {"ggml_vulkan: 0 =  | x", nullptr},
        {"ggml_vulkan:  = name | x", nullptr},
        {"ggml_vulkan: 128 = name | x", nullptr},
        {"ggml_vulkan: 0 = name without bar", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = public_native_vulkan_device(c.line);
        if (c.text) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.text);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
    std::string long_name(161, 'x');
    EXPECT_FALSE(public_native_vulkan_device("ggml_vulkan: 0 = " + long_name + " | x"));
    EXPECT_TRUE(public_native_vulkan_device("ggml_vulkan: 0 = " + long_name.substr(1) + " | x"));
}

TEST(RunnerTexts, OutputLogging) {
    RunnerOutput out = finished(0, "omni ctc backend: Vulkan0 (gpu)\nraw private line\nomni ctc loaded: x\n",
                                "ggml_vulkan: 0 = GPU | a\nCUDA error: out of memory\nsecret\n");
    unsetenv("KYO_ALIGNER_LOG_CTC_RUNNER_OUTPUT");
    EXPECT_EQ(capture_stderr([&] {
                  log_native_runner_output_if_requested(out);
                  log_runner_output_if_requested("ONNX Runtime CTC runner", out);
              }),
              "");
    setenv("KYO_ALIGNER_LOG_CTC_RUNNER_OUTPUT", "yes", 1);
    EXPECT_EQ(capture_stderr([&] { log_native_runner_output_if_requested(out); }),
              "omni ctc backend: Vulkan0 (gpu)\nkyo-aligner native CTC model loaded\nggml_vulkan: 0 = GPU |\n"
              "kyo-aligner native CTC error: memory allocation failed\n");
    // A reason said on both streams is shown once.
    RunnerOutput both = finished(1 << 8, "CUDA error: out of memory\nbad pcm\n", "out of memory\n");
    EXPECT_EQ(capture_stderr([&] { log_native_runner_output_if_requested(both); }),
              "kyo-aligner native CTC error: memory allocation failed\n"
              "kyo-aligner native CTC error: audio input was rejected\n");
    RunnerOutput outside = finished(0, "  hello \n\n", " \n");
    EXPECT_EQ(capture_stderr([&] { log_runner_output_if_requested("ONNX Runtime CTC runner", outside); }),
              "ONNX Runtime CTC runner stdout:\n  hello\n");
    // An outside runner's lines reach the terminal with their control
    // characters escaped: ESC, BEL, BS, DEL, C1 CSI, NUL, TAB; a bare CR ends
    // a line.
    RunnerOutput controls = finished(0, std::string("a\x1b[2Jb\x07\x08\x7f\xc2\x9b" "1m\0\tc\rd\n", 19), "");
    EXPECT_EQ(capture_stderr([&] { log_runner_output_if_requested("ONNX Runtime CTC runner", controls); }),
              "ONNX Runtime CTC runner stdout:\na\\u{1b}[2Jb\\u{7}\\u{8}\\u{7f}\\u{9b}1m\\0\\tc\nd\n");
    unsetenv("KYO_ALIGNER_LOG_CTC_RUNNER_OUTPUT");
}

// The log of an outside runner keeps its last lines, after a note of the
// lines it does not keep; a cut line says how much it lost.
TEST(RunnerTexts, LogWindowKeepsTheLastLines) {
    std::string text;
    char line[128];
    for (int i = 0; i < 2000; ++i) {
        std::snprintf(line, sizeof line, "line %04d %089d\n", i, 0);  // 100 bytes with its line feed
        text += line;
    }
    const std::string tail = capture_text(text).tail_text();
    // 64 KiB hold 655 lines of 100 bytes.
    ASSERT_EQ(tail.rfind("[1345 earlier lines not kept]\nline 1345 ", 0), 0u) << tail.substr(0, 200);
    EXPECT_EQ(tail.size(), std::string("[1345 earlier lines not kept]\n").size() + 655 * 100);
    EXPECT_EQ(tail.substr(tail.size() - 100, 10), "line 1999 ");
    EXPECT_EQ(capture_text(text.substr(0, 100 * 655)).tail_text(), text.substr(0, 100 * 655));
    const std::string over(kRunnerLineKeep + 1, 'y');
    EXPECT_EQ(capture_text(over + "\nz").tail_text(), over.substr(1) + " [cut: 1 more bytes]\nz\n");
}

namespace {
std::string proof_error(std::vector<std::string> lines, const char* requested = "0000:03:00.0") {
    try {
        verify_native_physical_proof(lines, requested);
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().size(), 1u);
        return e.message();
    }
    return "ok";
}
}  // namespace

TEST(GpuProof, Cases) {
    const std::string b0 = "omni ctc backend: Vulkan0 (gpu)";
    const std::string p0 = "omni ctc physical device: Vulkan0 pci=0000:03:00.0";
    EXPECT_EQ(proof_error({b0, p0}), "ok");
    EXPECT_EQ(proof_error({p0, "other", b0}), "ok");
    EXPECT_EQ(proof_error({b0, "omni ctc physical device: Vulkan00 pci=0:3:0.0"}), "ok");
    EXPECT_EQ(proof_error({b0, "omni ctc physical device: Vulkan0 pci=0000:0A:00.0"}, "0000:0a:00.0"), "ok");
    EXPECT_EQ(proof_error({b0, "omni ctc physical device: Vulkan0 pci=0000:0b:00.0"}, "0000:0a:00.0"),
              "native CTC did not attest the requested physical Vulkan device");
    EXPECT_EQ(proof_error({"omni ctc backend: Vulkan1 (gpu)", p0}),
              "native CTC did not attest the requested physical Vulkan device");
    EXPECT_EQ(proof_error({b0}), "native CTC did not attest the requested physical Vulkan device");
    EXPECT_EQ(proof_error({p0}), "native CTC did not attest a Vulkan backend");
    EXPECT_EQ(proof_error({}), "native CTC did not attest a Vulkan backend");
    for (const char* bad : {"omni ctc backend: CPU", "omni ctc backend: Vulkan0", "omni ctc backend: Vulkan200 (gpu)"})
        EXPECT_EQ(proof_error({bad, p0}), "native CTC did not use a Vulkan GPU") << bad;
    EXPECT_EQ(proof_error({b0, p0, b0}), "native CTC emitted multiple backend claims");
    EXPECT_EQ(proof_error({b0, p0, p0}), "native CTC emitted multiple physical device claims");
    EXPECT_EQ(proof_error({b0, p0 + " extra", p0}), "native CTC emitted an invalid physical device claim");
    // The claims the proof reads: carriage return dropped, invalid UTF-8
    // replaced.
    auto lines = capture_text("omni ctc backend: Vulkan0 (gpu)\r\n\xff" "omni ctc backend: x\n").claims();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], b0);
}
