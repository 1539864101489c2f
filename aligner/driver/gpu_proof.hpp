// Proof that the GPU named by PCI address did the work: the runner's own
// backend and physical-device lines must attest exactly one Vulkan GPU
// backend whose physical device carries the requested address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kyo {

// Throws a kyo::Error (no cause) when the lines do not prove the request.
// `requested` is a canonical PCI address.
void verify_native_physical_proof(const std::vector<std::string>& lines, std::string_view requested);

}  // namespace kyo
