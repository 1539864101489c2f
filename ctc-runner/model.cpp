/*
 * Loads the wav2vec2 encoder and the CTC projection from GGUF files, reads their settings with
 * defaults, and checks every weight the network will read before any graph is built.
 * runner_load_gguf fills each model's context, backend buffer, tensor map and backing memory and
 * returns the file's metadata, which is read through kha_key_list and then always freed. The
 * encoder must be loaded before the projection, because the projection's input width is compared
 * with enc.model_dim. The unload functions free the buffer before the context and the backing
 * memory last. The file also holds helpers that read F32/F16 tensors back as floats, and a thread
 * that touches every page of a mapped file.
 */
#include "model.hpp"

#include "gguf_loader_bridge.hpp"
#include "diag_text.h"
#include "status.hpp"

#include "gguf.h"

#include <cmath>
#include <cstdio>

namespace {

// Types accepted for bias and norm vectors; the matrix rule below also admits block-quantized
// types.
bool is_float_vector_type(ggml_type t) {
    return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16;
}

// Every named lookup goes through here, so an absent tensor always ends the run with status 2
// after one message naming it (printed through kha_escaped).
ggml_tensor *lookup(const std::map<std::string, ggml_tensor *> &m, const std::string &name) {
    auto it = m.find(name);
    if (it == m.end()) {
        std::fprintf(stderr, "missing tensor: %s\n", kha_escaped(name).c_str());
        throw RunnerFault{2};
    }
    return it->second;
}

// A tensor of exactly these dimensions (the rest 1); own message otherwise.
void expect_shape(const std::string &name, const ggml_tensor *t, int64_t ne0, int64_t ne1 = 1) {
    // ne[2] and ne[3] must be 1, so a vector (ne1 defaulted to 1) must be truly one-dimensional.
    if (t->ne[0] == ne0 && t->ne[1] == ne1 && t->ne[2] == 1 && t->ne[3] == 1) return;
    std::fprintf(stderr, "bad encoder tensor shape: %s=[%lld,%lld,%lld,%lld] expected [%lld,%lld]\n",
                 name.c_str(), (long long)t->ne[0], (long long)t->ne[1], (long long)t->ne[2],
                 (long long)t->ne[3], (long long)ne0, (long long)ne1);
    throw RunnerFault{2};
}

// Matrices are used as stored by the matrix products: float or block-quantized
// types only (an integer matrix would crash the product).
bool is_matrix_type(ggml_type t) {
    return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16 || ggml_is_quantized(t);
}

// The caller decides what is acceptable; this only prints the numeric ggml type and throws status
// 2.
void expect_type(const std::string &name, const ggml_tensor *t, bool ok) {
    if (ok) return;
    std::fprintf(stderr, "bad encoder tensor type: %s type=%d\n", name.c_str(), int(t->type));
    throw RunnerFault{2};
}

void expect_matrix(const std::string &name, const ggml_tensor *t, int64_t ne0, int64_t ne1) {
    expect_shape(name, t, ne0, ne1);
    expect_type(name, t, is_matrix_type(t->type));
}

void expect_vector(const std::string &name, const ggml_tensor *t, int64_t n) {
    expect_shape(name, t, n);
    expect_type(name, t, is_float_vector_type(t->type));
}

// Only F32 and F16 pass, because _otensor_to_f32 converts just these two; a BF16 vector that
// expect_vector accepts is still refused by anything read on the CPU.
void expect_cpu_readable(const ggml_tensor *t) {
    if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16) {
        std::fprintf(stderr, "unsupported tensor type for f32 readback: %d\n", int(t->type));
        throw RunnerFault{2};
    }
}

// After a key that cannot be read: its reason on a line of its own, then
// the file's line.
int key_failure(const kha_key_list &keys, const std::string &path, const char *line) {
    // The reason line appears only when keys.ok fills `why` for this path; the load's own line and
    // status 1 always follow.
    std::string why;
    if (!keys.ok(path, &why)) std::fprintf(stderr, "%s\n", why.c_str());
    std::fprintf(stderr, "%s\n", line);
    return 1;
}

}  // namespace

