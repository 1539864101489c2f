// Drives the library's voice-activity detection with one whisper_vad_params
// value changed from its default, the ways a caller meets it:
// whisper_vad_segments_from_samples on a VAD context,
// whisper_vad_segments_from_probs on the probabilities of the same samples,
// then whisper_full with VAD on (which copies the speech it finds into a
// buffer of its own and transcribes that). Prints
//
//   segments N T0 T1 ...    (or "segments refused")
//   probs N T0 T1 ...       (or "probs refused")
//   full RC SEGMENTS
//
//   vad_params_driver WHISPER_MODEL VAD_MODEL INPUT.f32 [MEMBER VALUE]
//     MEMBER: threshold, min_speech_duration_ms, min_silence_duration_ms,
//             max_speech_duration_s, speech_pad_ms, samples_overlap
//     VALUE:  a number as strtod reads it (nan, inf, -inf too), stored in the
//             member's type (an int member takes a whole number of its range)
//
// Inputs are raw 32-bit float samples, 16 kHz mono. The library's error
// lines go to standard error; the rest of its log is dropped.
#include "whisper.h"
#include "raw_samples.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string & what) {
    std::fprintf(stderr, "vad_params_driver: %s\n", what.c_str());
    std::exit(2);
}

void error_log(ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

void set_member(whisper_vad_params & p, const std::string & member, const char * text) {
    char * end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end) fail(std::string("not a number: ") + text);
    auto whole = [&]() {
        if (!(v >= INT_MIN && v <= INT_MAX) || v != (double) (long long) v) fail(member + " takes an int, not " + text);
        return (int) v;
    };
    if (member == "threshold") p.threshold = (float) v;
    else if (member == "min_speech_duration_ms") p.min_speech_duration_ms = whole();
    else if (member == "min_silence_duration_ms") p.min_silence_duration_ms = whole();
    else if (member == "max_speech_duration_s") p.max_speech_duration_s = (float) v;
    else if (member == "speech_pad_ms") p.speech_pad_ms = whole();
    else if (member == "samples_overlap") p.samples_overlap = (float) v;
    else fail("unknown member " + member);
}

// "WHAT N T0 T1 ..." for SEGMENTS (freed here), or "WHAT refused" for none.
void print_segments(const char * what, whisper_vad_segments * segments) {
    if (!segments) {
        std::printf("%s refused\n", what);
        return;
    }
    const int n = whisper_vad_segments_n_segments(segments);
    std::printf("%s %d", what, n);
    for (int i = 0; i < n; i++) {
        std::printf(" %.2f %.2f", whisper_vad_segments_get_segment_t0(segments, i) / 100.0,
                    whisper_vad_segments_get_segment_t1(segments, i) / 100.0);
    }
    std::printf("\n");
    whisper_vad_free_segments(segments);
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 4 && argc != 6) fail("usage: vad_params_driver WHISPER_MODEL VAD_MODEL INPUT.f32 [MEMBER VALUE]");
    whisper_log_set(error_log, nullptr);
    whisper_vad_params vad_params = whisper_vad_default_params();
    if (argc == 6) set_member(vad_params, argv[4], argv[5]);
    const std::vector<float> samples = read_samples(argv[3], fail);

    whisper_vad_context_params vparams = whisper_vad_default_context_params();
    vparams.n_threads = 2;
    vparams.use_gpu = false;
    whisper_vad_context * vctx = whisper_vad_init_from_file_with_params(argv[2], vparams);
    if (!vctx) fail(std::string("cannot load VAD model ") + argv[2]);
    print_segments("segments", whisper_vad_segments_from_samples(vctx, vad_params, samples.data(),
                                                                 (int) samples.size()));
    if (!whisper_vad_detect_speech(vctx, samples.data(), (int) samples.size())) {
        fail(std::string("cannot detect speech in ") + argv[3]);
    }
    print_segments("probs", whisper_vad_segments_from_probs(vctx, vad_params));
    std::fflush(stdout);
    whisper_vad_free(vctx);

    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    whisper_context * ctx = whisper_init_from_file_with_params(argv[1], cparams);
    if (!ctx) fail(std::string("cannot load model ") + argv[1]);
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = 2;
    params.language = "en";
    params.temperature_inc = 0.0f;  // no fallback: one decoding pass per window
    params.greedy.best_of = 1;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.print_special = false;
    params.vad = true;
    params.vad_model_path = argv[2];
    params.vad_params = vad_params;
    const int rc = whisper_full(ctx, params, samples.data(), (int) samples.size());
    std::printf("full %d %d\n", rc, rc == 0 ? whisper_full_n_segments(ctx) : -1);
    whisper_free(ctx);
    return 0;
}
