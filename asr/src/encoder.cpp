// Audio encoder and projector: log-mel chunk -> audio embeddings.
#include <cmath>
#include <vector>

#include "check.h"
#include "context.h"
#include "cpu_matmul.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace {

constexpr int kMels = 128;

ggml_tensor* _eln(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), _ef32(ctx, w)), _ef32(ctx, b));
}

// Looks a tensor up and checks its shape and type. nullptr after a message.
ggml_tensor* need(const kha_weight_set& ws, const std::string& name, std::initializer_list<int64_t> ne,
                  bool matrix) {
    ggml_tensor* t = ws.get(name);
    if (!t) return nullptr;
    if (!kha_check_shape(t, ne)) return nullptr;
    if (matrix ? !kha_check_float(t, true) : !kha_check_f32_f16(t)) return nullptr;
    return t;
}

ggml_tensor* need_l(const kha_weight_set& ws, int i, const std::string& name, std::initializer_list<int64_t> ne,
                    bool matrix) {
    return need(ws, ws.layer_prefix + std::to_string(i) + "." + name, ne, matrix);
}

// Weight x activations: on the CPU through our own kernels (32-bit arithmetic).
ggml_tensor* mm(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    return kyo_mul_mat(ctx, w, x, kyo_weight_on_host(w));
}

// Convolution kernels enter ggml's im2col, which takes F16 kernels only.
ggml_tensor* _ef16(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F16 ? t : ggml_cast(ctx, t, GGML_TYPE_F16);
}

}  // namespace

// One encoder layer's tensors.
struct enc_layer_tensors {
    ggml_tensor *ln1w, *ln1b, *qw, *qb, *kw, *vw, *vb, *ow, *ob, *ln2w, *ln2b, *f1w, *f1b, *f2w, *f2b;
};

// Every tensor of the encoder and the projector, looked up and checked.
struct audio_tensors {
    ggml_tensor *c1w, *c1b, *c2w, *c2b, *pos, *lnw, *lnb;
    std::vector<enc_layer_tensors> layers;
    ggml_tensor *tw, *tb, *l1w, *l1b, *l2w, *l2b;
};

// The encoder's sizes and tensors; false after one line when they cannot
// make an encoder. Layers are looked up in order, so a layer count past the
// file's layers stops at the first missing one.
static bool find_encoder(const enc_weights& enc, audio_tensors& a) {
    const int64_t D = enc.hp.d_model, H = enc.hp.n_heads;
    if (D <= 0 || H <= 0 || D % H != 0 || enc.hp.n_layers < 0) {
        kha_log("encoder sizes do not fit: d_model=%lld n_heads=%lld n_layers=%d", (long long)D, (long long)H,
                enc.hp.n_layers);
        return false;
    }
    a.c1w = need(enc, "audio_tower.conv1.weight", {-1, kMels, D}, false);
    a.c1b = a.c1w ? need(enc, "audio_tower.conv1.bias", {D}, false) : nullptr;
    a.c2w = a.c1b ? need(enc, "audio_tower.conv2.weight", {-1, D, D}, false) : nullptr;
    a.c2b = a.c2w ? need(enc, "audio_tower.conv2.bias", {D}, false) : nullptr;
    a.pos = a.c2b ? need(enc, "audio_tower.embed_positions.weight", {D, -1}, false) : nullptr;
    if (!a.pos) return false;
    a.layers.clear();
    for (int i = 0; i < enc.hp.n_layers; ++i) {
        enc_layer_tensors l{};
        if (!(l.ln1w = need_l(enc, i, "self_attn_layer_norm.weight", {D}, false)) ||
            !(l.ln1b = need_l(enc, i, "self_attn_layer_norm.bias", {D}, false)) ||
            !(l.qw = need_l(enc, i, "self_attn.q_proj.weight", {D, D}, true)) ||
            !(l.qb = need_l(enc, i, "self_attn.q_proj.bias", {D}, false)) ||
            !(l.kw = need_l(enc, i, "self_attn.k_proj.weight", {D, D}, true)) ||
            !(l.vw = need_l(enc, i, "self_attn.v_proj.weight", {D, D}, true)) ||
            !(l.vb = need_l(enc, i, "self_attn.v_proj.bias", {D}, false)) ||
            !(l.ow = need_l(enc, i, "self_attn.out_proj.weight", {D, D}, true)) ||
            !(l.ob = need_l(enc, i, "self_attn.out_proj.bias", {D}, false)) ||
            !(l.ln2w = need_l(enc, i, "final_layer_norm.weight", {D}, false)) ||
            !(l.ln2b = need_l(enc, i, "final_layer_norm.bias", {D}, false)) ||
            !(l.f1w = need_l(enc, i, "fc1.weight", {D, -1}, true)))
            return false;
        const int64_t F = l.f1w->ne[1];
        if (!(l.f1b = need_l(enc, i, "fc1.bias", {F}, false)) || !(l.f2w = need_l(enc, i, "fc2.weight", {F, D}, true)) ||
            !(l.f2b = need_l(enc, i, "fc2.bias", {D}, false)))
            return false;
        a.layers.push_back(l);
    }
    a.lnw = need(enc, "audio_tower.layer_norm.weight", {D}, false);
    a.lnb = a.lnw ? need(enc, "audio_tower.layer_norm.bias", {D}, false) : nullptr;
    return a.lnb != nullptr;
}

