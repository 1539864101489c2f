/*
 * Builds the shared matrix-product kernels for 32-byte vectors and returns their table.
 */
#include "cpu_kernels.hpp"

#define OMNI_VEC_BYTES 32
#define OMNI_PANEL_VECS 2
#define OMNI_PANEL_ROWS 6
#include "matmul_kernels_impl.inc"

const omni_matmul_kernel &omni_matmul_kernel_avx2() {
    static const omni_matmul_kernel k{kPanel, matmul_panel, softmax_row};
    return k;
}
