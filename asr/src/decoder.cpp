/*
 * Checks a Qwen3-style decoder's weights and runs greedy generation with a key/value cache on a
 * ggml backend. qwen3_generate_kv allocates one kv_cache for the prompt plus max_new plus 8
 * positions and attaches a graph allocator to it. It then calls _kv_step once for the whole prompt
 * and once per generated token. Each step builds a fresh graph with qwen3_logits_kv, which writes
 * the new keys and values into the cache at n_past before attention reads positions 0 to
 * n_past+n_new-1. kha_argmax picks each token, and qwen3_embed_append turns it back into the next
 * step's input.
 */
#include "decoder.h"

#include <cmath>
#include <limits>

#include "check.h"
#include "context.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace {

// RMS-normalises x, then multiplies elementwise by w widened to F32, which ggml_mul broadcasts
// over every row.
ggml_tensor* _drms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), _ef32(ctx, w));
}

// Fails on an absent tensor or a wrong shape. Matrix weights may be any type kha_check_float
// accepts with matrix set; the others must be F32 or F16.
bool need(const qwen3& d, const std::string& name, std::initializer_list<int64_t> ne, bool matrix) {
    ggml_tensor* t = d.get(name);
    if (!t || !kha_check_shape(t, ne)) return false;
    return matrix ? kha_check_float(t, true) : kha_check_f32_f16(t);
}

// Room for about 45 nodes per layer (more with widened weights) plus the head.
size_t step_graph_size(const qwen3& d) { return 64 * static_cast<size_t>(d.hp.n_layers) + 256; }

}  // namespace

bool qwen3_check(const qwen3& d) {
    const dhparams& hp = d.hp;
    // head_dim must be even because NEOX rotary embedding rotates pairs of values. n_heads must be
    // a multiple of n_kv_heads so each key/value head is broadcast over a whole number of query
    // heads in the attention products. Zero layers is accepted.
    if (hp.n_layers < 0 || hp.hidden <= 0 || hp.n_heads <= 0 || hp.n_kv_heads <= 0 || hp.head_dim <= 0 ||
        hp.head_dim % 2 != 0 || hp.n_heads % hp.n_kv_heads != 0 || hp.vocab <= 0) {
        kha_log("decoder sizes do not fit: n_layers=%d hidden=%d n_heads=%d n_kv_heads=%d head_dim=%d vocab=%d",
                hp.n_layers, hp.hidden, hp.n_heads, hp.n_kv_heads, hp.head_dim, hp.vocab);
        return false;
    }
    // Projection widths; for example, 16 heads of 128 give qd = 2048.
    const int64_t Hd = hp.hidden, qd = int64_t(hp.n_heads) * hp.head_dim, kvd = int64_t(hp.n_kv_heads) * hp.head_dim;
    ggml_tensor* emb = d.get("embed_tokens.weight");
    if (!emb || !kha_check_shape(emb, {Hd, -1})) return false;
    // Only F16 is accepted because qwen3_embed_append copies rows as raw ggml_fp16_t values.
    if (emb->type != GGML_TYPE_F16) {
        kha_log("tensor embed_tokens.weight has type %s, expected f16", ggml_type_name(emb->type));
        return false;
    }
    if (!need(d, "norm.weight", {Hd}, false)) return false;
    ggml_tensor* head = d.get("lm_head.weight");
    if (!head) return false;
    // The row count is tested alone first so the message names decoder.vocab; the full shape and
    // type check follows.
    if (head->ne[1] != hp.vocab) {
        kha_log("tensor lm_head.weight has %lld rows, decoder.vocab is %d", (long long)head->ne[1], hp.vocab);
        return false;
    }
    if (!kha_check_shape(head, {Hd, hp.vocab}) || !kha_check_float(head, true)) return false;
    for (int i = 0; i < hp.n_layers; ++i) {
        const std::string p = d.layer_prefix + std::to_string(i) + ".";
        if (!need(d, p + "input_layernorm.weight", {Hd}, false) ||
            !need(d, p + "self_attn.q_proj.weight", {Hd, qd}, true) ||
            !need(d, p + "self_attn.k_proj.weight", {Hd, kvd}, true) ||
            !need(d, p + "self_attn.v_proj.weight", {Hd, kvd}, true) ||
            !need(d, p + "self_attn.q_norm.weight", {hp.head_dim}, false) ||
            !need(d, p + "self_attn.k_norm.weight", {hp.head_dim}, false) ||
            !need(d, p + "self_attn.o_proj.weight", {qd, Hd}, true) ||
            !need(d, p + "post_attention_layernorm.weight", {Hd}, false))
            return false;
        ggml_tensor* gate = d.get(p + "mlp.gate_proj.weight");
        if (!gate || !kha_check_shape(gate, {Hd, -1}) || !kha_check_float(gate, true)) return false;
        // The feed-forward width is taken from the gate projection, and the up and down
        // projections must match it.
        const int64_t F = gate->ne[1];
        if (!need(d, p + "mlp.up_proj.weight", {Hd, F}, true) || !need(d, p + "mlp.down_proj.weight", {F, Hd}, true))
            return false;
    }
    return true;
}

