/*
 * Enumerates ggml devices to choose the compute backend. GPUs are numbered by ordinal in registry
 * order, counting only GPU and integrated-GPU devices, and listing, PCI lookup and startup all use
 * that numbering. A PCI request in domain:bus:device.function hex form is parsed and matched
 * against the bus ids of Vulkan devices to give an ordinal. kha_start_backend then starts that
 * device or falls back to the CPU, and for a PCI request checks again that the device at that
 * ordinal reports the requested address.
 */
#include "gpu_choice.hpp"

#include "numbers.hpp"
#include "status.hpp"

#include "ggml-cpu.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {

bool is_gpu_type(ggml_backend_dev_t dev) {
    const auto t = ggml_backend_dev_type(dev);
    return t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

// Installed as the CPU abort callback: each poll steps progress, and returning false lets the
// computation go on.
bool progress_cpu_node_done(void *) {
    omni_progress_step();
    return false;
}

}  // namespace

// Only GPU-type devices are counted, so ordinal 1 is the second GPU even when a CPU device sits
// between them; a negative or too large ordinal gives nullptr.
ggml_backend_dev_t kha_gpu_dev_by_index(int32_t ordinal) {
    if (ordinal < 0) return nullptr;
    int32_t n = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (!is_gpu_type(dev)) continue;
        if (n == ordinal) return dev;
        ++n;
    }
    return nullptr;
}

// Takes 1 to max_length hex digits in either case; callers pass at most 8 digits, so the 64-bit
// accumulator cannot overflow. E.g. "1f" with max 0x1f gives 31, while "20" fails.
bool kha_parse_pci_hex(const std::string &text, size_t max_length, uint32_t max_value, uint32_t &out) {
    if (text.empty() || text.size() > max_length) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (!std::isxdigit((unsigned char)c)) return false;
        v = v * 16 + uint64_t(std::isdigit((unsigned char)c) ? c - '0' : std::tolower((unsigned char)c) - 'a' + 10);
    }
    if (v > max_value) return false;
    out = uint32_t(v);
    return true;
}

// E.g. "0000:03:00.1" gives domain 0, bus 3, device 0, function 1. Only the first two colons and
// the first dot after them split fields, so extra separators end up inside a field and fail its
// hex check; out is left untouched on failure.
bool kha_parse_pci_bus_id(const std::string &text, KhaPciBusId &out) {
    const size_t c1 = text.find(':');
    if (c1 == std::string::npos) return false;
    const size_t c2 = text.find(':', c1 + 1);
    if (c2 == std::string::npos) return false;
    const size_t dot = text.find('.', c2 + 1);
    if (dot == std::string::npos) return false;
    KhaPciBusId id;
    if (!kha_parse_pci_hex(text.substr(0, c1), 8, 0xffffffffu, id.domain)) return false;
    if (!kha_parse_pci_hex(text.substr(c1 + 1, c2 - c1 - 1), 2, 0xff, id.bus)) return false;
    if (!kha_parse_pci_hex(text.substr(c2 + 1, dot - c2 - 1), 2, 0x1f, id.device)) return false;
    const std::string fn = text.substr(dot + 1);
    if (fn.size() != 1 || fn[0] < '0' || fn[0] > '7') return false;
    id.function = uint32_t(fn[0] - '0');
    out = id;
    return true;
}

// Comparing parsed numbers makes "0000:03:00.0" match "0:3:0.0" regardless of letter case; a side
// that does not parse never matches.
bool kha_same_pci_bus_id(const std::string &a, const std::string &b) {
    KhaPciBusId x, y;
    if (!kha_parse_pci_bus_id(a, x) || !kha_parse_pci_bus_id(b, y)) return false;
    return x.domain == y.domain && x.bus == y.bus && x.device == y.device && x.function == y.function;
}

std::string kha_device_pci(ggml_backend_dev_t dev) {
    ggml_backend_dev_props props;
    // Zeroing props first means a device_id the call leaves unset reads as null and yields an
    // empty string.
    std::memset(&props, 0, sizeof props);
    ggml_backend_dev_get_props(dev, &props);
    return props.device_id ? std::string(props.device_id) : std::string();
}

void kha_list_physical_gpus() {
    int32_t ordinal = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (!is_gpu_type(dev)) continue;
        const std::string pci = kha_device_pci(dev);
        const char *desc = ggml_backend_dev_description(dev);
        // The ordinal printed here is the one --gpu ordinals and PCI resolution use.
        print_gpu_list_line(ordinal, ggml_backend_dev_name(dev), pci.empty() ? "unavailable" : pci.c_str(),
                            desc ? desc : "");
        ++ordinal;
    }
    std::fflush(stdout);
}

