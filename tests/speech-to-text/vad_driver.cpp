// Drives the speech-to-text library's voice-activity detection directly:
// loads one VAD model and runs it over one input, printing the number of
// probabilities, their range, the number of speech segments and each
// segment's start and end in seconds.
//
//   vad_driver MODEL INPUT.f32 [--loader]
//     --loader   read the model through a caller's loader (whisper_vad_init_with_params)
//
// Inputs are raw 32-bit float samples, 16 kHz mono. The library's error
// lines go to standard error; the rest of its log is dropped.
#include "whisper.h"
#include "raw_samples.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string & what) {
    std::fprintf(stderr, "vad_driver: %s\n", what.c_str());
    std::exit(1);
}


void error_log(ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

whisper_vad_context * load_through_loader(const char * path, whisper_vad_context_params params) {
    std::FILE * f = std::fopen(path, "rb");
    if (!f) fail(std::string("cannot open VAD model ") + path);
    whisper_model_loader loader = {};
    loader.context = f;
    loader.read = [](void * ctx, void * out, size_t n) { return std::fread(out, 1, n, (std::FILE *) ctx); };
    loader.eof = [](void * ctx) { return std::feof((std::FILE *) ctx) != 0; };
    loader.close = [](void *) {};
    whisper_vad_context * vctx = whisper_vad_init_with_params(&loader, params);
    std::fclose(f);
    return vctx;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 3) fail("usage: vad_driver MODEL INPUT.f32 [--loader]");
    const bool through_loader = argc > 3 && std::strcmp(argv[3], "--loader") == 0;
    whisper_log_set(error_log, nullptr);

    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = 2;
    params.use_gpu = false;
    whisper_vad_context * vctx = through_loader ? load_through_loader(argv[1], params)
                                                : whisper_vad_init_from_file_with_params(argv[1], params);
    if (!vctx) fail(std::string("cannot load VAD model ") + argv[1]);

    const std::vector<float> samples = read_samples(argv[2], fail);
    if (!whisper_vad_detect_speech(vctx, samples.data(), (int) samples.size())) fail("speech detection failed");
    const int n = whisper_vad_n_probs(vctx);
    const float * probs = whisper_vad_probs(vctx);
    float lo = 1.0f, hi = 0.0f;
    bool finite = true;
    for (int i = 0; i < n; i++) {
        lo = std::min(lo, probs[i]);
        hi = std::max(hi, probs[i]);
        finite = finite && probs[i] == probs[i];
    }
    whisper_vad_segments * segments = whisper_vad_segments_from_probs(vctx, whisper_vad_default_params());
    if (!segments) fail("no speech segments");
    const int n_segments = whisper_vad_segments_n_segments(segments);
    std::printf("probs %d min %.6f max %.6f finite %d segments %d", n, lo, hi, finite ? 1 : 0, n_segments);
    // each segment's start and end in seconds (the library keeps centiseconds)
    for (int i = 0; i < n_segments; i++) {
        std::printf(" %.2f %.2f", whisper_vad_segments_get_segment_t0(segments, i) / 100.0,
                    whisper_vad_segments_get_segment_t1(segments, i) / 100.0);
    }
    std::printf("\n");
    whisper_vad_free_segments(segments);
    whisper_vad_free(vctx);
    return 0;
}
