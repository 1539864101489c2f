// GGUF tensor loader and the weight sets built on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <string>
#include <utility>

#include "fresh_memory.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

// Tensor map of one GGUF file: full tensor name -> tensor, ordered by name.
using kha_tensor_map = std::map<std::string, ggml_tensor*>;

// A read-only, shared mapping of a whole file; unmapped when reset or destroyed.
class kha_file_map {
public:
    kha_file_map() = default;
    kha_file_map(const kha_file_map&) = delete;
    kha_file_map& operator=(const kha_file_map&) = delete;
    kha_file_map(kha_file_map&& o) noexcept { *this = std::move(o); }
    kha_file_map& operator=(kha_file_map&& o) noexcept;
    ~kha_file_map() { reset(); }

    // Maps size bytes of the file open at fd; populate: every page now, in
    // one call, instead of one fault at a time on first use.
    bool map(int fd, size_t size, bool populate);
    void reset();
    const uint8_t* data() const { return static_cast<const uint8_t*>(addr_); }
    size_t size() const { return size_; }

private:
    void* addr_ = nullptr;
    size_t size_ = 0;
};

// Where the tensors of one loaded file live when not in memory of the
// backend's own allocation.
struct kha_weight_memory {
    kha_file_map file;    // the mapped file the tensors point into
    kha_big_block block;  // fresh host memory holding the tensors' own copy
    void reset() {
        file.reset();
        block.reset();
    }
};

// How tensors for a backend computing in host memory of the CPU buffer type
// are stored when memory is given.
enum class kha_host_weights {
    copy,  // read into a block of fresh memory that the loader owns
    map,   // pointed into the mapped file when every tensor's data is aligned
           // for it (else copied): the file must not change while in use
};

// Loads every tensor of the GGUF file at path (a regular file; anything else
// fails at once, without reading: the file is parsed and read through the
// descriptor that was checked) for the backend. On success fills tensors,
// sets *out_ctx (tensor descriptions) and *out_buf (their data) and returns
// the file's metadata context, which the caller frees with gguf_free after
// reading its keys. On failure returns nullptr and leaves the out-parameters,
// the map and *out_mem unchanged; everything made is freed.
// When out_mem is given and the backend computes in host memory of the CPU
// buffer type, the tensors' data lives in *out_mem as host_weights says; it
// must outlive *out_buf. Otherwise the tensors are read into one new buffer
// on the backend. Host memory is filled by several threads at once.
// on_tensor, when set, is called once for each tensor after it has been stored.
// error, when not null, receives "cannot load model file PATH: REASON" on failure.
gguf_context* kha_load_gguf(const std::string& path, ggml_backend_t backend, ggml_context** out_ctx,
                            ggml_backend_buffer_t* out_buf, kha_tensor_map& tensors,
                            const std::function<void()>& on_tensor = {}, std::string* error = nullptr,
                            kha_weight_memory* out_mem = nullptr,
                            kha_host_weights host_weights = kha_host_weights::copy);

// Typed key readers: an absent key leaves the default; a key present with
// another type (or a u32 value above the signed 32-bit range) is a failure.
bool kha_kv_u32(const gguf_context* g, const char* key, int32_t def, int32_t& out);
bool kha_kv_f32(const gguf_context* g, const char* key, float def, float& out);
// The same for a key already looked up (id -1: absent).
bool kha_kv_u32_at(const gguf_context* g, int64_t id, int32_t def, int32_t& out);
bool kha_kv_f32_at(const gguf_context* g, int64_t id, float def, float& out);

// Reads a file's keys in turn with the readers above; after the first
// failure the others are skipped, and ok() gives its reason. Keys are found
// through an index of the file's keys made at the first look-up, so that
// many look-ups in a file of many keys take linear time in all.
class kha_key_list {
public:
    explicit kha_key_list(const gguf_context* g) : g_(g) {}
    // The id of key in the file, or -1.
    int64_t find(const std::string& key);
    // True when read (or absent: the default); false now or after any
    // earlier failure.
    bool u32(const std::string& key, int32_t def, int32_t& out);
    bool f32(const std::string& key, float def, float& out);
    // A failure of another kind (a value the reader cannot use).
    void fail(std::string reason);
    bool good() const { return why_.empty(); }
    // False after setting error to "cannot load model file PATH: REASON".
    bool ok(const std::string& path, std::string* error) const;

private:
    const gguf_context* g_;
    std::string why_;
    std::unordered_map<std::string, int64_t> index_;
    bool indexed_ = false;
};

// Tensors of one GGUF file on a compute backend. Owns wctx, wbuf and the
// host memory that wbuf may point into; the weights are its own copy, so a
// model file changed after the load changes nothing.
struct kha_weight_set {
    ggml_context* wctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    kha_weight_memory memory;
    kha_tensor_map w;
    std::string layer_prefix;  // per-layer names: layer_prefix + i + "." + name

    explicit kha_weight_set(std::string prefix) : layer_prefix(std::move(prefix)) {}
    kha_weight_set(const kha_weight_set&) = delete;
    kha_weight_set& operator=(const kha_weight_set&) = delete;
    ~kha_weight_set() { release(); }

    // Frees the buffer, then the context (buffer first: it holds the data),
    // then the host memory.
    void release();
    // The tensor of that name, or nullptr after printing "missing tensor: NAME".
    ggml_tensor* get(const std::string& name) const;
    // The tensor of layer i (per-layer name of this set's family).
    ggml_tensor* L(int i, const std::string& name) const;
    // Loads a file into this set (which must be empty). False on failure.
    gguf_context* load(const std::string& path, ggml_backend_t backend,
                       const std::function<void()>& on_tensor = {}, std::string* error = nullptr);
};

struct enc_hparams {
    int32_t n_layers = 32;
    int32_t d_model = 1280;
    int32_t n_heads = 20;
    int32_t ffn_dim = 5120;
    int32_t n_mels = 128;
    int32_t max_pos = 1500;
    float eps = 1e-5f;
};

struct dhparams {
    int32_t n_layers = 28;
    int32_t hidden = 2048;
    int32_t n_heads = 16;
    int32_t n_kv_heads = 8;
    int32_t head_dim = 128;
    int32_t ffn = 6144;
    int32_t vocab = 151936;
    float rope_theta = 1000000.0f;
    float rms_eps = 1e-6f;
};

// Encoder and projector weights ("audio_tower.layers." + i + "." + name).
struct enc_weights : kha_weight_set {
    enc_hparams hp;
    enc_weights() : kha_weight_set("audio_tower.layers.") {}
};

// Decoder weights ("layers." + i + "." + name).
struct qwen3 : kha_weight_set {
    dhparams hp;
    qwen3() : kha_weight_set("layers.") {}
};

// Encoder key set into w.hp; true on success. The metadata context is freed.
// error, when not null, receives the reason of a failure.
bool load_enc(const std::string& path, ggml_backend_t backend, enc_weights& w, std::string* error = nullptr);
// Decoder key set into d.hp; true on success. The metadata context is freed.
bool load_qwen3(const std::string& path, ggml_backend_t backend, qwen3& d, std::string* error = nullptr);
