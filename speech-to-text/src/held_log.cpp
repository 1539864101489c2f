/*
 * Buffers ggml log text in a static string while held, then writes it to standard error on
 * release.
 */
#include "kyo_held_log.h"

#include "ggml.h"

#include <cstdio>
#include <string>

namespace kyo_whisper {

namespace {
std::string & held_text() {
    static std::string text;
    return text;
}

void keep_line(ggml_log_level, const char * text, void *) {
    if (text != nullptr) {
        held_text() += text;
    }
}
} // namespace

void hold_ggml_log() {
    ggml_log_set(keep_line, nullptr);
}

void release_ggml_log() {
    // ggml's logger is restored before the flush, so later lines go straight out instead of into
    // the buffer.
    ggml_log_set(nullptr, nullptr);
    std::string & text = held_text();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    text.clear();
}

} // namespace kyo_whisper