// Both models share the lookup, so a missing name has the same message and status in either.
ggml_tensor *omni_w2v2_encoder::get(const std::string &name) const { return lookup(tensors, name); }
ggml_tensor *omni_ctc_projection::get(const std::string &name) const { return lookup(tensors, name); }

// The element count is taken from ggml_nelements, and the whole tensor is read from offset 0 into
// host memory.
std::vector<float> _otensor_to_f32(const ggml_tensor *t) {
    expect_cpu_readable(t);
    const size_t n = size_t(ggml_nelements(t));
    std::vector<float> out(n);
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
    } else {
        // F16 values are fetched raw and widened in one row conversion.
        std::vector<ggml_fp16_t> raw(n);
        ggml_backend_tensor_get(t, raw.data(), 0, n * sizeof(ggml_fp16_t));
        ggml_fp16_to_fp32_row(raw.data(), out.data(), int64_t(n));
    }
    return out;
}

// The returned pointer is either the tensor's own host data or copy.data(), so it stays valid only
// while the tensor and `copy` are unchanged.
const float *_otensor_f32_data(const ggml_tensor *t, std::vector<float> &copy) {
    expect_cpu_readable(t);
    // Reading in place needs all four conditions: F32 values, a buffer, host memory and no gaps;
    // otherwise the values are converted into `copy`.
    if (t->type == GGML_TYPE_F32 && t->buffer && ggml_backend_buffer_is_host(t->buffer) && ggml_is_contiguous(t))
        return static_cast<const float *>(t->data);
    copy = _otensor_to_f32(t);
    return copy.data();
}

// The metadata returned here must be freed on every later path; both exits below run after
// gguf_free.
int omni_w2v2_encoder_load(const std::string &path, ggml_backend_t backend, omni_w2v2_encoder &enc) {
    gguf_context *meta = runner_load_gguf(path, backend, &enc.ctx, &enc.buffer, enc.tensors, &enc.memory);
    if (!meta) {
        std::fprintf(stderr, "encoder load failed\n");
        return 1;
    }
    kha_key_list keys(meta);
    // Each keys.u32 call stores the file's value or the given default; a failure is kept in `keys`
    // and checked once at the end with good().
    keys.u32("wav2vec2.model_dim", 1024, enc.model_dim);
    keys.u32("wav2vec2.feature_dim", 512, enc.feature_dim);
    keys.u32("wav2vec2.num_layers", 24, enc.num_layers);
    keys.u32("wav2vec2.num_attn_heads", 16, enc.num_attn_heads);
    // This caps model_dim so that the default 4 * model_dim still fits an int32: 4 * 536870911 =
    // 2147483644.
    if (enc.model_dim > INT32_MAX / 4) keys.fail("key wav2vec2.model_dim is above 536870911");
    // The default is derived only from a model_dim that read well, for example 1024 gives 4096;
    // after a failure it is 0 and the load fails anyway.
    keys.u32("wav2vec2.ffn_inner_dim", keys.good() ? 4 * enc.model_dim : 0, enc.ffn_inner_dim);
    keys.u32("wav2vec2.pos_conv_kernel_size", 128, enc.pos_conv_kernel_size);
    keys.u32("wav2vec2.num_pos_conv_groups", 16, enc.num_pos_conv_groups);
    keys.f32("wav2vec2.feature_extractor.layer_norm_eps", 1e-5f, enc.layer_norm_eps);
    int32_t n_feature = 7;
    // The layer list is built only when this read returns true; its size comes from the file, not
    // from the seven defaults.
    if (keys.u32("wav2vec2.feature_extractor.num_layers", 7, n_feature)) {
        // A layer count beyond the file's tensors cannot be served; the tensor
        // check then names the first missing layer.
        const int64_t cap = gguf_get_n_tensors(meta) / 4 + 1;
        const int32_t n = int32_t(n_feature < cap ? n_feature : cap);
        // Default kernel widths for the first seven layers; later layers default to 3, layer 0 to
        // stride 5 and the others to stride 2.
        static const int32_t kernels[7] = {10, 3, 3, 3, 3, 2, 2};
        enc.feature_layers.reserve(size_t(n));
        // The loop stops at the first failing key, so feature_layers may be shorter than n when
        // the load fails.
        for (int32_t i = 0; keys.good() && i < n; ++i) {
            const std::string base = "wav2vec2.feature_extractor.layers." + std::to_string(i) + ".";
            omni_w2v2_feature_layer l;
            keys.u32(base + "dim", enc.feature_dim, l.dim);
            keys.u32(base + "kernel", i < 7 ? kernels[i] : 3, l.kernel);
            keys.u32(base + "stride", i == 0 ? 5 : 2, l.stride);
            enc.feature_layers.push_back(l);
        }
        // The placeholder makes the list longer than the truncated count, so the per-layer tensor
        // lookups go past what the file can hold and report the missing layer.
        if (n < n_feature) enc.feature_layers.push_back(omni_w2v2_feature_layer{1, 1, 1});
    }
    gguf_free(meta);
    if (!keys.good()) return key_failure(keys, path, "encoder load failed");
    return 0;
}

