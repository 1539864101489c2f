/*
 * Restarts decoder 0's generator from seed 0 on every call.
 */
#include "kyo_decoder_reset.h"

namespace kyo_whisper {

void reset_first_decoder_rng(std::mt19937 & rng) {
    rng = std::mt19937(0);
}

} // namespace kyo_whisper
