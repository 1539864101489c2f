// CPU parts of the network: the 32-bit feature extractor and the positional
// convolution. Built without floating-point contraction: every output value is
// the same sequence of roundings whatever the thread count or memory layout.
#include "network.hpp"

#include "cpu_kernels.hpp"
#include "numbers.hpp"
#include "status.hpp"

#include <algorithm>
#include <atomic>
#include <immintrin.h>
#include <cmath>
#include <cstdio>
#include <thread>

namespace {

// hardware_concurrency may report 0 when unknown; that is treated as one thread.
int hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : int(n);
}

// Frames per progress step, so that each step stands for about 16777216 units of work; for example
// 512 * 512 * 3 = 786432 per frame gives 21 frames, within the range 1 to 1048576.
int64_t progress_interval(int64_t work_per_frame) {
    if (work_per_frame < 1) return 1;
    return std::clamp<int64_t>(16777216 / work_per_frame, 1, 1048576);
}

// Total work of 16777215 or less runs on one thread; otherwise the count comes from the
// environment variable if it gives at least 1, else from the hardware, and is never above
// `frames`.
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

// Calls omni_progress_step once for every `interval` frames a thread finishes, and once more for a
// partial remainder in finish.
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

// Returns this layer's prepared weights, rebuilding them only when the shapes or sizes changed. A
// change in layer count clears every entry; the returned reference points into feature_cache and
// stays valid only while that vector is not resized.
const omni_w2v2_feature_layer_cache &feature_cache_entry(omni_w2v2_encoder &enc, int i, int32_t in_dim) {
    const auto &l = enc.feature_layers[size_t(i)];
    if (enc.feature_cache.size() != enc.feature_layers.size()) {
        enc.feature_cache.clear();
        enc.feature_cache.resize(enc.feature_layers.size());
    }
    auto &c = enc.feature_cache[size_t(i)];
    ggml_tensor *w = enc.feature_layer(i, "conv.weight");
    const size_t n = size_t(l.dim);
    const size_t K = size_t(l.kernel), I = size_t(in_dim), O = n, IK = I * K;
    // Blocks of 16 outputs, each [in][tap][16] (the layout of cpu_kernels.hpp).
    const size_t blocks = (O + 15) / 16;
    // The cache is reused only when dimensions and every vector size agree, so a partly built
    // entry is never used.
    if (c.in_dim == in_dim && c.out_dim == l.dim && c.kernel == l.kernel && c.conv_weight_t.size() == blocks * 16 * IK &&
        c.conv_bias.size() == n && c.ln_weight.size() == n && c.ln_bias.size() == n)
        return c;
    std::vector<float> copy;
    const float *cw = _otensor_f32_data(w, copy);  // [out][in][tap]
    c.conv_bias = _otensor_to_f32(enc.feature_layer(i, "conv.bias"));
    c.ln_weight = _otensor_to_f32(enc.feature_layer(i, "layer_norm.weight"));
    c.ln_bias = _otensor_to_f32(enc.feature_layer(i, "layer_norm.bias"));
    // Written in its own order, every element once (outputs past O are zero).
    c.conv_weight_t.resize(blocks * 16 * IK);
    float *dst = c.conv_weight_t.data();
    // Destination (b * IK + kk) * 16 + lane takes source o * IK + kk, where kk runs over input
    // channel then tap.
    for (size_t b = 0; b < blocks; ++b)
        for (size_t kk = 0; kk < IK; ++kk)
            for (size_t lane = 0; lane < 16; ++lane) {
                const size_t o = b * 16 + lane;
                *dst++ = o < O ? cw[o * IK + kk] : 0.0f;
            }
    c.in_dim = in_dim;
    c.out_dim = l.dim;
    c.kernel = l.kernel;
    return c;
}

// GELU in its erf form, used by both the feature layers and the positional convolution.
inline float gelu_erf(float y) { return (std::erf(0.70710677f * y) + 1.0f) * (y * 0.5f); }

