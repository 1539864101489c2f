// ggml's log lines held while whisper-cli loads ggml's back ends, which it
// does before it reads its arguments: the batch capability probe, answered
// while the arguments are read, writes nothing but its tag; any other run
// gets the held lines on standard error once the arguments are read.
#pragma once

namespace kyo_whisper {

// From now on ggml's log lines are kept, not written.
void hold_ggml_log();

// Writes the kept lines on standard error and gives ggml its own log again.
void release_ggml_log();

} // namespace kyo_whisper