bool qwen3_embed_append(const qwen3& d, std::vector<float>& emb, int32_t id) {
    ggml_tensor* t = d.get("embed_tokens.weight");
    if (!t) return false;
    const int64_t Hd = d.hp.hidden;
    // Rejects ids that are negative or past the table's row count.
    if (id < 0 || id >= t->ne[1]) {
        kha_log("token id %d is outside the embedding table (%lld rows)", id, (long long)t->ne[1]);
        return false;
    }
    std::vector<ggml_fp16_t> row(static_cast<size_t>(Hd));
    // Row id starts at id * nb[1] bytes; only its Hd half-floats are read.
    ggml_backend_tensor_get(t, row.data(), static_cast<size_t>(id) * t->nb[1], static_cast<size_t>(Hd) * sizeof(ggml_fp16_t));
    const size_t old = emb.size();
    emb.resize(old + static_cast<size_t>(Hd));
    ggml_fp16_to_fp32_row(row.data(), emb.data() + old, Hd);
    return true;
}

kv_cache* kv_alloc(const qwen3& d, ggml_backend_t backend, int32_t max_seq) {
    const int N = d.hp.n_layers;
    ggml_init_params ip{};
    // The context holds metadata only (no_alloc): two tensors per layer plus slack, with the data
    // placed later in a backend buffer.
    ip.mem_size = 2 * static_cast<size_t>(N) * ggml_tensor_overhead() + 1024;
    ip.no_alloc = true;
    auto* c = new kv_cache;
    c->ctx = ggml_init(ip);
    c->max_seq = max_seq;
    if (!c->ctx) {
        kv_free(c);
        return nullptr;
    }
    for (int i = 0; i < N; ++i) {
        c->k.push_back(ggml_new_tensor_3d(c->ctx, GGML_TYPE_F32, d.hp.head_dim, d.hp.n_kv_heads, max_seq));
        // Values are kept transposed (positions fastest) so that the product
        // with the attention weights reads them in place.
        c->v.push_back(ggml_new_tensor_3d(c->ctx, GGML_TYPE_F32, max_seq, d.hp.head_dim, d.hp.n_kv_heads));
    }
    // With no layers there are no tensors to place, so buf stays null and the cache is still
    // returned.
    if (N > 0) {
        c->buf = ggml_backend_alloc_ctx_tensors(c->ctx, backend);
        if (!c->buf) {
            kv_free(c);
            return nullptr;
        }
    }
    return c;
}

// Each member is freed only when set, so a partly built cache from kv_alloc or qwen3_generate_kv
// can be released here.
void kv_free(kv_cache* cache) {
    if (!cache) return;
    if (cache->alloc) ggml_gallocr_free(cache->alloc);
    if (cache->buf) ggml_backend_buffer_free(cache->buf);
    if (cache->ctx) ggml_free(cache->ctx);
    delete cache;
}

