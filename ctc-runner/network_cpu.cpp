// CPU parts of the network: the 32-bit feature extractor and the positional
// convolution. Built without floating-point contraction: every output value is
// the same sequence of roundings whatever the thread count or memory layout.
#include "network.hpp"

#include "numbers.hpp"
#include "status.hpp"

#include <algorithm>
#include <immintrin.h>
#include <cmath>
#include <cstdio>
#include <thread>

namespace {

int hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : int(n);
}

int64_t progress_interval(int64_t work_per_frame) {
    if (work_per_frame < 1) return 1;
    return std::clamp<int64_t>(16777216 / work_per_frame, 1, 1048576);
}

int thread_count(int64_t frames, int64_t work_per_frame, const char *env) {
    if (frames * work_per_frame <= 16777215) return 1;
    int n = env_thread_count(env);
    if (n < 1) n = hardware_threads();
    return int(std::min<int64_t>(n, frames));
}

// Runs fn(begin, end) over [0, frames) on `threads` threads; the calling thread takes the first range.
template <typename Fn>
void run_split(int64_t frames, int threads, Fn fn) {
    if (threads <= 1) {
        fn(int64_t(0), frames);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(size_t(threads - 1));
    for (int u = 1; u < threads; ++u)
        workers.emplace_back(fn, int64_t(u) * frames / threads, int64_t(u + 1) * frames / threads);
    fn(int64_t(0), frames / threads);
    for (auto &w : workers) w.join();
}

struct FrameProgress {
    int64_t interval, count = 0;
    void frame_done() {
        if (++count >= interval) {
            omni_progress_step();
            count = 0;
        }
    }
    void finish() {
        if (count > 0) omni_progress_step();
    }
};

const omni_w2v2_feature_layer_cache &feature_cache_entry(omni_w2v2_encoder &enc, int i, int32_t in_dim) {
    const auto &l = enc.feature_layers[size_t(i)];
    if (enc.feature_cache.size() != enc.feature_layers.size()) {
        enc.feature_cache.clear();
        enc.feature_cache.resize(enc.feature_layers.size());
    }
    auto &c = enc.feature_cache[size_t(i)];
    ggml_tensor *w = enc.feature_layer(i, "conv.weight");
    const size_t n = size_t(l.dim);
    if (c.in_dim == in_dim && c.out_dim == l.dim && c.kernel == l.kernel &&
        c.conv_weight.size() == size_t(ggml_nelements(w)) && c.conv_bias.size() == n && c.ln_weight.size() == n &&
        c.ln_bias.size() == n)
        return c;
    c.conv_weight = _otensor_to_f32(w);
    c.conv_bias = _otensor_to_f32(enc.feature_layer(i, "conv.bias"));
    c.ln_weight = _otensor_to_f32(enc.feature_layer(i, "layer_norm.weight"));
    c.ln_bias = _otensor_to_f32(enc.feature_layer(i, "layer_norm.bias"));
    const size_t K = size_t(l.kernel), I = size_t(in_dim), O = n;
    c.conv_weight_t.assign(c.conv_weight.size(), 0.0f);
    for (size_t o = 0; o < O; ++o)
        for (size_t ci = 0; ci < I; ++ci)
            for (size_t j = 0; j < K; ++j) c.conv_weight_t[(ci * K + j) * O + o] = c.conv_weight[(o * I + ci) * K + j];
    c.in_dim = in_dim;
    c.out_dim = l.dim;
    c.kernel = l.kernel;
    return c;
}

inline float gelu_erf(float y) { return (std::erf(0.70710677f * y) + 1.0f) * (y * 0.5f); }

}  // namespace

