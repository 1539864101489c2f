/*
 * Runs a whole alignment batch through one external runner process.
 * try_compute_native_ctc_alignment_batch picks the backend family from the bundle, writes each
 * item's target ids (and its samples when given as floats) into numbered folders of a temporary
 * directory, writes a tab-separated manifest naming them, builds the command line and starts the
 * runner once. The native family goes through run_native_batch_runner, whose BatchStdout and
 * BatchStderr share one PrintedOnce, so a text seen on either stream is printed once. After a
 * successful exit, each item's table is read back and checked in item order. A failed exit or a
 * missing table gives no result, except with a PCI request, where it throws.
 */
#include "batch_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "backends.hpp"
#include "child_process.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/temp_dir.hpp"
#include "driver/progress.hpp"
#include "env_text.hpp"
#include "gpu_proof.hpp"
#include "runner_lines.hpp"
#include "runner_capture.hpp"
#include "runner_resolve.hpp"
#include "runner_texts.hpp"

namespace fs = std::filesystem;

namespace kyo {

namespace {

// A p longer than s compares unequal, since substr stops at the end of s.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Public texts printed live, each once. Past the bound, new texts are no
// longer printed (a note says so once), so that none is printed twice; a
// text that must be shown (an error the outcome may rest on, itself kept
// once by its reader) is printed all the same.
class PrintedOnce {
public:
    // must_show only matters once the store is full; a text already known is never printed again,
    // even with must_show.
    void print(const std::string& text, bool must_show = false) {
        switch (printed_.add(text)) {
            case DistinctTexts::Added::New:
                print_stderr_line(text);
                break;
            case DistinctTexts::Added::Known:
                break;
            // A full store keeps no new text, so from here on only must_show texts are printed,
            // and the note about it appears once.
            case DistinctTexts::Added::Full:
                if (!full_noted_)
                    print_stderr_line("kyo-aligner native CTC batch runner: more than " +
                                      std::to_string(kMaxRunnerTexts) +
                                      " different texts; later ones are not shown, except its errors");
                full_noted_ = true;
                if (must_show) print_stderr_line(text);
                break;
        }
    }

private:
    // Shared by both stream readers of one run, so a text met on standard output and again on
    // standard error is printed once.
    DistinctTexts printed_{kMaxRunnerTexts};
    bool full_noted_ = false;
};

// The runner's standard output, line by line: progress, claims, item
// completion and status texts. A line that is not UTF-8 is dropped; the
// stream is read on to its end.
class BatchStdout {
public:
    BatchStdout(std::uint64_t item_count, PrintedOnce& printed) : item_count_(item_count), printed_(printed) {}
    void feed(std::string_view bytes) {
        lines_.feed(bytes, [this](std::string_view l, std::uint64_t dropped) { line(l, dropped); });
    }
    void finish() {
        lines_.finish([this](std::string_view l, std::uint64_t dropped) { line(l, dropped); });
    }
    std::vector<std::string> claims;

private:
    // Order matters: a progress line ends here; a claim line is kept and still goes on to the
    // completion and status checks below.
    void line(std::string_view raw, std::uint64_t dropped) {
        if (!is_valid_utf8(raw)) return;
        const std::string text = runner_line_text(raw, dropped);
        const std::string_view line = text;
        if (auto step = progress::parse_native_progress(line)) {
            // Only growth counts as work: steps 3, then 2, then 5 add 3, nothing, then 2, so the
            // total added is 5.
            if (*step > max_step_) {
                progress::add_work(*step - max_step_);
                max_step_ = *step;
            }
            return;
        }
        // At most five claim lines are kept for the physical proof; later ones are ignored.
        if ((starts_with(line, "omni ctc physical device:") || starts_with(line, "omni ctc backend:")) &&
            claims.size() < 5)
            claims.emplace_back(line);
        if (auto done = native_batch_item_done(line, item_count_)) {
            progress::native_item_completed(*done, item_count_);
            return;
        }
        if (auto t = public_native_batch_status(line, item_count_)) {
            // A model-loaded status line counts as one unit of work as well as being printed.
            if (starts_with(line, "omni ctc loaded:")) progress::add_work(1);
            printed_.print(*t);
        }
    }

