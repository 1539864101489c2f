// The frames the native runner's model makes of an item's audio, known
// before the runner starts: its encoder file's feature layers, read from the
// file's keys as the runner reads them, each a convolution without padding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace kyo {

struct FeatureLayer {
    std::uint32_t kernel = 0;
    std::uint32_t stride = 0;
};

// The feature layers of the wav2vec2-style encoder GGUF at `path`, with the
// runner's defaults for absent keys (seven layers, kernels 10 3 3 3 3 2 2,
// strides 5 2 2 2 2 2 2: one frame per 320 samples). None when the file is
// not a regular file, not a GGUF file, or holds keys the runner would refuse
// (a wrong type, a value above 2147483647, more layers than its tensors
// hold, a kernel or stride below 1): the runner cannot start on it, and its
// own run tells why. Nothing is printed.
std::optional<std::vector<FeatureLayer>> read_encoder_feature_layers(const std::filesystem::path& path);

// The frames the layers make of `samples` samples: each layer gives
// (frames in - kernel) / stride + 1. None when a layer would get fewer
// frames than its kernel (the runner refuses such audio).
std::optional<std::uint64_t> feature_frames(const std::vector<FeatureLayer>& layers, std::uint64_t samples);

}  // namespace kyo