std::vector<float> omni_w2v2_feature_extractor_cpu(omni_w2v2_encoder &enc, const std::vector<float> &samples,
                                                   int32_t &frames) {
    std::vector<float> x = samples;
    int32_t in_dim = 1;
    int64_t T_in = int64_t(samples.size());
    for (size_t i = 0; i < enc.feature_layers.size(); ++i) {
        const auto &l = enc.feature_layers[i];
        omni_feature_layer_shape_check(int(i), T_in, in_dim, l);
        ggml_tensor *w = enc.feature_layer(int(i), "conv.weight");
        ggml_tensor *b = enc.feature_layer(int(i), "conv.bias");
        ggml_tensor *g = enc.feature_layer(int(i), "layer_norm.weight");
        ggml_tensor *be = enc.feature_layer(int(i), "layer_norm.bias");
        if (w->ne[0] != l.kernel || w->ne[1] != in_dim || w->ne[2] != l.dim || ggml_nelements(b) != l.dim ||
            ggml_nelements(g) != l.dim || ggml_nelements(be) != l.dim) {
            std::fprintf(stderr,
                         "bad feature layer tensors: layer=%d weight=[%lld,%lld,%lld] bias=[%lld] ln=[%lld,%lld] "
                         "expected kernel=%d in_dim=%d out_dim=%d\n",
                         int(i), (long long)w->ne[0], (long long)w->ne[1], (long long)w->ne[2],
                         (long long)ggml_nelements(b), (long long)ggml_nelements(g), (long long)ggml_nelements(be),
                         l.kernel, in_dim, l.dim);
            throw RunnerFault{2};
        }
        const auto &c = feature_cache_entry(enc, int(i), in_dim);
        const int64_t T_out = (T_in - l.kernel) / l.stride + 1;
        const int64_t O = l.dim, I = in_dim, K = l.kernel, S = l.stride;
        std::vector<float> y(size_t(T_out * O), 0.0f);
        const int64_t work = O * I * K;
        const int64_t interval = progress_interval(work);
        const int threads = thread_count(T_out, work, "KHA_OMNI_FEATURE_THREADS");
        const float eps = enc.layer_norm_eps;
        run_split(T_out, threads, [&](int64_t begin, int64_t end) {
            FrameProgress progress{interval};
            std::vector<float> acc(static_cast<size_t>(O));
            for (int64_t t = begin; t < end; ++t) {
                for (int64_t o = 0; o < O; ++o) acc[size_t(o)] = c.conv_bias[size_t(o)];
                for (int64_t ci = 0; ci < I; ++ci) {
                    for (int64_t j = 0; j < K; ++j) {
                        const float xv = x[size_t((t * S + j) * I + ci)];
                        const float *wt = &c.conv_weight_t[size_t((ci * K + j) * O)];
                        float *a = acc.data();
                        for (int64_t o = 0; o < O; ++o) a[o] = a[o] + xv * wt[o];
                    }
                }
                double sum = 0;
                for (int64_t o = 0; o < O; ++o) sum += double(acc[size_t(o)]);
                const double mean = sum / double(O);
                double var = 0;
                for (int64_t o = 0; o < O; ++o) {
                    const double d = double(acc[size_t(o)]) - mean;
                    var += d * d;
                }
                var /= double(O);
                const double scale = 1.0 / std::sqrt(double(eps) + var);
                float *out = &y[size_t(t * O)];
                for (int64_t o = 0; o < O; ++o) {
                    const float v = float((double(acc[size_t(o)]) - mean) * scale * double(c.ln_weight[size_t(o)]) +
                                          double(c.ln_bias[size_t(o)]));
                    out[o] = gelu_erf(v);
                }
                progress.frame_done();
            }
            progress.finish();
        });
        x.swap(y);
        in_dim = l.dim;
        T_in = T_out;
    }
    if (in_dim != enc.feature_dim) {
        std::fprintf(stderr, "feature dim %d does not match encoder dim %d\n", in_dim, enc.feature_dim);
        throw RunnerFault{1};
    }
    frames = int32_t(T_in);
    return x;
}

