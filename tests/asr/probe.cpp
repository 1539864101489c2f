// Writes the engine's intermediate results for a raw float32 audio file:
// the first chunk's log-mel (band-major) and the audio embeddings of all
// chunks, as raw float32 files, for comparison with the numpy reference.
//
//   asr_probe MODEL_DIR cpu|vulkan AUDIO.f32 MEL_OUT EMB_OUT
#include <cstdio>
#include <cstring>
#include <vector>

#include "context.h"

static bool write_f32(const char* path, const std::vector<float>& v) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(v.data(), sizeof(float), v.size(), f) == v.size();
    return std::fclose(f) == 0 && ok;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: asr_probe MODEL_DIR cpu|vulkan AUDIO.f32 MEL_OUT EMB_OUT\n");
        return 2;
    }
    std::vector<float> audio;
    if (FILE* f = std::fopen(argv[3], "rb")) {
        float buf[4096];
        size_t got;
        while ((got = std::fread(buf, sizeof(float), 4096, f)) > 0) audio.insert(audio.end(), buf, buf + got);
        std::fclose(f);
    }
    kha_model_params mp{argv[1], std::strcmp(argv[2], "cpu") ? KHA_DEVICE_VULKAN : KHA_DEVICE_CPU, -1};
    kha_context* ctx = nullptr;
    if (kha_create(&mp, &ctx) != KHA_OK) return 1;
    std::vector<float> first_mel, embeds;
    const int32_t n = static_cast<int32_t>(audio.size());
    for (int32_t s = 0; s < n; s += 64000) {
        int32_t len = n - s < 64000 ? n - s : 64000;
        std::vector<float> chunk(audio.begin() + s, audio.begin() + s + len);
        if (len < 1600) break;
        if (len < 16000) chunk.resize(16000, 0.0f);
        int32_t frames = 0;
        std::vector<float> mel = ctx->fe.log_mel(chunk.data(), static_cast<int32_t>(chunk.size()), frames);
        if (s == 0) first_mel = mel;
        if (!ctx->encode_chunk(mel.data(), frames, embeds)) return 1;
    }
    const bool ok = write_f32(argv[4], first_mel) && write_f32(argv[5], embeds);
    kha_destroy(ctx);
    return ok ? 0 : 1;
}