// Returns 0, or 2 after one message; every lookup or expect_* failure inside the try block throws
// RunnerFault and its status is returned.
int omni_w2v2_check_tensors(const omni_w2v2_encoder &e) {
    // ggml asserts on a negative or NaN epsilon and ends the process.
    if (!(std::isfinite(e.layer_norm_eps) && e.layer_norm_eps >= 0.0f)) {
        std::fprintf(stderr, "bad layer norm eps: wav2vec2.feature_extractor.layer_norm_eps=%g\n",
                     double(e.layer_norm_eps));
        return 2;
    }
    try {
        // The raw audio is one channel; each layer's weight must be [kernel, in_dim, dim], where
        // in_dim is the previous layer's dim.
        int32_t in_dim = 1;
        for (size_t i = 0; i < e.feature_layers.size(); ++i) {
            const auto &l = e.feature_layers[i];
            const int li = int(i);
            ggml_tensor *w = e.feature_layer(li, "conv.weight");
            ggml_tensor *b = e.feature_layer(li, "conv.bias");
            ggml_tensor *g = e.feature_layer(li, "layer_norm.weight");
            ggml_tensor *be = e.feature_layer(li, "layer_norm.bias");
            if (w->ne[0] != l.kernel || w->ne[1] != in_dim || w->ne[2] != l.dim || w->ne[3] != 1 ||
                ggml_nelements(b) != l.dim || ggml_nelements(g) != l.dim || ggml_nelements(be) != l.dim) {
                std::fprintf(stderr,
                             "bad feature layer tensors: layer=%d weight=[%lld,%lld,%lld] bias=[%lld] ln=[%lld,%lld] "
                             "expected kernel=%d in_dim=%d out_dim=%d\n",
                             li, (long long)w->ne[0], (long long)w->ne[1], (long long)w->ne[2],
                             (long long)ggml_nelements(b), (long long)ggml_nelements(g),
                             (long long)ggml_nelements(be), l.kernel, in_dim, l.dim);
                return 2;
            }
            // The feature extractor reads these on the CPU, so they must convert to floats.
            for (ggml_tensor *t : {w, b, g, be}) expect_cpu_readable(t);
            in_dim = l.dim;
        }
        // Matrices are stored with ne0 as the input width, so model_dim_proj maps feature_dim F to
        // model_dim D.
        const int64_t D = e.model_dim, F = e.feature_dim;
        expect_vector("encoder_frontend.post_extract_layer_norm.weight",
                      e.frontend("post_extract_layer_norm.weight"), F);
        expect_vector("encoder_frontend.post_extract_layer_norm.bias", e.frontend("post_extract_layer_norm.bias"), F);
        expect_matrix("encoder_frontend.model_dim_proj.weight", e.frontend("model_dim_proj.weight"), F, D);
        expect_vector("encoder_frontend.model_dim_proj.bias", e.frontend("model_dim_proj.bias"), D);

        const int32_t G = e.num_pos_conv_groups, K = e.pos_conv_kernel_size;
        ggml_tensor *pg = e.frontend("pos_encoder.conv.weight_g");
        ggml_tensor *pv = e.frontend("pos_encoder.conv.weight_v");
        ggml_tensor *pb = e.frontend("pos_encoder.conv.bias");
        // Positional conv shapes are checked only when the settings make sense; otherwise
        // omni_w2v2_positional_conv_cpu refuses them when it runs.
        if (G >= 1 && e.model_dim >= 1 && K >= 1 && e.model_dim % G == 0) {
            // Input channels per group, for example 1024 / 16 = 64.
            const int32_t C = e.model_dim / G;
            // Only the first dimension of weight_g is checked; weight_v must be [K, C, model_dim].
            if (pg->ne[0] != K || pv->ne[0] != K || pv->ne[1] != C || pv->ne[2] != e.model_dim || pv->ne[3] != 1 ||
                ggml_nelements(pb) != e.model_dim) {
                std::fprintf(stderr,
                             "bad positional conv tensors: g=[%lld,%lld,%lld] v=[%lld,%lld,%lld] bias=[%lld] "
                             "expected kernel=%d in_per_group=%d model_dim=%d\n",
                             (long long)pg->ne[0], (long long)pg->ne[1], (long long)pg->ne[2], (long long)pv->ne[0],
                             (long long)pv->ne[1], (long long)pv->ne[2], (long long)ggml_nelements(pb), K, C,
                             e.model_dim);
                return 2;
            }
            for (ggml_tensor *t : {pg, pv, pb}) expect_cpu_readable(t);
        }

        // Heads split model_dim evenly, for example 1024 / 16 gives 64 channels per head.
        if (e.num_attn_heads <= 0 || e.model_dim % e.num_attn_heads != 0) {
            std::fprintf(stderr, "bad attention shape: model_dim=%d num_heads=%d\n", e.model_dim, e.num_attn_heads);
            return 2;
        }
        const int64_t FF = e.ffn_inner_dim;
        for (int i = 0; i < e.num_layers; ++i) {
            const std::string p = "encoder.layers." + std::to_string(i) + ".";
            auto vec = [&](const char *n, int64_t len) { expect_vector(p + n, e.encoder_layer(i, n), len); };
            auto mat = [&](const char *n, int64_t a, int64_t b) { expect_matrix(p + n, e.encoder_layer(i, n), a, b); };
            vec("self_attn_layer_norm.weight", D);
            vec("self_attn_layer_norm.bias", D);
            for (const char *n : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.output_proj"}) {
                mat((std::string(n) + ".weight").c_str(), D, D);
                vec((std::string(n) + ".bias").c_str(), D);
            }
            vec("ffn_layer_norm.weight", D);
            vec("ffn_layer_norm.bias", D);
            // The inner projection widens D to FF, and the output projection narrows FF back to D.
            mat("ffn.inner_proj.weight", D, FF);
            vec("ffn.inner_proj.bias", FF);
            mat("ffn.output_proj.weight", FF, D);
            vec("ffn.output_proj.bias", D);
        }
        expect_vector("encoder.layer_norm.weight", e.get("encoder.layer_norm.weight"), D);
        expect_vector("encoder.layer_norm.bias", e.get("encoder.layer_norm.bias"), D);
    } catch (const RunnerFault &f) {
        return f.status;
    }
    return 0;
}

