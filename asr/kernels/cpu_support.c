/* The instruction sets that this build's CPU code needs, tested against the
 * processor's CPUID bits and the register state its operating system has
 * enabled (XCR0). The KYO_CPU_NEEDS_* definitions come from the build
 * (kernels.cmake): ggml's CPU settings and the kernels' own. */
#include "cpu_support.h"

#include <cpuid.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum reg { EAX, EBX, ECX, EDX };

/* Register state an instruction set needs the operating system to save:
 * none (general registers only), the 256-bit YMM state (XCR0 bits 1 and 2),
 * or also the AVX-512 opmask and ZMM state (bits 5 to 7). */
#define STATE_NONE 0u
#define STATE_YMM 0x06u
#define STATE_ZMM 0xe6u

struct feature {
    const char *name;
    unsigned leaf, subleaf;
    enum reg reg;
    unsigned bit;
    unsigned state;
};

static const struct feature needed[] = {
#ifdef KYO_CPU_NEEDS_SSE42
    {"SSE3", 1, 0, ECX, 0, STATE_NONE},
    {"SSSE3", 1, 0, ECX, 9, STATE_NONE},
    {"SSE4.1", 1, 0, ECX, 19, STATE_NONE},
    {"SSE4.2", 1, 0, ECX, 20, STATE_NONE},
    {"POPCNT", 1, 0, ECX, 23, STATE_NONE},
#endif
#ifdef KYO_CPU_NEEDS_AVX
    {"AVX", 1, 0, ECX, 28, STATE_YMM},
#endif
#ifdef KYO_CPU_NEEDS_AVX2
    {"AVX2", 7, 0, EBX, 5, STATE_YMM},
#endif
#ifdef KYO_CPU_NEEDS_FMA
    {"FMA", 1, 0, ECX, 12, STATE_YMM},
#endif
#ifdef KYO_CPU_NEEDS_F16C
    {"F16C", 1, 0, ECX, 29, STATE_YMM},
#endif
#ifdef KYO_CPU_NEEDS_BMI2
    {"BMI2", 7, 0, EBX, 8, STATE_NONE},
#endif
#ifdef KYO_CPU_NEEDS_AVX_VNNI
    {"AVX-VNNI", 7, 1, EAX, 4, STATE_YMM},
#endif
#ifdef KYO_CPU_NEEDS_AVX512
    {"AVX512F", 7, 0, EBX, 16, STATE_ZMM},
    {"AVX512CD", 7, 0, EBX, 28, STATE_ZMM},
    {"AVX512VL", 7, 0, EBX, 31, STATE_ZMM},
    {"AVX512DQ", 7, 0, EBX, 17, STATE_ZMM},
    {"AVX512BW", 7, 0, EBX, 30, STATE_ZMM},
#endif
#ifdef KYO_CPU_NEEDS_AVX512_VBMI
    {"AVX512VBMI", 7, 0, ECX, 1, STATE_ZMM},
#endif
#ifdef KYO_CPU_NEEDS_AVX512_VNNI
    {"AVX512VNNI", 7, 0, ECX, 11, STATE_ZMM},
#endif
#ifdef KYO_CPU_NEEDS_AVX512_BF16
    {"AVX512BF16", 7, 1, EAX, 5, STATE_ZMM},
#endif
    {NULL, 0, 0, EAX, 0, STATE_NONE},
};

/* The processor lists the feature: its leaf is within the highest one the
 * processor reports (a leaf beyond it answers with another leaf's bits). */
static int listed(const struct kyo_cpu_view *v, unsigned max_leaf, const struct feature *f) {
    unsigned r[4] = {0, 0, 0, 0};
    if (max_leaf < f->leaf) return 0;
    v->cpuid(f->leaf, f->subleaf, r);
    return (r[f->reg] >> f->bit) & 1u;
}

/* The register state the operating system has enabled: XCR0 when it turned
 * XSAVE on for processes (OSXSAVE, leaf 1 ECX bit 27; the processor's own
 * XSAVE bit 26 says nothing about that, and reading XCR0 without OSXSAVE
 * raises SIGILL), else none beyond SSE. */
static unsigned enabled_state(const struct kyo_cpu_view *v, unsigned max_leaf) {
    unsigned r[4] = {0, 0, 0, 0};
    if (max_leaf < 1) return 0;
    v->cpuid(1, 0, r);
    if (!((r[ECX] >> 27) & 1u)) return 0;
    return v->xcr0();
}

/* Appends " NAME" to a list of up to `cap` bytes. */
static void add_name(char *list, size_t cap, const char *name) {
    size_t n = strlen(list);
    snprintf(list + n, cap - n, " %s", name);
}

int kyo_cpu_supports_build_on(const struct kyo_cpu_view *v, char *why, size_t size) {
    char lacks[256] = "", off[256] = "";
    unsigned r[4] = {0, 0, 0, 0};
    v->cpuid(0, 0, r);
    const unsigned max_leaf = r[EAX];
    const unsigned state = enabled_state(v, max_leaf);
    for (const struct feature *f = needed; f->name; ++f) {
        if (!listed(v, max_leaf, f)) add_name(lacks, sizeof lacks, f->name);
        else if ((state & f->state) != f->state) add_name(off, sizeof off, f->name);
    }
    if (!lacks[0] && !off[0]) return 1;
    if (why && size) {
        why[0] = '\0';
        if (lacks[0]) snprintf(why, size, "this processor lacks%s", lacks);
        if (off[0]) {
            const size_t n = strlen(why);
            snprintf(why + n, size - n, "%sthe operating system has not enabled%s (the processor has them)",
                     n ? "; " : "", off);
        }
    }
    return 0;
}

static void host_cpuid(unsigned leaf, unsigned subleaf, unsigned r[4]) {
    __cpuid_count(leaf, subleaf, r[EAX], r[EBX], r[ECX], r[EDX]);
}

static unsigned host_xcr0(void) {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    return lo;
}

int kyo_cpu_supports_build(char *why, size_t size) {
    static const struct kyo_cpu_view host = {host_cpuid, host_xcr0};
    return kyo_cpu_supports_build_on(&host, why, size);
}
