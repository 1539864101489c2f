// kha_transcribe: chunks -> log-mel -> encoder/projector -> prompt -> greedy decode -> text.
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "context.h"
#include "decoder.h"
#include "diag_text.h"

namespace {

constexpr int32_t kChunk = 64000;           // 4 s
constexpr int32_t kMinPiece = 1600;         // 0.1 s
constexpr int32_t kPaddedPiece = 16000;     // 1 s
constexpr int32_t kDefaultMaxNew = 256;
constexpr int32_t kForcedMinNewTokens = 12;

// True for empty text or text of spaces and control bytes only; bytes of 0x80 and above count as
// content.
bool blank(const std::string& text) {
    for (unsigned char c : text)
        if (c > 0x20) return false;
    return true;
}

// Stops at the first id that cannot be embedded and leaves emb partly filled; build_prompt then
// fails as a whole.
bool embed_ids(const qwen3& d, std::vector<float>& emb, const std::vector<int32_t>& ids) {
    for (int32_t id : ids)
        if (!qwen3_embed_append(d, emb, id)) return false;
    return true;
}

// Prompt embeddings: before ids, audio embeddings, after ids.
bool build_prompt(const kha_context& c, const PromptSet& ps, const std::vector<float>& audio_embeds,
                  const std::vector<int32_t>& after, std::vector<float>& emb) {
    // Cleared first so the retry can rebuild the prompt into the same buffer.
    emb.clear();
    if (!embed_ids(c.dec, emb, ps.before)) return false;
    emb.insert(emb.end(), audio_embeds.begin(), audio_embeds.end());
    return embed_ids(c.dec, emb, after);
}

kha_status transcribe(kha_context* ctx, const kha_transcribe_params* params, char* out_text, size_t buf_size,
                      size_t* out_needed) {
    if (!ctx || !params || !params->samples || params->sample_rate != 16000) return KHA_INVALID_ARGUMENT;
    // The count must fit the int32 sample count used by the front end and the chunk loop.
    if (params->num_samples > static_cast<size_t>(INT32_MAX)) return KHA_INVALID_ARGUMENT;
    const int32_t n = static_cast<int32_t>(params->num_samples);
    // Zero or negative values ask for kDefaultMaxNew new tokens.
    const int32_t max_new = params->max_new_tokens >= 1 ? params->max_new_tokens : kDefaultMaxNew;
    const kha_context& c = *ctx;

    // The prompt set is chosen before any work so a missing key costs nothing.
    const PromptSet* ps = nullptr;
    auto def = c.prompts.prompts.find("default");
    if (def != c.prompts.prompts.end()) ps = &def->second;
    // A named language replaces the default set. An unknown name fails even when a default exists,
    // and with neither a default nor a language the call fails.
    if (params->language && params->language[0]) {
        auto it = c.prompts.prompts.find(params->language);
        if (it == c.prompts.prompts.end()) {
            auto bad = c.prompts.unreadable.find(params->language);
            if (bad != c.prompts.unreadable.end())
                kha_log("prompt.%s.bin in native artifact could not be read: %s",
                        kha_escaped(params->language).c_str(), bad->second.reason.c_str());
            else
                kha_log("missing prompt.%s.bin in native artifact", kha_escaped(params->language).c_str());
            return KHA_INVALID_ARGUMENT;
        }
        ps = &it->second;
    }
    if (!ps) return KHA_INVALID_ARGUMENT;

    std::vector<float> audio_embeds;
    std::vector<float> chunk_buf;
    // s is 64-bit, so adding kChunk after the last chunk cannot overflow near INT32_MAX.
    for (int64_t s = 0; s < n; s += kChunk) {
        const float* chunk = params->samples + s;
        int32_t len = kChunk;
        const int32_t r = static_cast<int32_t>(n - s);
        if (r < kChunk) {
            // A tail under 0.1 s is dropped: 65000 samples give one full chunk and a 1000-sample
            // tail that is skipped. Input shorter than kMinPiece yields no audio embeddings at
            // all.
            if (r < kMinPiece) break;
            // Tails from 0.1 s to under 1 s are zero-padded to 1 s, so a 6000-sample tail becomes
            // 16000 samples and 100 frames.
            if (r < kPaddedPiece) {
                chunk_buf.assign(kPaddedPiece, 0.0f);
                std::memcpy(chunk_buf.data(), chunk, static_cast<size_t>(r) * sizeof(float));
                chunk = chunk_buf.data();
                len = kPaddedPiece;
            } else {
                len = r;
            }
        }
        int32_t frames = 0;
        const std::vector<float> mel = c.fe.log_mel(chunk, len, frames);
        // encode_chunk appends to audio_embeds, so it holds the chunks in order.
        if (!c.encode_chunk(mel.data(), frames, audio_embeds)) return KHA_RUNTIME_ERROR;
    }

    std::vector<float> emb;
    const std::vector<int32_t>& after = params->enable_thinking ? ps->after_thinking : ps->after_no_thinking;
    if (!build_prompt(c, *ps, audio_embeds, after, emb)) return KHA_RUNTIME_ERROR;
    std::vector<int32_t> gen;
    if (!qwen3_generate_kv(c.dec, c.backend, emb, max_new, c.prompts.eos, 0, gen)) return KHA_RUNTIME_ERROR;
    std::string text = c.detok.decode(gen.data(), gen.size());

    // Retried only for input of at least 1 s. The retry uses the no-thinking suffix and passes
    // kForcedMinNewTokens where the first pass gave 0.
    if (blank(text) && n >= kPaddedPiece) {
        if (!build_prompt(c, *ps, audio_embeds, ps->after_no_thinking, emb)) return KHA_RUNTIME_ERROR;
        if (!qwen3_generate_kv(c.dec, c.backend, emb, max_new, c.prompts.eos, kForcedMinNewTokens, gen))
            return KHA_RUNTIME_ERROR;
        text = c.detok.decode(gen.data(), gen.size());
        kha_log("empty transcript from greedy decode; EOS-suppressed retry -> %zu bytes", text.size());
    }

    // The needed size, including the terminating NUL, is reported before the buffer check, so a
    // call with a null buffer can query the length.
    if (out_needed) *out_needed = text.size() + 1;
    if (!out_text || buf_size < text.size() + 1) return KHA_BUFFER_TOO_SMALL;
    std::memcpy(out_text, text.data(), text.size());
    out_text[text.size()] = '\0';
    return KHA_OK;
}

}  // namespace

extern "C" KHA_API kha_status kha_transcribe(kha_context* ctx, const kha_transcribe_params* params, char* out_text,
                                             size_t buf_size, size_t* out_needed) {
    // No exception crosses the C boundary. bad_alloc is caught ahead of std::exception, which it
    // derives from, so it logs its own message.
    try {
        return transcribe(ctx, params, out_text, buf_size, out_needed);
    } catch (const std::bad_alloc&) {
        kha_log("out of memory during transcription");
    } catch (const std::exception& e) {
        kha_log("transcription failed: %s", e.what());
    } catch (...) {
        kha_log("transcription failed");
    }
    return KHA_RUNTIME_ERROR;
}
