// A model file whose every tensor has the shape the runtime expects for the
// given hyperparameters, of any architecture the runtime builds:
//
//     llm_model_maker [--base-only] METADATA.gguf OUT.gguf [BASE.gguf]
//
// METADATA.gguf holds the keys (no tensors). The runtime's own
// llama_model_init_from_user creates the model's tensors from them and this
// tool fills each with small random numbers (seeded by its name) and writes
// the keys and those tensors to OUT.gguf. The runtime may refuse the model
// after it made the tensors: the file is still written, for the programs to
// refuse in their turn. When the runtime makes no tensor (it refused the keys
// first, so no consistent file exists), the tensors of BASE.gguf are taken.
// Prints "made", "refused" or "base tensors" and exits 0 when OUT.gguf was
// written, 2 when it was not (no tensor and no BASE.gguf), 1 on an error.
// --base-only takes BASE.gguf's tensors without asking the runtime (whose
// making of the tensors may itself end the process on such keys).
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "llama.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

struct made_tensor {
    ggml_type type;
    int64_t ne[GGML_MAX_DIMS];
    std::vector<uint8_t> data;
};

// in the order the runtime made them; a tensor the model uses twice is kept once
struct made_tensors {
    std::vector<std::string> order;
    std::map<std::string, made_tensor> by_name;
};

void fill(ggml_tensor * t, void * ud) {
    auto * made = static_cast<made_tensors *>(ud);
    std::mt19937 gen(uint32_t(std::hash<std::string>()(t->name)));
    std::normal_distribution<float> dis(0.0f, 0.02f);
    const int64_t n = ggml_nelements(t);
    made_tensor m{t->type, {}, std::vector<uint8_t>(ggml_nbytes(t))};
    std::memcpy(m.ne, t->ne, sizeof(m.ne));
    if (t->type == GGML_TYPE_F32) {
        auto * p = reinterpret_cast<float *>(m.data.data());
        for (int64_t i = 0; i < n; i++) {
            p[i] = dis(gen);
        }
    } else if (t->type == GGML_TYPE_F16) {
        auto * p = reinterpret_cast<ggml_fp16_t *>(m.data.data());
        for (int64_t i = 0; i < n; i++) {
            p[i] = ggml_fp32_to_fp16(dis(gen));
        }
    }  // other types stay zero
    ggml_backend_tensor_set(t, m.data.data(), 0, m.data.size());
    if (made->by_name.emplace(t->name, std::move(m)).second) {
        made->order.emplace_back(t->name);
    }
}

void quiet(ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

}  // namespace

int main(int argc, char ** argv) {
    const bool base_only = argc > 1 && strcmp(argv[1], "--base-only") == 0;
    if (base_only) {
        argc--;
        argv++;
    }
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s METADATA.gguf OUT.gguf [BASE.gguf]\n", argv[0]);
        return 1;
    }
    gguf_init_params gp = {/*.no_alloc =*/ true, /*.ctx =*/ nullptr};
    gguf_context * meta = gguf_init_from_file(argv[1], gp);
    if (meta == nullptr) {
        fprintf(stderr, "cannot read the keys from %s\n", argv[1]);
        return 1;
    }
    llama_log_set(quiet, nullptr);
    llama_backend_init();

    made_tensors made;
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    ggml_backend_dev_t devs[2] = {ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr};
    mp.devices = devs;
    llama_model * model = base_only ? nullptr : llama_model_init_from_user(meta, fill, &made, mp);
    const bool refused = model == nullptr;
    if (model != nullptr) {
        llama_model_free(model);
    }
    const bool from_base = made.order.empty() && argc == 4;
    if (from_base) {
        ggml_context * base_ctx = nullptr;
        gguf_init_params bp = {/*.no_alloc =*/ false, /*.ctx =*/ &base_ctx};
        gguf_context * base = gguf_init_from_file(argv[3], bp);
        if (base == nullptr) {
            fprintf(stderr, "cannot read %s\n", argv[3]);
            return 1;
        }
        for (ggml_tensor * t = ggml_get_first_tensor(base_ctx); t; t = ggml_get_next_tensor(base_ctx, t)) {
            made_tensor m{t->type, {}, std::vector<uint8_t>((const uint8_t *) t->data, (const uint8_t *) t->data + ggml_nbytes(t))};
            std::memcpy(m.ne, t->ne, sizeof(m.ne));
            made.order.emplace_back(t->name);
            made.by_name.emplace(t->name, std::move(m));
        }
        gguf_free(base);
        ggml_free(base_ctx);
    }
    if (made.order.empty()) {
        gguf_free(meta);
        return 2;
    }

    size_t bytes = 0;
    for (const auto & [name, m] : made.by_name) {
        bytes += m.data.size() + GGML_PAD(1, GGML_MEM_ALIGN);
    }
    ggml_init_params ip = {made.order.size() * ggml_tensor_overhead() + bytes + 1024, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    gguf_context * out = gguf_init_empty();
    gguf_set_kv(out, meta);
    for (const std::string & name : made.order) {
        const made_tensor & m = made.by_name.at(name);
        ggml_tensor * t = ggml_new_tensor(ctx, m.type, GGML_MAX_DIMS, m.ne);
        ggml_set_name(t, name.c_str());
        std::memcpy(t->data, m.data.data(), m.data.size());
        gguf_add_tensor(out, t);
    }
    const bool ok = gguf_write_to_file(out, argv[2], false);
    gguf_free(out);
    ggml_free(ctx);
    gguf_free(meta);
    if (!ok) {
        fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    puts(from_base ? "base tensors" : refused ? "refused" : "made");
    return 0;
}
