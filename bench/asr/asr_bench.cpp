// Engine benchmark: real-time factor, encoder time per 4 s chunk, decoder
// tokens per second and peak memory for a native artifact folder.
//
//   asr_bench ARTIFACT_DIR [--device cpu|vulkan] [--seconds 60] [--tokens 64]
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "context.h"
#include "decoder.h"
#include "fresh_memory.h"

namespace {
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The floor of a load that owns its weights: beside reading the files, fresh
// memory of their size must be touched once. One thread touches each page of
// a block as the loader allocates it (huge pages where the system has them).
void print_first_touch(const std::string& dir) {
    size_t bytes = 0;
    for (const char* name : {"/encoder.gguf", "/projector.gguf", "/decoder.gguf"}) {
        struct stat st {};
        if (::stat((dir + name).c_str(), &st) == 0) bytes += size_t(st.st_size);
    }
    const double t0 = now_s();
    auto* block = static_cast<volatile char*>(kha_big_alloc(bytes));
    for (size_t at = 0; at < bytes; at += 4096) block[at] = 1;
    std::printf("first_touch_s\t%.3f\t(%zu MiB of fresh memory, one thread)\n", now_s() - t0, bytes >> 20);
    kha_big_free(const_cast<char*>(block), bytes);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: asr_bench ARTIFACT_DIR [--device cpu|vulkan] [--seconds N] [--tokens N] "
                     "[--only load|first-touch]\n");
        return 2;
    }
    kha_model_params mp{argv[1], KHA_DEVICE_CPU, -1};
    int seconds = 60, tokens = 64;
    std::string only;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--device")) mp.device = std::strcmp(argv[i + 1], "cpu") ? KHA_DEVICE_VULKAN : KHA_DEVICE_CPU;
        else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--tokens")) tokens = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    }
    if (only == "first-touch") {
        print_first_touch(argv[1]);
        return 0;
    }
    double t0 = now_s();
    kha_context* ctx = nullptr;
    if (kha_create(&mp, &ctx) != KHA_OK) return 1;
    std::printf("load_s\t%.3f\tbackend\t%s\n", now_s() - t0, kha_context_backend_name(ctx));
    if (only == "load") {
        kha_destroy(ctx);
        return 0;
    }

    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(float(i) * 0.07f) + noise(rng);

    // Encoder: every 4 s chunk on its own.
    // The first chunk also meets the weights for the first time; it is
    // printed on its own and left out of the rate.
    std::vector<float> embeds;
    int chunks = 0;
    double first_s = 0;
    t0 = now_s();
    for (size_t s = 0; s + 64000 <= audio.size(); s += 64000, ++chunks) {
        int32_t frames = 0;
        const auto mel = ctx->fe.log_mel(audio.data() + s, 64000, frames);
        if (!ctx->encode_chunk(mel.data(), frames, embeds)) return 1;
        if (chunks == 0) {
            first_s = now_s() - t0;
            t0 = now_s();
        }
    }
    const double enc_s = now_s() - t0;
    --chunks;
    if (chunks < 1) return 1;
    std::printf("encoder_ms_first_4s_chunk\t%.1f\t(log-mel included)\n", 1000.0 * first_s);
    std::printf("encoder_ms_per_4s_chunk\t%.1f\t(log-mel included, %d later chunks)\n", 1000.0 * enc_s / chunks, chunks);
    // Multiply-adds of one chunk's encoder (400 mel frames, 3-tap stem
    // convolutions, the second with stride 2) and projector matrices.
    const auto& hp = ctx->enc.hp;
    const double D = hp.d_model, F = hp.ffn_dim, T1 = 400, T2 = 200, T5 = 50;
    const double macs = T1 * D * hp.n_mels * 3 + T2 * D * D * 3 +
                        hp.n_layers * (4 * T2 * D * D + 2 * T2 * T2 * D + 2 * T2 * D * F) +
                        T5 * D * ctx->proj.get("audio_encoder_proj.linear1.weight")->ne[1] * 2;
    std::printf("encoder_gflops_per_s\t%.1f\t(%.1f GFLOP a chunk)\n", 2 * macs * chunks / enc_s / 1e9, 2 * macs / 1e9);

    // Decoder: prompt of the audio embeddings, then greedy tokens (no end id).
    std::vector<float> emb;
    const PromptSet& ps = ctx->prompts.prompts.at("default");
    for (int32_t id : ps.before) qwen3_embed_append(ctx->dec, emb, id);
    emb.insert(emb.end(), embeds.begin(), embeds.end());
    for (int32_t id : ps.after_no_thinking) qwen3_embed_append(ctx->dec, emb, id);
    std::vector<int32_t> out;
    const std::set<int32_t> no_eos;
    t0 = now_s();
    if (!qwen3_generate_kv(ctx->dec, ctx->backend, emb, 1, no_eos, 0, out)) return 1;
    const double prompt_s = now_s() - t0;
    t0 = now_s();
    if (!qwen3_generate_kv(ctx->dec, ctx->backend, emb, tokens, no_eos, 0, out)) return 1;
    const double gen_s = now_s() - t0;
    std::printf("decoder_prompt_positions\t%zu\tprompt_s\t%.2f\n", emb.size() / ctx->dec.hp.hidden, prompt_s);
    std::printf("decoder_tokens_per_s\t%.2f\t(%d tokens after the prompt)\n", (tokens - 1) / (gen_s - prompt_s), tokens);

    // Whole call.
    kha_transcribe_params tp{audio.data(), audio.size(), 16000, nullptr, tokens, 0};
    size_t needed = 0;
    t0 = now_s();
    const kha_status st = kha_transcribe(ctx, &tp, nullptr, 0, &needed);
    const double call_s = now_s() - t0;
    std::printf("transcribe_s\t%.2f\tstatus\t%s\taudio_s\t%d\treal_time_factor\t%.3f\n", call_s,
                kha_status_string(st), seconds, call_s / seconds);
    kha_destroy(ctx);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak_rss_mib\t%.0f\n", ru.ru_maxrss / 1024.0);
    return 0;
}