// The projector's tensors for an encoder of width D and a decoder of width
// E; false after one line.
static bool find_projector(const enc_weights& proj, int64_t D, int64_t E, audio_tensors& a) {
    a.tw = need(proj, "audio_encoder_proj.temporal.weight", {-1, 1, D}, false);
    a.tb = a.tw ? need(proj, "audio_encoder_proj.temporal.bias", {D}, false) : nullptr;
    a.l1w = a.tb ? need(proj, "audio_encoder_proj.linear1.weight", {D, -1}, true) : nullptr;
    if (!a.l1w) return false;
    const int64_t P = a.l1w->ne[1];
    a.l1b = need(proj, "audio_encoder_proj.linear1.bias", {P}, false);
    a.l2w = a.l1b ? need(proj, "audio_encoder_proj.linear2.weight", {P, E}, true) : nullptr;
    a.l2b = a.l2w ? need(proj, "audio_encoder_proj.linear2.bias", {E}, false) : nullptr;
    return a.l2b != nullptr;
}

bool kha_check_encoder(const enc_weights& enc) {
    audio_tensors a;
    return find_encoder(enc, a);
}

bool kha_check_projector(const enc_weights& proj, const enc_weights& enc, int64_t hidden) {
    audio_tensors a;
    return find_projector(proj, enc.hp.d_model, hidden, a);
}

// Encoder graph (stem, positions, layers, frame averaging, final norm).
// nullptr after a diagnostic when the weights do not fit the chunk.
static ggml_tensor* build_encoder(ggml_context* ctx, const enc_hparams& hp, const audio_tensors& a,
                                  ggml_tensor* mel_inp) {
    const int64_t D = hp.d_model, H = hp.n_heads, T = mel_inp->ne[0];
    const float eps = hp.eps;
    const int64_t hw = D / H;
    const int64_t T1 = T + 3 - a.c1w->ne[0];
    const int64_t T2 = T1 >= 1 ? (T1 + 2 - a.c2w->ne[0]) / 2 + 1 : 0;
    if (T1 < 1 || T1 + 2 < a.c2w->ne[0] || T2 < 2) {
        kha_log("encoder convolution kernels (%lld, %lld taps) do not fit a chunk of %lld frames",
                (long long)a.c1w->ne[0], (long long)a.c2w->ne[0], (long long)T);
        return nullptr;
    }
    if (a.pos->ne[1] < T2) {
        kha_log("positional table audio_tower.embed_positions.weight has %lld rows, the chunk needs %lld",
                (long long)a.pos->ne[1], (long long)T2);
        return nullptr;
    }

    ggml_tensor* x = ggml_conv_1d(ctx, _ef16(ctx, a.c1w), mel_inp, 1, 1, 1);
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, _ef32(ctx, a.c1b), 1, D)));
    x = ggml_conv_1d(ctx, _ef16(ctx, a.c2w), x, 2, 1, 1);
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, _ef32(ctx, a.c2b), 1, D)));
    x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, T2, D)));  // D x T2
    x = ggml_add(ctx, x, _ef32(ctx, ggml_view_2d(ctx, a.pos, D, T2, a.pos->nb[1], 0)));

    const float q_scale = 1.0f / std::sqrt(static_cast<float>(hw));
    for (const enc_layer_tensors& l : a.layers) {
        ggml_tensor* h = _eln(ctx, x, l.ln1w, l.ln1b, eps);
        ggml_tensor* q = ggml_scale(ctx, ggml_add(ctx, mm(ctx, l.qw, h), _ef32(ctx, l.qb)), q_scale);
        ggml_tensor* k = mm(ctx, l.kw, h);
        ggml_tensor* v = ggml_add(ctx, mm(ctx, l.vw, h), _ef32(ctx, l.vb));
        ggml_tensor* att;
        if (kyo_weight_on_host(l.qw)) {
            att = kyo_attention_cpu(ctx, q, k, v, H);  // D x T2
        } else {
            q = ggml_permute(ctx, ggml_reshape_3d(ctx, q, hw, H, T2), 0, 2, 1, 3);  // hw x T2 x H
            k = ggml_permute(ctx, ggml_reshape_3d(ctx, k, hw, H, T2), 0, 2, 1, 3);
            ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, hw, H, T2), 1, 2, 0, 3));
            ggml_tensor* probs = ggml_soft_max(ctx, ggml_mul_mat(ctx, k, q));  // keys x queries x H
            att = ggml_mul_mat(ctx, vt, probs);                                 // hw x T2 x H
            att = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3)), D, T2);
        }
        x = ggml_add(ctx, x, ggml_add(ctx, mm(ctx, l.ow, att), _ef32(ctx, l.ob)));

        h = _eln(ctx, x, l.ln2w, l.ln2b, eps);
        ggml_tensor* u = ggml_gelu_erf(ctx, ggml_add(ctx, mm(ctx, l.f1w, h), _ef32(ctx, l.f1b)));
        x = ggml_add(ctx, x, ggml_add(ctx, mm(ctx, l.f2w, u), _ef32(ctx, l.f2b)));
    }

    // Pairwise frame averaging (an odd last frame is dropped).
    const int64_t T4 = T2 / 2;
    ggml_tensor* even = ggml_view_2d(ctx, x, D, T4, 2 * x->nb[1], 0);
    ggml_tensor* odd = ggml_view_2d(ctx, x, D, T4, 2 * x->nb[1], x->nb[1]);
    x = ggml_scale(ctx, ggml_add(ctx, even, odd), 0.5f);
    return _eln(ctx, x, a.lnw, a.lnb, eps);  // D x T4
}

