/*
 * Checks the runner's output lines for its backend and physical-device claims. Each claim may
 * appear at most once. The Vulkan index taken from the backend line builds the exact
 * physical-device text expected for the requested PCI address.
 */
#include "gpu_proof.hpp"

#include <optional>

#include "core/error.hpp"
#include "env_text.hpp"
#include "runner_texts.hpp"

namespace kyo {

void verify_native_physical_proof(const std::vector<std::string>& lines, std::string_view requested) {
    constexpr std::string_view backend = "omni ctc backend:";
    constexpr std::string_view physical = "omni ctc physical device:";
    std::optional<unsigned> backend_index;
    std::optional<std::string> physical_claim;
    for (const std::string& line : lines) {
        std::string_view l = line;
        if (l.substr(0, backend.size()) == backend) {
            if (backend_index) throw Error("native CTC emitted multiple backend claims");
            std::string rest = trim_unicode(l.substr(backend.size()));
            std::string_view r = rest;
            constexpr std::string_view vk = "Vulkan", gpu = " (gpu)";
            std::optional<unsigned> index;
            // The rest must be at least "Vulkan", one more character and " (gpu)". For "Vulkan0
            // (gpu)", only "0" goes to parse_vulkan_index.
            if (r.size() >= vk.size() + gpu.size() + 1 && r.substr(0, vk.size()) == vk &&
                r.substr(r.size() - gpu.size()) == gpu)
                index = parse_vulkan_index(r.substr(vk.size(), r.size() - vk.size() - gpu.size()));
            if (!index) throw Error("native CTC did not use a Vulkan GPU");
            backend_index = index;
        } else if (l.substr(0, physical.size()) == physical) {
            if (physical_claim) throw Error("native CTC emitted multiple physical device claims");
            auto text = public_native_batch_status(l, 0);
            if (!text || text->rfind("omni ctc physical device:", 0) != 0)
                throw Error("native CTC emitted an invalid physical device claim");
            physical_claim = *text;
        }
    }
    if (!backend_index) throw Error("native CTC did not attest a Vulkan backend");
    // Example: backend index 1 and requested "0000:03:00.0" expect "omni ctc physical device:
    // Vulkan1 pci=0000:03:00.0".
    std::string expected =
        "omni ctc physical device: Vulkan" + std::to_string(*backend_index) + " pci=" + std::string(requested);
    if (!physical_claim || *physical_claim != expected)
        throw Error("native CTC did not attest the requested physical Vulkan device");
}

}  // namespace kyo