// Layer normalisation over one frame's channels (64-bit statistics), then the
// exact GELU, in place.
void norm_gelu_frame(float *a, int64_t O, float eps, const omni_w2v2_feature_layer_cache &c) {
    // Mean and population variance (divided by O) are summed in double, and eps is added inside
    // the square root.
    double sum = 0;
    for (int64_t o = 0; o < O; ++o) sum += double(a[o]);
    const double mean = sum / double(O);
    double var = 0;
    for (int64_t o = 0; o < O; ++o) {
        const double d = double(a[o]) - mean;
        var += d * d;
    }
    var /= double(O);
    const double scale = 1.0 / std::sqrt(double(eps) + var);
    for (int64_t o = 0; o < O; ++o) {
        // The normalised value is scaled and shifted in double and rounded to float only once
        // before GELU.
        const float v = float((double(a[o]) - mean) * scale * double(c.ln_weight[size_t(o)]) +
                              double(c.ln_bias[size_t(o)]));
        a[o] = gelu_erf(v);
    }
}

// One layer's prepared run: input channels I, output channels O, kernel K, stride S, its output
// frame count, and its progress interval.
struct FeatureLayerRun {
    const omni_w2v2_feature_layer_cache *cache = nullptr;
    int64_t I = 0, O = 0, K = 0, S = 0, frames = 0, interval = 1;
};

// Output frames of the last feature layer per chunk.
constexpr int64_t kFeatureChunk = 16;

}  // namespace

// Returns T x feature_dim floats in frame-major order and sets `frames` to T; throws RunnerFault
// on bad shapes.
std::vector<float> omni_w2v2_feature_extractor_cpu(omni_w2v2_encoder &enc, const std::vector<float> &samples,
                                                   int32_t &frames) {
    // Shapes and weights of every layer first.
    const size_t L = enc.feature_layers.size();
    std::vector<FeatureLayerRun> layers(L);
    int32_t in_dim = 1;
    int64_t T_in = int64_t(samples.size());
    for (size_t i = 0; i < L; ++i) {
        const auto &l = enc.feature_layers[i];
        // Layer shapes are checked against the actual input length before anything is computed, so
        // a too-short input fails here.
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
        // Taken after this call's own possible resize; later calls keep the size, so earlier
        // pointers stay valid.
        layers[i].cache = &feature_cache_entry(enc, int(i), in_dim);
        layers[i].I = in_dim;
        layers[i].O = l.dim;
        layers[i].K = l.kernel;
        layers[i].S = l.stride;
        // A convolution without padding: for 16000 samples, K = 10 and S = 5 give (16000 - 10) / 5
        // + 1 = 3199 frames; the next layer with K = 3 and S = 2 gives 1599.
        layers[i].frames = (T_in - l.kernel) / l.stride + 1;
        layers[i].interval = progress_interval(int64_t(l.dim) * in_dim * l.kernel);
        in_dim = l.dim;
        T_in = layers[i].frames;
    }
    // The last layer's width must equal feature_dim; this fault ends the run with status 1, not 2.
    if (in_dim != enc.feature_dim) {
        std::fprintf(stderr, "feature dim %d does not match encoder dim %d\n", in_dim, enc.feature_dim);
        throw RunnerFault{1};
    }
    frames = int32_t(T_in);
    // With no layers, each sample is one frame of width 1.
    if (L == 0) return samples;

    // The layers run chunk by chunk of output frames, each chunk through all
    // layers on one thread, from the input frames it needs: the working
    // buffers stay small and in cache. Every frame is computed the same way
    // whatever the chunking, so the result does not depend on the threads.
    std::vector<float> out(size_t(T_in) * size_t(in_dim));
    const int64_t chunks = (T_in + kFeatureChunk - 1) / kFeatureChunk;
    int64_t work = 0;
    // The largest layer's multiply count decides the thread count, passed as frames with a work of
    // 1 each.
    for (const auto &l : layers) work = std::max(work, l.frames * l.O * l.I * l.K);
    const int threads = int(std::min<int64_t>(thread_count(work, 1, "KHA_OMNI_FEATURE_THREADS"), chunks));
    const omni_cpu_kernels &kern = omni_cpu_kernels_best();
    // Chunks are handed out through this counter, so threads take the next free chunk instead of
    // fixed ranges.
    std::atomic<int64_t> next{0};
    const float eps = enc.layer_norm_eps;
    run_split(threads, threads, [&](int64_t, int64_t) {
        std::vector<FrameProgress> progress;
        for (const auto &l : layers) progress.push_back(FrameProgress{l.interval});
        std::vector<std::vector<float>> bufs(L);
        std::vector<int64_t> lo(L), hi(L);
        for (int64_t chunk; (chunk = next.fetch_add(1)) < chunks;) {
            // Output frames of each layer that this chunk needs, last layer first.
            lo[L - 1] = chunk * kFeatureChunk;
            hi[L - 1] = std::min(T_in, lo[L - 1] + kFeatureChunk);
            for (size_t i = L - 1; i > 0; --i) {
                lo[i - 1] = lo[i] * layers[i].S;
                hi[i - 1] = (hi[i] - 1) * layers[i].S + layers[i].K;
            }
            for (size_t i = 0; i < L; ++i) {
                const auto &l = layers[i];
                const int64_t nt = hi[i] - lo[i];
                // Layer 0 reads the samples from lo[0] * S; later layers read the previous buffer,
                // which already starts at the first frame needed.
                const float *x = i == 0 ? samples.data() + lo[0] * l.S : bufs[i - 1].data();
                float *y;
                // The last layer writes straight into its own rows of `out`; chunks never overlap
                // there, so threads need no lock.
                if (i + 1 == L) {
                    y = out.data() + size_t(lo[i]) * size_t(l.O);
                } else {
                    bufs[i].resize(size_t(nt) * size_t(l.O));
                    y = bufs[i].data();
                }
                kern.conv_frames(x, l.S * l.I, l.I, l.K, l.cache->conv_weight_t.data(), l.cache->conv_bias.data(),
                                 l.O, nt, y);
                for (int64_t t = 0; t < nt; ++t) {
                    norm_gelu_frame(y + t * l.O, l.O, eps, *l.cache);
                    progress[i].frame_done();
                }
            }
        }
        // Each thread reports its own remainders once it runs out of chunks.
        for (auto &p : progress) p.finish();
    });
    return out;
}

