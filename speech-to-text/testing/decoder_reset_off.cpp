// Test and benchmark build only: leaves decoder 0's generator running on from
// earlier calls, as whisper.cpp does on its own, so that tests can show what
// the reset changes and benchmarks can weigh it.
#include "kyo_decoder_reset.h"

namespace kyo_whisper {

void reset_first_decoder_rng(std::mt19937 &) {}

} // namespace kyo_whisper
