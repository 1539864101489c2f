#include "cpu_kernels.hpp"

#define OMNI_VEC_BYTES 64
#define OMNI_CONV_FRAMES 8
#define OMNI_POS_CHANNELS 4
#include "cpu_kernels_impl.inc"

// Only called after the processor was found to have AVX-512 (cpu_kernels.cpp).
const omni_cpu_kernels &omni_cpu_kernels_avx512_table() {
    static const omni_cpu_kernels k{"avx512", conv_frames, pos_conv_sums};
    return k;
}