// Returns 0, 1 for key, shape, blank or width errors, and 2 for a missing tensor or a bad weight
// type.
int omni_ctc_projection_load(const std::string &path, ggml_backend_t backend, const omni_w2v2_encoder &enc,
                             omni_ctc_projection &proj) {
    gguf_context *meta = runner_load_gguf(path, backend, &proj.ctx, &proj.buffer, proj.tensors, &proj.memory);
    if (!meta) {
        std::fprintf(stderr, "projection load failed\n");
        return 1;
    }
    ggml_tensor *w = nullptr, *b = nullptr;
    // A missing tensor throws; the metadata is freed before its status is returned.
    try {
        w = proj.get("final_proj.weight");
        b = proj.get("final_proj.bias");
    } catch (const RunnerFault &f) {
        gguf_free(meta);
        return f.status;
    }
    kha_key_list keys(meta);
    // Oversized dimensions fail through `keys` so that they share key_failure's message path.
    if (w->ne[0] > INT32_MAX || w->ne[1] > INT32_MAX) keys.fail("tensor final_proj.weight is too large");
    proj.in_dim = int32_t(w->ne[0]);
    int32_t vocab = 0, blank = 0;
    // The vocabulary defaults to the weight's output width and is then checked against it.
    keys.u32("ctc.target_vocab_size", keys.good() ? int32_t(w->ne[1]) : 0, vocab);
    keys.u32("ctc.blank_idx", 0, blank);
    gguf_free(meta);
    if (!keys.good()) return key_failure(keys, path, "projection load failed");
    proj.vocab = vocab;
    proj.blank_id = blank;
    // The weight must be two-dimensional with vocab outputs, and the bias a one-dimensional vector
    // of the same length.
    if (!(int64_t(vocab) == w->ne[1] && w->ne[1] == b->ne[0] && ggml_nelements(b) == b->ne[0] && w->ne[2] == 1 &&
          w->ne[3] == 1)) {
        std::fprintf(stderr, "bad CTC projection shapes: weight=[%lld,%lld] bias=[%lld] vocab=%d\n",
                     (long long)w->ne[0], (long long)w->ne[1], (long long)b->ne[0], vocab);
        std::fprintf(stderr, "projection load failed\n");
        return 1;
    }
    if (blank >= vocab) {
        std::fprintf(stderr, "bad CTC blank index: ctc.blank_idx=%d vocab=%d\n", blank, vocab);
        std::fprintf(stderr, "projection load failed\n");
        return 1;
    }
    // The projection consumes encoder outputs, so its input width must equal model_dim.
    if (proj.in_dim != enc.model_dim) {
        std::fprintf(stderr, "projection dim %d does not match encoder dim %d\n", proj.in_dim, enc.model_dim);
        return 1;
    }
    if (!is_matrix_type(w->type)) {
        std::fprintf(stderr, "bad encoder tensor type: final_proj.weight type=%d\n", int(w->type));
        return 2;
    }
    if (!is_float_vector_type(b->type)) {
        std::fprintf(stderr, "bad encoder tensor type: final_proj.bias type=%d\n", int(b->type));
        return 2;
    }
    return 0;
}

