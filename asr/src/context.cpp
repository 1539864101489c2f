// C interface: device choice, context creation and release, queries.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <exception>
#include <new>

#include <mutex>

#include "check.h"
#include "context.h"
#include "cpu_support.h"
#include "decoder.h"
#include "diag_text.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

void kha_log(const char* fmt, ...) {
    // Paths and names in a line may be long: the line is never cut, so the
    // file name and the reason at its end always show.
    char small[1024];
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string line;
    if (n < 0) {
        line = fmt;
    } else if (static_cast<size_t>(n) < sizeof small) {
        line.assign(small, static_cast<size_t>(n));
    } else {
        line.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(line.data(), line.size(), fmt, again);
        line.resize(static_cast<size_t>(n));
    }
    va_end(again);
    std::fprintf(stderr, "[kha] %s\n", line.c_str());
}

kha_context::~kha_context() {
    enc.release();
    proj.release();
    dec.release();
    if (backend) ggml_backend_free(backend);
}

namespace {

// One line, then ggml's abort(): no fork of the host for a debugger.
void one_line_abort(const char* message) { std::fprintf(stderr, "[kha] ggml aborted: %s\n", message); }

}  // namespace

void kha_quiet_ggml_aborts() {
    static std::once_flag once;
    std::call_once(once, [] { ggml_set_abort_callback(one_line_abort); });
}

namespace {

// ggml's own log lines would break the one-line-per-fault form of standard
// error; the engine reports every fault itself.
void silent_log(ggml_log_level, const char*, void*) {}

bool is_gpu(ggml_backend_dev_t d) {
    const auto t = ggml_backend_dev_type(d);
    return t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

ggml_backend_dev_t kha_gpu_dev_by_index(int32_t index) {
    int32_t seen = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t d = ggml_backend_dev_get(i);
        if (!is_gpu(d)) continue;
        if (seen++ == index) return d;
    }
    return nullptr;
}

int32_t kha_gpu_index_of(ggml_backend_dev_t dev) {
    int32_t seen = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t d = ggml_backend_dev_get(i);
        if (!is_gpu(d)) continue;
        if (d == dev) return seen;
        ++seen;
    }
    return -1;
}

ggml_backend_t kha_make_backend(bool want_gpu, int32_t device_index, bool& used_gpu, int32_t& resolved_index) {
    used_gpu = false;
    resolved_index = -1;
    if (want_gpu) {
        ggml_backend_dev_t dev = nullptr;
        if (device_index < 0) {
            dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
            if (!dev) dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU);
        } else {
            dev = kha_gpu_dev_by_index(device_index);
        }
        if (dev) {
            ggml_backend_t b = ggml_backend_dev_init(dev, nullptr);
            if (b) {
                used_gpu = true;
                resolved_index = kha_gpu_index_of(dev);
                return b;
            }
        }
    }
    return ggml_backend_cpu_init();
}

