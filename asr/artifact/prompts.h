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

// A prompt table of the folder scan that could not be read.
struct kha_unreadable_prompt {
    std::string path;
    std::string reason;
};

// The prompt state of an engine context.
struct kha_prompts {
    std::map<std::string, PromptSet> prompts;
    int32_t audio_id = 151672;
    std::set<int32_t> eos;
    // Keys whose "prompt." + key + ".bin" the folder scan could not read.
    std::map<std::string, kha_unreadable_prompt> unreadable;
};

// The longest list (before, after, eos) a prompt table may hold: the ids go
// into the decoder's context with the audio, far below this. With it a table
// is at most kha_prompt_max_bytes long; a longer file is refused unread.
constexpr uint32_t kha_prompt_max_ids = uint32_t(1) << 20;
constexpr uint64_t kha_prompt_max_bytes = 4 * (4 + 3 * uint64_t(kha_prompt_max_ids));

// An empty thinking block followed by a paragraph break.
inline const std::vector<int32_t> EMPTY_THINK_SUFFIX = {151667, 271, 151668, 271};

// Reads one prompt table and stores it under key; false (nothing changed)
// when the file cannot be read, is longer than kha_prompt_max_bytes, holds a
// list longer than kha_prompt_max_ids or ends before the last field its
// counts announce; *why, when given, then holds the reason.
bool load_prompt(const std::string& path, kha_prompts& ctx, const std::string& key, std::string* why = nullptr);

// Reads every "prompt." + key + ".bin" file of dir; one that cannot be read
// is left out and recorded in ctx.unreadable with its reason.
void load_all_prompts(const std::string& dir, kha_prompts& ctx);
