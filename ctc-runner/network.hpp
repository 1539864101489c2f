// The network: feature extractor, front-end projection, positional
// convolution, encoder layers and CTC projection.
#pragma once

#include <cstdint>
#include <vector>

#include "model.hpp"

using omni_layer_callback = void (*)(ggml_tensor *t, void *arg);

// Graph form of the feature extractor: input n x 1, result feature_dim x T.
ggml_tensor *build_omni_w2v2_feature_extractor(ggml_context *ctx, omni_w2v2_encoder &enc, ggml_tensor *input,
                                               omni_layer_callback cb, void *cb_arg);
// CPU form: T x feature_dim, frame-major.
std::vector<float> omni_w2v2_feature_extractor_cpu(omni_w2v2_encoder &enc, const std::vector<float> &samples,
                                                   int32_t &frames);
// Checks layer i's shape for T_in input frames (message and RunnerFault{2} when bad).
void omni_feature_layer_shape_check(int layer, int64_t frames, int32_t in_dim, const omni_w2v2_feature_layer &l);

ggml_tensor *_oln(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps);
ggml_tensor *build_omni_frontend_projection(ggml_context *ctx, const omni_w2v2_encoder &enc, ggml_tensor *x);
std::vector<float> omni_w2v2_positional_conv_cpu(omni_w2v2_encoder &enc, const std::vector<float> &frames,
                                                 int32_t T);
// Exact attention with ggml operations (any backend), `block` queries at a
// time: q (already scaled), k, v are W x T with H heads side by side; the
// result is the W x T context.
ggml_tensor *omni_attention_blocks(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int64_t H,
                                  int64_t block);
// Queries per attention block for an item of `frames` frames.
int64_t omni_attention_query_block(int64_t frames, int64_t heads);
// Node budget of the encoder graph (attention blocks included).
int64_t omni_encoder_graph_nodes(int32_t layers, int64_t frames, int64_t heads);
ggml_tensor *build_omni_w2v2_self_attention(ggml_context *ctx, const omni_w2v2_encoder &enc, ggml_tensor *x,
                                            int layer);
ggml_tensor *build_omni_w2v2_feed_forward(ggml_context *ctx, const omni_w2v2_encoder &enc, ggml_tensor *x,
                                          int layer);
ggml_tensor *build_omni_ctc_projection(ggml_context *ctx, const omni_ctc_projection &proj, ggml_tensor *x);
