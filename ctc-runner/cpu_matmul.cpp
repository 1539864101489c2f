/*
 * Sends matrix products either to ggml_mul_mat or to a custom ggml op that packs a's rows into
 * zero-padded panels and runs the selected matmul kernel. The op splits the work into tasks over
 * batch, panel and row block, and each thread takes every nth task.
 */
#include "cpu_matmul.hpp"

#include "cpu_kernels.hpp"

#include "ggml-backend.h"

#include <algorithm>
#include <vector>

namespace {

// Rows of b per task, so that a few panels still spread over all threads.
constexpr int64_t kRowsPerTask = 240;

// One output element is one thread's sum over k in order, so the result does
// not depend on the thread count.
void mul_mat_op(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *a = dst->src[0], *b = dst->src[1];
    const omni_matmul_kernel &kern = omni_matmul_kernel_best();
    // For example, N=100 with P=16 gives 7 panels, the last with nv=4; M=500 gives row tasks of
    // 240, 240 and 20 rows.
    const int64_t K = a->ne[0], N = a->ne[1], M = b->ne[1], B = a->ne[2], P = kern.panel;
    const int64_t panels = (N + P - 1) / P, row_tasks = (M + kRowsPerTask - 1) / kRowsPerTask;
    // This packed panel is laid out k-major with P columns; packed records which batch-panel it
    // holds, so consecutive tasks on the same panel skip repacking.
    thread_local std::vector<float> wp;
    wp.resize(size_t(K * P));
    int64_t packed = -1;
    for (int64_t task = ith; task < B * panels * row_tasks; task += nth) {
        const int64_t bp = task / row_tasks, m0 = (task % row_tasks) * kRowsPerTask;
        const int64_t bi = bp / panels, n0 = (bp % panels) * P, nv = std::min(P, N - n0);
        if (bp != packed) {
            const char *rows = static_cast<const char *>(a->data) + bi * a->nb[2];
            for (int64_t n = 0; n < P; ++n) {
                if (n < nv) {
                    const float *r = reinterpret_cast<const float *>(rows + (n0 + n) * a->nb[1]);
                    for (int64_t k = 0; k < K; ++k) wp[size_t(k * P + n)] = r[k];
                } else {
                    // Columns past nv are zeroed, so the kernel always reads a full panel while
                    // only nv columns are written to c.
                    for (int64_t k = 0; k < K; ++k) wp[size_t(k * P + n)] = 0.0f;
                }
            }
            packed = bp;
        }
        const auto *x = reinterpret_cast<const float *>(static_cast<const char *>(b->data) + bi * b->nb[2] +
                                                        m0 * b->nb[1]);
        auto *c = reinterpret_cast<float *>(static_cast<char *>(dst->data) + bi * dst->nb[2] + m0 * dst->nb[1]) + n0;
        kern.run(wp.data(), K, x, int64_t(b->nb[1] / sizeof(float)), std::min(kRowsPerTask, M - m0), c,
                 int64_t(dst->nb[1] / sizeof(float)), nv);
    }
}

}  // namespace

// True only for a non-null tensor whose buffer exists and is in host memory.
bool omni_weight_on_host(const ggml_tensor *w) { return w && w->buffer && ggml_backend_buffer_is_host(w->buffer); }

ggml_tensor *omni_mul_mat(ggml_context *ctx, ggml_tensor *a, ggml_tensor *b, bool on_host) {
    // The custom path needs host F32 operands with contiguous rows, equal K and batch sizes, and
    // no fourth dimension.
    const bool ours = on_host && a->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 && a->ne[0] == b->ne[0] &&
                      a->ne[2] == b->ne[2] && a->ne[3] == 1 && b->ne[3] == 1 && a->nb[0] == sizeof(float) &&
                      b->nb[0] == sizeof(float);
    if (!ours) return ggml_mul_mat(ctx, a, b);
    ggml_tensor *args[2] = {a, b};
    // The output is N x M x B, and GGML_N_TASKS_MAX lets ggml run the op on all its threads.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[1], b->ne[1], a->ne[2], 1, args, 2, mul_mat_op, GGML_N_TASKS_MAX,
                          nullptr);
}
