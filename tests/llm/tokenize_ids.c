/* Prints the token ids one libllama gives for each text of a file, so two
 * builds of the library (ours and the release's own) can be compared: the
 * library is opened with dlopen(), the vocabulary of the model is loaded alone
 * (vocab_only), and each text is tokenized without special tokens added or
 * parsed, as the release's own tokenizer tests do.
 *
 *   tokenize_ids LIBLLAMA.so MODEL.gguf TEXTS
 *
 * TEXTS holds the texts separated by "\n__ggml_vocab_test__\n" (the format of
 * the release's models/ggml-vocab-*.gguf.inp). One line per text: the ids
 * separated by spaces, or "failed N" when the tokenize returned N < 0 for
 * another reason than room. Exit 0; 2 when the library, the model or the
 * texts cannot be opened, with the reason on stderr. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DL_PROGRAM "tokenize_ids"
#include "dl_llama.h"

static const char SEP[] = "\n__ggml_vocab_test__\n";

int main(int argc, char ** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: tokenize_ids LIBLLAMA.so MODEL.gguf TEXTS\n");
        return 2;
    }
    void * lib = open_llama(argv[1]);
    if (!lib) return 2;
    SYM(llama_backend_init) SYM(llama_log_set) SYM(llama_model_default_params) SYM(llama_model_load_from_file)
    SYM(llama_model_get_vocab) SYM(llama_tokenize) SYM(llama_model_free)

    FILE * f = fopen(argv[3], "rb");
    if (!f) { fprintf(stderr, "tokenize_ids: cannot open %s\n", argv[3]); return 2; }
    size_t cap = 1 << 16, len = 0, got;
    char * all = malloc(cap + 1);
    while (all && (got = fread(all + len, 1, cap - len, f)) > 0) {
        len += got;
        if (len == cap) all = realloc(all, (cap *= 2) + 1);
    }
    fclose(f);
    if (!all) { fprintf(stderr, "tokenize_ids: no memory for %s\n", argv[3]); return 2; }
    all[len] = 0;

    p_llama_log_set(quiet, NULL);
    p_llama_backend_init();
    struct llama_model_params mp = p_llama_model_default_params();
    mp.vocab_only = 1;
    struct llama_model * model = p_llama_model_load_from_file(argv[2], mp);
    if (!model) { fprintf(stderr, "tokenize_ids: cannot load %s\n", argv[2]); return 2; }
    const struct llama_vocab * vocab = p_llama_model_get_vocab(model);

    int n_max = 1024;
    llama_token * ids = malloc(sizeof(llama_token) * (size_t)n_max);
    const char * text = all;
    for (;;) {
        const char * next = strstr(text, SEP);
        const int n_text = next ? (int)(next - text) : (int)(all + len - text);
        int n = p_llama_tokenize(vocab, text, n_text, ids, n_max, 0, 0);
        if (n < 0 && n != INT32_MIN && -n > n_max) {
            n_max = -n;
            ids = realloc(ids, sizeof(llama_token) * (size_t)n_max);
            n = p_llama_tokenize(vocab, text, n_text, ids, n_max, 0, 0);
        }
        if (n < 0) {
            printf("failed %d\n", n);
        } else {
            for (int i = 0; i < n; i++) printf(i ? " %d" : "%d", ids[i]);
            printf("\n");
        }
        if (!next) break;
        text = next + strlen(SEP);
    }
    p_llama_model_free(model);
    free(ids);
    free(all);
    return 0;
}
