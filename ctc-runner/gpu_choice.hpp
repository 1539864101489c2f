// Choice of the compute backend: CPU, or one GPU by ordinal or PCI address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"

struct KhaVulkanPciIdentity {
    int32_t index = -1;
    std::string name;
    std::string description;
    std::string pci;
};

struct KhaPciBusId {
    uint32_t domain = 0, bus = 0, device = 0, function = 0;
};

struct ComputeBackend {
    ggml_backend_t backend = nullptr;
    bool is_gpu = false;
    bool progress_by_layer = false;
};

ggml_backend_dev_t kha_gpu_dev_by_index(int32_t ordinal);
bool kha_parse_pci_hex(const std::string &text, size_t max_length, uint32_t max_value, uint32_t &out);
bool kha_parse_pci_bus_id(const std::string &text, KhaPciBusId &out);
bool kha_same_pci_bus_id(const std::string &a, const std::string &b);
// The PCI bus id that a device reports, empty when none.
std::string kha_device_pci(ggml_backend_dev_t dev);

// --list-physical-gpus.
void kha_list_physical_gpus();
// Resolves a PCI request to a GPU ordinal; false when invalid, missing or ambiguous.
bool kha_resolve_pci(const std::string &requested, int32_t &ordinal);
// Starts the backend; returns 0 or the exit status 2 after its message.
int kha_start_backend(bool use_gpu, int32_t ordinal, const std::string &pci_request, ComputeBackend &out);
