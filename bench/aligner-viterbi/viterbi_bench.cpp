// Viterbi benchmark: cells per second and peak memory of viterbi_align on
// random raw logits, at 20000 frames x 1001 states (500 targets) and at the
// default cell bound (100000000 cells). One core.
//
// Usage: aligner_viterbi_bench [--quick]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/ctc.hpp"
#include "driver/emissions.hpp"

namespace {

long max_rss_kib() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Inputs come from a fixed seed, so each repeat, and each run with the same sizes, aligns
// identical data.
void run(const char* label, std::uint64_t frames, std::uint64_t targets_n, int repeats) {
    const std::uint64_t vocab = 48;
    std::mt19937 rng(42);
    std::normal_distribution<float> dist(0.0f, 2.0f);
    std::vector<float> logits(frames * vocab);
    for (float& x : logits) x = dist(rng);
    std::vector<std::uint64_t> targets(targets_n);
    // Targets lie in 1..47 and never equal 0, the id passed as viterbi_align's second argument.
    for (auto& t : targets) t = 1 + rng() % (vocab - 1);
    const kyo::EmissionMatrix em = kyo::EmissionMatrix::from_raw_logits(std::move(logits), frames, vocab, "bench", 0.02f);
    // There is one state per target plus one between and around them: 500 targets give 1001
    // states, so 20000 frames make 20020000 cells.
    const std::uint64_t states = 2 * targets_n + 1;
    const std::uint64_t cells = frames * states;

    // Taken after the emissions exist, so the growth below excludes them. The peak never falls, so
    // only a rise above the earlier peak shows.
    const long before = max_rss_kib();
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const kyo::CtcAlignment a = kyo::viterbi_align(em, 0, targets, 100000000ULL);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (a.spans.size() != targets_n) std::printf("unexpected span count\n");
        best = std::min(best, s);
    }
    const long after = max_rss_kib();
    // Converts the peak-RSS growth from KiB to bytes for the per-cell figure.
    const double grow = static_cast<double>(after - before) * 1024.0;
    std::printf("%s: %llu frames x %llu states = %llu cells\n", label, static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(states), static_cast<unsigned long long>(cells));
    std::printf("  time %.3f s (best of %d), %.1f M cells/s\n", best, repeats, cells / best / 1e6);
    std::printf("  peak RSS %.1f MiB (emissions included); growth during alignment %.1f MiB = %.2f bytes/cell\n",
                after / 1024.0, grow / (1024.0 * 1024.0), grow / static_cast<double>(cells));
}

}  // namespace

int main(int argc, char** argv) {
    // --quick keeps one repeat of the first run and skips the second run.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    run("T=20000 x S~1000", 20000, 500, quick ? 1 : 3);
    // 99900 frames x 1001 states = 99999900 cells, just under the 100000000 bound passed to
    // viterbi_align.
    if (!quick) run("default cell bound", 99900, 500, 2);
    return 0;
}
