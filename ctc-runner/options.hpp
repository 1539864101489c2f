// Command line of kha_omni_ctc_transcribe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct RunnerOptions {
    bool use_gpu = false;
    int32_t device_index = -1;
    std::string device_pci_id;
    bool list_physical_gpus = false;
    std::optional<std::string> ids_out;
    std::optional<std::string> frame_ids_out;
    std::optional<std::string> logits_out;
    std::optional<std::string> align_target_ids;
    std::optional<std::string> align_out;
    uint64_t align_max_cells = 100000000;
    bool align_only = false;
    float ctc_blank_bias = 0.0f;
    float ctc_argmax_tie_eps = 0.0f;
    std::optional<std::string> batch_manifest;
    std::vector<std::string> positionals;
};

// Parses the words after the program name. On a bad value prints its message
// on standard error and returns false (exit status 1).
bool parse_runner_options(int argc, char **argv, RunnerOptions &opts);

void print_usage();
