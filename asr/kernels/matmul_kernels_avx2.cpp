/*
 * Compiles the shared kernel source with 32-byte vector and 6-row, 2-vector panel settings, and
 * returns one static kernel table.
 */
#include "matmul_kernels.hpp"

#define OMNI_VEC_BYTES 32
#define OMNI_PANEL_VECS 2
#define OMNI_PANEL_ROWS 6
#include "matmul_kernels_impl.inc"

const kyo_matmul_kernel &kyo_matmul_kernel_avx2() {
    static const kyo_matmul_kernel k{kPanel, matmul_panel, softmax_row};
    return k;
}
