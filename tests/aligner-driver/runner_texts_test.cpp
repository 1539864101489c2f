#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "core/error.hpp"
#include "driver/gpu_proof.hpp"
#include "driver/runner_texts.hpp"
#include "test_util.hpp"

using namespace kyo;
using kyo::test::capture_stderr;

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
    auto all = public_native_errors("out of memory\nfine\n", "bad pcm\r\nout of memory");
    std::vector<std::string> want = {"kyo-aligner native CTC error: memory allocation failed",
                                     "kyo-aligner native CTC error: audio input was rejected",
                                     "kyo-aligner native CTC error: memory allocation failed"};
    EXPECT_EQ(all, want);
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
    EXPECT_EQ(public_native_failure(SIGILL, "", "private\n"), std::vector<std::string>{sigill});
    EXPECT_EQ(public_native_failure(SIGILL, "", "out of memory\n"),
              (std::vector<std::string>{"kyo-aligner native CTC error: memory allocation failed", sigill}));
    EXPECT_EQ(public_native_failure(SIGILL | 0x80, "", ""), std::vector<std::string>{sigill});
    for (int status : {SIGKILL, SIGSEGV, SIGTERM, 1 << 8, SIGILL << 8})
        EXPECT_TRUE(public_native_failure(status, "", "").empty()) << status;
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
    RunnerOutput out{0, "omni ctc backend: Vulkan0 (gpu)\nraw private line\nomni ctc loaded: x\n",
                     "ggml_vulkan: 0 = GPU | a\nCUDA error: out of memory\nsecret\n"};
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
    RunnerOutput outside{0, "  hello \n\n", " \n"};
    EXPECT_EQ(capture_stderr([&] { log_runner_output_if_requested("ONNX Runtime CTC runner", outside); }),
              "ONNX Runtime CTC runner stdout:\n  hello\n");
    unsetenv("KYO_ALIGNER_LOG_CTC_RUNNER_OUTPUT");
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
    auto lines = proof_lines("omni ctc backend: Vulkan0 (gpu)\r\n\xff" "omni\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], b0);
    EXPECT_EQ(lines[1], "\xEF\xBF\xBDomni");
}
