/*
 * Reads the runner's input files, checking sizes before any large allocation: raw float32 samples,
 * raw int32 ids, 16 kHz mono WAV audio and the tab-separated batch manifest. Files are held by a
 * unique_ptr with an fclose deleter, so every early return closes them. read_wav_16k_mono_range
 * walks RIFF chunks up to the data chunk, accepting only mono 16000 Hz audio as 16-bit integers or
 * 32-bit floats, then reads all the data or a window from a start sample. read_batch_manifest
 * streams the manifest in fixed blocks, splits lines and hands each kept line to
 * parse_manifest_row. load_batch_audio sends one parsed row to the reader its format names.
 */
#include "inputs.hpp"
#include "diag_text.h"

#include "numbers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
    void operator()(std::FILE *f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Decodes little-endian fields byte by byte, as RIFF stores them, whatever the host byte order.
uint16_t le16(const unsigned char *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Sub-format GUID tail shared by KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT.
const unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                     0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

bool read_exact(std::FILE *f, void *buffer, size_t n) {
    // Returning early lets an empty vector's data(), which may be null, be passed.
    if (n == 0) return true;
    return std::fread(buffer, 1, n, f) == n;
}

bool read_f32(const std::string &path, std::vector<float> &samples, size_t n) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
    // Refuse a short file before allocating room for n samples.
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
    const long size = std::ftell(f.get());
    // Dividing the byte size instead of multiplying n avoids overflow; trailing bytes are allowed
    // and ignored, e.g. a 10-byte file serves n = 2.
    if (size < 0 || uint64_t(size) / sizeof(float) < n) return false;
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
    samples.assign(n, 0.0f);
    return read_exact(f.get(), samples.data(), n * sizeof(float));
}

std::string f32_pcm_problem(const std::string &path, uint64_t n) {
    const std::string shown = kha_escaped(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot open " + shown + ": " + std::strerror(errno);
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0;
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    if (!ok) return "cannot read the size of " + shown + ": " + std::strerror(err);
    if (!S_ISREG(st.st_mode)) return shown + " is not a regular file";
    const uint64_t held = uint64_t(st.st_size) / sizeof(float);
    if (held < n)
        return shown + " holds " + std::to_string(held) + " float32 samples, " + std::to_string(n) + " asked";
    return "";
}

bool read_ids(const std::string &path, std::vector<int32_t> &ids) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
    const long size = std::ftell(f.get());
    // The size must be a whole number of 4-byte ids, read in host byte order; an empty file gives
    // an empty list and true.
    if (size < 0 || size % 4 != 0) return false;
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
    ids.assign(size_t(size) / 4, 0);
    return read_exact(f.get(), ids.data(), size_t(size));
}

// Unwindowed reads run from start to the end of the data and ignore count; windowed reads need 1 ≤
// count ≤ total - start.
bool read_wav_16k_mono_range(const std::string &path, std::vector<float> &samples, int64_t start,
                             int64_t count, bool windowed) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
    unsigned char riff[12];
    if (!read_exact(f.get(), riff, 12)) return false;
    // The RIFF size field in bytes 4 to 7 is not used.
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return false;

    bool have_fmt = false;
    int format = 0;  // 1: 16-bit integer, 3: 32-bit float
    uint64_t data_size = 0;
    for (;;) {
        unsigned char hdr[8];
        // Running out of chunks before a data chunk fails the read.
        if (!read_exact(f.get(), hdr, 8)) return false;
        const uint32_t size = le32(hdr + 4);
        if (std::memcmp(hdr, "fmt ", 4) == 0) {
            if (size < 16) return false;
            // Only the first 40 bytes are used; the rest of the chunk is skipped,
            // so a lying chunk size allocates nothing.
            std::vector<unsigned char> fmt(size < 40 ? size : 40);
            if (!read_exact(f.get(), fmt.data(), fmt.size())) return false;
            // Skips the unread part of the chunk plus a pad byte for odd sizes: size 18 reads 18
            // and skips 0, size 50 reads 40 and skips 10, size 41 reads 40 and skips 2.
            const long rest = long(size) - long(fmt.size()) + long(size & 1);
            if (rest > 0 && std::fseek(f.get(), rest, SEEK_CUR) != 0) return false;
            uint16_t tag = le16(&fmt[0]);
            const uint16_t channels = le16(&fmt[2]);
            const uint32_t rate = le32(&fmt[4]);
            const uint16_t bits = le16(&fmt[14]);
            if (tag == 65534) {
                // Extensible: the sub-format GUID says integer PCM or IEEE float.
                if (size < 40 || le16(&fmt[16]) < 22) return false;
                if (std::memcmp(&fmt[26], kGuidTail, 14) != 0) return false;
                tag = le16(&fmt[24]);
            }
            if (channels != 1 || rate != 16000) return false;
            // Any other tag and bit-depth pair fails, e.g. 24-bit integer PCM.
            if (tag == 1 && bits == 16) format = 1;
            else if (tag == 3 && bits == 32) format = 3;
            else return false;
            have_fmt = true;
            continue;
        }
        if (std::memcmp(hdr, "data", 4) == 0) {
            if (!have_fmt) return false;
            // The claimed data size is trusted only until it is checked against the file's real
            // length below.
            data_size = size;
            break;
        }
        // Unknown chunks are skipped along with the pad byte of an odd size.
        const long skip = long(size) + long(size & 1);
        if (std::fseek(f.get(), skip, SEEK_CUR) != 0) return false;
    }

    const int64_t bytes_per_sample = format == 1 ? 2 : 4;
    // A trailing partial sample is dropped: 7 data bytes of 16-bit audio give total 3.
    const int64_t total = int64_t(data_size / uint64_t(bytes_per_sample));
    // start == total is allowed and, unwindowed, yields zero samples.
    if (start < 0 || start > total) return false;
    int64_t n = total - start;
    if (windowed) {
        if (count < 1 || count > total - start) return false;
        n = count;
    }
    // A data chunk that claims more than the file holds fails here, before
    // room for its samples is allocated.
    const long data_pos = std::ftell(f.get());
    if (data_pos < 0 || std::fseek(f.get(), 0, SEEK_END) != 0) return false;
    const long file_end = std::ftell(f.get());
    // E.g. data at byte 44 of a 1044-byte file with 2-byte samples: start 100 and n 400 need 1000
    // bytes, which just fits.
    if (file_end < data_pos || (start + n) * bytes_per_sample > int64_t(file_end - data_pos)) return false;
    if (std::fseek(f.get(), data_pos + long(start * bytes_per_sample), SEEK_SET) != 0) return false;
    samples.assign(size_t(n), 0.0f);
    if (format == 1) {
        std::vector<int16_t> raw(static_cast<size_t>(n));
        if (!read_exact(f.get(), raw.data(), size_t(n) * 2)) return false;
        // Dividing by 32768 maps int16 into [-1, 1), with -32768 becoming exactly -1.
        for (int64_t i = 0; i < n; ++i) samples[size_t(i)] = float(raw[size_t(i)]) / 32768.0f;
    } else {
        if (!read_exact(f.get(), samples.data(), size_t(n) * 4)) return false;
        // Float data holding any NaN or infinity is refused.
        for (float v : samples)
            if (!std::isfinite(v)) return false;
    }
    return true;
}

