// GGUF tensor loader and the weight sets built on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

// Tensor map of one GGUF file: full tensor name -> tensor, ordered by name.
using kha_tensor_map = std::map<std::string, ggml_tensor*>;

// Loads every tensor of the GGUF file at path into one new buffer on backend.
// On success fills tensors, sets *out_ctx (tensor descriptions) and *out_buf
// (their data) and returns the file's metadata context, which the caller
// frees with gguf_free after reading its keys. On failure returns nullptr and
// leaves the out-parameters and the map unchanged; everything made is freed.
// on_tensor, when set, is called once after each tensor has been stored.
// error, when not null, receives a short reason on failure.
gguf_context* kha_load_gguf(const std::string& path, ggml_backend_t backend, ggml_context** out_ctx,
                            ggml_backend_buffer_t* out_buf, kha_tensor_map& tensors,
                            const std::function<void()>& on_tensor = {}, std::string* error = nullptr);

// Typed key readers: an absent key leaves the default; a key present with
// another type (or a u32 value above the signed 32-bit range) is a failure.
bool kha_kv_u32(const gguf_context* g, const char* key, int32_t def, int32_t& out);
bool kha_kv_f32(const gguf_context* g, const char* key, float def, float& out);

// Tensors of one GGUF file on a compute backend. Owns wctx and wbuf.
struct kha_weight_set {
    ggml_context* wctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    kha_tensor_map w;
    std::string layer_prefix;  // per-layer names: layer_prefix + i + "." + name

    explicit kha_weight_set(std::string prefix) : layer_prefix(std::move(prefix)) {}
    kha_weight_set(const kha_weight_set&) = delete;
    kha_weight_set& operator=(const kha_weight_set&) = delete;
    ~kha_weight_set() { release(); }

    // Frees the buffer, then the context (buffer first: it holds the data).
    void release();
    // The tensor of that name, or nullptr after printing "missing tensor: NAME".
    ggml_tensor* get(const std::string& name) const;
    // The tensor of layer i (per-layer name of this set's family).
    ggml_tensor* L(int i, const std::string& name) const;
    // Loads a file into this set (which must be empty). False on failure.
    gguf_context* load(const std::string& path, ggml_backend_t backend,
                       const std::function<void()>& on_tensor = {}, std::string* error = nullptr);
};

struct enc_hparams {
    int32_t n_layers = 32;
    int32_t d_model = 1280;
    int32_t n_heads = 20;
    int32_t ffn_dim = 5120;
    int32_t n_mels = 128;
    int32_t max_pos = 1500;
    float eps = 1e-5f;
};

struct dhparams {
    int32_t n_layers = 28;
    int32_t hidden = 2048;
    int32_t n_heads = 16;
    int32_t n_kv_heads = 8;
    int32_t head_dim = 128;
    int32_t ffn = 6144;
    int32_t vocab = 151936;
    float rope_theta = 1000000.0f;
    float rms_eps = 1e-6f;
};

// Encoder and projector weights ("audio_tower.layers." + i + "." + name).
struct enc_weights : kha_weight_set {
    enc_hparams hp;
    enc_weights() : kha_weight_set("audio_tower.layers.") {}
};

// Decoder weights ("layers." + i + "." + name).
struct qwen3 : kha_weight_set {
    dhparams hp;
    qwen3() : kha_weight_set("layers.") {}
};

// Encoder key set into w.hp; true on success. The metadata context is freed.
bool load_enc(const std::string& path, ggml_backend_t backend, enc_weights& w);
// Decoder key set into d.hp; true on success. The metadata context is freed.
bool load_qwen3(const std::string& path, ggml_backend_t backend, qwen3& d);
