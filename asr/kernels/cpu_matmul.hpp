// Matrix products and attention of the network graphs: ggml_mul_mat, or on
// the CPU (32- or 16-bit weights, 32-bit activations) the same product in
// 32-bit arithmetic through our own kernels (matmul_kernels.hpp), which use
// the widest vectors the processor has.
#pragma once

#include "ggml.h"

// True when the graph that uses this weight runs on the CPU (host memory).
bool kyo_weight_on_host(const ggml_tensor *w);
// a: K x N (x B), b: K x M (x B) -> N x M (x B), as ggml_mul_mat(a, b).
ggml_tensor *kyo_mul_mat(ggml_context *ctx, ggml_tensor *a, ggml_tensor *b, bool on_host);
// w x + bias (bias: 32-bit, one value per row of w, broadcast over columns),
// the addition inside the product on the CPU.
ggml_tensor *kyo_linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *bias, ggml_tensor *x, bool on_host);
// Exact soft-max attention on the CPU: q (already scaled), k, v are W x T
// (heads side by side in W); the result is the W x T context, heads side by
// side. Needs 32-bit q, k, v whose data is in host memory.
ggml_tensor *kyo_attention_cpu(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int64_t heads);
