#include "cpu_matmul.hpp"

#include "matmul_kernels.hpp"

#include "ggml-backend.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Tasks of one operation handed out to whichever thread asks first, so a
// thread that the system holds back does not hold the others up. The last
// thread to finish resets the counter for the graph's next run.
struct TaskQueue {
    std::atomic<int64_t> next{0};
    std::atomic<int> finished{0};
    int64_t heads = 0;

    int64_t take() { return next.fetch_add(1, std::memory_order_relaxed); }
    void done(int nth) {
        if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
            next.store(0, std::memory_order_relaxed);
            finished.store(0, std::memory_order_release);
        }
    }
};

TaskQueue *new_queue(ggml_context *ctx, int64_t heads) {
    auto *q = new (ggml_new_buffer(ctx, sizeof(TaskQueue))) TaskQueue;
    q->heads = heads;
    return q;
}

// Rows of b per task, so that a few panels still spread over all threads.
constexpr int64_t kRowsPerTask = 240;
// Queries per attention task: their scores over all keys stay in the core's cache.
constexpr int64_t kQueriesPerTask = 48;

// Rows n0 .. n0+nv-1 of a (K values each, 32- or 16-bit floats, rows nb1
// bytes apart) as a panel wp[k*P + n], zero beyond nv; written in runs of k
// so the stores stay in cache.
void pack_panel(const char *rows, size_t nb1, bool f16, int64_t n0, int64_t nv, int64_t K, int64_t P, float *wp) {
    constexpr int64_t kRun = 64;
    float tmp[kRun];
    for (int64_t k0 = 0; k0 < K; k0 += kRun) {
        const int64_t k1 = std::min(K, k0 + kRun);
        for (int64_t n = 0; n < P; ++n) {
            if (n < nv) {
                const char *r = rows + (n0 + n) * nb1;
                const float *src;
                if (f16) {
                    ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(r) + k0, tmp, k1 - k0);
                    src = tmp - k0;
                } else {
                    src = reinterpret_cast<const float *>(r);
                }
                for (int64_t k = k0; k < k1; ++k) wp[k * P + n] = src[k];
            } else {
                for (int64_t k = k0; k < k1; ++k) wp[k * P + n] = 0.0f;
            }
        }
    }
}

// One output element is one thread's sum over k in order, so the result does
// not depend on the thread count.
void mul_mat_op(ggml_tensor *dst, int, int nth, void *userdata) {
    auto *queue = static_cast<TaskQueue *>(userdata);
    const ggml_tensor *a = dst->src[0], *b = dst->src[1];
    const float *bias = dst->src[2] ? static_cast<const float *>(dst->src[2]->data) : nullptr;
    const kyo_matmul_kernel &kern = kyo_matmul_kernel_best();
    const int64_t K = a->ne[0], N = a->ne[1], M = b->ne[1], B = a->ne[2], P = kern.panel;
    const int64_t panels = (N + P - 1) / P, row_tasks = (M + kRowsPerTask - 1) / kRowsPerTask;
    thread_local std::vector<float> wp;
    wp.resize(size_t(K * P));
    int64_t packed = -1;
    for (int64_t task; (task = queue->take()) < B * panels * row_tasks;) {
        const int64_t bp = task / row_tasks, m0 = (task % row_tasks) * kRowsPerTask;
        const int64_t bi = bp / panels, n0 = (bp % panels) * P, nv = std::min(P, N - n0);
        if (bp != packed) {
            pack_panel(static_cast<const char *>(a->data) + bi * a->nb[2], a->nb[1], a->type == GGML_TYPE_F16, n0, nv,
                       K, P, wp.data());
            packed = bp;
        }
        const auto *x = reinterpret_cast<const float *>(static_cast<const char *>(b->data) + bi * b->nb[2] +
                                                        m0 * b->nb[1]);
        auto *c = reinterpret_cast<float *>(static_cast<char *>(dst->data) + bi * dst->nb[2] + m0 * dst->nb[1]) + n0;
        const int64_t rows = std::min(kRowsPerTask, M - m0), ldc = int64_t(dst->nb[1] / sizeof(float));
        kern.run(wp.data(), P, K, x, int64_t(b->nb[1] / sizeof(float)), rows, c, ldc, nv);
        if (bias) {
            // The same single rounding as a separate addition of the bias.
            for (int64_t m = 0; m < rows; ++m)
                for (int64_t n = 0; n < nv; ++n) c[m * ldc + n] = c[m * ldc + n] + bias[n0 + n];
        }
    }
    queue->done(nth);
}

