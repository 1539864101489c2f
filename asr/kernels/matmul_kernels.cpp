/*
 * Picks the matrix-product kernel table: the AVX-512 one when the processor reports AVX-512F, else
 * the AVX2 one.
 */
#include "matmul_kernels.hpp"

const kyo_matmul_kernel &kyo_matmul_kernel_avx512_table();

bool kyo_cpu_has_avx512() { return __builtin_cpu_supports("avx512f"); }

const kyo_matmul_kernel *kyo_matmul_kernel_avx512() {
    return kyo_cpu_has_avx512() ? &kyo_matmul_kernel_avx512_table() : nullptr;
}

const kyo_matmul_kernel &kyo_matmul_kernel_best() {
    // Chosen once, on first use, so later calls skip the processor check.
    static const kyo_matmul_kernel *best = [] {
        const kyo_matmul_kernel *wide = kyo_matmul_kernel_avx512();
        return wide ? wide : &kyo_matmul_kernel_avx2();
    }();
    return *best;
}