namespace {

// One row of the manifest (line number line_no, not empty, no comment) into
// item; false after its message.
bool parse_manifest_row(const std::string &line, int line_no, BatchItem &item) {
    // Empty fields are kept, so a trailing tab adds an empty last field and changes the field
    // count.
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields.push_back(line.substr(start));
            break;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    const size_t nf = fields.size();
    // The fields are id, audio path, sample count, text output and ids output; 6 fields add a
    // format, 7 add align target ids and align output, 8 add a format after those, and 9 add an
    // audio start sample.
    if (nf < 5 || nf > 9) {
        std::fprintf(stderr,
                     "bad batch manifest line %d: expected 5, 6, 7, 8, or 9 tab-separated fields\n",
                     line_no);
        return false;
    }
    item.id = fields[0];
    item.audio_path = fields[1];
    int64_t n = 0;
    if (!parse_int_range(fields[2].c_str(), 1, INT32_MAX, n)) {
        std::fprintf(stderr, "bad sample count on batch manifest line %d\n", line_no);
        return false;
    }
    item.n_samples = int32_t(n);
    item.out_path = fields[3];
    auto none_dash = [](const std::string &s) { return s == "-" ? std::string() : s; };
    item.ids_out_path = none_dash(fields[4]);
    if (nf >= 7) {
        item.align_target_ids = none_dash(fields[5]);
        item.align_out = none_dash(fields[6]);
        // A target without an output, or the reverse, is refused.
        if (item.align_target_ids.empty() != item.align_out.empty()) {
            std::fprintf(stderr,
                         "bad batch manifest line %d: align target and output must both be set "
                         "or both be '-'\n",
                         line_no);
            return false;
        }
    }
    if (nf == 9) {
        int64_t s = 0;
        if (!parse_int_range(fields[8].c_str(), 0, INT64_MAX, s)) {
            std::fprintf(stderr, "bad audio start sample on batch manifest line %d\n", line_no);
            return false;
        }
        item.audio_start_sample = s;
    }
    // With 5 or 7 fields the format stays at the default "f32".
    if (nf == 6) item.audio_format = fields[5];
    if (nf >= 8) item.audio_format = fields[7];
    const std::string &fmt = item.audio_format;
    if (fmt != "f32" && fmt != "raw-f32" && fmt != "wav" && fmt != "wav-window") {
        std::fprintf(stderr, "bad batch manifest line %d: unsupported audio format %s\n", line_no,
                     kha_escaped(fmt).c_str());
        return false;
    }
    if (fmt == "wav-window" && nf != 9) {
        std::fprintf(stderr, "bad batch manifest line %d: wav-window requires audio_start_sample\n",
                     line_no);
        return false;
    }
    // E.g. 9 fields with format wav and start 0 pass, but start 5 is refused.
    if (fmt != "wav-window" && item.audio_start_sample != 0) {
        std::fprintf(stderr,
                     "bad batch manifest line %d: audio_start_sample is only valid for wav-window\n",
                     line_no);
        return false;
    }
    return true;
}

}  // namespace