// Exact attention: for each head and each block of queries, the scores over
// all keys, their soft-max and the weighted sum of the values, all in the
// thread's own buffers. Each query row is computed by one thread the same way
// whatever the thread count.
void attention_op(ggml_tensor *dst, int, int nth, void *userdata) {
    auto *queue = static_cast<TaskQueue *>(userdata);
    const ggml_tensor *q = dst->src[0], *kt = dst->src[1], *v = dst->src[2];
    const kyo_matmul_kernel &kern = kyo_matmul_kernel_best();
    const int64_t H = queue->heads;
    const int64_t W = q->ne[0], T = q->ne[1], D = W / H, P = kern.panel;
    const float *qd = static_cast<const float *>(q->data);
    const float *ktd = static_cast<const float *>(kt->data);  // [T keys][W], key fastest
    const float *vd = static_cast<const float *>(v->data);    // [W][T], channel fastest
    float *out = static_cast<float *>(dst->data);              // [W][T], channel fastest
    const int64_t blocks = (T + kQueriesPerTask - 1) / kQueriesPerTask;
    thread_local std::vector<float> scores, panel, values;
    scores.resize(size_t(kQueriesPerTask * T));
    panel.resize(size_t(D * P));
    // Values are read in panels of P channels: a head narrower than a whole
    // number of panels is copied, padded with zeros, first.
    const bool pad_values = D % P != 0;
    const int64_t Dp = (D + P - 1) / P * P;
    int64_t padded_head = -1;
    for (int64_t task; (task = queue->take()) < H * blocks;) {
        const int64_t h = task / blocks, m0 = (task % blocks) * kQueriesPerTask;
        const int64_t R = std::min(kQueriesPerTask, T - m0);
        const float *qrows = qd + m0 * W + h * D;  // query m: qrows + m*W
        const float *khead = ktd + h * D * T;      // channel d of key t: khead[d*T + t]
        for (int64_t t0 = 0; t0 < T; t0 += P) {
            const int64_t nv = std::min(P, T - t0);
            const float *wp = khead + t0;
            int64_t ldw = T;
            if (nv < P) {
                for (int64_t d = 0; d < D; ++d) {
                    std::memcpy(&panel[size_t(d * P)], khead + d * T + t0, size_t(nv) * sizeof(float));
                    std::fill(panel.begin() + d * P + nv, panel.begin() + (d + 1) * P, 0.0f);
                }
                wp = panel.data();
                ldw = P;
            }
            kern.run(wp, ldw, D, qrows, W, R, scores.data() + t0, T, nv);
        }
        for (int64_t m = 0; m < R; ++m) kern.softmax_row(scores.data() + m * T, T);
        const float *vhead = vd + h * D;  // channel d of value t: vhead[t*W + d]
        int64_t ldv = W;
        if (pad_values) {
            if (padded_head != h) {
                values.assign(size_t(T * Dp), 0.0f);
                for (int64_t t = 0; t < T; ++t)
                    std::memcpy(&values[size_t(t * Dp)], vhead + t * W, size_t(D) * sizeof(float));
                padded_head = h;
            }
            vhead = values.data();
            ldv = Dp;
        }
        for (int64_t d0 = 0; d0 < D; d0 += P)
            kern.run(vhead + d0, ldv, T, scores.data(), T, R, out + m0 * W + h * D + d0, W, std::min(P, D - d0));
    }
    queue->done(nth);
}

}  // namespace

bool kyo_weight_on_host(const ggml_tensor *w) { return w && w->buffer && ggml_backend_buffer_is_host(w->buffer); }

namespace {

bool own_product(const ggml_tensor *a, const ggml_tensor *b, bool on_host) {
    return on_host && (a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16) && b->type == GGML_TYPE_F32 &&
           a->ne[0] == b->ne[0] && a->ne[2] == b->ne[2] && a->ne[3] == 1 && b->ne[3] == 1 &&
           a->nb[0] == ggml_type_size(a->type) && b->nb[0] == sizeof(float);
}

ggml_tensor *own_product_op(ggml_context *ctx, ggml_tensor *a, ggml_tensor *b, ggml_tensor *bias) {
    ggml_tensor *args[3] = {a, b, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[1], b->ne[1], a->ne[2], 1, args, bias ? 3 : 2, mul_mat_op,
                          GGML_N_TASKS_MAX, new_queue(ctx, 0));
}

}  // namespace

ggml_tensor *kyo_mul_mat(ggml_context *ctx, ggml_tensor *a, ggml_tensor *b, bool on_host) {
    return own_product(a, b, on_host) ? own_product_op(ctx, a, b, nullptr) : ggml_mul_mat(ctx, a, b);
}

ggml_tensor *kyo_linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *bias, ggml_tensor *x, bool on_host) {
    const bool fused = own_product(w, x, on_host) && w->ne[2] == 1 && bias->type == GGML_TYPE_F32 &&
                       ggml_is_contiguous(bias) && ggml_nelements(bias) == w->ne[1];
    return fused ? own_product_op(ctx, w, x, bias) : ggml_add(ctx, kyo_mul_mat(ctx, w, x, on_host), bias);
}

ggml_tensor *kyo_attention_cpu(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int64_t heads) {
    ggml_tensor *kt = ggml_cont(ctx, ggml_transpose(ctx, k));
    ggml_tensor *args[3] = {q, kt, v};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[1], 1, 1, args, 3, attention_op, GGML_N_TASKS_MAX,
                          new_queue(ctx, heads));
}
