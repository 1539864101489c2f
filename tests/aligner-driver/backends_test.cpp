/*
 * Checks the backend helpers through their outputs: how a backend name is normalized and sorted
 * into a family, how one optional device request becomes each runner's argument and label, how PCI
 * bus ids and device indices are parsed from strings and environment variables, how on/off
 * switches read their variables, and how optional runner arguments are formatted and ordered. Each
 * EnvGuard scope sets one variable for the checks inside it, and error_chain gives the joined text
 * of whatever error its callable throws, so messages compare as plain strings.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/error.hpp"
#include "driver/backends.hpp"
#include "test_util.hpp"

using namespace kyo;

using kyo::test::EnvGuard;
using kyo::test::error_chain;

TEST(Backends, FamiliesAndNames) {
    EXPECT_EQ(classify_backend(normalize_backend_name("  GGUF \t")), BackendFamily::Native);
    EXPECT_EQ(normalize_backend_name("Native_GGUF"), "native_gguf");
    EXPECT_EQ(classify_backend("native_gguf"), BackendFamily::Unknown);
    EXPECT_EQ(classify_backend("onnxruntime-ctc-runner"), BackendFamily::Onnx);
    EXPECT_EQ(classify_backend("coreml-ctc"), BackendFamily::CoreMl);
    EXPECT_EQ(classify_backend("emissions-json"), BackendFamily::Fixture);
    // Full Unicode lower-casing (not only ASCII).
    EXPECT_EQ(normalize_backend_name("\xC3\x89X"), "\xC3\xA9x");
}

TEST(Backends, RunnerBackendValuesAndLabels) {
    // Each case pairs one request with the expected value of all six helpers; with no request the
    // defaults are "auto" for native, "cpu" for ONNX and "all" for Core ML.
    struct Case {
        std::optional<std::string> request;
        const char *native, *native_label, *onnx, *coreml;
    } cases[] = {
        {std::nullopt, "auto", "native-ctc-auto", "cpu", "all"},
        {"ROCm", "gpu", "native-ctc-rocm", "cpu", "all"},
        {" Vulkan ", "gpu", "native-ctc-vulkan", "cpu", "all"},
        {"gpu", "gpu", "native-ctc-gpu", "cuda", "gpu"},
        {"cpu", "cpu", "native-ctc-cpu", "cpu", "cpu"},
        {"TensorRT", "auto", "native-ctc-tensorrt", "tensorrt", "all"},
        {"onnx", "auto", "native-ctc-onnx", "auto", "all"},
        {"neural-engine", "auto", "native-ctc-neural-engine", "cpu", "ane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.value_or("<none>"));
        // A request a runner does not know falls back to its default: "ROCm" and " Vulkan " become
        // native "gpu" but leave ONNX at "cpu", while the native label keeps the normalized
        // request, giving "native-ctc-vulkan".
        EXPECT_EQ(native_runner_backend_arg(c.request), c.native);
        EXPECT_EQ(native_backend_name(c.request), c.native_label);
        EXPECT_EQ(onnx_runner_backend_arg(c.request), c.onnx);
        // ONNX and Core ML labels are always their prefix plus the runner argument, unlike the
        // native label, which follows the request.
        EXPECT_EQ(onnx_backend_name(c.request), std::string("onnxruntime-ctc-") + c.onnx);
        EXPECT_EQ(coreml_runner_backend_arg(c.request), c.coreml);
        EXPECT_EQ(coreml_backend_name(c.request), std::string("coreml-ctc-") + c.coreml);
    }
}

TEST(Backends, PciAddresses) {
    // Accepted ids may put '+' before each part; the domain is padded to four hex digits and may
    // be longer, the bus takes at most two digits, the device at most 1f, the function one digit
    // from 0 to 7, and hex is lower-cased.
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    } cases[] = {
        {" 0:3:0.0 ", "0000:03:00.0"}, {"0000:03:1F.7", "0000:03:1f.7"}, {"10000:03:00.0", "10000:03:00.0"},
        {"+0:+3:+1.2", "0000:03:01.2"}, {"0000:03:20.0", nullptr},       {"0000:003:00.0", nullptr},
        {"0000:03:00.8", nullptr},      {"0000:03:00.10", nullptr},      {"03:00.0", nullptr},
        {"-0:03:00.0", nullptr},        {"+:03:00.0", nullptr},          {"123456789:03:00.0", nullptr},
        {"0000:0g:00.0", nullptr},      {"0000:03:00", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = normalize_pci_bus_id(c.in);
        if (c.out) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.out);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
    {
        // The override trims the variable before checking it, and the error quotes the trimmed
        // value.
        EnvGuard g("KYO_ALIGNER_DEVICE_PCI_ID", " 0000:03:20.0 ");
        EXPECT_EQ(error_chain([] { device_pci_id_override(); }), "invalid KYO_ALIGNER_DEVICE_PCI_ID=\"0000:03:20.0\"");
    }
    {
        // A value of only spaces counts as unset rather than as an error.
        EnvGuard g("KYO_ALIGNER_DEVICE_PCI_ID", "  ");
        EXPECT_FALSE(device_pci_id_override().has_value());
    }
}

TEST(Backends, DeviceIndexOverride) {
    {
        EnvGuard g("KYO_ALIGNER_DEVICE_INDEX", "   ");
        EXPECT_FALSE(device_index_override().has_value());
    }
    {
        EnvGuard g("KYO_ALIGNER_DEVICE_INDEX", "+2");
        EXPECT_EQ(device_index_override(), 2);
    }
    {
        EnvGuard g("KYO_ALIGNER_DEVICE_INDEX", " -1 ");
        EXPECT_EQ(device_index_override(), -1);
    }
    // A fraction, a non-digit, a lone sign and 2147483648, one past the int32 maximum, all fail;
    // the chain starts with the variable and its raw value, then the parser's own reason.
    for (const char* bad : {"1.5", "x", "+", "2147483648"}) {
        EnvGuard g("KYO_ALIGNER_DEVICE_INDEX", bad);
        std::string chain = error_chain([] { device_index_override(); });
        EXPECT_EQ(chain.rfind(std::string("parse KYO_ALIGNER_DEVICE_INDEX=\"") + bad + "\": ", 0), 0u) << chain;
    }
    // The lowest int32 still parses, so the whole signed 32-bit range is accepted.
    EXPECT_EQ(parse_i32_decimal("-2147483648"), INT32_MIN);
}

TEST(Backends, Switches) {
    struct Case {
        const char* value;
        bool off;
    } fused[] = {{"no", false}, {" false ", true}, {"False", true}, {"FALSE", true}, {"0", true}, {"fAlse", false}};
    for (const auto& c : fused) {
        EnvGuard g("KYO_ALIGNER_NATIVE_CTC_FUSED_ALIGN", c.value);
        EXPECT_EQ(native_fused_alignment_disabled(), c.off) << c.value;
    }
    // With the variable unset, native fused alignment stays on.
    EXPECT_FALSE(native_fused_alignment_disabled());
    {
        // Each family reads its own variable: turning off ONNX leaves Core ML on.
        EnvGuard g("KYO_ALIGNER_ONNX_CTC_FUSED_ALIGN", "0");
        EXPECT_TRUE(onnx_fused_alignment_disabled());
        EXPECT_FALSE(coreml_fused_alignment_disabled());
    }
    struct LogCase {
        const char* value;
        bool on;
    } logs[] = {{"YES", true}, {" On ", true}, {"1", true}, {"True", true}, {"y", false}, {"enabled", false}};
    for (const auto& c : logs) {
        EnvGuard g("KYO_ALIGNER_LOG_CTC_RUNNER_OUTPUT", c.value);
        EXPECT_EQ(runner_output_logging_requested(), c.on) << c.value;
    }
}

TEST(Backends, BlankBiasAndOptionOrder) {
    // Bias text is plain decimal with no exponent and no trailing zeros: 1e-7 prints with seven
    // decimal places and 3e10 as eleven digits.
    EXPECT_EQ(format_blank_bias(-1.0f), "-1");
    EXPECT_EQ(format_blank_bias(0.25f), "0.25");
    EXPECT_EQ(format_blank_bias(0.1f), "0.1");
    EXPECT_EQ(format_blank_bias(1e-7f), "0.0000001");
    EXPECT_EQ(format_blank_bias(3e10f), "30000000000");
    // Arguments always come as device index, PCI id, then blank bias, each present value adding
    // its flag and value; with all three absent the list is empty.
    auto args = optional_runner_args(-1, std::string("0000:03:00.0"), 0.5f);
    std::vector<std::string> want = {"--device-index", "-1", "--device-pci-id", "0000:03:00.0", "--ctc-blank-bias", "0.5"};
    EXPECT_EQ(args, want);
    EXPECT_TRUE(optional_runner_args(std::nullopt, std::nullopt, std::nullopt).empty());
}
