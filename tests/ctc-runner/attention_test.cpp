// Attention of the encoder layers as real ggml graphs on the CPU back end: the
// CPU kernel and the block-wise ggml form (the one GPUs run) against a direct
// soft-max computation, for several head widths, block sizes and thread counts.
#include "cpu_matmul.hpp"
#include "network.hpp"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct Inputs {
    int64_t W, T, H;
    std::vector<float> q, k, v;
};

Inputs make_inputs(int64_t W, int64_t T, int64_t H, uint32_t seed) {
    Inputs in{W, T, H, {}, {}, {}};
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (auto *x : {&in.q, &in.k, &in.v}) {
        x->resize(size_t(W * T));
        for (auto &e : *x) e = d(rng);
    }
    return in;
}

// block 0: the CPU kernel; else the ggml form with that many queries a block.
std::vector<float> run(const Inputs &in, int64_t block, int threads) {
    const size_t nodes = 8192;
    ggml_init_params p{};
    p.mem_size = ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false);
    p.no_alloc = true;
    ggml_context *ctx = ggml_init(p);
    ggml_tensor *q = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in.W, in.T);
    ggml_tensor *k = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in.W, in.T);
    ggml_tensor *v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in.W, in.T);
    for (auto *t : {q, k, v}) ggml_set_input(t);
    ggml_tensor *out = block == 0 ? kyo_attention_cpu(ctx, q, k, v, in.H) : omni_attention_blocks(ctx, q, k, v, in.H, block);
    ggml_set_output(out);
    ggml_cgraph *g = ggml_new_graph_custom(ctx, nodes, false);
    ggml_build_forward_expand(g, out);
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
    ggml_backend_tensor_set(q, in.q.data(), 0, ggml_nbytes(q));
    ggml_backend_tensor_set(k, in.k.data(), 0, ggml_nbytes(k));
    ggml_backend_tensor_set(v, in.v.data(), 0, ggml_nbytes(v));
    EXPECT_EQ(ggml_backend_graph_compute(backend, g), GGML_STATUS_SUCCESS);
    std::vector<float> r(size_t(in.W * in.T));
    ggml_backend_tensor_get(out, r.data(), 0, ggml_nbytes(out));
    ggml_gallocr_free(alloc);
    ggml_backend_free(backend);
    ggml_free(ctx);
    return r;
}

// Largest difference from soft-max attention computed directly in 64 bits.
double max_error(const Inputs &in, const std::vector<float> &got) {
    const int64_t D = in.W / in.H;
    double worst = 0;
    std::vector<double> s(size_t(in.T));
    for (int64_t h = 0; h < in.H; ++h)
        for (int64_t m = 0; m < in.T; ++m) {
            double mx = -1e300, sum = 0;
            for (int64_t t = 0; t < in.T; ++t) {
                double a = 0;
                for (int64_t d = 0; d < D; ++d)
                    a += double(in.q[size_t(m * in.W + h * D + d)]) * double(in.k[size_t(t * in.W + h * D + d)]);
                s[size_t(t)] = a;
                mx = std::max(mx, a);
            }
            for (auto &e : s) sum += (e = std::exp(e - mx));
            for (int64_t d = 0; d < D; ++d) {
                double c = 0;
                for (int64_t t = 0; t < in.T; ++t) c += s[size_t(t)] / sum * double(in.v[size_t(t * in.W + h * D + d)]);
                worst = std::max(worst, std::abs(c - double(got[size_t(m * in.W + h * D + d)])));
            }
        }
    return worst;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// kyo_mul_mat of a K x N weight (stored as `type`) and K x M activations, B
// batches; with a bias (B = 1), kyo_linear.
std::vector<float> run_mul_mat(ggml_type type, int64_t K, int64_t N, int64_t M, int64_t B, const std::vector<float> &w,
                               const std::vector<float> &x, int threads, const std::vector<float> *bias = nullptr) {
    ggml_init_params p{};
    p.mem_size = ggml_tensor_overhead() * 16 + ggml_graph_overhead_custom(16, false) + 4096;
    p.no_alloc = true;
    ggml_context *ctx = ggml_init(p);
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    ggml_tensor *tw = ggml_new_tensor_3d(ctx, type, K, N, B);
    ggml_tensor *tx = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, K, M, B);
    ggml_tensor *tb = bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N) : nullptr;
    ggml_backend_buffer_t weights = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (tb) ggml_backend_tensor_set(tb, bias->data(), 0, ggml_nbytes(tb));
    std::vector<ggml_fp16_t> half(w.size());
    ggml_fp32_to_fp16_row(w.data(), half.data(), int64_t(w.size()));
    ggml_backend_tensor_set(tw, type == GGML_TYPE_F16 ? static_cast<const void *>(half.data()) : w.data(), 0,
                            ggml_nbytes(tw));
    ggml_backend_tensor_set(tx, x.data(), 0, ggml_nbytes(tx));
    ggml_tensor *out = tb ? kyo_linear(ctx, tw, tb, tx, kyo_weight_on_host(tw))
                          : kyo_mul_mat(ctx, tw, tx, kyo_weight_on_host(tw));
    EXPECT_EQ(out->op, GGML_OP_CUSTOM);
    ggml_cgraph *g = ggml_new_graph_custom(ctx, 16, false);
    ggml_build_forward_expand(g, out);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
    EXPECT_EQ(ggml_backend_graph_compute(backend, g), GGML_STATUS_SUCCESS);
    std::vector<float> r(size_t(N * M * B));
    ggml_backend_tensor_get(out, r.data(), 0, ggml_nbytes(out));
    ggml_gallocr_free(alloc);
    ggml_backend_buffer_free(weights);
    ggml_backend_free(backend);
    ggml_free(ctx);
    return r;
}

}  // namespace

