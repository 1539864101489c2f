/*
 * Maps a bundle's acoustic backend name to a family, maps a runner request to the command-line
 * values each family's runner takes, and reads the aligner's environment switches. Names and
 * requests are compared only after normalize_backend_name trims and lower-cases them, so "
 * Metal-GGUF " and "metal-gguf" match. The device overrides are checked here, so a malformed value
 * throws with the variable's name. optional_runner_args then turns the checked values into runner
 * options.
 */
#include "backends.hpp"

#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <limits>

#include "core/error.hpp"
#include "env_text.hpp"

namespace kyo {

namespace {

// Exact match against names that are already lowered; callers normalize first.
bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (s == n) return true;
    return false;
}

// The fallback stands in only for an absent request. A present request, even an empty one, is
// normalized as given and then falls through to each mapper's default.
std::string lowered_request(const std::optional<std::string>& request, const char* fallback) {
    return normalize_backend_name(request ? std::string_view(*request) : std::string_view(fallback));
}

// Env value trimmed; unset, invalid and empty values give none.
std::optional<std::string> trimmed_env(const char* name) {
    auto v = env_text(name);
    if (!v) return std::nullopt;
    std::string t = trim_unicode(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A hexadecimal field of 1..max_len characters, one optional leading "+"
// counting toward the length.
std::optional<std::uint32_t> hex_field(std::string_view s, size_t max_len) {
    // The '+' counts toward max_len, so for the two-character bus field "ff" passes but "+ff" does
    // not, and a lone "+" leaves no digits and is refused. At most eight hex digits are read, so v
    // stays well inside 64 bits.
    if (s.empty() || s.size() > max_len) return std::nullopt;
    std::string_view digits = s;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        int d = hex_value(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
    }
    if (v > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string normalize_backend_name(std::string_view backend) { return lower_unicode(trim_unicode(backend)); }

bool is_native_ctc_backend(std::string_view n) {
    return one_of(n, {"gguf", "metal-gguf", "native-gguf", "native-ctc-runner", "omnilingual-ctc-gguf"});
}
bool is_onnx_ctc_runner_backend(std::string_view n) {
    return one_of(n, {"onnx", "onnxruntime", "onnx-ctc-runner", "onnxruntime-ctc-runner"});
}
bool is_coreml_ctc_backend(std::string_view n) { return one_of(n, {"coreml", "coreml-ctc", "coreml-ctc-runner"}); }
bool is_fixture_backend(std::string_view n) { return one_of(n, {"fixture", "fixture-emissions", "emissions-json"}); }

BackendFamily classify_backend(std::string_view n) {
    if (is_coreml_ctc_backend(n)) return BackendFamily::CoreMl;
    if (is_onnx_ctc_runner_backend(n)) return BackendFamily::Onnx;
    if (is_native_ctc_backend(n)) return BackendFamily::Native;
    if (is_fixture_backend(n)) return BackendFamily::Fixture;
    return BackendFamily::Unknown;
}

// Example: request " Vulkan " lowers to "vulkan" and maps to "gpu". No request gives "auto", and
// so does any name not listed, such as "npu".
std::string native_runner_backend_arg(const std::optional<std::string>& request) {
    std::string r = lowered_request(request, "auto");
    if (r == "cpu") return "cpu";
    if (one_of(r, {"gpu", "hip", "cuda", "rocm", "metal", "vulkan"})) return "gpu";
    return "auto";
}

// No request gives "cpu", and so does any unknown name; "nvidia" and "gpu" both select "cuda".
std::string onnx_runner_backend_arg(const std::optional<std::string>& request) {
    std::string r = lowered_request(request, "cpu");
    if (one_of(r, {"gpu", "cuda", "nvidia"})) return "cuda";
    if (one_of(r, {"trt", "tensorrt", "tensor-rt"})) return "tensorrt";
    if (one_of(r, {"auto", "onnx", "onnxruntime"})) return "auto";
    return "cpu";
}

// Default "all". Each group gathers spellings of one compute-unit choice, so "cpuandneuralengine"
// gives "ane".
std::string coreml_runner_backend_arg(const std::optional<std::string>& request) {
    std::string r = lowered_request(request, "all");
    if (one_of(r, {"cpu", "cpuonly", "cpu-only"})) return "cpu";
    if (one_of(r, {"gpu", "metal", "cpu-gpu", "cpuandgpu"})) return "gpu";
    if (one_of(r, {"ane", "neural", "cpu-ane", "neural-engine", "cpuandneuralengine"})) return "ane";
    return "all";
}

// Unlike the ONNX and Core ML labels below, this label carries the lowered request itself rather
// than the mapped runner value. So "Vulkan" labels results "native-ctc-vulkan" while the runner is
// passed "gpu".
std::string native_backend_name(const std::optional<std::string>& request) {
    return "native-ctc-" + lowered_request(request, "auto");
}
std::string onnx_backend_name(const std::optional<std::string>& request) {
    return "onnxruntime-ctc-" + onnx_runner_backend_arg(request);
}
std::string coreml_backend_name(const std::optional<std::string>& request) {
    return "coreml-ctc-" + coreml_runner_backend_arg(request);
}

std::optional<std::string> runtime_backend_override() { return trimmed_env("KYO_ALIGNER_RUNTIME_BACKEND"); }

// Every character must be a digit even after overflow is seen, so "99999999999x" reports an
// invalid digit. Accumulation stops past 2147483648, which keeps v inside 64 bits. Traces:
// "-2147483648" reaches 2147483648, is negated and fits. "2147483648" exceeds the maximum and is
// "too large". "-2147483649" sets overflow and is "too small".
std::int32_t parse_i32_decimal(std::string_view text) {
    if (text.empty()) throw Error("cannot parse integer from empty string");
    bool negative = false;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) throw Error("invalid digit found in string");
    std::int64_t v = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') throw Error("invalid digit found in string");
        if (!overflow) {
            v = v * 10 + (c - '0');
            if (v > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) overflow = true;
        }
    }
    if (negative) v = -v;
    if (overflow || v > std::numeric_limits<std::int32_t>::max())
        throw Error(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    if (v < std::numeric_limits<std::int32_t>::min()) throw Error("number too small to fit in target type");
    return static_cast<std::int32_t>(v);
}

std::optional<std::int32_t> device_index_override() {
    auto v = trimmed_env("KYO_ALIGNER_DEVICE_INDEX");
    if (!v) return std::nullopt;
    // with_context puts the variable name and its quoted value in front of the parser's own
    // reason.
    return with_context("parse KYO_ALIGNER_DEVICE_INDEX=" + quote_text(*v), [&] { return parse_i32_decimal(*v); });
}

// Splits at the first two colons and then at the first dot, and checks each part on its own.
// Example: " 0:3:0.0 " becomes "0000:03:00.0". "0000:03:20.0" fails because device 0x20 is above
// 0x1f. "0:3:0.8" and "0:3:0.10" fail the single-digit function check.
std::optional<std::string> normalize_pci_bus_id(std::string_view text) {
    std::string t = trim_unicode(text);
    std::string_view s = t;
    size_t c1 = s.find(':');
    if (c1 == std::string_view::npos) return std::nullopt;
    std::string_view domain = s.substr(0, c1), rest = s.substr(c1 + 1);
    size_t c2 = rest.find(':');
    if (c2 == std::string_view::npos) return std::nullopt;
    std::string_view bus = rest.substr(0, c2), rest2 = rest.substr(c2 + 1);
    size_t dot = rest2.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view device = rest2.substr(0, dot), function = rest2.substr(dot + 1);

    auto d = hex_field(domain, 8);
    auto b = hex_field(bus, 2);
    auto dev = hex_field(device, 2);
    if (!d || !b || !dev || *dev > 0x1f) return std::nullopt;
    if (function.size() != 1 || function[0] < '0' || function[0] > '7') return std::nullopt;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.%c", *d, *b, *dev, function[0]);
    return std::string(buf);
}

std::optional<std::string> device_pci_id_override() {
    auto v = trimmed_env("KYO_ALIGNER_DEVICE_PCI_ID");
    if (!v) return std::nullopt;
    auto canonical = normalize_pci_bus_id(*v);
    if (!canonical) throw Error("invalid KYO_ALIGNER_DEVICE_PCI_ID=" + quote_text(*v));
    return canonical;
}

void check_pci_request_backend(const std::optional<std::string>& pci, const std::optional<std::string>& request) {
    // With no request the native default is "auto". So this throws only when a request is present
    // and maps to "cpu", which is why *request can be quoted in the message.
    if (pci && native_runner_backend_arg(request) == "cpu")
        throw Error("KYO_ALIGNER_DEVICE_PCI_ID=" + quote_text(*pci) + " asks for a GPU, but the runtime backend request " +
                    quote_text(*request) + " selects the CPU");
}

bool fused_switch_off(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string t = trim_unicode(*value);
    // Only these four exact spellings turn fused alignment off. Unset, "no" and "off" leave it on,
    // unlike batch_switch_on's wider, case-insensitive list.
    return t == "0" || t == "false" || t == "False" || t == "FALSE";
}

bool native_fused_alignment_disabled() { return fused_switch_off(env_text("KYO_ALIGNER_NATIVE_CTC_FUSED_ALIGN")); }
bool onnx_fused_alignment_disabled() { return fused_switch_off(env_text("KYO_ALIGNER_ONNX_CTC_FUSED_ALIGN")); }
bool coreml_fused_alignment_disabled() { return fused_switch_off(env_text("KYO_ALIGNER_COREML_CTC_FUSED_ALIGN")); }

bool runner_output_logging_requested() {
    auto v = env_text("KYO_ALIGNER_LOG_CTC_RUNNER_OUTPUT");
    if (!v) return false;
    std::string t = lower_ascii(trim_unicode(*v));
    // Matching is ASCII case-insensitive after trimming, so "ON" or " Yes " request logging. Any
    // other value, and unset, do not.
    return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::string format_blank_bias(float bias) {
    // Shortest round-trip digits (scientific form), then written out plainly.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, bias, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    if (sci.find_first_of("0123456789") == std::string::npos) return sci;  // inf / nan
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    // The exponent after 'e' carries its sign, as in "+03" or "-01", and stoi reads it directly.
    int exp10 = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    // value = 0.d1d2d3... * 10^(exp10 + 1)
    int point = exp10 + 1;
    std::string out;
    // Traces: -1 prints "-1e+00", digits "1", point 1, giving "-1". 0.25 prints "2.5e-01", point
    // 0, giving "0.25". 1234.5 prints "1.2345e+03", point 4, giving "1234.5". 0.001 prints
    // "1e-03", point -2, giving "0.001".
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return sign + out;
}

std::vector<std::string> optional_runner_args(std::optional<std::int32_t> device_index,
                                              const std::optional<std::string>& pci,
                                              std::optional<float> blank_bias) {
    // Each present option adds its flag and its value as two separate arguments. Absent ones add
    // nothing, so the list may be empty.
    std::vector<std::string> args;
    if (device_index) {
        args.push_back("--device-index");
        args.push_back(std::to_string(*device_index));
    }
    if (pci) {
        args.push_back("--device-pci-id");
        args.push_back(*pci);
    }
    if (blank_bias) {
        args.push_back("--ctc-blank-bias");
        args.push_back(format_blank_bias(*blank_bias));
    }
    return args;
}

}  // namespace kyo
