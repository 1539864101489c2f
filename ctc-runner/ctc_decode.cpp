/*
 * Picks the best-scoring vocab id in each frame of a frames × vocab logit matrix, either collapsed
 * into a CTC token sequence or kept one per frame, and writes ids, text and floats to files as raw
 * bytes in host order.
 */
#include "ctc_decode.hpp"

#include <cstdio>

std::vector<int32_t> ctc_greedy_ids(const float *logits, int32_t frames, int32_t vocab, int32_t blank,
                                    float blank_bias, float tie_eps) {
    std::vector<int32_t> ids;
    int32_t previous = -1;
    for (int32_t t = 0; t < frames; ++t) {
        const float *row = logits + size_t(t) * size_t(vocab);
        float best = -3.4028235e38f;
        int32_t best_id = 0;
        for (int32_t v = 0; v < vocab; ++v) {
            const float s = v == blank ? row[v] + blank_bias : row[v];
            // A later id must beat the best by more than tie_eps, so near-ties keep the lower id;
            // e.g. tie_eps 0.01 and scores {1.0, 1.005} pick id 0.
            if (s > best + tie_eps) {
                best = s;
                best_id = v;
            }
        }
        // A blank resets previous, so frame winners {3, 3, blank, 3} yield {3, 3}.
        if (best_id != blank && best_id != previous) ids.push_back(best_id);
        previous = best_id;
    }
    return ids;
}

std::vector<int32_t> ctc_frame_ids(const float *logits, int32_t frames, int32_t vocab, int32_t blank,
                                   float blank_bias, float tie_eps) {
    // Zero or negative frames give an empty vector, and a vocab below 1 leaves every frame at 0;
    // here best starts from row[0], with the bias when 0 is the blank.
    std::vector<int32_t> ids(size_t(frames > 0 ? frames : 0), 0);
    for (int32_t t = 0; t < frames && vocab > 0; ++t) {
        const float *row = logits + size_t(t) * size_t(vocab);
        float best = blank == 0 ? row[0] + blank_bias : row[0];
        int32_t best_id = 0;
        for (int32_t v = 1; v < vocab; ++v) {
            const float s = v == blank ? row[v] + blank_bias : row[v];
            if (s > best + tie_eps) {
                best = s;
                best_id = v;
            }
        }
        ids[size_t(t)] = best_id;
    }
    return ids;
}

bool write_bytes(const std::string &path, const void *data, size_t n) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // Zero bytes skip fwrite, so empty ids or text still produce an empty file.
    bool ok = n == 0 || std::fwrite(data, 1, n, f) == n;
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

bool write_ids(const std::string &path, const std::vector<int32_t> &ids) {
    return write_bytes(path, ids.data(), ids.size() * sizeof(int32_t));
}

bool write_text(const std::string &path, const std::string &text) {
    return write_bytes(path, text.data(), text.size());
}

bool write_f32(const std::string &path, const std::vector<float> &values) {
    return write_bytes(path, values.data(), values.size() * sizeof(float));
}