TEST(MatMul, OwnKernelMatchesDirectProductForAnyThreadCount) {
    struct Case {
        int64_t K, N, M, B;
    };
    // Widths that fill whole panels, part panels, row counts above one task, and batches.
    for (const Case c : {Case{64, 96, 300, 1}, Case{37, 45, 13, 3}, Case{16, 1, 1, 1}, Case{130, 33, 250, 2}}) {
        std::mt19937 rng(uint32_t(c.K * c.N));
        std::normal_distribution<float> d(0.0f, 1.0f);
        std::vector<float> w(size_t(c.K * c.N * c.B)), x(size_t(c.K * c.M * c.B));
        for (auto &e : w) e = ggml_fp16_to_fp32(ggml_fp32_to_fp16(d(rng)));  // exact in 16 bits too
        for (auto &e : x) e = d(rng);
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            const auto one = run_mul_mat(type, c.K, c.N, c.M, c.B, w, x, 1);
            double worst = 0;
            for (int64_t b = 0; b < c.B; ++b)
                for (int64_t m = 0; m < c.M; ++m)
                    for (int64_t n = 0; n < c.N; ++n) {
                        double a = 0;
                        for (int64_t k = 0; k < c.K; ++k)
                            a += double(w[size_t((b * c.N + n) * c.K + k)]) * double(x[size_t((b * c.M + m) * c.K + k)]);
                        worst = std::max(worst, std::abs(a - double(one[size_t((b * c.M + m) * c.N + n)])));
                    }
            EXPECT_LT(worst, 1e-4) << "K=" << c.K << " N=" << c.N << " type " << ggml_type_name(type);
            EXPECT_TRUE(same_bits(run_mul_mat(type, c.K, c.N, c.M, c.B, w, x, 4), one)) << "4 threads K=" << c.K;
            if (c.B == 1) {
                // The bias inside the product rounds as a separate addition would.
                std::vector<float> bias(size_t(c.N)), want(one);
                for (auto &e : bias) e = d(rng);
                for (int64_t m = 0; m < c.M; ++m)
                    for (int64_t n = 0; n < c.N; ++n) want[size_t(m * c.N + n)] += bias[size_t(n)];
                EXPECT_TRUE(same_bits(run_mul_mat(type, c.K, c.N, c.M, 1, w, x, 3, &bias), want)) << "bias K=" << c.K;
            }
        }
    }
}

TEST(Attention, CpuKernelAndBlocksMatchDirectSoftmax) {
    struct Case {
        int64_t W, T, H;
    };
    // Head widths below, at and above a vector panel; key counts that leave a part panel.
    for (const Case c : {Case{18, 70, 3}, Case{64, 45, 2}, Case{128, 33, 2}, Case{16, 1, 4}}) {
        const Inputs in = make_inputs(c.W, c.T, c.H, uint32_t(c.W + c.T));
        const auto cpu1 = run(in, 0, 1);
        EXPECT_LT(max_error(in, cpu1), 2e-5) << "cpu kernel W=" << c.W << " T=" << c.T;
        EXPECT_TRUE(same_bits(run(in, 0, 3), cpu1)) << "3 threads";
        const auto whole = run(in, c.T, 1);
        EXPECT_LT(max_error(in, whole), 2e-5) << "ggml form W=" << c.W << " T=" << c.T;
        // Each query's row is computed alike in any block: the block size changes no bit.
        for (int64_t block : {int64_t(7), c.T - 1})
            if (block >= 1) {
                EXPECT_TRUE(same_bits(run(in, block, 1), whole)) << "block " << block;
            }
    }
}

TEST(Attention, BlockSizeKeepsScoresWithinBudget) {
    // A ten-minute base-model item (about 30000 frames, 12 heads): blocks of
    // queries whose scores stay far below the T x T x heads of whole attention.
    const int64_t T = 30000, H = 12;
    const int64_t block = omni_attention_query_block(T, H);
    EXPECT_GE(block, 1);
    EXPECT_LE(block * T * H * 4, int64_t(64) << 20);
    EXPECT_EQ(omni_attention_query_block(10, 4), 10);
}
