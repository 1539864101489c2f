// Greedy CTC decoding of logits and the output writers of one item.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Greedy CTC ids: per-frame best id (blank bias on the blank, a later id wins
// only when it exceeds the best by more than tie_eps), repeats collapsed, blanks removed.
std::vector<int32_t> ctc_greedy_ids(const float *logits, int32_t frames, int32_t vocab, int32_t blank,
                                    float blank_bias, float tie_eps);
// The per-frame best id with the same rule, one id per frame, nothing collapsed.
std::vector<int32_t> ctc_frame_ids(const float *logits, int32_t frames, int32_t vocab, int32_t blank,
                                   float blank_bias, float tie_eps);

bool write_bytes(const std::string &path, const void *data, size_t n);
bool write_ids(const std::string &path, const std::vector<int32_t> &ids);
bool write_text(const std::string &path, const std::string &text);
bool write_f32(const std::string &path, const std::vector<float> &values);