kha_status create(const kha_model_params* params, kha_context** out_ctx) {
    if (!out_ctx || !params || !params->model_dir) return KHA_INVALID_ARGUMENT;
    *out_ctx = nullptr;
    // Before anything of ggml runs: its device registry starts the built-in
    // CPU back end even to find a GPU, and that code would end the host with
    // SIGILL on a processor without the instruction sets it was built for.
    char missing[512];
    if (!kyo_cpu_supports_build(missing, sizeof missing)) {
        std::fprintf(stderr, "[kha] cannot create a context on this processor: %s, which this library's CPU code needs\n",
                     missing);
        return KHA_RUNTIME_ERROR;
    }
    ggml_log_set(silent_log, nullptr);
    kha_quiet_ggml_aborts();
    std::unique_ptr<kha_context> c(new kha_context);

    const bool want_gpu = params->device != KHA_DEVICE_CPU;
    bool used_gpu = false;
    c->backend = kha_make_backend(want_gpu, params->device_index, used_gpu, c->resolved_device_index);
    c->resolved_device = used_gpu ? KHA_DEVICE_VULKAN : KHA_DEVICE_CPU;
    c->resolved_backend_name = c->backend ? ggml_backend_name(c->backend) : "none";
    std::fprintf(stderr, "[kha] backend: %s (requested device=%d index=%d)\n", c->resolved_backend_name.c_str(),
                 static_cast<int>(params->device), params->device_index);
    if (!c->backend || (want_gpu && !used_gpu)) {
        std::fprintf(stderr, "[kha] requested compute device unavailable (device=%d index=%d); refusing CPU fallback\n",
                     static_cast<int>(params->device), params->device_index);
        return KHA_RUNTIME_ERROR;
    }

    const std::string dir = params->model_dir;
    const std::string enc_path = dir + "/encoder.gguf", proj_path = dir + "/projector.gguf",
                      dec_path = dir + "/decoder.gguf", detok_path = dir + "/detok.bin",
                      prompt_path = dir + "/prompt.bin", mel_path = dir + "/mel_filters.f32";
    // Each failed file: its reason on a line of its own, then which file of
    // the artifact it was.
    std::string why;
    kha_load_journal journal;
    if (!load_enc(enc_path, c->backend, c->enc, &why)) {
        kha_log("%s", why.c_str());
        kha_log("failed to load encoder: %s", kha_escaped(enc_path).c_str());
        return KHA_LOAD_FAILED;
    }
    if (!kha_check_eps("encoder.layer_norm_eps", c->enc.hp.eps, enc_path)) return KHA_LOAD_FAILED;
    if (!load_enc(proj_path, c->backend, c->proj, &why)) {
        kha_log("%s", why.c_str());
        kha_log("failed to load projector: %s", kha_escaped(proj_path).c_str());
        return KHA_LOAD_FAILED;
    }
    if (!load_qwen3(dec_path, c->backend, c->dec, &why)) {
        kha_log("%s", why.c_str());
        kha_log("failed to load decoder: %s", kha_escaped(dec_path).c_str());
        return KHA_LOAD_FAILED;
    }
    if (!kha_check_eps("decoder.rms_eps", c->dec.hp.rms_eps, dec_path) ||
        !kha_check_positive("decoder.rope_theta", c->dec.hp.rope_theta, dec_path))
        return KHA_LOAD_FAILED;
    if (!c->detok.load(detok_path, &why)) {
        kha_log("cannot read %s: %s", kha_escaped(detok_path).c_str(), why.c_str());
        kha_log("failed to load detokenizer: %s", kha_escaped(detok_path).c_str());
        return KHA_LOAD_FAILED;
    }
    if (!load_prompt(prompt_path, c->prompts, "default", &why)) {
        kha_log("cannot read %s: %s", kha_escaped(prompt_path).c_str(), why.c_str());
        kha_log("failed to load prompts from: %s", kha_escaped(dir).c_str());
        return KHA_LOAD_FAILED;
    }
    load_all_prompts(dir, c->prompts);
    for (const auto& [key, bad] : c->prompts.unreadable)
        kha_log("cannot read %s: %s; prompt key %s is left out", kha_escaped(bad.path).c_str(), bad.reason.c_str(),
                kha_escaped(key).c_str());

    // Values past the filter bank are ignored: they are never read.
    std::vector<char> bytes;
    const size_t need = static_cast<size_t>(c->fe.n_mels) * c->fe.bins;
    if (!read_file_prefix(mel_path, need * sizeof(float), bytes, &why)) {
        kha_log("cannot read %s: %s", kha_escaped(mel_path).c_str(), why.c_str());
        return KHA_LOAD_FAILED;
    }
    if (bytes.size() / sizeof(float) < need) {
        kha_log("%s holds %zu floats, the mel filter bank needs %zu", kha_escaped(mel_path).c_str(),
                bytes.size() / sizeof(float), need);
        return KHA_LOAD_FAILED;
    }
    // The files agree only as one version of the artifact: one of them
    // changed after it was read would pair it with the others' new bytes.
    std::string changed;
    if (!journal.unchanged(&changed)) {
        kha_log("%s changed while the artifact was loaded", kha_escaped(changed).c_str());
        return KHA_LOAD_FAILED;
    }
    // Every tensor the graphs take, checked before the context exists: a
    // model that cannot run is refused here, not at its first transcription.
    if (!kha_check_encoder(c->enc)) {
        kha_log("failed to load encoder: %s", kha_escaped(enc_path).c_str());
        return KHA_LOAD_FAILED;
    }
    if (!kha_check_projector(c->proj, c->enc, c->dec.hp.hidden)) {
        kha_log("failed to load projector: %s", kha_escaped(proj_path).c_str());
        return KHA_LOAD_FAILED;
    }
    if (!qwen3_check(c->dec)) {
        kha_log("failed to load decoder: %s", kha_escaped(dec_path).c_str());
        return KHA_LOAD_FAILED;
    }
    c->fe.mel_filters.resize(need);
    std::memcpy(c->fe.mel_filters.data(), bytes.data(), need * sizeof(float));
    c->fe.init();

    *out_ctx = c.release();
    return KHA_OK;
}

}  // namespace

extern "C" {

KHA_API uint32_t kha_abi_version(void) { return 2; }

KHA_API const char* kha_status_string(kha_status status) {
    switch (static_cast<uint32_t>(status)) {
        case 0: return "KHA_OK";
        case 1: return "KHA_NOT_IMPLEMENTED";
        case 2: return "KHA_INVALID_ARGUMENT";
        case 3: return "KHA_LOAD_FAILED";
        case 4: return "KHA_RUNTIME_ERROR";
        case 5: return "KHA_BUFFER_TOO_SMALL";
        default: return "KHA_UNKNOWN";
    }
}

KHA_API kha_status kha_create(const kha_model_params* params, kha_context** out_ctx) {
    try {
        return create(params, out_ctx);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "[kha] out of memory while loading the native artifact\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[kha] failed to load the native artifact: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[kha] failed to load the native artifact\n");
    }
    return KHA_LOAD_FAILED;
}

KHA_API void kha_destroy(kha_context* ctx) { delete ctx; }

KHA_API kha_device kha_context_device(const kha_context* ctx) { return ctx ? ctx->resolved_device : KHA_DEVICE_CPU; }

KHA_API const char* kha_context_backend_name(const kha_context* ctx) {
    return ctx ? ctx->resolved_backend_name.c_str() : nullptr;
}

KHA_API int32_t kha_context_device_index(const kha_context* ctx) { return ctx ? ctx->resolved_device_index : -1; }

}  // extern "C"
