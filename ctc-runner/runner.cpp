/*
 * Drives one run of the transcriber. It checks that this CPU can run the built code, parses
 * options, handles the GPU listing, and rejects bad option combinations and a bad single-item
 * audio file before any model is loaded. It then starts the back end and loads the encoder, CTC
 * projection and detokenizer into a Loaded. Either the single item named by the positionals or
 * every batch manifest row is transcribed, and text, ids, logits, frame ids and alignment are
 * written as asked. Statuses are 0 for success or plain usage, 1 for bad input or options, and 2
 * or a loader's own status for back-end and model faults.
 */
#include "runner.hpp"

#include "align_table.hpp"
#include "cpu_support.h"
#include "ctc_decode.hpp"
#include "diag_text.h"
#include "gguf_loader_bridge.hpp"
#include "gpu_choice.hpp"
#include "inputs.hpp"
#include "model.hpp"
#include "numbers.hpp"
#include "options.hpp"
#include "status.hpp"
#include "transcribe.hpp"

#include "ggml.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace {

// Keeps ggml's own log lines off standard error, so that each failure is
// reported as the one line of its own.
void quiet_ggml_log(ggml_log_level, const char *, void *) {}

// Owns everything a run needs once loaded. release unloads both models and frees the back end,
// clearing its pointer so release frees the back end at most once.
struct Loaded {
    ComputeBackend backend;
    omni_w2v2_encoder enc;
    omni_ctc_projection proj;
    Detok detok;

    void release() {
        omni_w2v2_encoder_unload(enc);
        omni_ctc_projection_unload(proj);
        if (backend.backend) ggml_backend_free(backend.backend);
        backend.backend = nullptr;
    }
};

// Aligns logits against the ids of target_path and writes the table; returns 0 or 1 after the message.
int align_item(const RunnerOptions &o, const Loaded &m, const CtcTranscription &t, const std::string &target_path,
               const std::string &out_path, const std::string *batch_label) {
    // Alignment reads t.logits, frames and vocab with the projection's blank id, and passes the
    // --align-max-cells limit on to ctc_viterbi_align.
    std::vector<int32_t> targets;
    if (!read_ids(target_path, targets)) {
        if (batch_label) std::fprintf(stderr, "bad alignment target ids for batch item %s\n", batch_label->c_str());
        else std::fprintf(stderr, "bad alignment target ids\n");
        return 1;
    }
    CtcAlignmentResult result;
    std::string error;
    if (!ctc_viterbi_align(t.logits.data(), t.frames, t.vocab, m.proj.blank_id, targets, o.align_max_cells, result,
                           error)) {
        if (batch_label)
            std::fprintf(stderr, "native CTC alignment failed for batch item %s: %s\n", batch_label->c_str(),
                         error.c_str());
        else std::fprintf(stderr, "native CTC alignment failed: %s\n", error.c_str());
        return 1;
    }
    if (!write_alignment_tsv(out_path, result)) {
        if (batch_label) std::fprintf(stderr, "bad alignment output for batch item %s\n", batch_label->c_str());
        else std::fprintf(stderr, "bad alignment output\n");
        return 1;
    }
    return 0;
}

// Joins the index and the escaped id, for example "3 (utt7)" when the id needs no escaping.
std::string item_label(size_t index, const std::string &id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zu", index);
    return std::string(buf) + " (" + kha_escaped(id) + ")";
}

