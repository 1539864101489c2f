// Emission matrices (per-frame log-probabilities over the token vocabulary),
// their builders from runner logits and from a bundle's fixture emissions
// file, and the reader of kyo_align_ctc_v1 alignment tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace kyo {

struct AcousticConfig;
struct AlignmentConfig;
struct CtcAlignment;

// Log-probabilities stored as they are, one row per frame.
struct LogProbRows {
    std::vector<std::vector<float>> rows;
};

// Raw logits in frame-major order with one log normaliser per frame; the
// log-probability of id k at frame t is logits[t * vocab + k] -
// log_normalizers[t].
struct RawLogits {
    std::vector<float> logits;
    std::vector<float> log_normalizers;
    std::uint64_t frames = 0;
    std::uint64_t vocab = 0;
};

using EmissionValues = std::variant<LogProbRows, RawLogits>;

struct EmissionMatrix {
    std::string backend;
    EmissionValues values;
    float frame_shift_sec = 0.0f;

    // Checks: "emissions are empty", "emission vocab is empty", "emission row
    // {} has inconsistent vocab size".
    static EmissionMatrix from_log_probs(std::vector<std::vector<float>> rows, std::string backend,
                                         float frame_shift_sec);
    // Checks: "native CTC logits have zero frames", "... zero vocab", "...
    // shape overflow", "... size mismatch: got {} floats, expected {}
    // (frames={} vocab={})".
    static EmissionMatrix from_raw_logits(std::vector<float> logits, std::uint64_t frames, std::uint64_t vocab,
                                          std::string backend, float frame_shift_sec);

    std::uint64_t frame_count() const {
        if (const auto* r = std::get_if<LogProbRows>(&values)) return r->rows.size();
        return std::get<RawLogits>(values).frames;
    }
    std::uint64_t vocab_size() const {
        if (const auto* r = std::get_if<LogProbRows>(&values)) return r->rows.empty() ? 0 : r->rows.front().size();
        return std::get<RawLogits>(values).vocab;
    }
    // The stored numbers of frame t (rows value or raw logits) and the value
    // to subtract from them for log-probabilities (0 for rows).
    const float* frame_values(std::uint64_t t) const {
        if (const auto* r = std::get_if<LogProbRows>(&values)) return r->rows[t].data();
        const auto& raw = std::get<RawLogits>(values);
        return raw.logits.data() + t * raw.vocab;
    }
    float frame_normalizer(std::uint64_t t) const {
        if (std::holds_alternative<LogProbRows>(values)) return 0.0f;
        return std::get<RawLogits>(values).log_normalizers[t];
    }
};

// The log normaliser of a row: max + ln(max(sum exp(x - max), 1e-30)).
float log_normalizer(const float* row, std::size_t n);
// The row with its log normaliser subtracted from every value.
std::vector<float> log_softmax(std::vector<float> row);
// Every probability p replaced by ln(max(p, 1e-30)) (not-a-number: ln(1e-30)).
std::vector<std::vector<float>> normalize_emission_values(std::vector<std::vector<float>> rows);

// The fixture road: the bundle's emissions file (acoustic.emissions_path, else
// "emissions.json") read, converted to log-probabilities and labelled
// "fixture-emissions".
EmissionMatrix compute_fixture_emissions(const std::filesystem::path& bundle_root, const AcousticConfig& acoustic,
                                         const AlignmentConfig& alignment);

// Reads a kyo_align_ctc_v1 table (the numbers as written, no consistency
// checks; see check_alignment_table).
CtcAlignment read_ctc_alignment_tsv(const std::filesystem::path& path);

// Checks an alignment read from a table against the targets it must cover:
// span count = target count, token_index = position, token_id = target,
// start_frame < end_frame <= frame count. Failures name `table`.
void check_alignment_table(const CtcAlignment& alignment, const std::vector<std::uint64_t>& targets,
                           const std::filesystem::path& table);

}  // namespace kyo
