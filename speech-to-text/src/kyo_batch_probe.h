// whisper-cli's batch capability probe: --kyo-batch-capabilities.
#pragma once

#include <string>

namespace kyo_whisper {

// True for the probe option exactly (case-sensitive, no value attached).
bool is_batch_probe_option(const std::string & arg);

// Writes the capability tag line on standard output and exits with status 0.
[[noreturn]] void answer_batch_probe();

} // namespace kyo_whisper