std::vector<float> omni_w2v2_positional_conv_cpu(omni_w2v2_encoder &enc, const std::vector<float> &X, int32_t T) {
    const int32_t G = enc.num_pos_conv_groups, K = enc.pos_conv_kernel_size, D = enc.model_dim;
    if (G < 1 || D < 1 || K < 1 || T < 1 || D % G != 0) {
        std::fprintf(stderr, "bad positional conv shape: frames=%d model_dim=%d groups=%d kernel=%d\n", T, D, G, K);
        throw RunnerFault{2};
    }
    const int32_t C = D / G;
    ggml_tensor *tg = enc.frontend("pos_encoder.conv.weight_g");
    ggml_tensor *tv = enc.frontend("pos_encoder.conv.weight_v");
    ggml_tensor *tb = enc.frontend("pos_encoder.conv.bias");
    if (tg->ne[0] != K || tv->ne[0] != K || tv->ne[1] != C || tv->ne[2] != D || ggml_nelements(tb) != D) {
        std::fprintf(stderr,
                     "bad positional conv tensors: g=[%lld,%lld,%lld] v=[%lld,%lld,%lld] bias=[%lld] expected "
                     "kernel=%d in_per_group=%d model_dim=%d\n",
                     (long long)tg->ne[0], (long long)tg->ne[1], (long long)tg->ne[2], (long long)tv->ne[0],
                     (long long)tv->ne[1], (long long)tv->ne[2], (long long)ggml_nelements(tb), K, C, D);
        throw RunnerFault{2};
    }
    const std::array<int32_t, 4> key{D, G, K, C};
    const bool use_cache = env_is_on_unless_off("KHA_OMNI_POS_CACHE");
    const bool valid = enc.pos_cache_key == key && enc.pos_weight_cache.size() == size_t(ggml_nelements(tv)) &&
                       enc.pos_bias_cache.size() == size_t(D);
    if (!(use_cache && valid)) {
        const std::vector<float> g = _otensor_to_f32(tg), v = _otensor_to_f32(tv);
        std::vector<float> W(v.size());
        // Per tap j: the sum of squares over output channels, and within each over its input
        // channels, in that order (the loops visit (o, c) in order for every j).
        std::vector<float> norm(static_cast<size_t>(K), 0.0f);
        for (int32_t o = 0; o < D; ++o)
            for (int32_t c = 0; c < C; ++c) {
                const float *vr = &v[(size_t(o) * C + c) * K];
                for (int32_t j = 0; j < K; ++j) norm[size_t(j)] = norm[size_t(j)] + vr[j] * vr[j];
            }
        for (int32_t j = 0; j < K; ++j) {
            norm[size_t(j)] = std::sqrt(norm[size_t(j)]);
            if (norm[size_t(j)] == 0.0f) norm[size_t(j)] = 1.0f;
        }
        for (size_t idx = 0; idx < W.size(); ++idx) {
            const size_t j = idx % size_t(K);
            W[idx] = (g[j] * v[idx]) / norm[j];
        }
        enc.pos_weight_cache = std::move(W);
        enc.pos_bias_cache = _otensor_to_f32(tb);
        enc.pos_cache_key = use_cache ? key : std::array<int32_t, 4>{0, 0, 0, 0};
    }
    const std::vector<float> &W = enc.pos_weight_cache;
    const std::vector<float> &bias = enc.pos_bias_cache;

    const bool channel_major = env_is_on_unless_off("KHA_OMNI_POS_CHANNEL_MAJOR");
    std::vector<float> Xc;
    if (channel_major) {
        Xc.resize(size_t(D) * size_t(T));
        for (int64_t t = 0; t < T; ++t)
            for (int64_t k = 0; k < D; ++k) Xc[size_t(k * T + t)] = X[size_t(t * D + k)];
    }
    const int64_t work = int64_t(D) * C * K;
    const int64_t interval = progress_interval(work);
    const int threads = thread_count(T, work, "KHA_OMNI_POS_THREADS");
    const int32_t p = K / 2;
    std::vector<float> Y(size_t(T) * size_t(D));
    constexpr int64_t kBlock = 64;
    run_split(T, threads, [&](int64_t begin, int64_t end) {
        FrameProgress progress{interval};
        float acc[kBlock];
        for (int64_t t0 = begin; t0 < end; t0 += kBlock) {
            const int64_t nb = std::min<int64_t>(kBlock, end - t0);
            for (int64_t k = 0; k < D; ++k) {
                const int64_t s = int64_t(C) * (k / C);
                const bool interior = channel_major && nb == kBlock && t0 - p >= 0 && t0 + kBlock - 1 - p + K - 1 < T;
                if (interior) {
                    // Every tap of every frame of the block is inside the sequence: 64 sums in eight
                    // registers; a multiply then an add, the same roundings in the same order as below.
                    __m256 a[8];
                    for (int r = 0; r < 8; ++r) a[r] = _mm256_set1_ps(bias[size_t(k)]);
                    for (int64_t c = 0; c < C; ++c) {
                        const float *wk = &W[(size_t(k) * C + size_t(c)) * K];
                        const float *xr = Xc.data() + size_t((s + c) * T + t0 - p);
                        for (int64_t j = 0; j < K; ++j) {
                            const __m256 w = _mm256_set1_ps(wk[j]);
                            const float *x = xr + j;
                            for (int r = 0; r < 8; ++r)
                                a[r] = _mm256_add_ps(a[r], _mm256_mul_ps(w, _mm256_loadu_ps(x + 8 * r)));
                        }
                    }
                    for (int r = 0; r < 8; ++r) _mm256_storeu_ps(acc + 8 * r, a[r]);
                }
                if (!interior) for (int64_t i = 0; i < nb; ++i) acc[i] = bias[size_t(k)];
                for (int64_t c = 0; c < C && !interior; ++c) {
                    const float *wk = &W[(size_t(k) * C + size_t(c)) * K];
                    for (int64_t j = 0; j < K; ++j) {
                        // Frames of this block whose input m = t - p + j lies inside [0, T).
                        const int64_t lo = std::max<int64_t>(0, p - j - t0);
                        const int64_t hi = std::min<int64_t>(nb, int64_t(T) + p - j - t0);
                        const float w = wk[j];
                        if (channel_major) {
                            const float *xr = Xc.data() + size_t((s + c) * T);
                            const int64_t off = t0 - p + j;
                            for (int64_t i = lo; i < hi; ++i) acc[i] = acc[i] + w * xr[i + off];
                        } else {
                            for (int64_t i = lo; i < hi; ++i)
                                acc[i] = acc[i] + w * X[size_t((t0 + i - p + j) * D + s + c)];
                        }
                    }
                }
                for (int64_t i = 0; i < nb; ++i) {
                    const float a = acc[i];
                    Y[size_t((t0 + i) * D + k)] = gelu_erf(a) + X[size_t((t0 + i) * D + k)];
                }
            }
            for (int64_t i = 0; i < nb; ++i) progress.frame_done();
        }
        progress.finish();
    });
    return Y;
}
