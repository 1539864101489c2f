// Qwen3-style language-model decoder with a key/value cache and greedy generation.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "ggml-alloc.h"
#include "gguf_loader.h"

struct kv_cache {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    std::vector<ggml_tensor*> k;  // per layer, F32 head_dim x n_kv_heads x max_seq
    std::vector<ggml_tensor*> v;  // per layer, F32 max_seq x head_dim x n_kv_heads (transposed)
    int32_t max_seq = 0;
    ggml_gallocr_t alloc = nullptr;  // graph allocator of the generation's steps
};

// Checks the decoder's sizes and every tensor's shape and type; one "[kha] "
// line (or "missing tensor: ...") and false when the model cannot run.
bool qwen3_check(const qwen3& d);

// Appends the hidden-size floats of token id to emb; false after a message
// when id is not a row of the embedding table.
bool qwen3_embed_append(const qwen3& d, std::vector<float>& emb, int32_t id);

kv_cache* kv_alloc(const qwen3& d, ggml_backend_t backend, int32_t max_seq);
void kv_free(kv_cache* cache);

// Runs n_new positions from n_past through the decoder, stores their keys and
// values and returns the logits of the last one in logits. False on failure.
bool _kv_step(const qwen3& d, ggml_backend_t backend, kv_cache& cache, const float* embeds, int32_t n_new,
              int32_t n_past, std::vector<float>& logits);

// Greedy generation; false on failure (out then undefined).
bool qwen3_generate_kv(const qwen3& d, ggml_backend_t backend, const std::vector<float>& prompt_embeds,
                       int32_t max_new, const std::set<int32_t>& eos, int32_t min_new, std::vector<int32_t>& out);

// The lowest id among those with the largest logit (a NaN never wins unless at id 0).
int32_t kha_argmax(const std::vector<float>& logits);
