/* Whether this processor and its operating system run the CPU code of this
 * build: the built-in ggml's CPU back end and the kernels here are compiled
 * for a fixed set of x86-64 instruction sets (cpu_support.c lists them, from
 * ggml's build settings). A processor without one of them ends the process
 * with SIGILL at the first such instruction, so a program or library asks
 * this before it runs any of that code: before ggml's device registry (which
 * starts the CPU back end even to list GPUs) and before any kernel.
 *
 * Compiled for the bare x86-64 baseline, in C with no inline code shared with
 * other files, so nothing in it can be one of the compiler's wider copies. */
#ifndef KYO_CPU_SUPPORT_H
#define KYO_CPU_SUPPORT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when every instruction set that this build's CPU code needs runs here.
 * Otherwise 0, and `why` (of `size` bytes, NUL-terminated, cut to fit) says
 * what is missing: "this processor lacks AVX AVX2 FMA" and/or "the operating
 * system has not enabled AVX AVX2 FMA (the processor has them)". */
int kyo_cpu_supports_build(char *why, size_t size);

/* Where the answer's processor facts come from: `cpuid` fills r with EAX,
 * EBX, ECX and EDX of a leaf and subleaf; `xcr0` reads the enabled register
 * state, and is called only when CPUID says the operating system allows it
 * (OSXSAVE). kyo_cpu_supports_build asks this processor; the tests ask made-up
 * ones. */
struct kyo_cpu_view {
    void (*cpuid)(unsigned leaf, unsigned subleaf, unsigned r[4]);
    unsigned (*xcr0)(void);
};

/* kyo_cpu_supports_build on the processor that `view` describes. */
int kyo_cpu_supports_build_on(const struct kyo_cpu_view *view, char *why, size_t size);

#ifdef __cplusplus
}
#endif

#endif
