/* Prints what one libllama computes for a model file, so two builds of the
 * library (ours and the release's own over the same ggml) can be compared bit
 * for bit: the library is opened with dlopen(), the model is loaded on the CPU,
 * a fixed prompt of token ids is decoded and then 3 greedy steps, and for each
 * step the raw bits of every logit (or, with `embed`, of the embedding)
 * are hashed and printed.
 *
 *   corpus_logits LIBLLAMA.so MODEL.gguf [decode|embed]
 *
 * Exit 0 with one line per step; 2 when the library or model cannot be opened
 * or a decode fails, with the reason on stderr. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DL_PROGRAM "corpus_logits"
#include "../dl_llama.h"

static uint64_t fnv(const void * data, size_t n, uint64_t h) {
    const unsigned char * p = data;
    for (size_t i = 0; i < n; i++) { h ^= p[i]; h *= 1099511628211ull; }
    return h;
}

static void print_row(const char * what, int step, const float * v, int n, int * best) {
    uint64_t h = fnv(v, sizeof(float) * (size_t)n, 14695981039346656037ull);
    int arg = 0;
    double sum = 0;
    for (int i = 0; i < n; i++) {
        sum += v[i];
        if (v[i] > v[arg]) arg = i;
    }
    printf("%s %d n=%d fnv=%016" PRIx64 " argmax=%d sum=%.9g first=%a\n", what, step, n, h, arg, sum, v[0]);
    if (best) *best = arg;
}

int main(int argc, char ** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: corpus_logits LIBLLAMA.so MODEL.gguf [decode|embed]\n");
        return 2;
    }
    const int embed = argc > 3 && strcmp(argv[3], "embed") == 0;
    void * lib = open_llama(argv[1]);
    if (!lib) return 2;

    SYM(llama_backend_init) SYM(llama_log_set) SYM(llama_model_default_params) SYM(llama_context_default_params)
    SYM(llama_model_load_from_file) SYM(llama_init_from_model) SYM(llama_model_get_vocab) SYM(llama_vocab_n_tokens)
    SYM(llama_batch_get_one) SYM(llama_decode) SYM(llama_encode) SYM(llama_get_logits_ith) SYM(llama_get_embeddings_seq) SYM(llama_get_embeddings_ith)
    SYM(llama_model_has_encoder) SYM(llama_model_has_decoder) SYM(llama_model_decoder_start_token)
    SYM(llama_model_n_embd) SYM(llama_free) SYM(llama_model_free)

    p_llama_log_set(quiet, NULL);
    p_llama_backend_init();
    struct llama_model_params mp = p_llama_model_default_params();
    mp.n_gpu_layers = 0;
    mp.use_mmap = 0;
    struct llama_model * model = p_llama_model_load_from_file(argv[2], mp);
    if (!model) { fprintf(stderr, "corpus_logits: cannot load %s\n", argv[2]); return 2; }
    struct llama_context_params cp = p_llama_context_default_params();
    cp.n_ctx = 64;
    cp.n_batch = 64;
    cp.n_ubatch = 64;
    /* one thread: RWKV-7's CPU kernel gives other bits from run to run on more */
    cp.n_threads = 1;
    cp.n_threads_batch = 1;
    cp.embeddings = embed;
    struct llama_context * ctx = p_llama_init_from_model(model, cp);
    if (!ctx) { fprintf(stderr, "corpus_logits: cannot make a context for %s\n", argv[2]); return 2; }

    const int n_vocab = p_llama_vocab_n_tokens(p_llama_model_get_vocab(model));
    llama_token prompt[8];
    for (int i = 0; i < 8; i++) prompt[i] = (llama_token)((5 + 37 * i) % n_vocab);

    if (embed) {
        if (p_llama_encode(ctx, p_llama_batch_get_one(prompt, 8)) != 0 &&
            p_llama_decode(ctx, p_llama_batch_get_one(prompt, 8)) != 0) {
            fprintf(stderr, "corpus_logits: embedding %s failed\n", argv[2]);
            return 2;
        }
        /* the pooled embedding, or the last token's when the file asks for no pooling */
        const float * e = p_llama_get_embeddings_seq(ctx, 0);
        if (!e) e = p_llama_get_embeddings_ith(ctx, -1);
        if (!e) { fprintf(stderr, "corpus_logits: %s gives no embedding\n", argv[2]); return 2; }
        print_row("embed", 0, e, p_llama_model_n_embd(model), NULL);
    } else {
        llama_token next;
        int n = 8;
        llama_token * input = prompt;
        if (p_llama_model_has_encoder(model)) {
            if (p_llama_encode(ctx, p_llama_batch_get_one(prompt, 8)) != 0) {
                fprintf(stderr, "corpus_logits: encoding with %s failed\n", argv[2]);
                return 2;
            }
            next = p_llama_model_decoder_start_token(model);
            if (next < 0) next = 0;
            input = &next;
            n = 1;
        }
        for (int step = 0; step < 4; step++) {
            if (p_llama_decode(ctx, p_llama_batch_get_one(input, n)) != 0) {
                fprintf(stderr, "corpus_logits: decoding step %d with %s failed\n", step, argv[2]);
                return 2;
            }
            int best = 0;
            print_row("logits", step, p_llama_get_logits_ith(ctx, -1), n_vocab, &best);
            next = best;
            input = &next;
            n = 1;
        }
    }
    p_llama_free(ctx);
    p_llama_model_free(model);
    return 0;
}
