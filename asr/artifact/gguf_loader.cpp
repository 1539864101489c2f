#include "gguf_loader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <vector>

namespace {

struct fd_closer {
    int fd = -1;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

void set_error(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

kha_file_map& kha_file_map::operator=(kha_file_map&& o) noexcept {
    if (this != &o) {
        reset();
        addr_ = std::exchange(o.addr_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

bool kha_file_map::map(int fd, size_t size, bool populate) {
    reset();
    if (size == 0) return false;
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
    if (p == MAP_FAILED) return false;
    addr_ = p;
    size_ = size;
    return true;
}

void kha_file_map::reset() {
    if (addr_) ::munmap(addr_, size_);
    addr_ = nullptr;
    size_ = 0;
}

gguf_context* kha_load_gguf(const std::string& path, ggml_backend_t backend, ggml_context** out_ctx,
                            ggml_backend_buffer_t* out_buf, kha_tensor_map& tensors,
                            const std::function<void()>& on_tensor, std::string* error, kha_file_map* out_map) {
    if (!backend || !out_ctx || !out_buf) {
        set_error(error, "no backend or out-parameter");
        return nullptr;
    }
    // Only a regular file has its tensors at fixed offsets; a FIFO or a
    // device is refused here, before anything waits on it.
    fd_closer fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (fd.fd < 0) {
        set_error(error, "cannot open " + path);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        set_error(error, "not a regular file: " + path);
        return nullptr;
    }
    const size_t file_size = static_cast<size_t>(st.st_size);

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

    // Every tensor's bytes must lie inside the file before any of them is
    // read or pointed at.
    const int64_t n_tensors = gguf_get_n_tensors(g);
    const size_t data_offset = gguf_get_data_offset(g);
    ggml_backend_buffer_type_t cpu_type = ggml_backend_cpu_buffer_type();
    const size_t cpu_alignment = ggml_backend_buft_get_alignment(cpu_type);
    bool in_place = out_map && ggml_backend_get_default_buffer_type(backend) == cpu_type;
    std::vector<ggml_tensor*> by_index(static_cast<size_t>(n_tensors));
    std::vector<size_t> offsets(static_cast<size_t>(n_tensors));
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        ggml_tensor* t = ggml_get_tensor(wctx, name);
        if (!t) return fail(std::string("tensor without description: ") + name);
        const size_t nbytes = ggml_nbytes(t);
        const size_t rel = gguf_get_tensor_offset(g, i);
        if (data_offset > file_size || rel > file_size - data_offset || nbytes > file_size - data_offset - rel)
            return fail(std::string("short read of tensor ") + name + " in " + path);
        by_index[static_cast<size_t>(i)] = t;
        offsets[static_cast<size_t>(i)] = data_offset + rel;
        if ((data_offset + rel) % cpu_alignment != 0) in_place = false;
    }

    kha_file_map map;
    if (n_tensors > 0 && !map.map(fd.fd, file_size, true)) return fail("cannot map " + path);
    if (n_tensors > 0 && in_place) {
        buf = ggml_backend_cpu_buffer_from_ptr(const_cast<uint8_t*>(map.data()), map.size());
        if (!buf) return fail("cannot make the tensor buffer for " + path);
    } else if (n_tensors > 0) {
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
    }
    if (buf) ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    kha_tensor_map loaded;
    for (int64_t i = 0; i < n_tensors; ++i) {
        ggml_tensor* t = by_index[static_cast<size_t>(i)];
        const uint8_t* src = map.data() + offsets[static_cast<size_t>(i)];
        if (in_place) {
            if (ggml_backend_tensor_alloc(buf, t, const_cast<uint8_t*>(src)) != GGML_STATUS_SUCCESS)
                return fail(std::string("cannot place tensor ") + t->name + " of " + path);
        } else {
            try {
                ggml_backend_tensor_set(t, src, 0, ggml_nbytes(t));
            } catch (const std::exception& e) {
                return fail(std::string("cannot store tensor ") + t->name + " of " + path + ": " + e.what());
            }
        }
        loaded[t->name] = t;
        if (on_tensor) on_tensor();
    }

    *out_ctx = wctx;
    *out_buf = buf;
    tensors.swap(loaded);
    if (in_place) *out_map = std::move(map);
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
    map.reset();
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
    kha_file_map fm;
    gguf_context* g = kha_load_gguf(path, backend, &c, &b, m, on_tensor, error, &fm);
    if (!g) return nullptr;
    release();
    wctx = c;
    wbuf = b;
    w.swap(m);
    map = std::move(fm);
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
