/*
 * Reads a RIFF/WAVE file's header chunk by chunk up to the sample data, then streams little-endian
 * samples from it, and writes such files with the header first. parse() takes the format from the
 * "fmt " chunk and, on reaching "data", records where samples start and how many bytes the header
 * declares, how many will be read and how many the file holds, then leaves the stream at the first
 * sample. seek() and the read_ calls then move through that data. Writer reserves a zeroed 44-byte
 * header, appends samples while counting their bytes, and finalize() goes back to fill in the
 * sizes.
 */
#include "driver/wav.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"
#include "driver/audio_file.hpp"

namespace kyo::wav {

namespace {

// le16 and le32 assemble values byte by byte, so the result is little-endian whatever the host's
// byte order; put16 and put32 are their inverses.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The sub-format GUID tail shared by KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT.
const unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                     0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

}  // namespace

const char* format_name(SampleFormat f) { return f == SampleFormat::Int ? "Int" : "Float"; }

// The moved-from reader's handle is set to null so only one destructor closes the file.
Reader::Reader(Reader&& o) noexcept
    : f_(o.f_),
      spec_(o.spec_),
      data_start_(o.data_start_),
      declared_bytes_(o.declared_bytes_),
      data_bytes_(o.data_bytes_),
      held_bytes_(o.held_bytes_),
      pos_bytes_(o.pos_bytes_) {
    o.f_ = nullptr;
}

Reader::~Reader() {
    if (f_) std::fclose(f_);
}

// A short read is either a stream error, reported with errno, or the end of the file, reported as
// too few bytes.
void Reader::read_exact(void* buf, size_t n) {
    if (std::fread(buf, 1, n, f_) != n) {
        if (std::ferror(f_)) throw os_error(errno);
        throw Error("Failed to read enough bytes.");
    }
}

Reader Reader::attach(const std::string& path) {
    Reader r;
    const int fd = open_audio_file(path);
    r.f_ = ::fdopen(fd, "rb");
    if (!r.f_) {
        // errno is saved first because close() may change it.
        const int error = errno;
        ::close(fd);
        throw Error("open audio file " + path, os_error(error));
    }
    return r;
}

Reader Reader::open(const std::string& path) {
    Reader r = attach(path);
    r.parse();
    return r;
}

// Only an Error thrown by parse() gives none; attach() sits outside the try, so a file that cannot
// be opened still throws.
std::optional<Reader> Reader::open_if_wav(const std::string& path) {
    Reader r = attach(path);
    try {
        r.parse();
    } catch (const Error&) {
        return std::nullopt;
    }
    return r;
}

void Reader::parse() {
    Reader& r = *this;
    unsigned char h[12];
    r.read_exact(h, 12);
    if (std::memcmp(h, "RIFF", 4) != 0) throw Error("no RIFF tag found");
    if (std::memcmp(h + 8, "WAVE", 4) != 0) throw Error("no WAVE tag found");
    bool have_fmt = false;
    // offset tracks the absolute position in the file, so data_start_ can later be handed to
    // fseeko.
    std::uint64_t offset = 12;
    for (;;) {
        unsigned char ch[8];
        r.read_exact(ch, 8);
        offset += 8;
        const std::uint32_t size = le32(ch + 4);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            if (size < 16) throw Error("invalid fmt chunk size");
            unsigned char fmt[40] = {};
            // At most 40 bytes, the size of the extensible layout, are kept; the rest of a larger
            // chunk is skipped so the next chunk header lines up.
            const size_t keep = size < sizeof fmt ? size : sizeof fmt;
            r.read_exact(fmt, keep);
            if (size > keep && std::fseek(r.f_, static_cast<long>(size - keep), SEEK_CUR) != 0) throw os_error(errno);
            std::uint16_t tag = le16(fmt);
            r.spec_.channels = le16(fmt + 2);
            r.spec_.sample_rate = le32(fmt + 4);
            const std::uint16_t block_align = le16(fmt + 12);
            r.spec_.bits_per_sample = le16(fmt + 14);
            // With the extensible tag, the real tag is the first two bytes of the sub-format GUID
            // at offset 24, accepted only when the GUID's other 14 bytes match kGuidTail.
            if (tag == 65534) {
                if (size < 40) throw Error("invalid extensible fmt chunk");
                if (std::memcmp(fmt + 26, kGuidTail, 14) != 0) throw Error("unsupported wav sub-format");
                tag = le16(fmt + 24);
            }
            if (tag == 1) r.spec_.sample_format = SampleFormat::Int;
            else if (tag == 3) r.spec_.sample_format = SampleFormat::Float;
            else throw Error("unsupported wav format tag " + std::to_string(tag));
            if (r.spec_.channels == 0) throw Error("wav has no channels");
            const unsigned bps = r.spec_.bits_per_sample;
            if (bps == 0 || bps > 32 || (r.spec_.sample_format == SampleFormat::Float && bps != 32))
                throw Error("unsupported wav sample width " + std::to_string(bps));
            // The block alignment must equal channels times bytes per sample: 2 channels of 24-bit
            // samples give 2 * 3 = 6.
            if (block_align != r.spec_.channels * ((bps + 7) / 8)) throw Error("invalid wav block alignment");
            have_fmt = true;
            // RIFF pads an odd-sized chunk with one byte, which is consumed so the next chunk
            // header is read at the right place.
            offset += size + (size & 1);
            if (size & 1) std::fgetc(r.f_);
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!have_fmt) throw Error("missing fmt chunk");
            r.data_start_ = offset;
            const std::uint64_t block = static_cast<std::uint64_t>(r.spec_.channels) * r.bytes_per_sample();
            // The declared size is cut to whole frames: 2 channels of 16-bit samples make 4-byte
            // blocks, so a size of 10 gives 8.
            r.declared_bytes_ = size / block * block;
            r.data_bytes_ = r.declared_bytes_;
            r.held_bytes_ = r.data_bytes_;
            // What the file holds of the chunk: its end found by seeking
            // (a regular file or a block device), then back to the data. A
            // size of 0 is what a recorder that did not finish leaves: the
            // chunk is what the file holds.
            const off_t here = ftello(r.f_);
            if (here >= 0 && fseeko(r.f_, 0, SEEK_END) == 0) {
                const off_t end = ftello(r.f_);
                if (end >= here) {
                    // With 4-byte blocks, a header saying 0xFFFFFFFF (declared as 0xFFFFFFFC) and
                    // 1002 bytes left in the file give avail 1000, so held_bytes_ becomes 1000
                    // while data_bytes_ stays as declared.
                    const std::uint64_t avail = static_cast<std::uint64_t>(end - here) / block * block;
                    if (size == 0) r.data_bytes_ = r.held_bytes_ = avail;
                    if (avail < r.held_bytes_) r.held_bytes_ = avail;
                }
                if (fseeko(r.f_, here, SEEK_SET) != 0) throw os_error(errno);
            } else {
                // When the end cannot be found by seeking, the error state is cleared so later
                // reads go on, and the held size stays at the declared size.
                std::clearerr(r.f_);
            }
            return;
        } else {
            // Any other chunk is skipped together with its pad byte; a failed seek ends parsing.
            const long skip = static_cast<long>(size) + (size & 1);
            if (std::fseek(r.f_, skip, SEEK_CUR) != 0) throw os_error(errno);
            offset += static_cast<std::uint64_t>(skip);
        }
    }
}