// Clearing the caches and the zero key makes the next run rebuild the feature and positional
// weights from the new tensors.
void omni_w2v2_encoder_unload(omni_w2v2_encoder &enc) {
    enc.feature_cache.clear();
    enc.pos_weight_cache.clear();
    enc.pos_bias_cache.clear();
    enc.pos_cache_key = {0, 0, 0, 0};
    // The buffer is freed before the context and before `memory`, which the buffer points into.
    if (enc.buffer) ggml_backend_buffer_free(enc.buffer);
    if (enc.ctx) ggml_free(enc.ctx);
    enc.buffer = nullptr;
    enc.ctx = nullptr;
    enc.memory.reset();
    enc.tensors.clear();
}

// An empty map starts no thread, so finish only sets the flag.
omni_page_warmer::omni_page_warmer(const kha_file_map &map) {
    if (!map.size()) return;
    const uint8_t *data = map.data();
    const size_t size = map.size();
    // The thread reads one byte every 4096 bytes; the volatile read keeps each load, and the stop
    // flag is checked before each page so finish returns quickly.
    thread_ = std::thread([this, data, size] {
        unsigned sum = 0;
        for (size_t at = 0; at < size && !stop_.load(std::memory_order_relaxed); at += 4096)
            sum += *static_cast<const volatile uint8_t *>(data + at);
        (void)sum;
    });
}

// The stop flag is set before the join so a long file is not read to the end; a second call only
// sets the flag again.
void omni_page_warmer::finish() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

// Freed in the same order as the encoder, so the buffer never outlives the memory it points into.
void omni_ctc_projection_unload(omni_ctc_projection &proj) {
    if (proj.buffer) ggml_backend_buffer_free(proj.buffer);
    if (proj.ctx) ggml_free(proj.ctx);
    proj.buffer = nullptr;
    proj.ctx = nullptr;
    proj.memory.reset();
    proj.tensors.clear();
}
