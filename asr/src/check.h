// Shape and type checks of model tensors made before a graph uses them, so a
// malformed model is reported instead of tripping ggml's own assertions.
#pragma once

#include <initializer_list>
#include <string>

#include "ggml.h"

// True when t has exactly these dimensions (fastest first; -1 accepts any
// size, missing trailing dimensions are 1). Otherwise prints one "[kha] "
// line naming the tensor and returns false.
bool kha_check_shape(const ggml_tensor* t, std::initializer_list<int64_t> ne);
// Float types a weight may be stored in (F32, F16, BF16 for matrices; the
// quantised types ggml's matrix product takes when matrix is true).
bool kha_check_float(const ggml_tensor* t, bool matrix);
// F32 or F16 only (normalisation weights, biases, convolution kernels).
bool kha_check_f32_f16(const ggml_tensor* t);
// Widens a tensor to F32 in the graph when stored otherwise.
ggml_tensor* _ef32(ggml_context* ctx, ggml_tensor* t);
// A normalisation epsilon that ggml accepts (finite, not negative: ggml
// asserts on a negative or NaN one and ends the process); else one "[kha] "
// line naming the key and the file.
bool kha_check_eps(const char* key, float value, const std::string& path);
// A float that must be finite and above 0 (a rotary base: ggml raises it to
// powers, and NaN, infinity, 0 or a negative base give no positions); else
// one "[kha] " line naming the key and the file.
bool kha_check_positive(const char* key, float value, const std::string& path);
// Every node of the graph can run on the backend; else one "[kha] " line.
bool kha_check_graph_supported(struct ggml_backend* backend, struct ggml_cgraph* gf);