// Projector graph: strided depthwise convolution and a two-layer perceptron.
static ggml_tensor* build_projector(ggml_context* ctx, const audio_tensors& a, ggml_tensor* enc_out) {
    const int64_t D = enc_out->ne[0], T4 = enc_out->ne[1];
    if (T4 + 2 < a.tw->ne[0]) {
        kha_log("projector kernel of %lld taps does not fit %lld frames", (long long)a.tw->ne[0], (long long)T4);
        return nullptr;
    }
    const int64_t T5 = (T4 + 2 - a.tw->ne[0]) / 2 + 1;

    ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, enc_out));  // T4 x D
    ggml_tensor* y = ggml_conv_1d_dw(ctx, _ef16(ctx, a.tw), xt, 2, 1, 1);          // T5 x D
    y = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, T5, D)));  // D x T5
    y = ggml_add(ctx, y, _ef32(ctx, a.tb));
    y = ggml_relu(ctx, ggml_add(ctx, mm(ctx, a.l1w, y), _ef32(ctx, a.l1b)));
    return ggml_add(ctx, mm(ctx, a.l2w, y), _ef32(ctx, a.l2b));  // E x T5
}

bool kha_context::encode_chunk(const float* mel, int32_t n_frames, std::vector<float>& audio_embeds) const {
    // The graph is sized from the layers found, each a set of tensors of the
    // file: a layer count past them stops at the first missing layer.
    audio_tensors a;
    if (!find_encoder(enc, a) || !find_projector(proj, enc.hp.d_model, dec.hp.hidden, a)) return false;
    const size_t n_tensors = std::max<size_t>(8192, a.layers.size() * 64 + 256);
    ggml_init_params ip{};
    ip.mem_size = n_tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(n_tensors, false) + (1u << 20);
    ip.mem_buffer = nullptr;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    if (!ctx) {
        kha_log("cannot make the encoder graph context");
        return false;
    }
    struct ctx_free {
        ggml_context* c;
        ~ctx_free() { ggml_free(c); }
    } free_ctx{ctx};

    ggml_tensor* inp = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_frames, kMels);
    ggml_set_input(inp);
    ggml_tensor* enc_out = build_encoder(ctx, enc.hp, a, inp);
    if (!enc_out) return false;
    ggml_tensor* out = build_projector(ctx, a, enc_out);
    if (!out) return false;
    ggml_set_output(out);

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, n_tensors, false);
    ggml_build_forward_expand(gf, out);
    if (!kha_check_graph_supported(backend, gf)) return false;

    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (!alloc) {
        kha_log("cannot make the encoder graph allocator");
        return false;
    }
    struct alloc_free {
        ggml_gallocr_t a;
        ~alloc_free() { ggml_gallocr_free(a); }
    } free_alloc{alloc};
    if (!ggml_gallocr_alloc_graph(alloc, gf)) {
        kha_log("cannot allocate the encoder graph");
        return false;
    }
    ggml_backend_tensor_set(inp, mel, 0, ggml_nbytes(inp));
    // A GPU backend may still be running when compute returns.
    const ggml_status st = ggml_backend_graph_compute(backend, gf);
    ggml_backend_synchronize(backend);
    if (st != GGML_STATUS_SUCCESS) {
        kha_log("encoder compute failed");
        return false;
    }
    const size_t old = audio_embeds.size();
    audio_embeds.resize(old + static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, audio_embeds.data() + old, 0, ggml_nbytes(out));
    return true;
}
