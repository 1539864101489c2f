// Acoustic backend families of a bundle and the options put on a runner's
// command line, from the bundle's acoustic section and the environment.
// Everything is computed on demand; environment variables are read anew at
// every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyo {

enum class BackendFamily { Native, Onnx, CoreMl, Fixture, Unknown };

// The acoustic `backend` value trimmed of white space and lower-cased
// (full Unicode lower-casing), the form every comparison uses.
std::string normalize_backend_name(std::string_view backend);
bool is_native_ctc_backend(std::string_view lowered);
bool is_onnx_ctc_runner_backend(std::string_view lowered);
bool is_coreml_ctc_backend(std::string_view lowered);
bool is_fixture_backend(std::string_view lowered);
// Family of a lowered name; Core ML names are tested first, then ONNX
// Runtime, then native, then fixture.
BackendFamily classify_backend(std::string_view lowered);

// The runner's --backend value for a request (none: the family default).
std::string native_runner_backend_arg(const std::optional<std::string>& request);
std::string onnx_runner_backend_arg(const std::optional<std::string>& request);
std::string coreml_runner_backend_arg(const std::optional<std::string>& request);
// The label a family's results carry ("native-ctc-vulkan", ...).
std::string native_backend_name(const std::optional<std::string>& request);
std::string onnx_backend_name(const std::optional<std::string>& request);
std::string coreml_backend_name(const std::optional<std::string>& request);

// KYO_ALIGNER_RUNTIME_BACKEND trimmed; empty counts as unset.
std::optional<std::string> runtime_backend_override();
// KYO_ALIGNER_DEVICE_INDEX as a signed 32-bit number; blank counts as unset.
// Throws "parse KYO_ALIGNER_DEVICE_INDEX={}" over the parser's reason.
std::optional<std::int32_t> device_index_override();
// KYO_ALIGNER_DEVICE_PCI_ID in canonical form; blank counts as unset.
// Throws "invalid KYO_ALIGNER_DEVICE_PCI_ID={}".
std::optional<std::string> device_pci_id_override();
// A PCI address "domain:bus:device.function" in canonical form
// ("0000:03:00.0"), or none when it does not parse.
std::optional<std::string> normalize_pci_bus_id(std::string_view text);
// A signed 32-bit decimal number; throws the reason when it is not one.
std::int32_t parse_i32_decimal(std::string_view text);

bool native_fused_alignment_disabled();
bool onnx_fused_alignment_disabled();
bool coreml_fused_alignment_disabled();
// True when a fused-alignment switch value turns fused alignment off.
bool fused_switch_off(const std::optional<std::string>& value);
bool runner_output_logging_requested();

// A PCI address asks for one GPU; a native runtime backend request that maps
// to the CPU cannot honour it. Throws a message saying so.
void check_pci_request_backend(const std::optional<std::string>& pci, const std::optional<std::string>& request);

// The shortest decimal text that reads back to the same 32-bit float,
// without an exponent ("-1", "0.25").
std::string format_blank_bias(float bias);
// The optional runner options in their fixed order: device index, PCI
// address, blank bias.
std::vector<std::string> optional_runner_args(std::optional<std::int32_t> device_index,
                                              const std::optional<std::string>& pci,
                                              std::optional<float> blank_bias);

}  // namespace kyo
