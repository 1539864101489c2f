/*
 * Runs one transcription through the network stage by stage and returns the result with per-stage
 * timings. The samples are normalised in place, turned into feature frames by a ggml graph or on
 * the CPU, projected, passed through the CPU positional convolution, then through one graph
 * holding the encoder layers, final norm and CTC projection, and finally decoded greedily when
 * asked. Each graph is built in its own metadata-only context and handed to compute_graph, which
 * allocates it on the back end, uploads the input, runs it whole or in slices between recorded
 * layer boundaries, and reads the output back. omni_progress_step fires once per stage and once
 * per slice; any stage failure prints a message and throws RunnerFault.
 */
#include "transcribe.hpp"

#include "ctc_decode.hpp"
#include "gguf_loader_bridge.hpp"
#include "network.hpp"
#include "status.hpp"

#include "ggml-alloc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>

namespace {

// The graph under construction and the node count recorded after each layer; each count is the end
// of one slice that run_graph computes on its own.
struct GraphBuild {
    ggml_cgraph *graph = nullptr;
    std::vector<int> boundaries;
};

// Expands the graph up to t, then records the node count. If the first layer brings the graph to
// 12 nodes and the second to 25, boundaries become {12, 25}.
void record_layer_boundary(ggml_tensor *t, void *arg) {
    auto *b = static_cast<GraphBuild *>(arg);
    ggml_build_forward_expand(b->graph, t);
    b->boundaries.push_back(ggml_graph_n_nodes(b->graph));
}

struct CtxFree {
    void operator()(ggml_context *c) const { ggml_free(c); }
};
using CtxPtr = std::unique_ptr<ggml_context, CtxFree>;

// The context holds only tensor headers and the graph (no_alloc), so its size is the per-tensor
// overhead times nodes, plus the graph overhead and margin; tensor data is placed later by the
// graph allocator.
CtxPtr graph_context(size_t nodes, size_t margin) {
    ggml_init_params p{};
    p.mem_size = ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false) + margin;
    p.mem_buffer = nullptr;
    p.no_alloc = true;
    CtxPtr ctx(ggml_init(p));
    if (!ctx) {
        std::fprintf(stderr, "cannot allocate a graph context\n");
        throw RunnerFault{1};
    }
    return ctx;
}

// 2,500,000 ns since start gives 2.5 ms.
double ms_since(int64_t start_ns) { return double(monotonic_ns() - start_ns) / 1000000.0; }

}  // namespace

// Computes nodes [begin, end) of a graph as a graph of their own.
static bool compute_nodes(ggml_backend_t backend, ggml_cgraph *graph, int begin, int end) {
    // The sub-graph only points at tensors the caller's allocator already placed, so this context
    // holds just the node list and is freed right after the run.
    ggml_init_params p{};
    p.mem_size = ggml_graph_overhead_custom(size_t(end - begin), false) + 4096;
    p.no_alloc = true;
    ggml_context *ctx = ggml_init(p);
    if (!ctx) return false;
    ggml_cgraph *sub = ggml_new_graph_custom(ctx, size_t(end - begin), false);
    for (int k = begin; k < end; ++k) ggml_graph_add_node(sub, ggml_graph_node(graph, k));
    const bool ok = ggml_backend_graph_compute(backend, sub) == GGML_STATUS_SUCCESS;
    ggml_free(ctx);
    return ok;
}

// Allocates and runs one graph; false when it cannot be computed.
static bool run_graph(const ComputeBackend &backend, ggml_gallocr_t alloc, ggml_cgraph *graph, ggml_tensor *input,
                      const void *input_data, size_t input_bytes, ggml_tensor *output, void *output_data,
                      size_t output_bytes, const std::vector<int> &boundaries) {
    // Allocation comes first because the input upload writes into the buffer the allocator
    // assigns.
    if (!ggml_gallocr_alloc_graph(alloc, graph)) return false;
    ggml_backend_tensor_set(input, input_data, 0, input_bytes);
    const int n = ggml_graph_n_nodes(graph);
    bool ok = true;
    if (boundaries.empty()) {
        ok = ggml_backend_graph_compute(backend.backend, graph) == GGML_STATUS_SUCCESS;
    } else {
        // The node count is appended as the last end so nodes after the final boundary still run;
        // ends past n are clamped and empty slices skipped. With boundaries {12, 25} and n = 30
        // the slices are [0,12), [12,25) and [25,30), giving three progress steps.
        std::vector<int> ends = boundaries;
        ends.push_back(n);
        int start = 0;
        for (size_t i = 0; ok && i < ends.size(); ++i) {
            const int end = ends[i] < n ? ends[i] : n;
            if (end <= start) continue;
            ok = compute_nodes(backend.backend, graph, start, end);
            if (ok) omni_progress_step();
            start = end;
        }
    }
    // The output is read back only after a successful run and when a destination and size were
    // given.
    if (ok && output && output_data && output_bytes) ggml_backend_tensor_get(output, output_data, 0, output_bytes);
    return ok;
}