// Items run in manifest order, and the first failing item ends the batch with status 1, so later
// items are skipped and no done line is printed. g_progress_index is set first so progress lines
// name the current item.
int run_batch(const RunnerOptions &o, Loaded &m) {
    std::vector<BatchItem> rows;
    if (!read_batch_manifest(*o.batch_manifest, rows)) {
        std::fprintf(stderr, "bad batch manifest\n");
        return 1;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const BatchItem &row = rows[i];
        const std::string label = item_label(i, row.id);
        g_progress_index = i;
        // Under --align-only every row must name an alignment output.
        if (o.align_only && row.align_out.empty()) {
            std::fprintf(stderr, "--align-only batch item %s has no alignment output\n", label.c_str());
            return 1;
        }
        std::vector<float> samples;
        if (!load_batch_audio(row, samples)) {
            std::fprintf(stderr, "bad pcm for batch item %s\n", label.c_str());
            return 1;
        }
        CtcTranscription t = transcribe_loaded(m.backend, m.enc, m.proj, m.detok, samples, o.ctc_blank_bias,
                                               o.ctc_argmax_tie_eps, !o.align_only);
        // An empty out path or "-" skips the text file; an empty ids path likewise skips the ids
        // file.
        if (!row.out_path.empty() && row.out_path != "-" && !write_text(row.out_path, t.text)) {
            std::fprintf(stderr, "bad output for batch item %s\n", label.c_str());
            return 1;
        }
        if (!row.ids_out_path.empty() && !write_ids(row.ids_out_path, t.ids)) {
            std::fprintf(stderr, "bad ids output for batch item %s\n", label.c_str());
            return 1;
        }
        if (!row.align_out.empty()) {
            const int rc = align_item(o, m, t, row.align_target_ids, row.align_out, &label);
            if (rc) return rc;
        }
        print_batch_item_line(i, row.id, row.n_samples, o.ctc_blank_bias, o.ctc_argmax_tie_eps, t, row.out_path);
    }
    print_batch_done_line(rows.size());
    return 0;
}

// The single item's sample count and audio file, checked before the model
// loads; returns 0 with the count, or 1 after the message.
int check_single_pcm(const RunnerOptions &o, int64_t &n) {
    // positionals[3] is the pcm file, [4] its sample count and [5] the text output. The count must
    // lie in 1..INT32_MAX because it is later passed on as an int.
    if (!parse_int_range(o.positionals[4].c_str(), 1, INT32_MAX, n)) {
        std::fprintf(stderr, "bad sample count\n");
        return 1;
    }
    const std::string problem = f32_pcm_problem(o.positionals[3], uint64_t(n));
    if (!problem.empty()) {
        std::fprintf(stderr, "bad pcm: %s\n", problem.c_str());
        return 1;
    }
    return 0;
}

// Repeats check_single_pcm to get the count, writes logits, frame ids, ids and alignment only when
// asked, and writes the text file last. The timing line is printed only after every output has
// succeeded.
int run_single(const RunnerOptions &o, Loaded &m) {
    int64_t n = 0;
    if (const int rc = check_single_pcm(o, n)) return rc;
    std::vector<float> samples;
    if (!read_f32(o.positionals[3], samples, size_t(n))) {
        std::fprintf(stderr, "bad pcm: could not read %lld float32 samples from %s\n", (long long)n,
                     kha_escaped(o.positionals[3]).c_str());
        return 1;
    }
    CtcTranscription t = transcribe_loaded(m.backend, m.enc, m.proj, m.detok, samples, o.ctc_blank_bias,
                                           o.ctc_argmax_tie_eps, !o.align_only);
    if (o.logits_out && !write_f32(*o.logits_out, t.logits)) {
        std::fprintf(stderr, "bad logits output\n");
        return 1;
    }
    if (o.frame_ids_out) {
        // Frame ids are computed here from the logits, using the same blank bias and tie epsilon
        // as the transcription.
        const auto ids = ctc_frame_ids(t.logits.data(), t.frames, t.vocab, m.proj.blank_id, o.ctc_blank_bias,
                                       o.ctc_argmax_tie_eps);
        if (!write_ids(*o.frame_ids_out, ids)) {
            std::fprintf(stderr, "bad frame ids output\n");
            return 1;
        }
    }
    if (o.ids_out && !write_ids(*o.ids_out, t.ids)) {
        std::fprintf(stderr, "bad ids output\n");
        return 1;
    }
    if (o.align_out) {
        const int rc = align_item(o, m, t, *o.align_target_ids, *o.align_out, nullptr);
        if (rc) return rc;
    }
    if (!write_text(o.positionals[5], t.text)) {
        std::fprintf(stderr, "bad output\n");
        return 1;
    }
    print_transcription_timing("omni ctc transcribe ok:", int(n), o.ctc_blank_bias, o.ctc_argmax_tie_eps, t,
                               o.positionals[5]);
    return 0;
}