// Decoder graph for n positions from n_past; the cache copies are expanded
// into gf first (layer order), then the last position's logits.
static ggml_tensor* qwen3_logits_kv(ggml_context* ctx, ggml_cgraph* gf, const qwen3& d, const kv_cache& cache,
                                    ggml_tensor* inp, ggml_tensor* pos, ggml_tensor* mask, int32_t n_past) {
    const dhparams& hp = d.hp;
    // L counts every position attention sees: cached plus new, for example n_past 10 and n 1 give
    // L 11.
    const int64_t n = inp->ne[1], hd = hp.head_dim, Hq = hp.n_heads, Hkv = hp.n_kv_heads, L = n_past + n;
    // Attention scores are scaled by 1/sqrt(head_dim), for example about 0.088 for 128.
    const float eps = hp.rms_eps, scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor* x = inp;
    for (int i = 0; i < hp.n_layers; ++i) {
        ggml_tensor* h = _drms(ctx, x, d.L(i, "input_layernorm.weight"), eps);
        ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, d.L(i, "self_attn.q_proj.weight"), h), hd, Hq, n);
        ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, d.L(i, "self_attn.k_proj.weight"), h), hd, Hkv, n);
        ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, d.L(i, "self_attn.v_proj.weight"), h), hd, Hkv, n);
        q = _drms(ctx, q, d.L(i, "self_attn.q_norm.weight"), eps);
        k = _drms(ctx, k, d.L(i, "self_attn.k_norm.weight"), eps);
        // Rotary positions come from pos, which _kv_step fills with n_past to n_past+n-1.
        q = ggml_rope_ext(ctx, q, pos, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, hp.rope_theta, 1.0f,
                          0.0f, 1.0f, 0.0f, 0.0f);
        k = ggml_rope_ext(ctx, k, pos, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, hp.rope_theta, 1.0f,
                          0.0f, 1.0f, 0.0f, 0.0f);

        ggml_tensor* kc = cache.k[i];
        ggml_tensor* vc = cache.v[i];
        // Writes the n new keys into cache slots n_past onward (byte offset n_past * nb[2]). These
        // copies enter gf here, ahead of the attention nodes that read the same cache.
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx, k, ggml_view_3d(ctx, kc, hd, Hkv, n, kc->nb[1], kc->nb[2], n_past * kc->nb[2])));
        // v, flattened to hd*Hkv rows by n positions, is transposed so that each of the hd*Hkv
        // cache rows of max_seq floats receives n values starting at column n_past.
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, v, hd * Hkv, n)),
                         ggml_view_2d(ctx, vc, n, hd * Hkv, vc->nb[1], n_past * vc->nb[0])));

        // Keys of all L positions, permuted to hd x L x Hkv for the product with the queries.
        ggml_tensor* K = ggml_permute(ctx, ggml_view_3d(ctx, kc, hd, Hkv, L, kc->nb[1], kc->nb[2], 0), 0, 2, 1, 3);
        ggml_tensor* V = ggml_view_3d(ctx, vc, L, hd, Hkv, vc->nb[1], vc->nb[2], 0);  // L x hd x Hkv
        ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);         // hd x n x Hq
        // The mask adds -infinity to later positions, so their probabilities become 0 after the
        // scaled softmax.
        ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, K, qp), mask, scale, 0.0f);  // L x n x Hq
        ggml_tensor* att = ggml_mul_mat(ctx, V, probs);                                              // hd x n x Hq
        // Regathers the heads into one hd*Hq vector per position for the output projection;
        // ggml_cont makes the permuted result contiguous before the reshape.
        att = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3)), hd * Hq, n);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, d.L(i, "self_attn.o_proj.weight"), att));

        h = _drms(ctx, x, d.L(i, "post_attention_layernorm.weight"), eps);
        ggml_tensor* g = ggml_silu(ctx, ggml_mul_mat(ctx, d.L(i, "mlp.gate_proj.weight"), h));
        ggml_tensor* u = ggml_mul_mat(ctx, d.L(i, "mlp.up_proj.weight"), h);
        // Feed-forward: the silu of the gate times up, projected down, then added to the residual.
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, d.L(i, "mlp.down_proj.weight"), ggml_mul(ctx, g, u)));
    }
    // Only the last position's logits are read back, so only they are computed.
    x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], (n - 1) * x->nb[1]);
    // Final norm and vocabulary projection, giving one column of vocab logits.
    x = _drms(ctx, x, d.get("norm.weight"), eps);
    return ggml_mul_mat(ctx, d.get("lm_head.weight"), x);
}

bool _kv_step(const qwen3& d, ggml_backend_t backend, kv_cache& cache, const float* embeds, int32_t n_new,
              int32_t n_past, std::vector<float>& logits) {
    const int64_t Hd = d.hp.hidden, L = int64_t(n_past) + n_new;
    // Rejects empty steps and any step whose last position would lie past the cache.
    if (n_new < 1 || L > cache.max_seq) {
        kha_log("decoder step of %d positions after %d does not fit the cache of %d", n_new, n_past, cache.max_seq);
        return false;
    }
    const size_t graph_size = step_graph_size(d);
    ggml_init_params ip{};
    // Metadata for up to graph_size tensors, plus the graph itself and 1 MiB of slack.
    ip.mem_size = graph_size * ggml_tensor_overhead() + ggml_graph_overhead_custom(graph_size, false) + (1u << 20);
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    if (!ctx) {
        kha_log("cannot make the decoder graph context");
        return false;
    }
    // Frees the graph context on every return path below.
    struct ctx_free {
        ggml_context* c;
        ~ctx_free() { ggml_free(c); }
    } free_ctx{ctx};

    ggml_tensor* inp = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Hd, n_new);
    ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_new);
    ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, L, n_new);
    ggml_set_name(mask, "kq_mask");
    ggml_set_input(inp);
    ggml_set_input(pos);
    ggml_set_input(mask);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, graph_size, false);
    ggml_tensor* out = qwen3_logits_kv(ctx, gf, d, cache, inp, pos, mask, n_past);
    ggml_set_output(out);
    ggml_build_forward_expand(gf, out);
    // Checked before allocation so an unsupported op is reported by name rather than failing
    // during compute.
    if (!kha_check_graph_supported(backend, gf)) return false;

    // One allocator per generation: its buffer is reused from step to step.
    ggml_gallocr_t alloc = cache.alloc;
    // The allocator belongs to the cache, so its buffer is sized by the first, widest graph and
    // reused by the later single-position steps.
    if (!ggml_gallocr_alloc_graph(alloc, gf)) {
        kha_log("cannot allocate the decoder graph");
        return false;
    }

    ggml_backend_tensor_set(inp, embeds, 0, ggml_nbytes(inp));
    std::vector<int32_t> p(static_cast<size_t>(n_new));
    // Absolute positions of the new entries, continuing from n_past.
    for (int32_t j = 0; j < n_new; ++j) p[j] = n_past + j;
    // pos and mask have no buffer when no layer reads them, so they are written only when
    // allocated.
    if (pos->buffer) ggml_backend_tensor_set(pos, p.data(), 0, ggml_nbytes(pos));  // unused without layers
    std::vector<float> m(static_cast<size_t>(L * n_new));
    const float ninf = -std::numeric_limits<float>::infinity();
    for (int32_t j = 0; j < n_new; ++j)
        for (int64_t c = 0; c < L; ++c) m[static_cast<size_t>(j * L + c)] = c <= n_past + j ? 0.0f : ninf;
    if (mask->buffer) ggml_backend_tensor_set(mask, m.data(), 0, ggml_nbytes(mask));

    // A GPU backend may still be running when compute returns.
    const ggml_status st = ggml_backend_graph_compute(backend, gf);
    // The wait comes before the status test and before the logits are read back.
    ggml_backend_synchronize(backend);
    if (st != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "kv compute failed\n");
        return false;
    }
    // out has one column, so ne[0] is the vocabulary size.
    logits.resize(static_cast<size_t>(out->ne[0]));
    ggml_backend_tensor_get(out, logits.data(), 0, ggml_nbytes(out));
    return true;
}

