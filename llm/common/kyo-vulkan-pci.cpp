/*
 * Binds the tools to one Vulkan GPU named by its PCI address, using the ggml back-end device
 * registry. choose_gpu checks the address form, loads all back ends, requires exactly one Vulkan
 * discrete GPU with that address, reconciles it with --device and the GPU layer count, and stores
 * it as a null-terminated device list. prove_full_gpu later checks that the context's full-model
 * device is that same GPU. The two print functions write a GPU list or the capability tag and end
 * the process.
 */
#include "kyo-vulkan-pci.h"

#include "common.h"
#include "llama.h"
#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kyo_vulkan_pci {

namespace {

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool starts_with_vulkan(const char * name) {
    return name != nullptr && std::string(name).rfind("Vulkan", 0) == 0;
}

bool is_gpu_type(ggml_backend_dev_t dev) {
    const auto type = ggml_backend_dev_type(dev);
    return type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

std::string pci_of(ggml_backend_dev_t dev) {
    ggml_backend_dev_props props = {};
    ggml_backend_dev_get_props(dev, &props);
    return props.device_id != nullptr ? props.device_id : "";
}

// "Vulkan" followed by decimal digits only; -1 for any other name.
int listed_number(const char * name) {
    const std::string s = name != nullptr ? name : "";
    const std::string prefix = "Vulkan";
    // At most nine digits, so n stays within int. "Vulkan12" gives 12; "Vulkan" and "VulkanX" give
    // -1.
    if (s.rfind(prefix, 0) != 0 || s.size() == prefix.size() || s.size() > prefix.size() + 9) {
        return -1;
    }
    int n = 0;
    for (size_t i = prefix.size(); i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return -1;
        }
        n = n * 10 + (s[i] - '0');
    }
    return n;
}

}  // namespace

// "0000:03:00.0" passes; upper-case hex, a missing colon or function 8 fail.
bool is_canonical_pci_id(const std::string & id) {
    if (id.size() != 12 || id[4] != ':' || id[7] != ':' || id[10] != '.') {
        return false;
    }
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!is_lower_hex(id[i])) {
            return false;
        }
    }
    return id[11] >= '0' && id[11] <= '7';
}

std::pair<std::vector<physical_gpu>, std::vector<ggml_backend_dev_t>> enumerate_vulkan_gpus() {
    std::vector<physical_gpu> gpus;
    std::vector<ggml_backend_dev_t> handles;
    // Both vectors grow together, so gpus[i] describes handles[i].
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const char * name = ggml_backend_dev_name(dev);
        if (!starts_with_vulkan(name) || !is_gpu_type(dev)) {
            continue;
        }
        gpus.push_back({name, pci_of(dev)});
        handles.push_back(dev);
    }
    return {gpus, handles};
}

void choose_gpu(common_params & params) {
    if (params.device_pci_id.empty()) {
        return;
    }
    if (!is_canonical_pci_id(params.device_pci_id)) {
        throw std::invalid_argument("invalid --device-pci-id (expected lowercase domain:bus:device.function)");
    }
    ggml_backend_load_all();
    const auto [gpus, handles] = enumerate_vulkan_gpus();
    ggml_backend_dev_t chosen = nullptr;
    size_t matches = 0;
    // Every match is counted rather than stopping at the first, so two devices reporting one
    // address are refused as ambiguous.
    for (size_t i = 0; i < gpus.size(); ++i) {
        if (gpus[i].pci == params.device_pci_id) {
            chosen = handles[i];
            ++matches;
        }
    }
    if (matches != 1) {
        throw std::invalid_argument("selected Vulkan PCI device is missing or ambiguous");
    }
    // An integrated GPU can match the address but is refused here.
    if (ggml_backend_dev_type(chosen) != GGML_BACKEND_DEVICE_TYPE_GPU) {
        throw std::invalid_argument(
            "selected Vulkan PCI device is an integrated GPU; --device-pci-id needs a GPU with its own memory");
    }
    // An earlier device list is accepted only when it already names exactly this GPU followed by
    // the null terminator.
    if (!params.devices.empty() &&
        !(params.devices.size() == 2 && params.devices[0] == chosen && params.devices[1] == nullptr)) {
        throw std::invalid_argument("--device and --device-pci-id select different GPUs");
    }
    if (params.n_gpu_layers == 0) {
        throw std::invalid_argument("--device-pci-id requires GPU layers");
    }
    // The null entry ends the device list.
    params.devices = {chosen, nullptr};
}

void print_physical_gpus_and_exit() {
    ggml_backend_load_all();
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const char * name = ggml_backend_dev_name(dev);
        const int number = listed_number(name);
        // Only names of "Vulkan" and digits that are GPUs or integrated GPUs are listed; a device
        // without a PCI id shows "unavailable".
        if (number < 0 || !is_gpu_type(dev)) {
            continue;
        }
        ggml_backend_dev_props props = {};
        ggml_backend_dev_get_props(dev, &props);
        std::printf("physical GPU %d: %s | pci=%s | %s\n", number, name,
                    props.device_id != nullptr ? props.device_id : "unavailable",
                    ggml_backend_dev_description(dev));
    }
    std::fflush(stdout);
    std::exit(0);
}

void print_capabilities_and_exit() {
    std::printf("%s\n", capabilities_tag);
    std::fflush(stdout);
    std::exit(0);
}

bool prove_full_gpu(const std::string & device_pci_id, const llama_context * ctx) {
    ggml_backend_dev_t dev = llama_context_full_gpu_device(ctx);
    const std::string name = dev != nullptr ? ggml_backend_dev_name(dev) : "";
    const std::string pci = dev != nullptr ? pci_of(dev) : "";
    // All three must hold; a context without a full-model device yields empty name and address and
    // is refused.
    if (is_canonical_pci_id(device_pci_id) && name.rfind("Vulkan", 0) == 0 && pci == device_pci_id) {
        std::fprintf(stderr, "llama physical device: %s pci=%s\n", name.c_str(), pci.c_str());
        std::fflush(stderr);
        return true;
    }
    LOG_ERR("%s: selected Vulkan PCI GPU was not initialized for full model execution\n", "common_init_result");
    common_log_flush(common_log_main());
    return false;
}

}  // namespace kyo_vulkan_pci