// X and the result are T x model_dim, frame-major; each output is GELU of the grouped convolution
// plus the input value (a residual).
std::vector<float> omni_w2v2_positional_conv_cpu(omni_w2v2_encoder &enc, const std::vector<float> &X, int32_t T) {
    const int32_t G = enc.num_pos_conv_groups, K = enc.pos_conv_kernel_size, D = enc.model_dim;
    // A zero or negative size, or groups that do not divide model_dim, ends the run with status 2.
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
    // The cache key records the shapes it was built for; with caching off, the weights are rebuilt
    // on every call and stored with a zero key.
    const std::array<int32_t, 4> key{D, G, K, C};
    const bool use_cache = env_is_on_unless_off("KHA_OMNI_POS_CACHE");
    const bool valid = enc.pos_cache_key == key && enc.pos_weight_cache.size() == size_t(ggml_nelements(tv)) &&
                       enc.pos_bias_cache.size() == size_t(D);
    if (!(use_cache && valid)) {
        std::vector<float> g_copy, v_copy;
        const float *g = _otensor_f32_data(tg, g_copy), *v = _otensor_f32_data(tv, v_copy);
        omni_big_vector<float> W(size_t(ggml_nelements(tv)));
        // Per tap j: the sum of squares over output channels, and within each over its input
        // channels, in that order (the loops visit (o, c) in order for every j).
        std::vector<float> norm(static_cast<size_t>(K), 0.0f);
        // The loops run o, then c, then j, so each tap's float sum of squares is added in a fixed
        // order and the weights do not depend on threads.
        for (int32_t o = 0; o < D; ++o)
            for (int32_t c = 0; c < C; ++c) {
                const float *vr = &v[(size_t(o) * C + c) * K];
                for (int32_t j = 0; j < K; ++j) norm[size_t(j)] = norm[size_t(j)] + vr[j] * vr[j];
            }
        for (int32_t j = 0; j < K; ++j) {
            norm[size_t(j)] = std::sqrt(norm[size_t(j)]);
            // A tap whose weights are all zero would divide by zero; dividing by 1 keeps it zero.
            if (norm[size_t(j)] == 0.0f) norm[size_t(j)] = 1.0f;
        }
        for (size_t idx = 0; idx < W.size(); ++idx) {
            // v is stored [o][c][j] with the tap fastest, so the tap is idx % K.
            const size_t j = idx % size_t(K);
            W[idx] = (g[j] * v[idx]) / norm[j];
        }
        enc.pos_weight_cache = std::move(W);
        enc.pos_bias_cache = _otensor_to_f32(tb);
        enc.pos_cache_key = use_cache ? key : std::array<int32_t, 4>{0, 0, 0, 0};
    }
    const omni_big_vector<float> &W = enc.pos_weight_cache;
    const std::vector<float> &bias = enc.pos_bias_cache;

    const bool channel_major = env_is_on_unless_off("KHA_OMNI_POS_CHANNEL_MAJOR");
    // Output frame t reads frames t - p to t - p + K - 1; for K = 128 that is t - 64 to t + 63.
    const int32_t p = K / 2;
    // Channel-major copy with p absent (zero) frames before and K - p after
    // each row, so that every frame reads all K taps from the row.
    const int64_t row = int64_t(T) + K;
    std::vector<float> Xc;
    if (channel_major) {
        Xc.assign(size_t(D) * size_t(row), 0.0f);
        for (int64_t t = 0; t < T; ++t)
            for (int64_t k = 0; k < D; ++k) Xc[size_t(k * row + p + t)] = X[size_t(t * D + k)];
    }
    // For example 1024 * 64 * 128 = 8388608 per frame gives a progress step every 2 frames.
    const int64_t work = int64_t(D) * C * K;
    const int64_t interval = progress_interval(work);
    std::vector<float> Y(size_t(T) * size_t(D));
    // Work items: one group's channels over one block of frames, so a thread
    // keeps one group's weights and input rows in cache. Absent frames count
    // as zero in both layouts: the products are taken and added all the same.
    constexpr int64_t kFrames = 256;
    // For example T = 500 gives 2 blocks, and with G = 16 that is 32 work items.
    const int64_t blocks = (int64_t(T) + kFrames - 1) / kFrames;
    const int64_t items = int64_t(G) * blocks;
    const int threads = int(std::min<int64_t>(thread_count(T, work, "KHA_OMNI_POS_THREADS"), items));
    const omni_cpu_kernels &kern = omni_cpu_kernels_best();
    std::atomic<int64_t> next{0};
    run_split(threads, threads, [&](int64_t, int64_t) {
        FrameProgress progress{interval};
        int64_t frame_share = 0;  // frames done, in 1/G parts
        std::vector<float> acc(size_t(C) * size_t(kFrames));
        for (int64_t item; (item = next.fetch_add(1)) < items;) {
            // Items are ordered group by group, so consecutive items share a group's weights.
            const int64_t g = item / blocks, t0 = (item % blocks) * kFrames;
            const int64_t nb = std::min<int64_t>(kFrames, T - t0), k0 = g * C;
            if (channel_major) {
                kern.pos_conv_sums(Xc.data() + size_t(k0) * size_t(row) + p, row, W.data(), bias.data(), C, K, p,
                                       k0, C, t0, nb, acc.data());
            } else {
                // The plain path adds the bias, then every product in order of c and then j,
                // including zero products for absent frames, so it rounds in the same order as the
                // padded path.
                for (int64_t i = 0; i < C; ++i)
                    for (int64_t t = t0; t < t0 + nb; ++t) {
                        const int64_t k = k0 + i;
                        float a = bias[size_t(k)];
                        for (int64_t c = 0; c < C; ++c) {
                            const float *wk = &W[(size_t(k) * C + size_t(c)) * K];
                            for (int64_t j = 0; j < K; ++j) {
                                const int64_t m = t - p + j;
                                const float x = m >= 0 && m < T ? X[size_t(m * D + k0 + c)] : 0.0f;
                                a = a + wk[j] * x;
                            }
                        }
                        // acc holds the group's C channels, each as nb consecutive frames.
                        acc[size_t(i * nb + t - t0)] = a;
                    }
            }
            for (int64_t i = 0; i < C; ++i)
                for (int64_t t = t0; t < t0 + nb; ++t) {
                    const size_t at = size_t(t * D + k0 + i);
                    // GELU is applied to the sum, and the input value is added afterwards.
                    Y[at] = gelu_erf(acc[size_t(i * nb + t - t0)]) + X[at];
                }
            // One item covers nb frames of one group out of G; for nb = 256 and G = 16 that counts
            // as 16 whole frames of progress.
            frame_share += nb;
            for (; frame_share >= G; frame_share -= G) progress.frame_done();
        }
        progress.finish();
    });
    return Y;
}
