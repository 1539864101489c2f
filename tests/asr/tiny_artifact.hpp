// The smallest native artifact kha_create takes whole: an encoder and a
// decoder without layers, 4 wide, a projector, an empty detokenizer table, a
// prompt table of empty lists and a zero mel filter bank.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "temp_files.hpp"

namespace tiny_artifact_detail {

// ne is the shape in ggml's order, with ne[0] innermost. type defaults to F32.
struct tensor_spec {
    const char* name;
    std::vector<int64_t> ne;
    ggml_type type = GGML_TYPE_F32;
};

// Writes one GGUF file with the given u32 keys and zero-filled tensors. The context holds the
// tensor data itself (no_alloc is false), so the 1 MiB margin must cover all the data. The largest
// tensor here, conv1 at 3 × 128 × 4 floats, is 6,144 bytes.
inline void write_gguf(const std::string& path, std::initializer_list<std::pair<const char*, uint32_t>> keys,
                       const std::vector<tensor_spec>& tensors) {
    gguf_context* g = gguf_init_empty();
    ggml_init_params ip{tensors.size() * ggml_tensor_overhead() + (size_t(1) << 20), nullptr, false};
    ggml_context* c = ggml_init(ip);
    for (const auto& [key, value] : keys) gguf_set_val_u32(g, key, value);
    for (const tensor_spec& s : tensors) {
        ggml_tensor* t = ggml_new_tensor(c, s.type, int(s.ne.size()), s.ne.data());
        ggml_set_name(t, s.name);
        // Zeroes each tensor, so the file's contents do not depend on whatever the context memory
        // held.
        std::fill_n(static_cast<char*>(t->data), ggml_nbytes(t), '\0');
        gguf_add_tensor(g, t);
    }
    gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    ggml_free(c);
}

}  // namespace tiny_artifact_detail

// dir must already exist. The 4 in the shapes matches encoder.d_model and decoder.hidden. The 128
// in conv1 matches the 128 bands of the mel bank written last.
inline void write_tiny_artifact(const std::string& dir) {
    using tiny_artifact_detail::write_gguf;
    // No encoder layers, so only the convolutions, positions and the final norm are needed.
    write_gguf(dir + "/encoder.gguf", {{"encoder.d_model", 4}, {"encoder.n_heads", 1}, {"encoder.n_layers", 0}},
               {{"audio_tower.conv1.weight", {3, 128, 4}},
                {"audio_tower.conv1.bias", {4}},
                {"audio_tower.conv2.weight", {3, 4, 4}},
                {"audio_tower.conv2.bias", {4}},
                {"audio_tower.embed_positions.weight", {4, 256}},
                {"audio_tower.layer_norm.weight", {4}},
                {"audio_tower.layer_norm.bias", {4}}});
    write_gguf(dir + "/projector.gguf", {},
               {{"audio_encoder_proj.temporal.weight", {3, 1, 4}},
                {"audio_encoder_proj.temporal.bias", {4}},
                {"audio_encoder_proj.linear1.weight", {4, 4}},
                {"audio_encoder_proj.linear1.bias", {4}},
                {"audio_encoder_proj.linear2.weight", {4, 4}},
                {"audio_encoder_proj.linear2.bias", {4}}});
    // The embedding table is F16 while every other tensor is F32.
    write_gguf(dir + "/decoder.gguf", {{"decoder.hidden", 4}, {"decoder.n_layers", 0}, {"decoder.vocab", 4}},
               {{"embed_tokens.weight", {4, 4}, GGML_TYPE_F16}, {"norm.weight", {4}}, {"lm_head.weight", {4, 4}}});
    // Four zero bytes make an entry count of 0, which is an empty detokenizer table.
    write_bytes(dir + "/detok.bin", std::string(4, '\0'));
    // Sixteen zero bytes are four u32 zeros: an empty before list, an empty after list, audio id 0
    // and an empty eos list.
    write_bytes(dir + "/prompt.bin", std::string(16, '\0'));
    // 128 × 201 floats of 4 bytes each, all zero.
    write_bytes(dir + "/mel_filters.f32", std::string(128 * 201 * 4, '\0'));
}
