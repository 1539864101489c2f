/*
 * Builds the ggml graph pieces of an audio encoder: 1-D convolution feature layers, a normalizing
 * frontend projection, pre-norm self-attention and feed-forward blocks with residual adds, and a
 * final CTC projection. Weights are fetched by name from the encoder and projection objects, and
 * every bias and norm parameter is cast to F32 before use. Attention goes through
 * kyo_attention_cpu when the query weight is on the host. Otherwise it takes a query-blocked ggml
 * path, and that block size also sets the graph node budget. Shape checks throw RunnerFault with
 * status 1 for audio that is too short and 2 for a bad model shape.
 */
#include "network.hpp"

#include "cpu_matmul.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Returns an F32 tensor unchanged and otherwise adds a cast node, so the element-wise ops that
// follow always work in F32.
ggml_tensor *as_f32(ggml_context *ctx, ggml_tensor *t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// The bias is cast to F32, and the last argument tells kyo_linear whether the weight tensor is
// held on the host.
ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    return kyo_linear(ctx, w, as_f32(ctx, b), x, kyo_weight_on_host(w));
}

}  // namespace

// Example: 1000 frames and 16 heads give 64000 score bytes per query, and 33554432 / 64000 = 524
// queries. That is above the 32 minimum and below 1000 frames, so the block is 524. With 0 frames
// the outer max still returns 1, so callers never divide by zero.
int64_t omni_attention_query_block(int64_t frames, int64_t heads) {
    // About 32 MiB of scores a block: small enough to stay in the last-level
    // cache, large enough that per-node costs do not matter.
    constexpr int64_t kScoreBytes = int64_t(32) << 20, kMinQueries = 32;
    const int64_t per_query = std::max<int64_t>(1, frames * heads * int64_t(sizeof(float)));
    return std::max<int64_t>(1, std::min(frames, std::max(kMinQueries, kScoreBytes / per_query)));
}

// Ceiling division gives the block count: 1000 frames in blocks of 524 make 2. Each layer is
// budgeted 96 nodes plus 5 per block, matching the view, two products, soft-max and set that
// omni_attention_blocks adds per block. For 24 layers of 2 blocks that is 2800, so the 8192 floor
// applies.
int64_t omni_encoder_graph_nodes(int32_t layers, int64_t frames, int64_t heads) {
    const int64_t blocks = (frames + omni_attention_query_block(frames, heads) - 1) /
                           omni_attention_query_block(frames, heads);
    return std::max<int64_t>(8192, int64_t(layers) * (96 + 5 * blocks) + 256);
}

// A malformed layer is reported first, with status 2. Only a well-formed layer whose kernel is
// longer than its input gives status 1. With no padding the convolution yields (frames - kernel) /
// stride + 1 outputs, so frames must be at least kernel.
void omni_feature_layer_shape_check(int layer, int64_t frames, int32_t in_dim, const omni_w2v2_feature_layer &l) {
    const bool bad_layer = l.dim < 1 || l.kernel < 1 || in_dim < 1 || l.stride < 1;
    if (!bad_layer && frames < l.kernel) {
        // Too few samples for the convolutions: an input error, not a model fault.
        std::fprintf(stderr, "audio too short: feature layer %d gets %lld frames but needs at least %d\n", layer,
                     (long long)frames, l.kernel);
        throw RunnerFault{1};
    }
    if (bad_layer) {
        std::fprintf(stderr, "bad feature layer shape: layer=%d frames=%d in_dim=%d out_dim=%d kernel=%d stride=%d\n",
                     layer, int(frames), in_dim, l.dim, l.kernel, l.stride);
        throw RunnerFault{2};
    }
}

ggml_tensor *_oln(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
    ggml_tensor *y = ggml_norm(ctx, x, eps);
    y = ggml_mul(ctx, y, as_f32(ctx, w));
    return ggml_add(ctx, y, as_f32(ctx, b));
}

// The input starts as one channel of samples along ne[0], and each layer's channel count becomes
// the next layer's in_dim. The convolution result is [frames, dim]. It is transposed so ggml_norm
// normalizes across channels, then transposed back for the next convolution. The callback sees
// each layer's output after GELU.
ggml_tensor *build_omni_w2v2_feature_extractor(ggml_context *ctx, omni_w2v2_encoder &enc, ggml_tensor *input,
                                               omni_layer_callback cb, void *cb_arg) {
    ggml_tensor *x = input;
    int32_t in_dim = 1;
    for (size_t i = 0; i < enc.feature_layers.size(); ++i) {
        const auto &l = enc.feature_layers[i];
        omni_feature_layer_shape_check(int(i), x->ne[0], in_dim, l);
        ggml_tensor *w = enc.feature_layer(int(i), "conv.weight");
        ggml_tensor *b = enc.feature_layer(int(i), "conv.bias");
        ggml_tensor *c = ggml_conv_1d(ctx, w, x, l.stride, 0, 1);
        c = ggml_reshape_2d(ctx, c, c->ne[0], c->ne[1]);
        c = ggml_add(ctx, c, ggml_reshape_2d(ctx, as_f32(ctx, b), 1, l.dim));
        ggml_tensor *h = ggml_cont(ctx, ggml_transpose(ctx, c));
        h = _oln(ctx, h, enc.feature_layer(int(i), "layer_norm.weight"), enc.feature_layer(int(i), "layer_norm.bias"),
                 enc.layer_norm_eps);
        x = ggml_gelu_erf(ctx, ggml_cont(ctx, ggml_transpose(ctx, h)));
        if (cb) cb(x, cb_arg);
        in_dim = l.dim;
    }
    // The final transpose makes each frame a column of channels for the frontend's layer norm and
    // projection.
    return ggml_cont(ctx, ggml_transpose(ctx, x));
}

