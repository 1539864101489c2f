/* Makes a grammar sampler from a GBNF file through one build of libllama, opened
 * with dlopen(), so the release's own library and ours can be given the same
 * grammars. The grammar's start rule is "root"; no vocabulary is loaded.
 *
 *   grammar_make LIBLLAMA.so GRAMMAR
 *
 * Prints "made", or "refused" and the library's reason where it tells one
 * (llama_sampler_grammar_error). Exit 0; 2 when the library or the file
 * cannot be opened, with the reason on stderr. */
#include <stdio.h>
#include <stdlib.h>

#define DL_PROGRAM "grammar_make"
#include "dl_llama.h"

int main(int argc, char ** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: grammar_make LIBLLAMA.so GRAMMAR\n");
        return 2;
    }
    void * lib = open_llama(argv[1]);
    if (!lib) return 2;
    SYM(llama_log_set) SYM(llama_sampler_init_grammar) SYM(llama_sampler_free)
    const char * (*why)(void) = (const char * (*)(void))dlsym(lib, "llama_sampler_grammar_error");

    FILE * f = fopen(argv[2], "rb");
    if (!f) { perror("grammar_make: cannot open the grammar"); return 2; }
    size_t cap = 1 << 16, len = 0, got;
    char * text = malloc(cap + 1);
    while (text && (got = fread(text + len, 1, cap - len, f)) > 0) {
        len += got;
        if (len == cap) text = realloc(text, (cap *= 2) + 1);
    }
    fclose(f);
    if (!text) { fprintf(stderr, "grammar_make: out of memory reading %s\n", argv[2]); return 2; }
    text[len] = '\0';

    p_llama_log_set(quiet, NULL);
    struct llama_sampler * s = p_llama_sampler_init_grammar(NULL, text, "root");
    if (s) {
        p_llama_sampler_free(s);
        puts("made");
    } else {
        printf("refused%s%s\n", why ? ": " : "", why ? why() : "");
    }
    free(text);
    return 0;
}