    std::uint64_t item_count_;
    PrintedOnce& printed_;
    LineSplitter lines_;
    // Highest progress step seen so far; starts at 0, so the first step adds its full value.
    std::uint64_t max_step_ = 0;
};

// The runner's standard error, line by line: device lines and error texts
// are printed, each once, other lines that are not blank counted.
class BatchStderr {
public:
    BatchStderr(const RunnerQuotes& quotes, PrintedOnce& printed) : quotes_(quotes), printed_(printed) {}
    void feed(std::string_view bytes) {
        lines_.feed(bytes, [this](std::string_view l, std::uint64_t dropped) { line(l, dropped); });
    }
    void finish() {
        lines_.finish([this](std::string_view l, std::uint64_t dropped) { line(l, dropped); });
    }
    static constexpr std::size_t kMaxErrors = 16;
    std::uint64_t unclassified = 0;
    std::vector<std::string> errors;  // distinct error texts (at most kMaxErrors)

private:
    // Unlike standard output, no UTF-8 check is made here. A device line is checked first, then an
    // error text; any other line with non-blank text only raises the unclassified count.
    void line(std::string_view raw, std::uint64_t dropped) {
        const std::string text = runner_line_text(raw, dropped);
        if (auto t = public_native_vulkan_device(text)) {
            printed_.print(*t);
        } else if (auto e = public_native_batch_error(text, quotes_)) {
            // The errors kept are those the outcome rests on: each is shown.
            const bool kept = errors.size() < kMaxErrors && std::find(errors.begin(), errors.end(), *e) == errors.end();
            if (kept) errors.push_back(*e);
            printed_.print(*e, kept);
        } else if (!trim_unicode(text).empty()) {
            ++unclassified;
        }
    }

    const RunnerQuotes& quotes_;
    PrintedOnce& printed_;
    LineSplitter lines_;
};

enum class BatchFamily { Native, Onnx, CoreMl };

// Float samples count their span; both WAV forms carry the count in sample_count.
std::uint64_t sample_count_of(const NativeBatchAudio& audio) {
    return std::visit(
        [](const auto& a) -> std::uint64_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, BatchF32Samples>)
                return a.samples.size();
            else
                return a.sample_count;
        },
        audio);
}

// Creates or truncates the file with mode 0644. errno is saved before close on a failed write, so
// the write's error is the one thrown; a failing close is also reported.
void write_text_file(const fs::path& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw os_error(errno);
    if (!write_all_fd(fd, text.data(), text.size())) {
        int e = errno;
        ::close(fd);
        throw os_error(e);
    }
    if (::close(fd) != 0) throw os_error(errno);
}

}  // namespace

// Only these three characters change, and the length stays the same, so the id cannot split a
// tab-separated row or line of the manifest.
std::string sanitize_batch_id(std::string_view id) {
    std::string out(id);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = '_';
    return out;
}

// Index 3 with id "a" gives "3 (a)".
std::string runner_item_label(std::size_t index, std::string_view id) {
    return std::to_string(index) + " (" + std::string(id) + ")";
}

// Padded to at least four digits: 7 gives "item-0007", 12345 gives "item-12345"; 32 bytes hold
// "item-" plus the longest 64-bit decimal.
std::string batch_item_folder_name(std::size_t index) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "item-%04zu", index);
    return buf;
}

BatchRunnerOutcome run_native_batch_runner(const std::vector<std::string>& argv, std::uint64_t item_count,
                                           const std::optional<std::string>& pci, const RunnerQuotes& quotes) {
    std::vector<std::string> env;
    // The progress switch is passed to the runner only while progress display is on.
    if (progress::ENABLED.load(std::memory_order_relaxed)) env.push_back("KHA_OMNI_PROGRESS=1");
    ChildProcess child = ChildProcess::spawn(argv, env);
    if (child.out_fd() < 0) throw Error("native CTC stdout pipe missing");
    if (child.err_fd() < 0) throw Error("native CTC stderr pipe missing");

    // Both streams are drained by one loop for as long as the runner holds
    // them open; whatever ends this early, the runner is killed and reaped
    // when `child` goes.
    PrintedOnce printed;
    BatchStdout out(item_count, printed);
    BatchStderr err(quotes, printed);
    const PipeErrors read_errors = drain_runner_pipes(
        child, [&](std::string_view bytes) { out.feed(bytes); }, [&](std::string_view bytes) { err.feed(bytes); });
    // Only a standard output read error is acted on here; the splitters are finished after both
    // pipes are drained.
    fail_on_stdout_read_error(read_errors);
    out.finish();
    err.finish();
    BatchRunnerOutcome outcome;
    outcome.status = child.wait();
    // A failed run returns before any proof check; repeats is judged from the status and the kept
    // error texts.
    if (!exit_success(outcome.status)) {
        print_stderr_line("kyo-aligner native CTC batch runner exited unsuccessfully: " +
                          describe_exit_status(outcome.status) +
                          "; unclassified stderr lines=" + std::to_string(err.unclassified));
        if (auto t = public_native_signal_error(outcome.status)) print_stderr_line(*t);
        outcome.repeats = native_failure_repeats(outcome.status, err.errors);
        return outcome;
    }
    // The GPU proof is checked only for a successful run with a PCI request.
    if (pci) verify_native_physical_proof(out.claims, *pci);
    return outcome;
}

