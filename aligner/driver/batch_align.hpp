// `align-batch`: every item of a JSONL manifest aligned against one bundle,
// items prepared in parallel, the acoustic stage through one runner run when
// the runner accepts the batch, one output folder per item.
#pragma once

#include <cstdint>
#include <string>

namespace kyo {

struct AlignBatchRequest {
    std::string bundle;
    std::string manifest;
    std::string out;
    bool srt = false;
    bool vtt = false;
};

struct AlignBatchSummary {
    std::uint64_t items = 0;
    std::uint64_t words = 0;
    float duration_sec = 0.0f;
    float rtf = 0.0f;
};

// Throws kyo::Error; output folders written before a failure stay.
AlignBatchSummary align_batch(const AlignBatchRequest& request);

}  // namespace kyo
