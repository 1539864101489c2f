/*
 * Turns argv into RunnerOptions by matching each word against a table of option names and handing
 * any value to apply, which parses and stores it. Value options accept both "--name value" and
 * "--name=value", while flags match only the exact word. Any word that matches no entry, an
 * unknown option included, is kept in order as a positional. A repeated option overwrites the
 * earlier value.
 */
#include "options.hpp"

#include "numbers.hpp"

#include <cstdio>
#include <cstring>

namespace {

enum class Opt {
    Backend, DeviceIndex, DevicePciId, ListGpus, IdsOut, FrameIdsOut, LogitsOut, AlignTargetIds,
    AlignOut, AlignMaxCells, AlignOnly, BlankBias, TieEps, BatchManifest
};

struct OptSpec {
    const char *name;
    bool has_value;
    Opt opt;
};

// Names are tried in table order and the first match wins. has_value decides whether the next word
// or an "=" suffix is taken as the value.
const OptSpec kOptions[] = {
    {"--backend", true, Opt::Backend},
    {"--device-index", true, Opt::DeviceIndex},
    {"--device-pci-id", true, Opt::DevicePciId},
    {"--list-physical-gpus", false, Opt::ListGpus},
    {"--ids-out", true, Opt::IdsOut},
    {"--frame-ids-out", true, Opt::FrameIdsOut},
    {"--logits-out", true, Opt::LogitsOut},
    {"--align-target-ids", true, Opt::AlignTargetIds},
    {"--align-out", true, Opt::AlignOut},
    {"--align-max-cells", true, Opt::AlignMaxCells},
    {"--align-only", false, Opt::AlignOnly},
    {"--ctc-blank-bias", true, Opt::BlankBias},
    {"--ctc-argmax-tie-eps", true, Opt::TieEps},
    {"--batch-manifest", true, Opt::BatchManifest},
};

// value is null only for flags, and their cases never read it. On a bad value this prints one
// message on standard error and returns false. Numeric cases parse into a temporary or through
// parsers that write only on success, so a bad value leaves o unchanged.
bool apply(Opt opt, const char *value, RunnerOptions &o) {
    switch (opt) {
    case Opt::Backend:
        // "auto" selects the GPU path exactly as "gpu" does.
        if (std::strcmp(value, "cpu") == 0) o.use_gpu = false;
        else if (std::strcmp(value, "gpu") == 0 || std::strcmp(value, "auto") == 0) o.use_gpu = true;
        else {
            std::fprintf(stderr, "unknown backend %s\n", value);
            return false;
        }
        return true;
    case Opt::DeviceIndex: {
        int64_t v = 0;
        // Any int32 is accepted, negatives included; the default is -1.
        if (!parse_int_range(value, INT32_MIN, INT32_MAX, v)) {
            std::fprintf(stderr, "bad device index\n");
            return false;
        }
        o.device_index = int32_t(v);
        return true;
    }
    case Opt::DevicePciId: o.device_pci_id = value; return true;
    case Opt::ListGpus: o.list_physical_gpus = true; return true;
    case Opt::IdsOut: o.ids_out = value; return true;
    case Opt::FrameIdsOut: o.frame_ids_out = value; return true;
    case Opt::LogitsOut: o.logits_out = value; return true;
    case Opt::AlignTargetIds: o.align_target_ids = value; return true;
    case Opt::AlignOut: o.align_out = value; return true;
    case Opt::AlignMaxCells:
        if (!parse_u64_min(value, 1, o.align_max_cells)) {
            std::fprintf(stderr, "bad align max cells\n");
            return false;
        }
        return true;
    case Opt::AlignOnly: o.align_only = true; return true;
    case Opt::BlankBias:
        if (!parse_float_word(value, o.ctc_blank_bias)) {
            std::fprintf(stderr, "bad CTC blank bias\n");
            return false;
        }
        return true;
    case Opt::TieEps: {
        float v = 0;
        // Negative tie epsilons are refused, and zero is allowed.
        if (!parse_float_word(value, v) || v < 0.0f) {
            std::fprintf(stderr, "bad CTC argmax tie eps\n");
            return false;
        }
        o.ctc_argmax_tie_eps = v;
        return true;
    }
    case Opt::BatchManifest: o.batch_manifest = value; return true;
    }
    return true;
}

}  // namespace

// A value option given as the last word has no value to take, fails the "=" test and becomes a
// positional. A flag written with "=", such as "--align-only=1", also becomes a positional.
bool parse_runner_options(int argc, char **argv, RunnerOptions &opts) {
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        bool matched = false;
        for (const OptSpec &spec : kOptions) {
            const size_t len = std::strlen(spec.name);
            if (!spec.has_value) {
                if (std::strcmp(word, spec.name) == 0) {
                    matched = true;
                    if (!apply(spec.opt, nullptr, opts)) return false;
                }
            } else if (std::strcmp(word, spec.name) == 0 && i + 1 < argc) {
                matched = true;
                if (!apply(spec.opt, argv[++i], opts)) return false;
            } else if (std::strncmp(word, spec.name, len) == 0 && word[len] == '=') {
                matched = true;
                if (!apply(spec.opt, word + len + 1, opts)) return false;
            }
            if (matched) break;
        }
        if (!matched) opts.positionals.emplace_back(word);
    }
    return true;
}

void print_usage() {
    std::printf(
        "usage: kha_omni_ctc_transcribe [--backend cpu|gpu|auto] [--device-index N] [--device-pci-id PCI] "
        "[--list-physical-gpus] [--ids-out ids.bin] [--frame-ids-out frame_ids.bin] [--logits-out logits.f32] "
        "[--align-target-ids target_ids.i32] [--align-out alignment.tsv] [--align-max-cells N] [--align-only] "
        "[--ctc-blank-bias FLOAT] [--ctc-argmax-tie-eps FLOAT] [--batch-manifest items.tsv] "
        "<wav2vec2_encoder.gguf> <ctc_projection.gguf> <ctc_detok.bin> [<pcm.bin> <n_samples> <out.txt>]\n");
    std::printf(
        "batch manifest: id, audio_path, n_samples, out_path, ids_out_path, optional align_target_ids, "
        "optional align_out, optional audio_format=f32|wav|wav-window, optional audio_start_sample for "
        "wav-window\n");
}
