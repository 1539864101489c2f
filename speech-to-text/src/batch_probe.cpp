#include "kyo_batch_probe.h"

#include <cstdio>
#include <cstdlib>

namespace kyo_whisper {

namespace {
constexpr char kProbeOption[] = "--kyo-batch-capabilities";
// Every input of a multi-input run gets the result it would get alone.
constexpr char kBatchTagLine[] = "kyo-whisper-batch-exact-v1\n";
} // namespace

bool is_batch_probe_option(const std::string & arg) {
    return arg == kProbeOption;
}

void answer_batch_probe() {
    std::fwrite(kBatchTagLine, 1, sizeof(kBatchTagLine) - 1, stdout);
    std::exit(0);
}

} // namespace kyo_whisper
