// The engine context behind the opaque kha_context of the C interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "detok.h"
#include "gguf_loader.h"
#include "kyo_zorva_asr.h"
#include "mel.h"
#include "prompts.h"

struct kha_context {
    ggml_backend_t backend = nullptr;
    kha_device resolved_device = KHA_DEVICE_CPU;
    int32_t resolved_device_index = -1;
    std::string resolved_backend_name = "none";
    MelFrontend fe;
    enc_weights enc, proj;
    qwen3 dec;
    Detok detok;
    kha_prompts prompts;  // prompts, audio_id, eos

    kha_context() = default;
    kha_context(const kha_context&) = delete;
    kha_context& operator=(const kha_context&) = delete;
    // Frees the weight buffers before the backend that owns their memory.
    ~kha_context();

    // Appends the chunk's audio embeddings (frame-major, decoder width) to
    // audio_embeds. False after one diagnostic line when the chunk cannot be
    // encoded (missing or malformed tensor, failed computation).
    bool encode_chunk(const float* mel, int32_t n_frames, std::vector<float>& audio_embeds) const;
};

// Every tensor of the encoder (and of the projector between an encoder and a
// decoder of that width) is present with the shape and type its graph needs;
// else one "[kha] " line and false.
bool kha_check_encoder(const enc_weights& enc);
bool kha_check_projector(const enc_weights& proj, const enc_weights& enc, int64_t hidden);

// Diagnostics: one line on standard error, prefixed "[kha] ", however long.
void kha_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A failed ggml assertion prints one "[kha] " line before the abort instead
// of forking the host to attach a debugger for a backtrace. Idempotent.
void kha_quiet_ggml_aborts();
