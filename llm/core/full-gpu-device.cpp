// The one GPU that holds the whole model of a context: every layer (the
// next-token-prediction layers too), the output layer and every weight apart
// from the input embeddings sit on that device, and the context has started a
// compute back end on it. Anything else (a part left on the CPU, a split over
// several devices, an integrated GPU) gives no device.
#include "llama-context.h"
#include "llama-model.h"

#include "ggml-backend.h"

#include <cstring>

namespace {

// Input-layer weights stay on the CPU by design (llama.cpp reads them with
// get_rows on the host); they are not part of what the GPU must hold.
bool is_input_embedding(const std::string & name) {
    static const char * const inputs[] = {"token_embd.", "position_embd.", "token_types.", "per_layer_token_embd."};
    for (const char * prefix : inputs) {
        if (name.compare(0, std::strlen(prefix), prefix) == 0) {
            return true;
        }
    }
    return false;
}

bool weights_on(const llama_model & model, ggml_backend_dev_t dev) {
    for (const auto & [name, tensor] : model.tensors_by_name) {
        if (is_input_embedding(name)) {
            continue;
        }
        if (tensor == nullptr || tensor->buffer == nullptr) {
            return false;
        }
        ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(tensor->buffer);
        if (buft == nullptr || ggml_backend_buft_get_device(buft) != dev) {
            return false;
        }
    }
    return true;
}

}  // namespace

ggml_backend_dev_t llama_context::full_gpu_device() const {
    const llama_model & mdl = get_model();
    const llama_hparams & hp = mdl.hparams;
    if (hp.vocab_only || hp.n_layer_all == 0) {
        return nullptr;
    }
    ggml_backend_dev_t dev = mdl.dev_layer(0);
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        ggml_backend_dev_t d = mdl.dev_layer((int) il);
        if (d == nullptr || ggml_backend_dev_type(d) != GGML_BACKEND_DEVICE_TYPE_GPU || d != dev) {
            return nullptr;
        }
    }
    if (mdl.dev_output() != dev || !weights_on(mdl, dev)) {
        return nullptr;
    }
    for (const auto & backend : backends) {
        if (ggml_backend_get_device(backend.get()) == dev) {
            return dev;
        }
    }
    return nullptr;
}

ggml_backend_dev_t llama_context_full_gpu_device(const struct llama_context * ctx) {
    return ctx == nullptr ? nullptr : ctx->full_gpu_device();
}