void Reader::seek(std::uint64_t frame) {
    const std::uint64_t block = static_cast<std::uint64_t>(spec_.channels) * bytes_per_sample();
    // A frame past the end positions the reader at the end of the data, so the next read returns
    // false.
    std::uint64_t bytes = frame > data_bytes_ / block ? data_bytes_ : frame * block;
    if (fseeko(f_, static_cast<off_t>(data_start_ + bytes), SEEK_SET) != 0) throw os_error(errno);
    pos_bytes_ = bytes;
}

bool Reader::read_i16(std::int16_t& out) {
    // The end check comes before the format check, so a call of the wrong width still returns
    // false at the end of the data.
    if (pos_bytes_ >= data_bytes_) return false;
    if (spec_.sample_format != SampleFormat::Int || spec_.bits_per_sample != 16)
        throw Error("wav samples are not 16-bit integers");
    unsigned char b[2];
    read_exact(b, 2);
    pos_bytes_ += 2;
    out = static_cast<std::int16_t>(le16(b));
    return true;
}

bool Reader::read_f32(float& out) {
    if (pos_bytes_ >= data_bytes_) return false;
    if (spec_.sample_format != SampleFormat::Float || spec_.bits_per_sample != 32)
        throw Error("wav samples are not 32-bit floats");
    unsigned char b[4];
    read_exact(b, 4);
    pos_bytes_ += 4;
    const std::uint32_t bits = le32(b);
    std::memcpy(&out, &bits, 4);
    return true;
}