std::optional<std::vector<NativeCtcAlignment>> try_compute_native_ctc_alignment_batch(
    const LoadedBundle& bundle, const std::vector<NativeCtcAlignmentBatchInput>& items, std::uint64_t max_cells) {
    // An empty batch, or any item with no target ids or no samples, means the batch path is not
    // taken at all.
    if (items.empty()) return std::nullopt;
    for (const auto& item : items)
        if (item.target_ids.empty() || sample_count_of(item.audio) == 0) return std::nullopt;
    const AcousticConfig& a = bundle.manifest.acoustic;
    const std::string& model_id = bundle.manifest.model_id;
    std::string name = normalize_backend_name(a.backend);
    BatchFamily family;
    // Core ML is tested first, then ONNX Runtime, else native; each has its own disable switch,
    // and a name matching no family gives no result.
    if (is_coreml_ctc_backend(name)) {
        if (coreml_fused_alignment_disabled()) return std::nullopt;
        family = BatchFamily::CoreMl;
    } else if (is_onnx_ctc_runner_backend(name)) {
        if (onnx_fused_alignment_disabled()) return std::nullopt;
        family = BatchFamily::Onnx;
    } else {
        if (native_fused_alignment_disabled() || !is_native_ctc_backend(name)) return std::nullopt;
        family = BatchFamily::Native;
    }
    // The family's name, used only in the context and error messages below.
    const std::string fam = family == BatchFamily::Native ? "native"
                            : family == BatchFamily::Onnx ? "ONNX Runtime"
                                                          : "Core ML";

    // Runner, models and options.
    std::optional<NativeRunnerSetup> native;
    fs::path runner, model, detok;
    std::string label;
    std::vector<std::string> options;
    // The native setup supplies the runner, encoder, projection and detok; the other two families
    // resolve runner, model and detok from the bundle.
    if (family == BatchFamily::Native) {
        native = prepare_native_runner(bundle);
        runner = native->runner;
        label = native_backend_name(native->runtime_backend);
        options = {"--backend", native_runner_backend_arg(native->runtime_backend)};
    } else {
        if (family == BatchFamily::Onnx) {
            runner = resolve_onnx_runner(bundle.root, bundle.manifest);
            model = resolve_onnx_model(bundle.root, a);
            label = onnx_backend_name(a.runtime_backend);
            options = {"--backend", onnx_runner_backend_arg(a.runtime_backend)};
        } else {
            runner = resolve_coreml_runner(bundle.root, bundle.manifest);
            model = resolve_coreml_model(bundle.root, a);
            label = coreml_backend_name(a.runtime_backend);
            options = {"--backend", coreml_runner_backend_arg(a.runtime_backend)};
        }
        detok = resolve_bundle_file(bundle.root, a, a.detok_path, "ctc_detok.bin");
    }
    std::optional<TempDir> work;
    // The temp directory is created inside with_context so a failure names what was being done.
    with_context("create " + fam + " CTC batch alignment temp directory", [&] { work.emplace("kyo-aligner-batch-"); });
    const fs::path root = runner_arg_path(work->path());
    // The manifest is tab-separated, one row per line.
    if (root.native().find_first_of("\t\n\r") != std::string::npos)
        throw Error("batch work folder " + root.string() + " has a tab, line feed or carriage return in its path");

    // Inputs and the manifest.
    std::string manifest;
    // A float item adds only its label; each WAV item adds its label and then its audio path, so
    // this may hold more entries than items.
    std::vector<std::string> item_names;  // items as the runner names them, and audio paths
    std::vector<fs::path> tables;
    tables.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        fs::path dir = root / batch_item_folder_name(i);
        with_context("create " + fam + " batch item dir " + dir.string(), [&] {
            std::error_code ec;
            fs::create_directories(dir, ec);
            if (ec) throw Error(ec.message());
        });
        fs::path ids = dir / "target_ids.i32", table = dir / "alignment.tsv";
        write_i32_ids(ids.string(), item.target_ids);
        std::string id = sanitize_batch_id(item.id);
        item_names.push_back(runner_item_label(i, id));
        // Three row forms share seven leading columns: id, audio path, sample count, two "-"
        // columns, ids file and table file. WAV rows add "wav"; windowed rows add "wav-window" and
        // the start sample.
        if (const auto* s = std::get_if<BatchF32Samples>(&item.audio)) {
            fs::path audio = dir / "audio.f32";
            write_f32_pcm(audio.string(), s->samples);
            manifest += id + "\t" + audio.string() + "\t" + std::to_string(s->samples.size()) + "\t-\t-\t" +
                        ids.string() + "\t" + table.string() + "\n";
        } else if (const auto* w = std::get_if<BatchWav>(&item.audio)) {
            item_names.push_back(runner_arg_path(w->path));
            manifest += id + "\t" + runner_arg_path(w->path) + "\t" + std::to_string(w->sample_count) + "\t-\t-\t" +
                        ids.string() + "\t" + table.string() + "\twav\n";
        } else {
            const auto& ww = std::get<BatchWavWindow>(item.audio);
            item_names.push_back(runner_arg_path(ww.path));
            manifest += id + "\t" + runner_arg_path(ww.path) + "\t" + std::to_string(ww.sample_count) + "\t-\t-\t" +
                        ids.string() + "\t" + table.string() + "\twav-window\t" + std::to_string(ww.start_sample) +
                        "\n";
        }
        // Kept at the item's index, so results are read back in item order.
        tables.push_back(table);
    }
    fs::path manifest_path = root / "batch.tsv";
    with_context("write " + fam + " batch manifest " + manifest_path.string(),
                 [&] { write_text_file(manifest_path, manifest); });

    // The command.
    std::vector<std::string> argv = {runner.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    // Fixed arguments; the cell limit follows as its own argument.
    for (const char* x : {"--align-only", "--align-max-cells"}) argv.push_back(x);
    argv.push_back(std::to_string(max_cells));
    argv.push_back("--batch-manifest");
    argv.push_back(manifest_path.string());
    // Native passes its device index, PCI and blank bias, then encoder, projection and detok; the
    // others pass device index and blank bias with no PCI, then model and detok.
    if (native) {
        for (auto& x : optional_runner_args(native->device_index, native->pci, a.ctc_blank_bias)) argv.push_back(x);
        for (const fs::path* p : {&native->encoder, &native->projection, &native->detok})
            argv.push_back(runner_arg_path(*p));
    } else {
        for (auto& x : optional_runner_args(a.device_index, std::nullopt, a.ctc_blank_bias)) argv.push_back(x);
        argv.push_back(runner_arg_path(model));
        argv.push_back(runner_arg_path(detok));
    }

    // The run.
    const std::optional<std::string> pci = native ? native->pci : std::nullopt;
    int status;
    if (native) {
        // The runner may quote every path it is given, and the items' ids.
        std::vector<std::string> quoted(argv.begin(), argv.end());
        quoted.insert(quoted.end(), item_names.begin(), item_names.end());
        const RunnerQuotes quotes = runner_quotes(quoted);
        BatchRunnerOutcome run =
            with_context("run native batch fused CTC alignment " + runner.string() + " for bundle " + model_id,
                         [&] { return run_native_batch_runner(argv, items.size(), pci, quotes); });
        status = run.status;
        // Each item alone would meet the same refusal: none is started.
        if (!pci && run.repeats)
            throw Error("native CTC batch runner failed for bundle " + model_id + " with status " +
                        describe_exit_status(status) +
                        "; the reason shown above would stop each item alone the same way");
    } else {
        // Other families run with output collected after the run, logged only when requested.
        RunnerOutput out = with_context(
            "run " + fam + " batch fused CTC alignment " + runner.string() + " for bundle " + model_id,
            [&] { return run_runner_collected(argv); });
        log_runner_output_if_requested(fam + " CTC batch runner", out);
        status = out.status;
    }

    // The outcome.
    if (!exit_success(status)) {
        if (pci) throw Error("requested physical Vulkan CTC device could not run batch alignment");
        return std::nullopt;
    }
    std::vector<NativeCtcAlignment> results;
    results.reserve(items.size());
    // One frame shift serves every item and every result.
    const float frame_shift = bundle_frame_shift_sec(bundle);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A single missing table makes the whole batch give no result, even if other tables exist.
        if (!regular_file_at(tables[i])) {
            if (pci) throw Error("requested physical Vulkan CTC device produced no batch alignment");
            return std::nullopt;
        }
        // Each table is checked against its own item's target ids before use.
        CtcAlignment alignment = with_context("read " + fam + " CTC alignment " + tables[i].string(), [&] {
            CtcAlignment al = read_ctc_alignment_tsv(tables[i]);
            check_alignment_table(al, items[i].target_ids, tables[i]);
            return al;
        });
        // The table's frame count is checked against the item's sample count.
        check_runner_frames(bundle, alignment.frame_count, frame_shift, sample_count_of(items[i].audio));
        results.push_back(NativeCtcAlignment{std::move(alignment), label, frame_shift});
    }
    return results;
}

}  // namespace kyo