// Each call makes its own allocator and frees it on every path; a thrown std::exception counts as
// a failed run, while bad_alloc is passed on to the caller.
bool compute_graph(const ComputeBackend &backend, ggml_cgraph *graph, size_t graph_size, ggml_tensor *input,
                   const void *input_data, size_t input_bytes, ggml_tensor *output, void *output_data,
                   size_t output_bytes, const char *stage_name, const std::vector<int> &boundaries) {
    (void)graph_size;
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.backend));
    bool ok = false;
    // A back end may report a failed allocation or run by throwing (Vulkan
    // does): that is a graph that cannot be computed, like any other failure.
    try {
        ok = alloc && run_graph(backend, alloc, graph, input, input_data, input_bytes, output, output_data,
                                output_bytes, boundaries);
    } catch (const std::bad_alloc &) {
        // Freed here because rethrowing skips the free below.
        if (alloc) ggml_gallocr_free(alloc);
        throw;
    } catch (const std::exception &) {
        ok = false;
    }
    if (alloc) ggml_gallocr_free(alloc);
    if (!ok) std::fprintf(stderr, "%s compute failed\n", stage_name);
    return ok;
}

CtcTranscription transcribe_loaded(const ComputeBackend &backend, omni_w2v2_encoder &enc,
                                   const omni_ctc_projection &proj, const Detok &detok, std::vector<float> &samples,
                                   float blank_bias, float tie_eps, bool decode) {
    CtcTranscription r;
    r.vocab = proj.vocab;
    const int64_t t_start = monotonic_ns();

    // 1. Normalisation to zero mean and unit variance.
    int64_t t0 = monotonic_ns();
    // Population mean and variance in double; each sample becomes (s - mean) / sqrt(var +
    // 0.00001). For {1, 3}: mean 2, var 1, results about -1 and 1. A constant signal gives all
    // zeros, and empty input is skipped so n is never zero.
    if (!samples.empty()) {
        const double n = double(samples.size());
        double sum = 0;
        for (float s : samples) sum += double(s);
        const double mean = sum / n;
        double var = 0;
        for (float s : samples) var += (double(s) - mean) * (double(s) - mean);
        var /= n;
        const double den = std::sqrt(var + 0.00001);
        for (float &s : samples) s = float((double(s) - mean) / den);
    }
    omni_progress_step();
    r.normalize_ms = ms_since(t0);

    // 2. Feature extraction.
    t0 = monotonic_ns();
    // The graph path needs the variable off and every feature layer's conv weight in F16; anything
    // else uses the CPU extractor.
    bool graph_form = !env_is_true("KHA_OMNI_FEATURE_CPU_F32");
    for (size_t i = 0; graph_form && i < enc.feature_layers.size(); ++i)
        if (enc.feature_layer(int(i), "conv.weight")->type != GGML_TYPE_F16) graph_form = false;
    std::vector<float> features;
    int32_t frames = 0;
    if (graph_form) {
        // 16 nodes a layer suffice for F32 biases; casts of other bias types add up to 3 more.
        const size_t nodes = (enc.feature_layers.size() + 4) * 24;
        // Seven feature layers give (7 + 4) * 24 = 264 nodes, with 4 MiB of extra room.
        CtxPtr ctx = graph_context(nodes, 4u << 20);
        GraphBuild gb;
        gb.graph = ggml_new_graph_custom(ctx.get(), nodes, false);
        ggml_tensor *in = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, int64_t(samples.size()), 1);
        ggml_set_input(in);
        // The builder records layer boundaries only when the back end wants progress by layer;
        // with a null callback the graph runs in one piece.
        ggml_tensor *out = build_omni_w2v2_feature_extractor(ctx.get(), enc, in,
                                                             backend.progress_by_layer ? record_layer_boundary : nullptr,
                                                             &gb);
        ggml_set_output(out);
        ggml_build_forward_expand(gb.graph, out);
        // Shapes are known once the graph is built, so the check comes before any compute; ne[1]
        // is the frame count that sizes every later buffer.
        if (out->ne[0] != enc.feature_dim) {
            std::fprintf(stderr, "feature dim %lld does not match encoder dim %d\n", (long long)out->ne[0],
                         enc.feature_dim);
            throw RunnerFault{1};
        }
        frames = int32_t(out->ne[1]);
        features.resize(size_t(out->ne[0]) * size_t(frames));
        if (!compute_graph(backend, gb.graph, nodes, in, samples.data(), samples.size() * sizeof(float), out,
                           features.data(), features.size() * sizeof(float), "feature extractor", gb.boundaries))
            throw RunnerFault{1};
    } else {
        // The CPU extractor sets frames through its reference argument.
        features = omni_w2v2_feature_extractor_cpu(enc, samples, frames);
    }
    r.frames = frames;
    omni_progress_step();
    r.feature_ms = ms_since(t0);

    // 3. Front-end projection.
    t0 = monotonic_ns();
    // model_dim values per frame; this small graph gets no boundaries, so it always runs as one
    // compute.
    std::vector<float> projected(size_t(enc.model_dim) * size_t(frames));
    {
        CtxPtr ctx = graph_context(64, 4u << 20);
        ggml_cgraph *g = ggml_new_graph_custom(ctx.get(), 64, false);
        ggml_tensor *in = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, enc.feature_dim, frames);
        ggml_set_input(in);
        ggml_tensor *out = build_omni_frontend_projection(ctx.get(), enc, in);
        ggml_set_output(out);
        ggml_build_forward_expand(g, out);
        if (!compute_graph(backend, g, 64, in, features.data(), features.size() * sizeof(float), out, projected.data(),
                           projected.size() * sizeof(float), "frontend projection", {}))
            throw RunnerFault{1};
    }
    omni_progress_step();
    r.frontend_ms = ms_since(t0);

    // 4. Positional convolution on the CPU.
    t0 = monotonic_ns();
    std::vector<float> positioned = omni_w2v2_positional_conv_cpu(enc, projected, frames);
    omni_progress_step();
    r.pos_ms = ms_since(t0);

    // 5. Encoder layers, final norm and CTC projection.
    t0 = monotonic_ns();
    {
        // About 60 nodes a layer and 5 per attention block; deeper models and longer items get a larger budget.
        const size_t nodes = size_t(omni_encoder_graph_nodes(enc.num_layers, frames, enc.num_attn_heads));
        // 16 MiB of extra room on top of the per-node overhead.
        CtxPtr ctx = graph_context(nodes, 16u << 20);
        GraphBuild gb;
        gb.graph = ggml_new_graph_custom(ctx.get(), nodes, false);
        ggml_tensor *in = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, enc.model_dim, frames);
        ggml_set_input(in);
        ggml_tensor *x = in;
        // Two boundaries a layer, after attention and after feed-forward: a 24-layer encoder gives
        // 48 boundaries and 49 slices, the last holding the final norm and CTC projection.
        for (int i = 0; i < enc.num_layers; ++i) {
            x = build_omni_w2v2_self_attention(ctx.get(), enc, x, i);
            if (backend.progress_by_layer) record_layer_boundary(x, &gb);
            x = build_omni_w2v2_feed_forward(ctx.get(), enc, x, i);
            if (backend.progress_by_layer) record_layer_boundary(x, &gb);
        }
        x = _oln(ctx.get(), x, enc.get("encoder.layer_norm.weight"), enc.get("encoder.layer_norm.bias"),
                 enc.layer_norm_eps);
        ggml_tensor *logits = build_omni_ctc_projection(ctx.get(), proj, x);
        ggml_set_output(logits);
        ggml_build_forward_expand(gb.graph, logits);
        // The frame-major logits buffer and the greedy decoder both rely on exactly vocab values
        // for each frame.
        if (logits->ne[0] != proj.vocab || logits->ne[1] != frames) {
            std::fprintf(stderr, "bad logits shape: got vocab=%lld frames=%lld expected vocab=%d frames=%d\n",
                         (long long)logits->ne[0], (long long)logits->ne[1], proj.vocab, frames);
            throw RunnerFault{1};
        }
        r.logits.resize(size_t(proj.vocab) * size_t(frames));
        if (!compute_graph(backend, gb.graph, nodes, in, positioned.data(), positioned.size() * sizeof(float), logits,
                           r.logits.data(), r.logits.size() * sizeof(float), "encoder/ctc", gb.boundaries))
            throw RunnerFault{1};
    }
    omni_progress_step();
    r.encoder_ctc_ms = ms_since(t0);

    // 6. Greedy decoding.
    t0 = monotonic_ns();
    // Without decoding, or with no frames, ids and text stay empty while the logits are still
    // returned.
    if (decode && frames > 0) {
        r.ids = ctc_greedy_ids(r.logits.data(), frames, proj.vocab, proj.blank_id, blank_bias, tie_eps);
        r.text = runner_detok_decode(detok, r.ids);
    }
    r.decode_ms = ms_since(t0);
    // The total runs from the start of normalisation through decoding.
    r.total_ms = ms_since(t_start);
    return r;
}
