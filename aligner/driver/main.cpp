// kyo-aligner: word-level forced alignment of a transcript to its audio.
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/termination.hpp"
#include "driver/aligner.hpp"
#include "driver/batch_align.hpp"
#include "driver/cli.hpp"
#include "driver/env_text.hpp"
#include "driver/progress.hpp"

namespace {

// Copies the parsed options into the request; ctc_alignment is set only when given, so the request
// default stands otherwise.
int run_align(const kyo::cli::Align& a) {
    kyo::AlignRequest req;
    req.bundle = a.bundle;
    req.audio = a.audio;
    req.transcript = a.transcript;
    if (a.ctc_alignment) req.ctc_alignment = *a.ctc_alignment;
    req.out = a.out;
    req.srt = a.srt;
    req.vtt = a.vtt;
    const kyo::AlignSummary s = kyo::align(req);
    std::printf("kyo-aligner align ok: words=%" PRIu64 " duration_sec=%.3f rtf=%.4f\n", s.words,
                static_cast<double>(s.duration_sec), static_cast<double>(s.rtf));
    std::fflush(stdout);
    return 0;
}

int run_align_batch(const kyo::cli::AlignBatch& b) {
    const kyo::AlignBatchSummary s = kyo::align_batch({b.bundle, b.manifest, b.out, b.srt, b.vtt});
    std::printf("kyo-aligner align-batch ok: items=%" PRIu64 " words=%" PRIu64 " duration_sec=%.3f rtf=%.4f\n",
                s.items, s.words, static_cast<double>(s.duration_sec), static_cast<double>(s.rtf));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto started = kyo::progress::Clock::now();
    // Before any thread starts: SIGTERM, SIGINT and SIGHUP then leave no
    // child, temporary folder or cache lock behind.
    kyo::termination::install();
    // A reader that went away must not end the program: writes fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Drops the program name; argc of 0 gives an empty list instead of reading past argv.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = kyo::cli::parse(args);
    // Help, usage and parse errors end here before any work: status 0 prints to stdout, any other
    // to stderr.
    if (auto* exit = std::get_if<kyo::cli::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
        return exit->status;
    }
    const auto& cli = std::get<kyo::cli::Cli>(parsed);
    // The warning about a bad heartbeat value comes once, before any command runs.
    kyo::progress::note_invalid_interval_from_env();
    try {
        if (const auto* a = std::get_if<kyo::cli::Align>(&cli.command)) {
            // A single alignment is one item; start_from_env itself does nothing without a valid
            // interval.
            kyo::progress::start_from_env(started, 1);
            return kyo::termination::finish(run_align(*a));
        }
        const auto& b = std::get<kyo::cli::AlignBatch>(cli.command);
        // The manifest is read for its item count only when a heartbeat will run.
        if (kyo::progress::interval_from_env())
            kyo::progress::start_from_env(started, kyo::progress::count_manifest_items(b.manifest));
        return kyo::termination::finish(run_align_batch(b));
    } catch (const kyo::Error& e) {
        // Flushing stdout first keeps earlier output ahead of the error report.
        std::fflush(stdout);
        std::fputs(kyo::terminal_error_report(e).c_str(), stderr);
        return kyo::termination::finish(1);
    } catch (const std::exception& e) {
        // Any other exception becomes a one-message Error, so it goes through the same escaping.
        std::fputs(kyo::terminal_error_report(kyo::Error(e.what())).c_str(), stderr);
        return kyo::termination::finish(1);
    }
}
