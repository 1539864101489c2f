// Inner loops of the CPU network code (feature extractor convolutions and the
// positional convolution), built once per instruction set and chosen at run
// time from what the processor has. Every variant takes each product and sum
// as a separate 32-bit operation in the same order, so all give the same bits.
#pragma once

#include <cstdint>

struct omni_cpu_kernels {
    const char *name;
    // One convolution layer over nt output frames: y[t*O + o] = bias[o] + the
    // sum over input channels c, then taps j, of x[t*in_stride + j*I + c] * W,
    // summed in that order, W being the weight of output o, channel c, tap j,
    // stored in blocks of 16 outputs: wt[((o/16)*I*K + c*K + j)*16 + o%16].
    void (*conv_frames)(const float *x, int64_t in_stride, int64_t I, int64_t K, const float *wt, const float *bias,
                        int64_t O, int64_t nt, float *y);
    // Grouped convolution sums for output channels k0 .. k0+nk-1 (one group,
    // whose input rows of `row` floats start at xc) and frames t0 .. t0+nt-1,
    // every tap readable (rows padded): acc[i*nt + f] = bias[k0+i] + the sum
    // over c, then j, of w[((k0+i)*C + c)*K + j] * xc[c*row + t0 - p + j + f].
    void (*pos_conv_sums)(const float *xc, int64_t row, const float *w, const float *bias, int64_t C, int64_t K,
                              int64_t p, int64_t k0, int64_t nk, int64_t t0, int64_t nt, float *acc);
};

// The fastest variant this processor runs (AVX2 at least).
const omni_cpu_kernels &omni_cpu_kernels_best();
// The AVX2 variant, and the AVX-512 one when the processor has it (else null).
const omni_cpu_kernels &omni_cpu_kernels_avx2();
const omni_cpu_kernels *omni_cpu_kernels_avx512();