ggml_tensor *build_omni_frontend_projection(ggml_context *ctx, const omni_w2v2_encoder &enc, ggml_tensor *x) {
    ggml_tensor *y = _oln(ctx, x, enc.frontend("post_extract_layer_norm.weight"),
                          enc.frontend("post_extract_layer_norm.bias"), enc.layer_norm_eps);
    return linear(ctx, enc.frontend("model_dim_proj.weight"), enc.frontend("model_dim_proj.bias"), y);
}

// q, k and v are [W, T] with W = H * D. One block's scores are [T keys, n queries, H], and
// soft-max runs over the keys. With T = 1000 and block 524 the loop runs for t0 = 0 (n = 524) and
// t0 = 524 (n = 476). The context is then permuted back to [D, H, T] and flattened to [W, T].
ggml_tensor *omni_attention_blocks(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int64_t H,
                                  int64_t block) {
    const int64_t W = q->ne[0], T = q->ne[1], D = W / H;
    // [D, H, T] -> [D, T, H]
    q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, q, D, H, T), 0, 2, 1, 3));
    k = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, k, D, H, T), 0, 2, 1, 3));
    // [D, H, T] -> [T, D, H]
    v = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, D, H, T), 1, 2, 0, 3));
    // Only one block's scores exist at once. A block's context rows take the
    // place of its query rows, which no other block reads.
    ggml_tensor *c = q;
    for (int64_t t0 = 0; t0 < T; t0 += block) {
        const int64_t n = std::min(block, T - t0);
        // This is the byte offset of query t0 in the contiguous [D, T, H] q. The same offset
        // places the block's context in c.
        const size_t offset = size_t(t0) * q->nb[1];
        ggml_tensor *qb = ggml_view_3d(ctx, q, D, n, H, q->nb[1], q->nb[2], offset);
        ggml_tensor *scores = ggml_mul_mat(ctx, k, qb);  // [T keys, n queries, H]
        ggml_tensor *probs = ggml_soft_max(ctx, scores);
        ggml_tensor *cb = ggml_mul_mat(ctx, v, probs);  // [D, n, H]
        c = ggml_set_inplace(ctx, c, cb, q->nb[1], q->nb[2], q->nb[3], offset);
    }
    c = ggml_cont(ctx, ggml_permute(ctx, c, 0, 2, 1, 3));  // [D, H, T]
    return ggml_reshape_2d(ctx, c, W, T);
}

// Pre-norm attention with a residual: the layer norm feeds q, k and v, and the output projection
// is added back onto the unnormalized x. The layer index and head split are checked first, and
// either failure gives status 2.
ggml_tensor *build_omni_w2v2_self_attention(ggml_context *ctx, const omni_w2v2_encoder &enc, ggml_tensor *x,
                                            int layer) {
    if (layer < 0 || layer >= enc.num_layers) {
        std::fprintf(stderr, "bad encoder layer index %d; num_layers=%d\n", layer, enc.num_layers);
        throw RunnerFault{2};
    }
    const int H = enc.num_attn_heads;
    if (H <= 0 || enc.model_dim % H != 0) {
        std::fprintf(stderr, "bad attention shape: model_dim=%d num_heads=%d\n", enc.model_dim, H);
        throw RunnerFault{2};
    }
    const int64_t D = enc.model_dim / H;
    const int64_t T = x->ne[1];
    auto t = [&](const char *n) { return enc.encoder_layer(layer, n); };
    ggml_tensor *h = _oln(ctx, x, t("self_attn_layer_norm.weight"), t("self_attn_layer_norm.bias"), enc.layer_norm_eps);
    // Scaling q by 1 / sqrt(D) before the products scales every score; D = 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(float(D));
    ggml_tensor *q = ggml_scale(ctx, linear(ctx, t("self_attn.q_proj.weight"), t("self_attn.q_proj.bias"), h), scale);
    ggml_tensor *k = linear(ctx, t("self_attn.k_proj.weight"), t("self_attn.k_proj.bias"), h);
    ggml_tensor *v = linear(ctx, t("self_attn.v_proj.weight"), t("self_attn.v_proj.bias"), h);
    ggml_tensor *c = kyo_weight_on_host(t("self_attn.q_proj.weight"))
                         ? kyo_attention_cpu(ctx, q, k, v, H)
                         : omni_attention_blocks(ctx, q, k, v, H, omni_attention_query_block(T, H));
    ggml_tensor *out = linear(ctx, t("self_attn.output_proj.weight"), t("self_attn.output_proj.bias"), c);
    return ggml_add(ctx, x, out);
}

// Pre-norm feed-forward block: layer norm, inner projection and GELU, then the output projection
// is added back onto x.
ggml_tensor *build_omni_w2v2_feed_forward(ggml_context *ctx, const omni_w2v2_encoder &enc, ggml_tensor *x, int layer) {
    auto t = [&](const char *n) { return enc.encoder_layer(layer, n); };
    ggml_tensor *h = _oln(ctx, x, t("ffn_layer_norm.weight"), t("ffn_layer_norm.bias"), enc.layer_norm_eps);
    ggml_tensor *u = ggml_gelu_erf(ctx, linear(ctx, t("ffn.inner_proj.weight"), t("ffn.inner_proj.bias"), h));
    return ggml_add(ctx, x, linear(ctx, t("ffn.output_proj.weight"), t("ffn.output_proj.bias"), u));
}

ggml_tensor *build_omni_ctc_projection(ggml_context *ctx, const omni_ctc_projection &proj, ggml_tensor *x) {
    return linear(ctx, proj.get("final_proj.weight"), proj.get("final_proj.bias"), x);
}
