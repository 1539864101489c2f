// Prompt tables ("prompt.bin", "prompt." + key + ".bin").
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "regular_file.h"

struct PromptSet {
    std::vector<int32_t> before;
    std::vector<int32_t> after_no_thinking;
    std::vector<int32_t> after_thinking;
};

// The prompt state of an engine context.
struct kha_prompts {
    std::map<std::string, PromptSet> prompts;
    int32_t audio_id = 151672;
    std::set<int32_t> eos;
};

// An empty thinking block followed by a paragraph break.
inline const std::vector<int32_t> EMPTY_THINK_SUFFIX = {151667, 271, 151668, 271};

// Reads one prompt table and stores it under key; false (nothing changed)
// when the file cannot be read or ends before the last field its counts
// announce; *why, when given, then holds the reason.
bool load_prompt(const std::string& path, kha_prompts& ctx, const std::string& key, std::string* why = nullptr);

// Reads every "prompt." + key + ".bin" file of dir; unreadable ones are skipped.
void load_all_prompts(const std::string& dir, kha_prompts& ctx);
