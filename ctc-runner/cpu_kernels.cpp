/*
 * Chooses the kernel table at run time: the AVX-512 one when the processor reports it, else AVX2.
 */
#include "cpu_kernels.hpp"

#include "matmul_kernels.hpp"

const omni_cpu_kernels &omni_cpu_kernels_avx512_table();

const omni_cpu_kernels *omni_cpu_kernels_avx512() {
    return kyo_cpu_has_avx512() ? &omni_cpu_kernels_avx512_table() : nullptr;
}

const omni_cpu_kernels &omni_cpu_kernels_best() {
    // The choice is made on the first call and cached for the process.
    static const omni_cpu_kernels *best = [] {
        const omni_cpu_kernels *wide = omni_cpu_kernels_avx512();
        return wide ? wide : &omni_cpu_kernels_avx2();
    }();
    return *best;
}
