// RIFF/WAVE reading and writing of PCM integer and IEEE float samples
// (format tags 1, 3 and the extensible tag 65534 with a PCM or float
// sub-format). Failures are kyo::Error values with the reader's own text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kyo::wav {

enum class SampleFormat { Int, Float };

struct Spec {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 16000;
    std::uint16_t bits_per_sample = 16;
    SampleFormat sample_format = SampleFormat::Int;
};

// "Int" or "Float".
const char* format_name(SampleFormat f);

class Reader {
public:
    // Opens (as the audio a command is given: see audio_file.hpp) and
    // parses the header up to the start of the sample data.
    static Reader open(const std::string& path);
    // The same, with none when the file was opened but is not a WAV this
    // reader reads; what is not opened (refused, missing) still throws.
    static std::optional<Reader> open_if_wav(const std::string& path);
    Reader(Reader&& o) noexcept;
    Reader& operator=(Reader&&) = delete;
    Reader(const Reader&) = delete;
    ~Reader();

    const Spec& spec() const { return spec_; }
    // Samples in the data chunk, all channels counted.
    std::uint64_t len() const { return data_bytes_ / bytes_per_sample(); }
    // Frames (samples of one channel) in the data chunk, as its header says;
    // a header that says 0 (a recorder that did not finish) with samples
    // after it: those the file holds to its end.
    std::uint64_t frames() const { return len() / spec_.channels; }
    // Frames of the data chunk as its header says, 0 included.
    std::uint64_t declared_frames() const { return declared_bytes_ / block_bytes(); }
    // Whole frames of the data chunk that the file holds: a WAV written
    // through a pipe (sizes 0xFFFFFFFF) or cut short claims more than it
    // holds. The header's count when the file's end cannot be found.
    std::uint64_t held_frames() const { return held_bytes_ / block_bytes(); }
    // True when the data chunk claims frames past the end of the file.
    bool claims_more_than_held() const { return held_bytes_ < data_bytes_; }
    // True when the header's size of the data chunk is not what the file
    // holds of it: it claims more, or it says 0 and samples follow. Such a
    // header cannot be handed to a reader that trusts it.
    bool header_misstates_data() const { return declared_bytes_ != held_bytes_; }
    // Positions the reader at frame `frame` (clamped to the end of the data).
    void seek(std::uint64_t frame);
    // Reads the next sample; false at the end of the data. Throws on a read
    // error or a sample cut short ("Failed to read enough bytes.").
    bool read_i16(std::int16_t& out);
    bool read_f32(float& out);

private:
    Reader() = default;
    static Reader attach(const std::string& path);
    void parse();
    unsigned bytes_per_sample() const { return (spec_.bits_per_sample + 7u) / 8u; }
    std::uint64_t block_bytes() const { return static_cast<std::uint64_t>(spec_.channels) * bytes_per_sample(); }
    void read_exact(void* buf, size_t n);

    std::FILE* f_ = nullptr;
    Spec spec_;
    std::uint64_t data_start_ = 0;
    std::uint64_t declared_bytes_ = 0;  // the header's size (whole frames)
    std::uint64_t data_bytes_ = 0;      // the size read: declared, or held when the header says 0
    std::uint64_t held_bytes_ = 0;  // of data_bytes_, those the file holds (whole frames)
    std::uint64_t pos_bytes_ = 0;   // read so far in the data chunk
};

class Writer {
public:
    // Creates `path` (truncating) for 16-bit integer or 32-bit float samples.
    static Writer create(const std::string& path, const Spec& spec);
    Writer(Writer&& o) noexcept;
    Writer& operator=(Writer&&) = delete;
    Writer(const Writer&) = delete;
    ~Writer();

    void write_i16(std::int16_t v);
    void write_f32(float v);
    // Completes the header's sizes and flushes; throws on failure.
    void finalize();

private:
    Writer() = default;
    void put(const void* p, size_t n);

    std::FILE* f_ = nullptr;
    Spec spec_;
    std::uint64_t data_bytes_ = 0;
};

}  // namespace kyo::wav
