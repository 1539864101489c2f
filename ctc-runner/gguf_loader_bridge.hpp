// The engine's GGUF tensor loader and detokenizer reader as the runner uses them.
#pragma once

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "detok.h"
#include "gguf_loader.h"

// Loads a GGUF file with one progress step per stored tensor; on the CPU the
// tensors point into the file's mapping, which *mem then holds (a run is one
// process: the model files must not change while it lasts). A failure prints
// its reason on one line and returns nullptr.
inline gguf_context *runner_load_gguf(const std::string &path, ggml_backend_t backend, ggml_context **ctx,
                                      ggml_backend_buffer_t *buf, std::map<std::string, ggml_tensor *> &tensors,
                                      kha_weight_memory *mem);

inline std::string runner_detok_decode(const Detok &detok, const std::vector<int32_t> &ids) {
    return detok.decode(ids.data(), ids.size());
}

#include "status.hpp"

inline gguf_context *runner_load_gguf(const std::string &path, ggml_backend_t backend, ggml_context **ctx,
                                      ggml_backend_buffer_t *buf, std::map<std::string, ggml_tensor *> &tensors,
                                      kha_weight_memory *mem) {
    // A back end that fails an allocation by throwing (Vulkan does) fails the load.
    std::string why;
    gguf_context *meta = nullptr;
    try {
        meta = kha_load_gguf(path, backend, ctx, buf, tensors, [] { omni_progress_step(); }, &why, mem,
                             kha_host_weights::map);
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        why = "cannot load model file " + path + ": " + e.what();
    }
    if (!meta) std::fprintf(stderr, "%s\n", why.c_str());
    return meta;
}
