// wav2vec2 encoder and CTC projection: model files, weights and caches.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf_loader.h"

#include "big_memory.hpp"

struct gguf_context;

// A model fault found while building or running the network: the message has
// already been printed; the run ends with this exit status.
struct RunnerFault {
    int status;
};

struct omni_w2v2_feature_layer {
    int32_t dim = 0, kernel = 0, stride = 0;
};

struct omni_w2v2_feature_layer_cache {
    int32_t in_dim = 0, out_dim = 0, kernel = 0;
    std::vector<float> conv_bias, ln_weight, ln_bias;
    omni_big_vector<float> conv_weight_t;  // blocks of 16 outputs, each [in][tap][16], for the CPU loops
};

struct omni_w2v2_encoder {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    kha_weight_memory memory;  // the file or the host memory that buffer points into
    int32_t model_dim = 1024, feature_dim = 512, num_layers = 24, num_attn_heads = 16, ffn_inner_dim = 4096,
            pos_conv_kernel_size = 128, num_pos_conv_groups = 16;
    float layer_norm_eps = 1e-5f;
    std::vector<omni_w2v2_feature_layer> feature_layers;
    std::vector<omni_w2v2_feature_layer_cache> feature_cache;
    omni_big_vector<float> pos_weight_cache;
    std::vector<float> pos_bias_cache;
    std::array<int32_t, 4> pos_cache_key{0, 0, 0, 0};
    std::map<std::string, ggml_tensor *> tensors;

    // Lookups print "missing tensor: %s" and throw RunnerFault{2} when absent.
    ggml_tensor *get(const std::string &name) const;
    ggml_tensor *frontend(const std::string &name) const { return get("encoder_frontend." + name); }
    ggml_tensor *encoder_layer(int i, const std::string &name) const {
        return get("encoder.layers." + std::to_string(i) + "." + name);
    }
    ggml_tensor *feature_layer(int i, const std::string &name) const {
        return get("encoder_frontend.feature_extractor.layers." + std::to_string(i) + "." + name);
    }
};

struct omni_ctc_projection {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    kha_weight_memory memory;  // the file or the host memory that buffer points into
    int32_t in_dim = 0, vocab = 0, blank_id = 0;
    std::map<std::string, ggml_tensor *> tensors;
    ggml_tensor *get(const std::string &name) const;
};

// Returns 0, or the exit status after the messages.
int omni_w2v2_encoder_load(const std::string &path, ggml_backend_t backend, omni_w2v2_encoder &enc);
int omni_ctc_projection_load(const std::string &path, ggml_backend_t backend, const omni_w2v2_encoder &enc,
                             omni_ctc_projection &proj);
// Checks every tensor the network needs (presence, type, shape) before any
// graph is built; returns 0 or 2 after the message.
int omni_w2v2_check_tensors(const omni_w2v2_encoder &enc);

void omni_w2v2_encoder_unload(omni_w2v2_encoder &enc);

// Reads one byte of every page of a mapped model file on a thread of its own
// while the first item's early stages run, so that the encoder does not wait
// for those pages' first faults (slow on virtual machines). Stops at once and
// joins when finished or destroyed: before the mapping goes.
class omni_page_warmer {
public:
    explicit omni_page_warmer(const kha_file_map &map);
    omni_page_warmer(const omni_page_warmer &) = delete;
    omni_page_warmer &operator=(const omni_page_warmer &) = delete;
    ~omni_page_warmer() { finish(); }
    void finish();

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
void omni_ctc_projection_unload(omni_ctc_projection &proj);

// Every element of a F32 or F16 tensor as 32-bit floats (throws RunnerFault{2} otherwise).
std::vector<float> _otensor_to_f32(const ggml_tensor *t);
// The same values in place: the tensor's own data when it is a contiguous F32
// tensor in host memory, else _otensor_to_f32 of it kept in `copy`.
const float *_otensor_f32_data(const ggml_tensor *t, std::vector<float> &copy);
