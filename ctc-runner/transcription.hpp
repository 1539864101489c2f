// The result of one transcription.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CtcTranscription {
    int32_t frames = 0;
    int32_t vocab = 0;
    std::vector<float> logits;  // frames x vocab, frame-major
    std::vector<int32_t> ids;
    std::string text;
    double normalize_ms = 0, feature_ms = 0, frontend_ms = 0, pos_ms = 0, encoder_ctc_ms = 0,
           decode_ms = 0;
    double total_ms = 0;
};
