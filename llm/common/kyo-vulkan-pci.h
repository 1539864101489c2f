// Binding the language-model tools to one Vulkan GPU named by its PCI address:
// the choice at the end of option parsing, the GPU list, the capability probe
// and the proof, once a context exists, that this GPU holds the whole model.
#pragma once

#include "ggml-backend.h"

#include <string>
#include <utility>
#include <vector>

struct common_params;
struct llama_context;

namespace kyo_vulkan_pci {

// Version of the interface the options below implement.
inline constexpr const char * capabilities_tag = "kyo-llama-vulkan-pci-v1";

// Stored by --device-pci-id for an empty value: an explicitly given empty
// address must fail the address check, while an absent option skips the choice.
inline constexpr const char * given_empty = "\x01";

struct physical_gpu {
    std::string name;
    std::string pci;  // empty when the device reports no PCI id
};

// dddd:bb:dd.f in lower-case hexadecimal, function 0 to 7, nothing else.
bool is_canonical_pci_id(const std::string & id);

// Vulkan GPUs and integrated GPUs in registry order, with their device handles.
std::pair<std::vector<physical_gpu>, std::vector<ggml_backend_dev_t>> enumerate_vulkan_gpus();

// The last step of option parsing: narrows params.devices to the GPU named by
// params.device_pci_id (nothing happens when it is empty). Throws
// std::invalid_argument with the reason when it cannot.
void choose_gpu(common_params & params);

// --list-physical-gpus and --kyo-pci-capabilities: print and end the process.
[[noreturn]] void print_physical_gpus_and_exit();
[[noreturn]] void print_capabilities_and_exit();

// Right after a context was created for params.device_pci_id: true when the
// named Vulkan GPU holds the whole model (the physical device line is written
// on standard error); false after logging the refusal. The caller frees a
// refused context.
bool prove_full_gpu(const std::string & device_pci_id, const llama_context * ctx);

}  // namespace kyo_vulkan_pci