Writer::Writer(Writer&& o) noexcept : f_(o.f_), spec_(o.spec_), data_bytes_(o.data_bytes_) { o.f_ = nullptr; }

Writer::~Writer() {
    if (f_) std::fclose(f_);
}

void Writer::put(const void* p, size_t n) {
    // fwrite can fail without setting errno, in which case EIO is reported; data_bytes_ counts the
    // bytes that finalize() writes into the header.
    if (std::fwrite(p, 1, n, f_) != n) throw os_error(errno ? errno : EIO);
    data_bytes_ += n;
}

Writer Writer::create(const std::string& path, const Spec& spec) {
    const bool ok = (spec.sample_format == SampleFormat::Int && spec.bits_per_sample == 16) ||
                    (spec.sample_format == SampleFormat::Float && spec.bits_per_sample == 32);
    if (!ok || spec.channels == 0) throw Error("unsupported wav writer format");
    Writer w;
    w.spec_ = spec;
    w.f_ = std::fopen(path.c_str(), "wbe");
    if (!w.f_) throw os_error(errno);
    // The header is first written as 44 zero bytes to reserve its place; finalize() overwrites it
    // once the data size is known.
    unsigned char h[44] = {};
    if (std::fwrite(h, 1, sizeof h, w.f_) != sizeof h) throw os_error(errno ? errno : EIO);
    return w;
}

void Writer::write_i16(std::int16_t v) {
    unsigned char b[2];
    put16(b, static_cast<std::uint16_t>(v));
    put(b, 2);
}

void Writer::write_f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    unsigned char b[4];
    put32(b, bits);
    put(b, 4);
}

void Writer::finalize() {
    unsigned char h[44];
    // Bytes per sample is 2 or 4, since create() accepts only those widths.
    const std::uint16_t bytes = spec_.bits_per_sample / 8;
    std::memcpy(h, "RIFF", 4);
    // The 36 covers "WAVE", the 24-byte fmt chunk and the 8-byte data chunk header: 32000 data
    // bytes give a RIFF size of 32036.
    put32(h + 4, static_cast<std::uint32_t>(36 + data_bytes_));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, spec_.sample_format == SampleFormat::Int ? 1 : 3);
    put16(h + 22, spec_.channels);
    put32(h + 24, spec_.sample_rate);
    // The byte rate and block align follow from the spec: mono 16-bit samples at 16000 Hz give
    // 32000 bytes per second and 2-byte blocks.
    put32(h + 28, spec_.sample_rate * spec_.channels * bytes);
    put16(h + 32, static_cast<std::uint16_t>(spec_.channels * bytes));
    put16(h + 34, spec_.bits_per_sample);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, static_cast<std::uint32_t>(data_bytes_));
    // The RIFF size field must hold 36 plus the data size in 32 bits, so the data may not exceed
    // 0xFFFFFFFF - 36 bytes.
    if (data_bytes_ > 0xffffffffull - 36) throw Error("wav data is too large");
    if (std::fseek(f_, 0, SEEK_SET) != 0 || std::fwrite(h, 1, 44, f_) != 44 || std::fflush(f_) != 0)
        throw os_error(errno ? errno : EIO);
    // f_ is cleared before the result is checked, so the destructor never closes the handle a
    // second time.
    const int r = std::fclose(f_);
    f_ = nullptr;
    if (r != 0) throw os_error(errno);
}

}  // namespace kyo::wav
