#include "batch_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "backends.hpp"
#include "child_process.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/temp_dir.hpp"
#include "driver/progress.hpp"
#include "env_text.hpp"
#include "gpu_proof.hpp"
#include "runner_capture.hpp"
#include "runner_resolve.hpp"
#include "runner_texts.hpp"

namespace fs = std::filesystem;

namespace kyo {

namespace {

// Calls `fn` for every line of `fd` (line feed removed, a carriage return
// before it dropped) until the end, a read error, or `fn` returning false.
template <class Fn>
void for_each_line(int fd, Fn&& fn) {
    std::string pending;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(pending.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!fn(line)) return;
        }
        pending.erase(0, start);
    }
    // A last line without a line feed is taken as it is.
    if (!pending.empty()) fn(std::string_view(pending));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::vector<std::string> read_runner_stdout(int fd, std::uint64_t item_count) {
    std::vector<std::string> claims;
    std::uint64_t max_step = 0;
    for_each_line(fd, [&](std::string_view line) {
        if (!is_valid_utf8(line)) return false;
        if (auto step = progress::parse_native_progress(line)) {
            if (*step > max_step) {
                progress::add_work(*step - max_step);
                max_step = *step;
            }
            return true;
        }
        if ((starts_with(line, "omni ctc physical device:") || starts_with(line, "omni ctc backend:")) &&
            claims.size() < 5)
            claims.emplace_back(line);
        if (auto done = native_batch_item_done(line, item_count)) {
            progress::native_item_completed(*done, item_count);
            return true;
        }
        if (auto text = public_native_batch_status(line, item_count)) {
            if (starts_with(line, "omni ctc loaded:")) progress::add_work(1);
            print_stderr_line(*text);
        }
        return true;
    });
    return claims;
}

std::uint64_t read_runner_stderr(int fd) {
    std::uint64_t unclassified = 0;
    for_each_line(fd, [&](std::string_view line) {
        if (auto t = public_native_vulkan_device(line))
            print_stderr_line(*t);
        else if (auto e = public_native_batch_error(line))
            print_stderr_line(*e);
        else if (!trim_unicode(line).empty())
            ++unclassified;
        return true;
    });
    return unclassified;
}

enum class BatchFamily { Native, Onnx, CoreMl };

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

std::string sanitize_batch_id(std::string_view id) {
    std::string out(id);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = '_';
    return out;
}

std::string batch_item_folder_name(std::size_t index) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "item-%04zu", index);
    return buf;
}

int run_native_batch_runner(const std::vector<std::string>& argv, std::uint64_t item_count,
                            const std::optional<std::string>& pci) {
    std::vector<std::string> env;
    if (progress::ENABLED.load(std::memory_order_relaxed)) env.push_back("KHA_OMNI_PROGRESS=1");
    ChildProcess child = ChildProcess::spawn(argv, env);
    if (child.out_fd() < 0) throw Error("native CTC stdout pipe missing");
    if (child.err_fd() < 0) throw Error("native CTC stderr pipe missing");

    std::vector<std::string> claims;
    std::uint64_t unclassified = 0;
    bool out_ok = false, err_ok = false;
    std::thread out_reader, err_reader;
    // Each reader owns its pipe end and closes it when it stops reading, so
    // further writes of the runner to that stream fail instead of blocking.
    int out_fd = child.release_out(), err_fd = child.release_err();
    auto join_all = [&] {
        if (out_reader.joinable()) out_reader.join();
        if (err_reader.joinable()) err_reader.join();
    };
    try {
        out_reader = std::thread([&, out_fd] {
            try {
                claims = read_runner_stdout(out_fd, item_count);
                out_ok = true;
            } catch (...) {
            }
            ::close(out_fd);
        });
        err_reader = std::thread([&, err_fd] {
            try {
                unclassified = read_runner_stderr(err_fd);
                err_ok = true;
            } catch (...) {
            }
            ::close(err_fd);
        });
    } catch (const std::system_error& e) {
        if (!out_reader.joinable()) ::close(out_fd);
        ::close(err_fd);
        child.kill();
        try {
            child.wait();
        } catch (...) {
        }
        join_all();
        throw Error("failed to spawn thread", Error(e.what()));
    }
    int status = 0;
    try {
        status = child.wait();
    } catch (...) {
        child.kill();
        join_all();
        throw;
    }
    join_all();
    if (!out_ok) throw Error("native CTC stdout reader panicked");
    if (!err_ok) throw Error("native CTC stderr reader panicked");
    if (!exit_success(status)) {
        print_stderr_line("kyo-aligner native CTC batch runner exited unsuccessfully: " + describe_exit_status(status) +
                          "; unclassified stderr lines=" + std::to_string(unclassified));
        if (auto t = public_native_signal_error(status)) print_stderr_line(*t);
        return status;
    }
    if (pci) verify_native_physical_proof(claims, *pci);
    return status;
}