int32_t kha_argmax(const std::vector<float>& logits) {
    // Starts at id 0, so an empty vector returns 0.
    int32_t best = 0;
    for (size_t i = 1; i < logits.size(); ++i)
        if (logits[i] > logits[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
    return best;
}

bool qwen3_generate_kv(const qwen3& d, ggml_backend_t backend, const std::vector<float>& prompt_embeds,
                       int32_t max_new, const std::set<int32_t>& eos, int32_t min_new, std::vector<int32_t>& out) {
    out.clear();
    const size_t Hd = static_cast<size_t>(d.hp.hidden);
    // Whole positions only; floats left over after the last full row are ignored.
    const int64_t T = static_cast<int64_t>(prompt_embeds.size() / Hd);
    // The cache length T+max_new+8 is stored as int32, so the sum must fit.
    if (T < 1 || T + int64_t(max_new) + 8 > INT32_MAX) {
        kha_log("decoder prompt of %lld positions cannot be run", (long long)T);
        return false;
    }
    kv_cache* cache = kv_alloc(d, backend, static_cast<int32_t>(T + max_new + 8));
    // The graph allocator is stored in the cache so that kv_free releases it along with the
    // buffers.
    if (cache && !(cache->alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)))) {
        kv_free(cache);
        cache = nullptr;
    }
    if (!cache) {
        kha_log("cannot allocate the key/value cache");
        return false;
    }
    // Frees the cache and its allocator on every return path.
    struct cache_free {
        kv_cache* c;
        ~cache_free() { kv_free(c); }
    } free_cache{cache};

    std::vector<float> logits;
    // The whole prompt runs as one step from position 0.
    if (!_kv_step(d, backend, *cache, prompt_embeds.data(), static_cast<int32_t>(T), 0, logits)) return false;
    int32_t P = static_cast<int32_t>(T);
    std::vector<float> emb;
    for (;;) {
        int32_t best = kha_argmax(logits);
        // When end-of-sequence wins before min_new tokens exist, the highest-scoring other id is
        // used instead; alt stays -1 only when every id is an end-of-sequence id.
        if (!eos.empty() && eos.count(best)) {
            if (static_cast<int32_t>(out.size()) >= min_new) break;
            int32_t alt = -1;
            for (size_t i = 0; i < logits.size(); ++i) {
                if (eos.count(static_cast<int32_t>(i))) continue;
                if (alt < 0 || logits[i] > logits[static_cast<size_t>(alt)]) alt = static_cast<int32_t>(i);
            }
            if (alt < 0) break;
            best = alt;
        }
        out.push_back(best);
        // The limit is tested after the push, so a non-end-of-sequence first pick is returned even
        // when max_new is 0. The final token is never fed back, which saves one step.
        if (static_cast<int32_t>(out.size()) >= max_new) break;
        emb.clear();
        if (!qwen3_embed_append(d, emb, best)) return false;
        // One new position per step; P tracks how many the cache holds.
        if (!_kv_step(d, backend, *cache, emb.data(), 1, P, logits)) return false;
        ++P;
    }
    return true;
}
