#include "cpu_kernels.hpp"

const omni_cpu_kernels &omni_cpu_kernels_avx512_table();
const omni_matmul_kernel &omni_matmul_kernel_avx512_table();

namespace {
bool has_avx512() { return __builtin_cpu_supports("avx512f"); }
}  // namespace

const omni_cpu_kernels *omni_cpu_kernels_avx512() {
    return has_avx512() ? &omni_cpu_kernels_avx512_table() : nullptr;
}

const omni_cpu_kernels &omni_cpu_kernels_best() {
    static const omni_cpu_kernels *best = [] {
        const omni_cpu_kernels *wide = omni_cpu_kernels_avx512();
        return wide ? wide : &omni_cpu_kernels_avx2();
    }();
    return *best;
}

const omni_matmul_kernel *omni_matmul_kernel_avx512() {
    return has_avx512() ? &omni_matmul_kernel_avx512_table() : nullptr;
}

const omni_matmul_kernel &omni_matmul_kernel_best() {
    static const omni_matmul_kernel *best = [] {
        const omni_matmul_kernel *wide = omni_matmul_kernel_avx512();
        return wide ? wide : &omni_matmul_kernel_avx2();
    }();
    return *best;
}
