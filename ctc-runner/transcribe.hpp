// One transcription: the network stage by stage, then greedy CTC decoding.
#pragma once

#include <string>
#include <vector>

#include "gpu_choice.hpp"
#include "model.hpp"
#include "transcription.hpp"

struct Detok;

// Throws RunnerFault on a model fault (the message is printed already).
CtcTranscription transcribe_loaded(const ComputeBackend &backend, omni_w2v2_encoder &enc,
                                   const omni_ctc_projection &proj, const Detok &detok, std::vector<float> &samples,
                                   float blank_bias, float tie_eps, bool decode);

bool compute_graph(const ComputeBackend &backend, ggml_cgraph *graph, size_t graph_size, ggml_tensor *input,
                   const void *input_data, size_t input_bytes, ggml_tensor *output, void *output_data,
                   size_t output_bytes, const char *stage_name, const std::vector<int> &boundaries);
