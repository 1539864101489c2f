// Test-only preload: posix_memalign of at least KYO_FAIL_ALIGNED_ALLOC_FROM
// bytes fails with ENOMEM, as it does when memory runs out.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

int posix_memalign(void ** out, size_t alignment, size_t size) {
    static int (*next)(void **, size_t, size_t);
    if (!next) {
        next = (int (*)(void **, size_t, size_t)) dlsym(RTLD_NEXT, "posix_memalign");
    }
    const char * from = getenv("KYO_FAIL_ALIGNED_ALLOC_FROM");
    if (from && size >= strtoull(from, NULL, 10)) {
        return ENOMEM;
    }
    return next(out, alignment, size);
}
