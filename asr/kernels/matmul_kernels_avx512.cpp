#include "matmul_kernels.hpp"

#define OMNI_VEC_BYTES 64
#define OMNI_PANEL_VECS 2
#define OMNI_PANEL_ROWS 12
#include "matmul_kernels_impl.inc"

// Only called after the processor was found to have AVX-512 (cpu_kernels.cpp).
const kyo_matmul_kernel &kyo_matmul_kernel_avx512_table() {
    static const kyo_matmul_kernel k{kPanel, matmul_panel, softmax_row};
    return k;
}
