// Matrix-product and soft-max kernels, built once per instruction set and
// chosen at run time from what the processor has (AVX2 at least).
#pragma once

#include <cstdint>

// Matrix products: a panel of `panel` columns, row k of it at wp + k*ldw,
// against M rows of x: c[m*ldc + n] = the sum over k of wp[k*ldw + n] *
// x[m*ldx + k] for n < nvalid (all `panel` values of a row are read), summed
// in k order (products and sums may fuse).
struct kyo_matmul_kernel {
    int64_t panel;
    void (*run)(const float *wp, int64_t ldw, int64_t K, const float *x, int64_t ldx, int64_t M, float *c,
                int64_t ldc, int64_t nvalid);
    // Soft-max of n values in place: exp(v - max) / their sum.
    void (*softmax_row)(float *row, int64_t n);
};

const kyo_matmul_kernel &kyo_matmul_kernel_best();
const kyo_matmul_kernel &kyo_matmul_kernel_avx2();
const kyo_matmul_kernel *kyo_matmul_kernel_avx512();

// True when the processor (and the system) runs AVX-512F code.
bool kyo_cpu_has_avx512();
