#include "gguf_loader.h"

#include <climits>
#include <memory>
#include <cstdio>
#include <exception>
#include <vector>

namespace {

struct file_closer {
    void operator()(FILE* f) const { if (f) std::fclose(f); }
};

void set_error(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

gguf_context* kha_load_gguf(const std::string& path, ggml_backend_t backend, ggml_context** out_ctx,
                            ggml_backend_buffer_t* out_buf, kha_tensor_map& tensors,
                            const std::function<void()>& on_tensor, std::string* error) {
    if (!backend || !out_ctx || !out_buf) {
        set_error(error, "no backend or out-parameter");
        return nullptr;
    }
    ggml_context* wctx = nullptr;
    gguf_init_params ip{};
    ip.no_alloc = true;
    ip.ctx = &wctx;
    gguf_context* g = gguf_init_from_file(path.c_str(), ip);
    if (!g) {
        set_error(error, "cannot parse GGUF file " + path);
        return nullptr;
    }
    ggml_backend_buffer_t buf = nullptr;
    auto fail = [&](std::string why) -> gguf_context* {
        if (buf) ggml_backend_buffer_free(buf);
        if (wctx) ggml_free(wctx);
        gguf_free(g);
        set_error(error, std::move(why));
        return nullptr;
    };
    if (!wctx) return fail("no tensor context for " + path);

    const int64_t n_tensors = gguf_get_n_tensors(g);
    if (n_tensors > 0) {
        // A backend may throw (a Vulkan device out of memory): the contexts
        // are freed on that path as on every other failure.
        try {
            buf = ggml_backend_alloc_ctx_tensors(wctx, backend);
        } catch (const std::exception& e) {
            return fail("cannot allocate the tensor buffer for " + path + ": " + e.what());
        } catch (...) {
            return fail("cannot allocate the tensor buffer for " + path);
        }
        if (!buf) return fail("cannot allocate the tensor buffer for " + path);
        ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    }

    std::unique_ptr<FILE, file_closer> f(std::fopen(path.c_str(), "rb"));
    if (!f) return fail("cannot open " + path);

    const size_t data_offset = gguf_get_data_offset(g);
    kha_tensor_map loaded;
    std::vector<uint8_t> staging;
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        ggml_tensor* t = ggml_get_tensor(wctx, name);
        if (!t) return fail(std::string("tensor without description: ") + name);
        const size_t nbytes = ggml_nbytes(t);
        const size_t off = data_offset + gguf_get_tensor_offset(g, i);
        if (off > static_cast<size_t>(LONG_MAX)) return fail(std::string("tensor offset out of range: ") + name);
        staging.resize(nbytes);
        if (std::fseek(f.get(), static_cast<long>(off), SEEK_SET) != 0)
            return fail(std::string("cannot seek to tensor ") + name + " in " + path);
        if (nbytes > 0 && std::fread(staging.data(), 1, nbytes, f.get()) != nbytes)
            return fail(std::string("short read of tensor ") + name + " in " + path);
        try {
            ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
        } catch (const std::exception& e) {
            return fail(std::string("cannot store tensor ") + name + " of " + path + ": " + e.what());
        }
        loaded[name] = t;
        if (on_tensor) on_tensor();
    }
    f.reset();

    *out_ctx = wctx;
    *out_buf = buf;
    tensors.swap(loaded);
    return g;
}

bool kha_kv_u32(const gguf_context* g, const char* key, int32_t def, int32_t& out) {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) {
        out = def;
        return true;
    }
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) return false;
    const uint32_t v = gguf_get_val_u32(g, id);
    if (v > static_cast<uint32_t>(INT32_MAX)) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool kha_kv_f32(const gguf_context* g, const char* key, float def, float& out) {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) {
        out = def;
        return true;
    }
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_FLOAT32) return false;
    out = gguf_get_val_f32(g, id);
    return true;
}

void kha_weight_set::release() {
    w.clear();
    if (wbuf) ggml_backend_buffer_free(wbuf);
    wbuf = nullptr;
    if (wctx) ggml_free(wctx);
    wctx = nullptr;
}

ggml_tensor* kha_weight_set::get(const std::string& name) const {
    auto it = w.find(name);
    if (it == w.end()) {
        std::fprintf(stderr, "missing tensor: %s\n", name.c_str());
        return nullptr;
    }
    return it->second;
}

ggml_tensor* kha_weight_set::L(int i, const std::string& name) const {
    return get(layer_prefix + std::to_string(i) + "." + name);
}

gguf_context* kha_weight_set::load(const std::string& path, ggml_backend_t backend,
                                   const std::function<void()>& on_tensor, std::string* error) {
    ggml_context* c = nullptr;
    ggml_backend_buffer_t b = nullptr;
    kha_tensor_map m;
    gguf_context* g = kha_load_gguf(path, backend, &c, &b, m, on_tensor, error);
    if (!g) return nullptr;
    release();
    wctx = c;
    wbuf = b;
    w.swap(m);
    return g;
}

bool load_enc(const std::string& path, ggml_backend_t backend, enc_weights& ew) {
    gguf_context* g = ew.load(path, backend);
    if (!g) return false;
    enc_hparams hp;
    const bool ok = kha_kv_u32(g, "encoder.n_layers", 32, hp.n_layers) &&
                    kha_kv_u32(g, "encoder.d_model", 1280, hp.d_model) &&
                    kha_kv_u32(g, "encoder.n_heads", 20, hp.n_heads) &&
                    kha_kv_u32(g, "encoder.ffn_dim", 5120, hp.ffn_dim) &&
                    kha_kv_u32(g, "encoder.n_mels", 128, hp.n_mels) &&
                    kha_kv_u32(g, "encoder.max_source_positions", 1500, hp.max_pos) &&
                    kha_kv_f32(g, "encoder.layer_norm_eps", 1e-5f, hp.eps);
    gguf_free(g);
    if (!ok) {
        ew.release();
        return false;
    }
    ew.hp = hp;
    return true;
}

bool load_qwen3(const std::string& path, ggml_backend_t backend, qwen3& d) {
    gguf_context* g = d.load(path, backend);
    if (!g) return false;
    dhparams hp;
    const bool ok = kha_kv_u32(g, "decoder.n_layers", 28, hp.n_layers) &&
                    kha_kv_u32(g, "decoder.hidden", 2048, hp.hidden) &&
                    kha_kv_u32(g, "decoder.n_heads", 16, hp.n_heads) &&
                    kha_kv_u32(g, "decoder.n_kv_heads", 8, hp.n_kv_heads) &&
                    kha_kv_u32(g, "decoder.head_dim", 128, hp.head_dim) &&
                    kha_kv_u32(g, "decoder.ffn", 6144, hp.ffn) &&
                    kha_kv_u32(g, "decoder.vocab", 151936, hp.vocab) &&
                    kha_kv_f32(g, "decoder.rope_theta", 1000000.0f, hp.rope_theta) &&
                    kha_kv_f32(g, "decoder.rms_eps", 1e-6f, hp.rms_eps);
    gguf_free(g);
    if (!ok) {
        d.release();
        return false;
    }
    d.hp = hp;
    return true;
}
