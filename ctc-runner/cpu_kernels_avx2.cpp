/*
 * Compiles the shared kernel source with 32-byte vectors and the sizes below, and exposes it as
 * the "avx2" table.
 */
#include "cpu_kernels.hpp"

#define OMNI_VEC_BYTES 32
#define OMNI_CONV_FRAMES 6
#define OMNI_POS_CHANNELS 2
#include "cpu_kernels_impl.inc"

const omni_cpu_kernels &omni_cpu_kernels_avx2() {
    static const omni_cpu_kernels k{"avx2", conv_frames, pos_conv_sums};
    return k;
}
