// Drives the speech-to-text library directly: loads one model into one
// context and transcribes the given inputs one after another, printing one
// line of token ids per transcription call ("|" between segments; with
// --dtw each id is followed by "@" and its DTW time in 10 ms steps).
//
//   decode_driver MODEL [options] INPUT.f32...
//     --strategy greedy|beam   --best-of N   --beam-size N
//     --temperature T          --temperature-inc T
//     --processors N           (whisper_full_parallel)
//     --own-state              (a state made with whisper_init_state)
//     --repeat K               (each input K times in a row)
//     --suppress-regex R       (tokens matching R are never sampled)
//     --prompt TEXT  --carry-prompt  --max-text-ctx N
//     --audio-ctx N  --language L    --no-flash-attn
//     --dtw tiny|top-N             (token timestamps from the alignment
//                                   heads of whisper tiny's preset or of the
//                                   N top text layers; flash attention off)
//
// Inputs are raw 32-bit float samples, 16 kHz mono. The library's error
// lines go to standard error; the rest of its log is dropped.
#include "whisper.h"
#include "raw_samples.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string model;
    whisper_sampling_strategy strategy = WHISPER_SAMPLING_GREEDY;
    int best_of = 5;
    int beam_size = 5;
    float temperature = 0.0f;
    float temperature_inc = 0.2f;
    int processors = 1;
    bool own_state = false;
    int repeat = 1;
    std::string suppress_regex;
    std::string prompt;
    bool carry_prompt = false;
    int max_text_ctx = -1;
    int audio_ctx = 0;
    std::string language = "en";
    bool flash_attn = true;
    std::string dtw;
    std::vector<std::string> inputs;
};

[[noreturn]] void fail(const std::string & what) {
    std::fprintf(stderr, "decode_driver: %s\n", what.c_str());
    std::exit(1);
}

Options parse(int argc, char ** argv) {
    Options o;
    if (argc < 3) fail("usage: decode_driver MODEL [options] INPUT.f32...");
    o.model = argv[1];
    for (int i = 2; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("option " + a + " needs a value");
            return argv[++i];
        };
        if (a == "--strategy") {
            const std::string v = value();
            if (v == "greedy") o.strategy = WHISPER_SAMPLING_GREEDY;
            else if (v == "beam") o.strategy = WHISPER_SAMPLING_BEAM_SEARCH;
            else fail("unknown strategy " + v);
        } else if (a == "--best-of") o.best_of = std::stoi(value());
        else if (a == "--beam-size") o.beam_size = std::stoi(value());
        else if (a == "--temperature") o.temperature = std::stof(value());
        else if (a == "--temperature-inc") o.temperature_inc = std::stof(value());
        else if (a == "--processors") o.processors = std::stoi(value());
        else if (a == "--own-state") o.own_state = true;
        else if (a == "--repeat") o.repeat = std::stoi(value());
        else if (a == "--suppress-regex") o.suppress_regex = value();
        else if (a == "--prompt") o.prompt = value();
        else if (a == "--carry-prompt") o.carry_prompt = true;
        else if (a == "--max-text-ctx") o.max_text_ctx = std::stoi(value());
        else if (a == "--audio-ctx") o.audio_ctx = std::stoi(value());
        else if (a == "--language") o.language = value();
        else if (a == "--no-flash-attn") o.flash_attn = false;
        else if (a == "--dtw") o.dtw = value();
        else if (!a.empty() && a[0] == '-') fail("unknown option " + a);
        else o.inputs.push_back(a);
    }
    if (o.inputs.empty()) fail("no inputs given");
    return o;
}


void print_tokens(whisper_context * ctx, whisper_state * state, bool dtw) {
    const int n_segments = state ? whisper_full_n_segments_from_state(state) : whisper_full_n_segments(ctx);
    std::string line;
    for (int s = 0; s < n_segments; s++) {
        if (s > 0) line += " |";
        const int n_tokens = state ? whisper_full_n_tokens_from_state(state, s) : whisper_full_n_tokens(ctx, s);
        for (int t = 0; t < n_tokens; t++) {
            const whisper_token id = state ? whisper_full_get_token_id_from_state(state, s, t)
                                           : whisper_full_get_token_id(ctx, s, t);
            line += ' ';
            line += std::to_string(id);
            if (dtw) {
                const whisper_token_data d = state ? whisper_full_get_token_data_from_state(state, s, t)
                                                   : whisper_full_get_token_data(ctx, s, t);
                line += '@';
                line += std::to_string(d.t_dtw);
            }
        }
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void error_log(ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

} // namespace

int main(int argc, char ** argv) {
    const Options o = parse(argc, argv);
    whisper_log_set(error_log, nullptr);

    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    cparams.flash_attn = o.flash_attn;
    if (o.dtw == "tiny") {
        cparams.dtw_aheads_preset = WHISPER_AHEADS_TINY;
    } else if (o.dtw.rfind("top-", 0) == 0) {
        cparams.dtw_aheads_preset = WHISPER_AHEADS_N_TOP_MOST;
        cparams.dtw_n_top = std::stoi(o.dtw.substr(4));
    } else if (!o.dtw.empty()) {
        fail("unknown --dtw " + o.dtw);
    }
    if (!o.dtw.empty()) {
        cparams.dtw_token_timestamps = true;
        cparams.flash_attn = false;
    }
    whisper_context * ctx = whisper_init_from_file_with_params(o.model.c_str(), cparams);
    if (!ctx) fail("cannot load model " + o.model);
    whisper_state * state = o.own_state ? whisper_init_state(ctx) : nullptr;
    if (o.own_state && !state) fail("cannot make a state");

    whisper_full_params p = whisper_full_default_params(o.strategy);
    p.n_threads = 2;
    p.greedy.best_of = o.best_of;
    p.beam_search.beam_size = o.beam_size;
    p.temperature = o.temperature;
    p.temperature_inc = o.temperature_inc;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.print_special = false;
    p.language = o.language.c_str();
    if (!o.suppress_regex.empty()) p.suppress_regex = o.suppress_regex.c_str();
    if (!o.prompt.empty()) p.initial_prompt = o.prompt.c_str();
    p.carry_initial_prompt = o.carry_prompt;
    if (o.max_text_ctx >= 0) p.n_max_text_ctx = o.max_text_ctx;
    p.audio_ctx = o.audio_ctx;

    for (const std::string & input : o.inputs) {
        const std::vector<float> samples = read_samples(input, fail);
        for (int k = 0; k < o.repeat; k++) {
            int rc;
            if (state) rc = whisper_full_with_state(ctx, state, p, samples.data(), (int) samples.size());
            else if (o.processors > 1) rc = whisper_full_parallel(ctx, p, samples.data(), (int) samples.size(), o.processors);
            else rc = whisper_full(ctx, p, samples.data(), (int) samples.size());
            if (rc != 0) fail("transcription of " + input + " failed with " + std::to_string(rc));
            print_tokens(ctx, state, !o.dtw.empty());
        }
    }

    if (state) whisper_free_state(state);
    whisper_free(ctx);
    return 0;
}