std::optional<std::vector<NativeCtcAlignment>> try_compute_native_ctc_alignment_batch(
    const LoadedBundle& bundle, const std::vector<NativeCtcAlignmentBatchInput>& items, std::uint64_t max_cells) {
    if (items.empty()) return std::nullopt;
    for (const auto& item : items)
        if (item.target_ids.empty() || sample_count_of(item.audio) == 0) return std::nullopt;
    const AcousticConfig& a = bundle.manifest.acoustic;
    const std::string& model_id = bundle.manifest.model_id;
    std::string name = normalize_backend_name(a.backend);
    BatchFamily family;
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
    const std::string fam = family == BatchFamily::Native ? "native"
                            : family == BatchFamily::Onnx ? "ONNX Runtime"
                                                          : "Core ML";

    // Runner, models and options.
    std::optional<NativeRunnerSetup> native;
    fs::path runner, model, detok;
    std::string label;
    std::vector<std::string> options;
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
    with_context("create " + fam + " CTC batch alignment temp directory", [&] { work.emplace("kyo-aligner-batch-"); });
    const fs::path root = runner_arg_path(work->path());
    // The manifest is tab-separated, one row per line.
    if (root.native().find_first_of("\t\n\r") != std::string::npos)
        throw Error("batch work folder " + root.string() + " has a tab, line feed or carriage return in its path");

    // Inputs and the manifest.
    std::string manifest;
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
        if (const auto* s = std::get_if<BatchF32Samples>(&item.audio)) {
            fs::path audio = dir / "audio.f32";
            write_f32_pcm(audio.string(), s->samples);
            manifest += id + "\t" + audio.string() + "\t" + std::to_string(s->samples.size()) + "\t-\t-\t" +
                        ids.string() + "\t" + table.string() + "\n";
        } else if (const auto* w = std::get_if<BatchWav>(&item.audio)) {
            manifest += id + "\t" + runner_arg_path(w->path) + "\t" + std::to_string(w->sample_count) + "\t-\t-\t" +
                        ids.string() + "\t" + table.string() + "\twav\n";
        } else {
            const auto& ww = std::get<BatchWavWindow>(item.audio);
            manifest += id + "\t" + runner_arg_path(ww.path) + "\t" + std::to_string(ww.sample_count) + "\t-\t-\t" +
                        ids.string() + "\t" + table.string() + "\twav-window\t" + std::to_string(ww.start_sample) +
                        "\n";
        }
        tables.push_back(table);
    }
    fs::path manifest_path = root / "batch.tsv";
    with_context("write " + fam + " batch manifest " + manifest_path.string(),
                 [&] { write_text_file(manifest_path, manifest); });

    // The command.
    std::vector<std::string> argv = {runner.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const char* x : {"--align-only", "--align-max-cells"}) argv.push_back(x);
    argv.push_back(std::to_string(max_cells));
    argv.push_back("--batch-manifest");
    argv.push_back(manifest_path.string());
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
        status = with_context("run native batch fused CTC alignment " + runner.string() + " for bundle " + model_id,
                              [&] { return run_native_batch_runner(argv, items.size(), pci); });
    } else {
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
    const float frame_shift = bundle_frame_shift_sec(bundle);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!regular_file_at(tables[i])) {
            if (pci) throw Error("requested physical Vulkan CTC device produced no batch alignment");
            return std::nullopt;
        }
        CtcAlignment alignment = with_context("read " + fam + " CTC alignment " + tables[i].string(), [&] {
            CtcAlignment al = read_ctc_alignment_tsv(tables[i]);
            check_alignment_table(al, items[i].target_ids, tables[i]);
            return al;
        });
        check_runner_frames(bundle, alignment.frame_count, frame_shift, sample_count_of(items[i].audio));
        results.push_back(NativeCtcAlignment{std::move(alignment), label, frame_shift});
    }
    return results;
}

}  // namespace kyo