// rows is cleared first; after a failure it holds the rows parsed before the bad line.
bool read_batch_manifest(const std::string &path, std::vector<BatchItem> &rows) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
    // Read as it comes, one line at a time: only rows are kept.
    rows.clear();
    std::string line;
    int line_no = 0;
    uint64_t total = 0;
    char buf[65536];
    const auto take_line = [&]() -> bool {
        ++line_no;
        // Empty lines and lines starting with '#' still advance line_no, so messages give the
        // line's real position in the file.
        if (line.empty() || line[0] == '#') return true;
        // The limit is checked before adding, so exactly kManifestMaxRows rows are accepted.
        if (rows.size() == kManifestMaxRows) {
            std::fprintf(stderr, "bad batch manifest line %d: more than %zu rows\n", line_no, kManifestMaxRows);
            return false;
        }
        BatchItem item;
        if (!parse_manifest_row(line, line_no, item)) return false;
        rows.push_back(std::move(item));
        return true;
    };
    for (;;) {
        const size_t got = std::fread(buf, 1, sizeof buf, f.get());
        if (got == 0) {
            // The last line may end without a line feed.
            if (std::ferror(f.get()) || (!line.empty() && !take_line())) return false;
            return true;
        }
        total += got;
        // The byte limit is checked as each block arrives, before that block is split into lines.
        if (total > kManifestMaxBytes) {
            std::fprintf(stderr, "bad batch manifest: longer than %llu bytes\n", (unsigned long long)kManifestMaxBytes);
            return false;
        }
        for (size_t at = 0; at < got;) {
            const char *nl = static_cast<const char *>(std::memchr(buf + at, '\n', got - at));
            const size_t end = nl ? size_t(nl - buf) : got;
            // The line feed is not counted; line_no + 1 names the line being built, which
            // take_line has not counted yet.
            if (line.size() + (end - at) > kManifestMaxLineBytes) {
                std::fprintf(stderr, "bad batch manifest line %d: longer than %zu bytes\n", line_no + 1,
                             kManifestMaxLineBytes);
                return false;
            }
            line.append(buf + at, end - at);
            at = end;
            if (nl) {
                if (!take_line()) return false;
                line.clear();
                // Steps past the line feed itself.
                ++at;
            }
        }
    }
}

bool load_batch_audio(const BatchItem &item, std::vector<float> &samples) {
    if (item.audio_format == "wav") {
        if (!read_wav_16k_mono_range(item.audio_path, samples, 0, 0, false)) return false;
        // A whole WAV file must hold exactly n_samples samples.
        return samples.size() == size_t(item.n_samples);
    }
    if (item.audio_format == "wav-window")
        return read_wav_16k_mono_range(item.audio_path, samples, item.audio_start_sample,
                                       item.n_samples, true);
    // Both "f32" and "raw-f32" end here, reading the first n_samples floats; a longer file is
    // accepted.
    return read_f32(item.audio_path, samples, size_t(item.n_samples));
}
