/* libllama opened with dlopen(), for the test drivers that run a build of the
 * library without linking to it. Define DL_PROGRAM (the driver's name, for its
 * messages) before the include. SYM(name) declares p_name, the library's
 * function `name`, from `lib` inside main(), and returns 2 when the library
 * (argv[1]) has no such function. */
#ifndef KYO_TESTS_DL_LLAMA_H
#define KYO_TESTS_DL_LLAMA_H

#include <dlfcn.h>
#include <stdio.h>

#include "llama.h"

#define SYM(name) \
    typeof(&name) p_##name = (typeof(&name))dlsym(lib, #name); \
    if (!p_##name) { fprintf(stderr, DL_PROGRAM ": %s has no %s\n", argv[1], #name); return 2; }

/* the library's log: its errors only, to stderr */
static void quiet(enum ggml_log_level level, const char * text, void * user) {
    (void)user;
    if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
}

/* the library at `path`, or NULL with the reason on stderr */
static void * open_llama(const char * path) {
    void * lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) fprintf(stderr, DL_PROGRAM ": cannot open %s: %s\n", path, dlerror());
    return lib;
}

#endif
