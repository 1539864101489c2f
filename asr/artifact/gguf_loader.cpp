/*
 * Loads the tensors of a GGUF file for a ggml backend, then reads typed hyperparameter keys into
 * weight sets. kha_load_gguf opens the path as a regular file and parses metadata through
 * read_for_parser over that descriptor. It checks that every tensor's bytes lie inside the file.
 * It then points the tensors into a mapping of the file, reads them into one aligned host block
 * with read_pieces, or reads them into a backend buffer, staging through host memory when that
 * buffer is not host memory. kha_weight_set::load uses copy mode, and load_with_keys reads keys
 * through kha_key_list, releasing the set when a key is unusable.
 */
#include "gguf_loader.h"

#include "diag_text.h"
#include "regular_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace {

void set_error(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

std::string load_error(const std::string& path, const std::string& reason) {
    return "cannot load model file " + kha_escaped(path) + ": " + reason;
}

// A tensor's name as a reason shows it: read from the file, it may hold anything.
std::string name_of(const char* name) { return kha_escaped(name); }

// The metadata parser's reads through the checked descriptor. It asks for one
// field at a time: small reads come from a window read ahead.
struct fd_reader {
    int fd = -1;
    // A 64 KiB read-ahead window, so a parser asking for a few bytes per field costs one pread per
    // window rather than one per field.
    std::vector<uint8_t> window = std::vector<uint8_t>(size_t(64) << 10);
    // File offset of window[0]; window_len bytes from there are valid, fewer than the window's
    // size near the end of the file.
    uint64_t window_at = 0;
    size_t window_len = 0;
};

size_t read_for_parser(void* user, void* out, uint64_t at, size_t len) {
    fd_reader& r = *static_cast<fd_reader*>(user);
    // A hit needs the whole request inside the window; the checks are ordered so no subtraction
    // wraps. Example: window_at 1000, window_len 65536, at 1010, len 8: offset 10, and 8 <= 65526,
    // so it is served from memory.
    if (at >= r.window_at && at - r.window_at <= r.window_len && len <= r.window_len - (at - r.window_at)) {
        std::memcpy(out, r.window.data() + (at - r.window_at), len);
        return len;
    }
    // A request at least as large as the window goes straight to the file and leaves the window as
    // it was.
    if (len >= r.window.size()) return kha_pread_full(r.fd, out, len, at);
    r.window_at = at;
    // Refills the window starting at the requested offset, so the following small reads usually
    // hit.
    r.window_len = kha_pread_full(r.fd, r.window.data(), r.window.size(), at);
    const size_t n = std::min(len, r.window_len);
    std::memcpy(out, r.window.data(), n);
    // Returns fewer than len when the file ends first, which the parser sees as a short read.
    return n;
}

// Bytes of the file to read into memory: those of tensor number `tensor`.
struct read_piece {
    uint8_t* dst;
    uint64_t at;
    size_t len;
    int64_t tensor;
};

// Reads every piece; the bytes are shared evenly among up to n_threads
// threads, each of which also takes the first touch of the memory it fills.
// On a short read returns false and sets *failed to the tensor that could
// not be read in full (the lowest-numbered one met; the others stop early).
bool read_pieces(int fd, const std::vector<read_piece>& pieces, unsigned n_threads, int64_t* failed) {
    size_t total = 0;
    for (const read_piece& p : pieces) total += p.len;
    constexpr size_t kMinShare = size_t(16) << 20;  // below this a thread costs more than it saves
    // One thread per full 16 MiB, capped by n_threads and at least one. Example: 100 MiB with 8
    // threads gives 100 / 16 = 6 lists.
    const size_t n = std::max<size_t>(1, std::min<size_t>(n_threads, total / kMinShare));
    const size_t share = (total + n - 1) / n;
    std::vector<std::vector<read_piece>> work(n);
    size_t k = 0, room = share;
    for (read_piece p : pieces) {
        while (p.len > 0) {
            // Moves to the next list once the current one has its share; the last list takes
            // whatever remains, so rounding never leaves bytes unassigned.
            if (room == 0 && k + 1 < n) {
                ++k;
                room = share;
            }
            const size_t take = k + 1 == n ? p.len : std::min(p.len, room);
            // A piece may be split across lists, so each thread reads its own byte range; all
            // parts keep the tensor's index.
            work[k].push_back({p.dst, p.at, take, p.tensor});
            p.dst += take;
            p.at += take;
            p.len -= take;
            // The last list can take more than its share, and min keeps room at zero instead of
            // wrapping below it.
            room -= std::min(room, take);
        }
    }
    // INT64_MAX means no failure so far; any failure stores a smaller tensor index.
    std::atomic<int64_t> first_failed{INT64_MAX};
    const auto run = [&](const std::vector<read_piece>& list) {
        for (const read_piece& p : list) {
            // Once any read has failed, the remaining pieces are skipped; the relaxed load is only
            // a hint to stop early.
            if (first_failed.load(std::memory_order_relaxed) != INT64_MAX) return;
            if (kha_pread_full(fd, p.dst, p.len, p.at) != p.len) {
                int64_t seen = first_failed.load();
                // Lowers first_failed to this tensor unless a lower one is already stored; a
                // failed compare_exchange reloads seen and retries.
                while (p.tensor < seen && !first_failed.compare_exchange_weak(seen, p.tensor)) {
                }
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(n);
    // next ends at the first list whose thread could not be started; those lists run on this
    // thread below.
    size_t next = 1;
    for (; next < n; ++next) {
        try {
            threads.emplace_back(run, std::cref(work[next]));
        } catch (const std::system_error&) {
            break;
        }
    }
    run(work[0]);
    for (size_t i = next; i < n; ++i) run(work[i]);  // those no thread could be started for
    for (std::thread& t : threads) t.join();
    *failed = first_failed.load();
    return *failed == INT64_MAX;
}

}  // namespace

kha_file_map& kha_file_map::operator=(kha_file_map&& o) noexcept {
    if (this != &o) {
        // Unmaps the mapping held now before taking the other's; the source is left empty.
        reset();
        addr_ = std::exchange(o.addr_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

bool kha_file_map::map(int fd, size_t size, bool populate) {
    reset();
    // A zero size is refused before mmap, which leaves the object empty.
    if (size == 0) return false;
    // Read-only and shared: tensors see the file's pages themselves, and MAP_POPULATE faults them
    // all in during this call.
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
                            const std::function<void()>& on_tensor, std::string* error, kha_weight_memory* out_mem,
                            kha_host_weights host_weights) {
    if (!backend || !out_ctx || !out_buf) {
        set_error(error, load_error(path, "no backend or out-parameter"));
        return nullptr;
    }
    // Only a regular file has its tensors at fixed offsets; a FIFO or a
    // device is refused here, before anything waits on it. Everything after
    // reads this descriptor: the file checked is the file parsed and read.
    kha_regular_file file;
    std::string why;
    if (!file.open(path, &why)) {
        set_error(error, load_error(path, why));
        return nullptr;
    }
    const size_t file_size = static_cast<size_t>(file.size());

    ggml_context* wctx = nullptr;
    gguf_init_params ip{};
    ip.no_alloc = true;
    ip.ctx = &wctx;
    fd_reader reader;
    reader.fd = file.fd();
    // The parser's reads go through read_for_parser on reader, so they hit the descriptor that
    // open checked; no_alloc gives tensor descriptions in wctx without data.
    gguf_context* g = gguf_init_from_callback(read_for_parser, &reader, 0, file_size, ip);
    if (!g) {
        set_error(error, load_error(path, "not a GGUF file, or a malformed one (cannot parse)"));
        return nullptr;
    }
    ggml_backend_buffer_t buf = nullptr;
    // Every failure after parsing comes through here. It frees the buffer before the context and
    // the metadata, and leaves the out-parameters and the caller's map untouched.
    auto fail = [&](const std::string& reason) -> gguf_context* {
        if (buf) ggml_backend_buffer_free(buf);
        if (wctx) ggml_free(wctx);
        gguf_free(g);
        set_error(error, load_error(path, reason));
        return nullptr;
    };
    if (!wctx) return fail("no tensor context");

    // Every tensor's bytes must lie inside the file before any of them is
    // read or pointed at.
    const int64_t n_tensors = gguf_get_n_tensors(g);
    const size_t data_offset = gguf_get_data_offset(g);
    ggml_backend_buffer_type_t cpu_type = ggml_backend_cpu_buffer_type();
    const size_t cpu_alignment = ggml_backend_buft_get_alignment(cpu_type);
    // Host placement needs out_mem to own the memory and a backend whose default buffer type is
    // the CPU one.
    const bool host_cpu = out_mem && ggml_backend_get_default_buffer_type(backend) == cpu_type;
    // Mapping is only a starting choice here; a misaligned tensor below switches it back to
    // copying.
    bool in_place = host_cpu && host_weights == kha_host_weights::map;
    std::vector<ggml_tensor*> by_index(static_cast<size_t>(n_tensors));
    std::vector<size_t> offsets(static_cast<size_t>(n_tensors));
    // The context describes the file's tensors in the file's order: walked
    // along, not looked up by name (a list walk per tensor would take hours
    // on a file of many tensors).
    ggml_tensor* next = ggml_get_first_tensor(wctx);
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        ggml_tensor* t = next;
        // Tensors are matched by order; a context whose next tensor has another name, or has run
        // out, fails the load.
        if (!t || std::strcmp(t->name, name) != 0) return fail("tensor without description: " + name_of(name));
        next = ggml_get_next_tensor(wctx, t);
        if (ggml_nelements(t) == 0) return fail("tensor " + name_of(name) + " has no elements");
        const size_t nbytes = ggml_nbytes(t);
        const size_t rel = gguf_get_tensor_offset(g, i);
        // Written as subtractions from file_size so no sum can overflow. Example: file_size 1000,
        // data_offset 100, rel 800, nbytes 200: 200 > 1000 - 100 - 800 = 100, so the load fails.
        if (data_offset > file_size || rel > file_size - data_offset || nbytes > file_size - data_offset - rel)
            return fail("short read of tensor " + name_of(name) + " (its data lies past the end of the file)");
        by_index[static_cast<size_t>(i)] = t;
        offsets[static_cast<size_t>(i)] = data_offset + rel;
        // A single misaligned tensor disables in-place use for the whole file.
        if ((data_offset + rel) % cpu_alignment != 0) in_place = false;
    }

    kha_file_map map;
    kha_big_block block;
    if (n_tensors > 0 && host_cpu) {
        uint8_t* base = nullptr;
        std::vector<size_t> place(static_cast<size_t>(n_tensors));
        if (in_place) {
            // Maps the whole file so each tensor's place is its absolute file offset; errno is
            // read right after the failed mmap.
            if (!map.map(file.fd(), file_size, true)) return fail(std::string("cannot map: ") + std::strerror(errno));
            base = const_cast<uint8_t*>(map.data());
            place = offsets;
        } else {
            // The tensors one after another, each at the CPU alignment.
            size_t total = 0;
            for (int64_t i = 0; i < n_tensors; ++i) {
                // Rounds up to the alignment. Example: alignment 32, total 100 gives place 128.
                total = (total + cpu_alignment - 1) / cpu_alignment * cpu_alignment;
                place[static_cast<size_t>(i)] = total;
                total += ggml_nbytes(by_index[static_cast<size_t>(i)]);
            }
            if (!block.alloc(total)) return fail("out of memory for " + std::to_string(total) + " bytes of tensors");
            base = static_cast<uint8_t*>(block.data());
        }
        // The buffer only points at memory owned by map or block; those move to *out_mem below,
        // which must outlive the buffer.
        buf = ggml_backend_cpu_buffer_from_ptr(base, in_place ? map.size() : block.size());
        if (!buf) return fail("cannot make the tensor buffer");
        for (int64_t i = 0; i < n_tensors; ++i) {
            ggml_tensor* t = by_index[static_cast<size_t>(i)];
            if (ggml_backend_tensor_alloc(buf, t, base + place[static_cast<size_t>(i)]) != GGML_STATUS_SUCCESS)
                return fail("cannot place tensor " + name_of(t->name));
        }
    } else if (n_tensors > 0) {
        // A backend may throw (a Vulkan device out of memory): the contexts
        // are freed on that path as on every other failure.
        try {
            // Backends other than host CPU, and host CPU without out_mem, get one buffer allocated
            // by the backend for every tensor in wctx.
            buf = ggml_backend_alloc_ctx_tensors(wctx, backend);
        } catch (const std::exception& e) {
            return fail(std::string("cannot allocate the tensor buffer: ") + e.what());
        } catch (...) {
            return fail("cannot allocate the tensor buffer");
        }
        if (!buf) return fail("cannot allocate the tensor buffer");
    }
    if (buf) ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Built aside and swapped into tensors only on success, so a failed load leaves the caller's
    // map as it was.
    kha_tensor_map loaded;
    const auto stored = [&](ggml_tensor* t) {
        loaded[t->name] = t;
        if (on_tensor) on_tensor();
    };
    // Mapped tensors already hold their bytes, so nothing is read; on_tensor still runs once per
    // tensor.
    if (in_place || n_tensors == 0) {
        for (ggml_tensor* t : by_index) stored(t);
    } else if (ggml_backend_buffer_is_host(buf)) {
        std::vector<read_piece> pieces;
        for (int64_t i = 0; i < n_tensors; ++i) {
            ggml_tensor* t = by_index[static_cast<size_t>(i)];
            // Each piece carries its tensor index, so a failed read can be reported by name
            // through by_index.
            pieces.push_back({static_cast<uint8_t*>(t->data), offsets[static_cast<size_t>(i)], ggml_nbytes(t), i});
        }
        int64_t failed = -1;
        if (!read_pieces(file.fd(), pieces, GGML_DEFAULT_N_THREADS, &failed))
            return fail("short read of tensor " + name_of(by_index[static_cast<size_t>(failed)]->name));
        for (ggml_tensor* t : by_index) stored(t);
    } else {
        // One staging vector is reused, growing to the largest tensor, because the data must reach
        // a non-host buffer through ggml_backend_tensor_set.
        std::vector<uint8_t> staging;
        for (int64_t i = 0; i < n_tensors; ++i) {
            ggml_tensor* t = by_index[static_cast<size_t>(i)];
            const size_t nbytes = ggml_nbytes(t);
            staging.resize(nbytes);
            if (kha_pread_full(file.fd(), staging.data(), nbytes, offsets[static_cast<size_t>(i)]) != nbytes)
                return fail("short read of tensor " + name_of(t->name));
            try {
                ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
            } catch (const std::exception& e) {
                return fail("cannot store tensor " + name_of(t->name) + ": " + e.what());
            }
            stored(t);
        }
    }

    // Bytes of two versions would make a model that neither file holds.
    if (!file.unchanged(&why)) return fail(why);

    *out_ctx = wctx;
    *out_buf = buf;
    // The caller's previous entries go to loaded and are dropped with it.
    tensors.swap(loaded);
    // Without out_mem, host_cpu was false, so map and block are empty and nothing is lost when
    // they go out of scope.
    if (out_mem) {
        out_mem->file = std::move(map);
        out_mem->block = std::move(block);
    }
    return g;
}

bool kha_kv_u32_at(const gguf_context* g, int64_t id, int32_t def, int32_t& out) {
    // A negative id means the key is absent: the default is stored, and that counts as success.
    if (id < 0) {
        out = def;
        return true;
    }
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) return false;
    const uint32_t v = gguf_get_val_u32(g, id);
    // A u32 above the signed range is refused rather than wrapped to a negative value; 3000000000
    // fails.
    if (v > static_cast<uint32_t>(INT32_MAX)) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool kha_kv_f32_at(const gguf_context* g, int64_t id, float def, float& out) {
    if (id < 0) {
        out = def;
        return true;
    }
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_FLOAT32) return false;
    out = gguf_get_val_f32(g, id);
    return true;
}

bool kha_kv_u32(const gguf_context* g, const char* key, int32_t def, int32_t& out) {
    return kha_kv_u32_at(g, gguf_find_key(g, key), def, out);
}

bool kha_kv_f32(const gguf_context* g, const char* key, float def, float& out) {
    return kha_kv_f32_at(g, gguf_find_key(g, key), def, out);
}

int64_t kha_key_list::find(const std::string& key) {
    // The index is built on the first look-up and reused afterwards, so every later find is a hash
    // look-up.
    if (!indexed_) {
        const int64_t n = gguf_get_n_kv(g_);
        index_.reserve(static_cast<size_t>(n));
        // The parser refuses a file that repeats a key; emplace keeps the first.
        for (int64_t i = 0; i < n; ++i) index_.emplace(gguf_get_key(g_, i), i);
        indexed_ = true;
    }
    const auto it = index_.find(key);
    return it == index_.end() ? -1 : it->second;
}

bool kha_key_list::u32(const std::string& key, int32_t def, int32_t& out) {
    // After a failure, later reads are skipped and out keeps its earlier value; the first reason
    // stays.
    if (good() && !kha_kv_u32_at(g_, find(key), def, out)) fail("key " + key + " is not a u32 of at most 2147483647");
    return good();
}

bool kha_key_list::f32(const std::string& key, float def, float& out) {
    if (good() && !kha_kv_f32_at(g_, find(key), def, out)) fail("key " + key + " is not a f32");
    return good();
}

void kha_key_list::fail(std::string reason) {
    // Only the first reason is kept.
    if (good()) why_ = std::move(reason);
}

bool kha_key_list::ok(const std::string& path, std::string* error) const {
    if (!good()) set_error(error, load_error(path, why_));
    return good();
}

void kha_weight_set::release() {
    // The tensor map is cleared first, since its pointers refer into the context freed below.
    w.clear();
    if (wbuf) ggml_backend_buffer_free(wbuf);
    wbuf = nullptr;
    if (wctx) ggml_free(wctx);
    wctx = nullptr;
    memory.reset();
}

ggml_tensor* kha_weight_set::get(const std::string& name) const {
    auto it = w.find(name);
    if (it == w.end()) {
        std::fprintf(stderr, "[kha] missing tensor: %s\n", kha_escaped(name).c_str());
        return nullptr;
    }
    return it->second;
}

ggml_tensor* kha_weight_set::L(int i, const std::string& name) const {
    // Example: layer_prefix "layers.", i 3, name "x" gives "layers.3.x".
    return get(layer_prefix + std::to_string(i) + "." + name);
}

gguf_context* kha_weight_set::load(const std::string& path, ggml_backend_t backend,
                                   const std::function<void()>& on_tensor, std::string* error) {
    ggml_context* c = nullptr;
    ggml_backend_buffer_t b = nullptr;
    kha_tensor_map m;
    kha_weight_memory mem;
    // Copy mode, so the set never points into the file and later changes to the file do not reach
    // it.
    gguf_context* g = kha_load_gguf(path, backend, &c, &b, m, on_tensor, error, &mem, kha_host_weights::copy);
    if (!g) return nullptr;
    // The old contents are released only after the new file has loaded, so a failed load keeps
    // them.
    release();
    wctx = c;
    wbuf = b;
    w.swap(m);
    memory = std::move(mem);
    return g;
}

namespace {

// Loads the file into the set, then its keys (read_keys(keys, hp)) into
// the set's hp; a failed key releases the set again.
template <typename Set, typename ReadKeys>
bool load_with_keys(const std::string& path, ggml_backend_t backend, Set& set, std::string* error,
                    ReadKeys read_keys) {
    gguf_context* g = set.load(path, backend, {}, error);
    if (!g) return false;
    // Keys are read into a fresh set of defaults and assigned to set.hp only when all of them
    // succeed.
    decltype(set.hp) hp;
    kha_key_list keys(g);
    read_keys(keys, hp);
    // The metadata is freed whether or not the keys were good; nothing below reads it.
    gguf_free(g);
    if (!keys.ok(path, error)) {
        set.release();
        return false;
    }
    set.hp = hp;
    return true;
}

}  // namespace

bool load_enc(const std::string& path, ggml_backend_t backend, enc_weights& ew, std::string* error) {
    return load_with_keys(path, backend, ew, error, [](kha_key_list& keys, enc_hparams& hp) {
        // Each default equals the one in enc_hparams, so a file without a key behaves as if the
        // key held that value.
        keys.u32("encoder.n_layers", 32, hp.n_layers);
        keys.u32("encoder.d_model", 1280, hp.d_model);
        keys.u32("encoder.n_heads", 20, hp.n_heads);
        keys.u32("encoder.ffn_dim", 5120, hp.ffn_dim);
        keys.u32("encoder.n_mels", 128, hp.n_mels);
        keys.u32("encoder.max_source_positions", 1500, hp.max_pos);
        keys.f32("encoder.layer_norm_eps", 1e-5f, hp.eps);
    });
}

bool load_qwen3(const std::string& path, ggml_backend_t backend, qwen3& d, std::string* error) {
    return load_with_keys(path, backend, d, error, [](kha_key_list& keys, dhparams& hp) {
        // Each default equals the one in dhparams.
        keys.u32("decoder.n_layers", 28, hp.n_layers);
        keys.u32("decoder.hidden", 2048, hp.hidden);
        keys.u32("decoder.n_heads", 16, hp.n_heads);
        keys.u32("decoder.n_kv_heads", 8, hp.n_kv_heads);
        keys.u32("decoder.head_dim", 128, hp.head_dim);
        keys.u32("decoder.ffn", 6144, hp.ffn);
        keys.u32("decoder.vocab", 151936, hp.vocab);
        keys.f32("decoder.rope_theta", 1000000.0f, hp.rope_theta);
        keys.f32("decoder.rms_eps", 1e-6f, hp.rms_eps);
    });
}
