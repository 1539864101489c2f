// The first decoder's random generator, seeded again on every transcription.
#pragma once

#include <random>

namespace kyo_whisper {

// Replaces the generator of decoder 0 by a new one seeded with 0, as every
// other decoder gets a new generator seeded with its index on each call.
void reset_first_decoder_rng(std::mt19937 & rng);

} // namespace kyo_whisper
