/* An assertion of ggml's on a thread that already ran graphs still fails the
 * call that reached it, with the process going on: one thread, through the
 * library (opened with dlopen()),
 *   1. decodes a prompt and one more token on a valid model (its graphs
 *      computed: the guard lifted around each compute and put back);
 *   2. decodes on an encoder-decoder model that was never encoded, an
 *      assertion while the decode sets the graph's inputs: a failed decode;
 *   3. loads a model whose loading asserts: a failed load;
 *   4. decodes one more token on the valid model: success.
 *
 *   guard_sequence LIBLLAMA.so VALID.gguf ENCODER_DECODER.gguf ASSERTS_AT_LOAD.gguf
 *
 * One line per step; exit 0 when each step ended as above, 1 when one did
 * not, 2 when the library or the valid model cannot be opened. */
#include <stdio.h>
#include <stdlib.h>

#define DL_PROGRAM "guard_sequence"
#include "dl_llama.h"

int main(int argc, char ** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: guard_sequence LIBLLAMA.so VALID.gguf ENCODER_DECODER.gguf ASSERTS_AT_LOAD.gguf\n");
        return 2;
    }
    void * lib = open_llama(argv[1]);
    if (!lib) return 2;
    SYM(llama_backend_init) SYM(llama_log_set) SYM(llama_model_default_params) SYM(llama_context_default_params)
    SYM(llama_model_load_from_file) SYM(llama_init_from_model) SYM(llama_batch_get_one) SYM(llama_decode)
    SYM(llama_model_decoder_start_token) SYM(llama_free) SYM(llama_model_free)

    p_llama_log_set(quiet, NULL);
    p_llama_backend_init();
    struct llama_model_params mp = p_llama_model_default_params();
    mp.n_gpu_layers = 0;
    struct llama_context_params cp = p_llama_context_default_params();
    cp.n_ctx = 64;
    cp.n_batch = 64;
    cp.n_ubatch = 64;
    cp.n_threads = 2;
    cp.n_threads_batch = 2;
    int ok = 1;

    struct llama_model * valid = p_llama_model_load_from_file(argv[2], mp);
    struct llama_context * ctx = valid ? p_llama_init_from_model(valid, cp) : NULL;
    if (!ctx) { fprintf(stderr, "guard_sequence: cannot load %s\n", argv[2]); return 2; }
    llama_token prompt[4] = { 1, 2, 3, 4 };
    int ret = p_llama_decode(ctx, p_llama_batch_get_one(prompt, 4));
    int ret2 = ret == 0 ? p_llama_decode(ctx, p_llama_batch_get_one(prompt + 1, 1)) : ret;
    printf("1. the valid model's decodes: %d, %d\n", ret, ret2);
    ok &= ret == 0 && ret2 == 0;

    struct llama_model * encdec = p_llama_model_load_from_file(argv[3], mp);
    struct llama_context * ectx = encdec ? p_llama_init_from_model(encdec, cp) : NULL;
    if (ectx) {
        llama_token start = p_llama_model_decoder_start_token(encdec);
        if (start < 0) start = 0; /* a model without one decodes from its first token */
        ret = p_llama_decode(ectx, p_llama_batch_get_one(&start, 1));
        printf("2. a decode before any encode: %d\n", ret);
        ok &= ret != 0;
        p_llama_free(ectx);
    } else {
        printf("2. the encoder-decoder model did not load\n");
        ok = 0;
    }
    if (encdec) p_llama_model_free(encdec);

    struct llama_model * asserts = p_llama_model_load_from_file(argv[4], mp);
    printf("3. the load that asserts: %s\n", asserts ? "loaded" : "failed");
    ok &= asserts == NULL;
    if (asserts) p_llama_model_free(asserts);

    ret = p_llama_decode(ctx, p_llama_batch_get_one(prompt + 2, 1));
    printf("4. the valid model's next decode: %d\n", ret);
    ok &= ret == 0;

    p_llama_free(ctx);
    p_llama_model_free(valid);
    return ok ? 0 : 1;
}