bool kha_resolve_pci(const std::string &requested, int32_t &ordinal) {
    std::vector<KhaVulkanPciIdentity> gpus;
    int32_t n = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (!is_gpu_type(dev)) continue;
        // Every GPU-type device advances the ordinal, Vulkan or not, so idx matches
        // kha_gpu_dev_by_index; only devices named with a "Vulkan" prefix become candidates.
        const int32_t idx = n++;
        const char *name = ggml_backend_dev_name(dev);
        if (!name || std::strncmp(name, "Vulkan", 6) != 0) continue;
        const char *desc = ggml_backend_dev_description(dev);
        gpus.push_back({idx, name, desc ? desc : "", kha_device_pci(dev)});
    }
    KhaPciBusId parsed;
    if (!kha_parse_pci_bus_id(requested, parsed)) return false;
    int32_t match = -1;
    for (const auto &g : gpus) {
        if (!kha_same_pci_bus_id(requested, g.pci)) continue;
        // Two candidates reporting the same bus id make the request fail rather than pick one.
        if (match >= 0) return false;  // ambiguous
        match = g.index;
    }
    // The ordinal is looked up once more so a device that vanished fails the request here.
    if (match < 0 || !kha_gpu_dev_by_index(match)) return false;
    ordinal = match;
    return true;
}

int kha_start_backend(bool use_gpu, int32_t ordinal, const std::string &pci_request, ComputeBackend &out) {
    ggml_backend_t backend = nullptr;
    bool is_gpu = false;
    if (use_gpu) {
        ggml_backend_dev_t dev = nullptr;
        // Without an ordinal, a discrete GPU is preferred over an integrated one.
        if (ordinal < 0) {
            dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
            if (!dev) dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU);
        } else {
            dev = kha_gpu_dev_by_index(ordinal);
        }
        // A device that cannot start gives way to the CPU (or fails a PCI
        // request below), also when its back end reports that by throwing.
        if (dev) {
            try {
                backend = ggml_backend_dev_init(dev, nullptr);
            } catch (const std::exception &) {
                backend = nullptr;
            }
        }
        is_gpu = backend != nullptr;
    }
    if (!backend) {
        backend = ggml_backend_cpu_init();
        if (!backend) {
            std::fprintf(stderr, "requested Vulkan PCI device could not be initialized\n");
            return 2;
        }
        // A PCI request must not run on the CPU: the fallback backend is freed and exit status 2
        // returned.
        if (!pci_request.empty()) {
            ggml_backend_free(backend);
            std::fprintf(stderr, "requested Vulkan PCI device could not be initialized\n");
            return 2;
        }
        // Only a positive thread count from the environment changes the CPU backend's default.
        const int n = env_thread_count("KHA_OMNI_CPU_BACKEND_THREADS");
        if (n > 0) ggml_backend_cpu_set_n_threads(backend, n);
    }
    print_backend_line(ggml_backend_name(backend), is_gpu);
    // The check uses the ordinal passed in, so a PCI request is expected with the ordinal
    // kha_resolve_pci returned; a device list that changed since then is refused.
    if (!pci_request.empty()) {
        ggml_backend_dev_t dev = kha_gpu_dev_by_index(ordinal);
        if (!dev) {
            std::fprintf(stderr, "requested Vulkan PCI device was not used\n");
            ggml_backend_free(backend);
            return 2;
        }
        const std::string pci = kha_device_pci(dev);
        if (pci.empty() || !kha_same_pci_bus_id(pci, pci_request)) {
            std::fprintf(stderr, "Vulkan PCI device changed during initialization\n");
            ggml_backend_free(backend);
            return 2;
        }
        print_physical_device_line(ggml_backend_dev_name(dev), pci.c_str());
    }
    // out is written only on success; each status-2 return has freed any backend it started.
    out.backend = backend;
    out.is_gpu = is_gpu;
    // GPUs report progress per layer through the caller, while the CPU steps it per node through
    // the callback set below.
    out.progress_by_layer = g_progress_enabled && is_gpu;
    if (g_progress_enabled && !is_gpu) ggml_backend_cpu_set_abort_callback(backend, progress_cpu_node_done, nullptr);
    // Only a notice: the CPU backend is used unchanged.
    if (!is_gpu && env_is_true("KHA_OMNI_CPU_BLAS"))
        std::fprintf(stderr, "omni ctc cpu accel: GGML_USE_BLAS is not available in this build\n");
    return 0;
}
