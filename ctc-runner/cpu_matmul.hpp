// Matrix products of the network graphs: ggml_mul_mat, or on the CPU with 32-bit
// operands the same product through our own kernels (cpu_kernels.hpp), which
// use the widest vectors the processor has.
#pragma once

#include "ggml.h"

// True when the graph that uses this weight runs on the CPU (host memory).
bool omni_weight_on_host(const ggml_tensor *w);
// a: K x N (x B), b: K x M (x B) -> N x M (x B), as ggml_mul_mat(a, b).
ggml_tensor *omni_mul_mat(ggml_context *ctx, ggml_tensor *a, ggml_tensor *b, bool on_host);