int run(int argc, char **argv) {
    // With no arguments at all the usage is printed and the run counts as a success.
    if (argc <= 1) {
        print_usage();
        return 0;
    }
    // First, before the options (their code may share the compiler's copies
    // of library templates with the AVX2 files): ggml and the kernels end the
    // process with SIGILL on a processor without the instruction sets they
    // were built for, and ggml's device registry starts its CPU back end even
    // to list GPUs.
    char missing[512];
    if (!kyo_cpu_supports_build(missing, sizeof missing)) {
        std::fprintf(stderr, "no compute backend can be started: %s, which this program's CPU code needs\n", missing);
        return 2;
    }
    RunnerOptions o;
    if (!parse_runner_options(argc, argv, o)) return 1;
    // Set after option parsing, so it covers the GPU listing and every load below.
    ggml_log_set(quiet_ggml_log, nullptr);

    if (o.list_physical_gpus) {
        if (!o.positionals.empty()) {
            print_usage();
            return 1;
        }
        kha_list_physical_gpus();
        return 0;
    }
    // The ordinal starts from --device-index and is replaced by the one the PCI id resolves to.
    int32_t ordinal = o.device_index;
    if (!o.device_pci_id.empty()) {
        if (!o.use_gpu) {
            std::fprintf(stderr, "--device-pci-id requires --backend gpu\n");
            return 1;
        }
        if (!kha_resolve_pci(o.device_pci_id, ordinal)) {
            std::fprintf(stderr, "requested Vulkan PCI device is unavailable or ambiguous\n");
            return 2;
        }
    }
    // A batch run takes the encoder, projection and detok only, and a single run adds pcm, sample
    // count and output. A wrong count prints usage, with status 0 only when there were no
    // positionals.
    const size_t needed = o.batch_manifest ? 3 : 6;
    if (o.positionals.size() != needed) {
        print_usage();
        return o.positionals.empty() ? 0 : 1;
    }
    if (o.align_target_ids.has_value() != o.align_out.has_value()) {
        std::fprintf(stderr, "--align-target-ids and --align-out must be used together\n");
        return 1;
    }
    // Batch rows carry their own alignment targets and outputs, so the single-item options are
    // refused alongside a manifest.
    if (o.batch_manifest && o.align_out) {
        std::fprintf(stderr, "single-item native forced alignment options cannot be used with --batch-manifest\n");
        return 1;
    }
    if (o.align_only && !o.batch_manifest && !o.align_out) {
        std::fprintf(stderr, "--align-only requires --align-target-ids and --align-out\n");
        return 1;
    }
    if (o.align_only && o.ids_out) {
        std::fprintf(stderr, "--align-only cannot be used with --ids-out\n");
        return 1;
    }

    // The audio is checked before the slower model loading, so a bad file fails early.
    if (!o.batch_manifest) {
        int64_t n = 0;
        if (const int rc = check_single_pcm(o, n)) return rc;
    }

    progress_setup();
    const int64_t load_start = monotonic_ns();
    Loaded m;
    if (const int rc = kha_start_backend(o.use_gpu, ordinal, o.device_pci_id, m.backend)) return rc;
    if (const int rc = omni_w2v2_encoder_load(o.positionals[0], m.backend.backend, m.enc)) return rc;
    if (const int rc = omni_ctc_projection_load(o.positionals[1], m.backend.backend, m.enc, m.proj)) return rc;
    std::string why;
    if (!m.detok.load(o.positionals[2], &why)) {
        std::fprintf(stderr, "cannot read %s: %s\n", kha_escaped(o.positionals[2]).c_str(), why.c_str());
        std::fprintf(stderr, "detok load failed\n");
        return 1;
    }
    if (const int rc = omni_w2v2_check_tensors(m.enc)) return rc;
    print_loaded_line(double(monotonic_ns() - load_start) / 1000000.0);

    omni_page_warmer warmer(m.enc.memory.file);
    const int rc = o.batch_manifest ? run_batch(o, m) : run_single(o, m);
    warmer.finish();
    if (rc == 0) m.release();
    return rc;
}

}  // namespace

// RunnerFault supplies its own status, while out of memory and other standard exceptions give
// status 1. stdout is flushed so the summary lines that do not flush themselves are written before
// the status is returned.
int runner_main(int argc, char **argv) {
    int rc;
    try {
        rc = run(argc, argv);
    } catch (const RunnerFault &f) {
        rc = f.status;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "out of memory\n");
        rc = 1;
    } catch (const std::exception &e) {
        // A back end that reports a failure by throwing (for example a Vulkan error).
        std::fprintf(stderr, "omni ctc run failed: %s\n", e.what());
        rc = 1;
    }
    std::fflush(stdout);
    return rc;
}
