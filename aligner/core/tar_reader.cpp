/*
 * Reads a tar stream sequentially. next() discards whatever is left of the previous entry, then
 * reads 512-byte headers and verifies their checksums. GNU long-name and long-link records
 * ('L'/'K') and pax records ('x') are folded into the entry that follows, and global pax records
 * ('g') are discarded. The returned Entry's data is then pulled with read_data; remaining_ and
 * padding_ carry the position between read_data and the next call to next(), so entries are
 * consumed strictly in order.
 */
#include "core/tar_reader.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/error.hpp"

namespace kyo::tar {

namespace {

constexpr size_t kBlock = 512;
// Long names and pax records are held in memory; refuse absurd sizes.
constexpr std::uint64_t kMaxExtensionSize = 1 << 20;

using HeaderError = Reader::HeaderError;
using PathError = Reader::PathError;

// A field stops at its first NUL, or fills all n bytes when it has none.
std::string field_text(const unsigned char* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// Octal fields may be padded with spaces or NULs on either side; "0000644\0" reads as 420. A field
// whose first byte has its high bit set is big-endian base-256 instead.
std::uint64_t parse_number(const unsigned char* p, size_t n, const char* what) {
    if (p[0] & 0x80) {
        // Base-256 (GNU): big-endian, the first byte's high bit is the marker.
        if (p[0] == 0xff) throw HeaderError{std::string("negative ") + what + " in archive header"};
        std::uint64_t v = p[0] & 0x7f;
        for (size_t i = 1; i < n; ++i) {
            // If the top 8 bits are already set, the next shift would lose them.
            if (v >> 56) throw HeaderError{std::string(what) + " in archive header is too large"};
            v = (v << 8) | p[i];
        }
        return v;
    }
    size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
    size_t end = i;
    while (end < n && p[end] != ' ' && p[end] != 0) ++end;
    for (size_t k = end; k < n; ++k)
        if (p[k] != ' ' && p[k] != 0)
            throw HeaderError{std::string(what) + " in archive header is not an octal number"};
    if (end == i) throw HeaderError{std::string(what) + " in archive header is empty"};
    std::uint64_t v = 0;
    for (size_t k = i; k < end; ++k) {
        if (p[k] < '0' || p[k] > '7')
            throw HeaderError{std::string(what) + " in archive header is not an octal number"};
        // If any of the top 3 bits is set, multiplying by 8 would overflow.
        if (v >> 61) throw HeaderError{std::string(what) + " in archive header is too large"};
        v = v * 8 + static_cast<std::uint64_t>(p[k] - '0');
    }
    return v;
}

// A signed number field (the modification time): octal, or base-256 in two's
// complement, where a first byte of 0xff marks a negative value (times
// before 1970, as GNU tar and Python's tarfile write them).
std::int64_t parse_signed_number(const unsigned char* p, size_t n, const char* what) {
    // Any first byte other than 0xff goes to the unsigned parser, which handles both octal and
    // positive base-256.
    if (p[0] != 0xff) {
        const std::uint64_t v = parse_number(p, n, what);
        if (v > static_cast<std::uint64_t>(INT64_MAX))
            throw HeaderError{std::string(what) + " in archive header is too large"};
        return static_cast<std::int64_t>(v);
    }
    // Negative: every byte above the low 8 must be 0xff, and the low 8 bytes
    // must read as a negative 64-bit value.
    for (size_t i = 0; i + 8 < n; ++i)
        if (p[i] != 0xff) throw HeaderError{std::string(what) + " in archive header is too large"};
    std::uint64_t v = 0;
    // Example: twelve 0xff bytes pass the prefix check, and the low 8 read as 0xffffffffffffffff,
    // which is -1.
    for (size_t i = n - 8; i < n; ++i) v = (v << 8) | p[i];
    if (!(v >> 63)) throw HeaderError{std::string(what) + " in archive header is too large"};
    return static_cast<std::int64_t>(v);
}

bool all_zero(const unsigned char* b) {
    for (size_t i = 0; i < kBlock; ++i)
        if (b[i]) return false;
    return true;
}

// Only these three pax keys are kept; all others are ignored.
struct Pax {
    std::optional<std::string> path;
    std::optional<std::string> linkpath;
    std::optional<std::uint64_t> size;
};

// Parses "LEN KEY=VALUE\n" records.
Pax parse_pax(const std::string& data) {
    Pax pax;
    size_t pos = 0;
    // Each record's length counts the whole record, including its own digits, the space and the
    // newline: "16 path=foo/bar\n" is exactly 16 bytes.
    while (pos < data.size()) {
        size_t sp = data.find(' ', pos);
        if (sp == std::string::npos || sp == pos) throw PathError{"malformed pax extension record"};
        std::uint64_t len = 0;
        for (size_t i = pos; i < sp; ++i) {
            // The bound is checked before each multiply, so the decimal length cannot overflow.
            if (data[i] < '0' || data[i] > '9' || len > kMaxExtensionSize)
                throw PathError{"malformed pax extension record"};
            len = len * 10 + static_cast<std::uint64_t>(data[i] - '0');
        }
        // The length must leave room for the space, at least one byte and the newline, stay within
        // the data, and end on a newline.
        if (len < sp - pos + 3 || pos + len > data.size() || data[pos + len - 1] != '\n')
            throw PathError{"malformed pax extension record"};
        const std::string rec = data.substr(sp + 1, pos + len - 1 - (sp + 1));
        const size_t eq = rec.find('=');
        if (eq == std::string::npos) throw PathError{"malformed pax extension record"};
        const std::string key = rec.substr(0, eq);
        const std::string value = rec.substr(eq + 1);
        if (key == "path") {
            pax.path = value;
        } else if (key == "linkpath") {
            pax.linkpath = value;
        } else if (key == "size") {
            // At most 19 decimal digits always fit in 64 bits.
            if (value.empty() || value.size() > 19) throw HeaderError{"pax size is not a number"};
            std::uint64_t v = 0;
            for (char c : value) {
                if (c < '0' || c > '9') throw HeaderError{"pax size is not a number"};
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            pax.size = v;
        }
        // Advances by the declared length; the bound check above makes the last record end exactly
        // at data.size().
        pos += len;
    }
    return pax;
}

}  // namespace

// Reads can come back short, so the loop keeps reading until the block is full. A clean end of
// file is reported only at a block boundary and only when the caller asked for it; a partial block
// always throws.
void Reader::read_block(unsigned char* block, bool* clean_eof) {
    size_t got = 0;
    while (got < kBlock) {
        ssize_t r = in_.read(block + got, kBlock - got);
        if (r < 0) throw HeaderError{os_error_text(errno)};
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    if (got == kBlock) return;
    if (got == 0 && clean_eof) {
        *clean_eof = true;
        return;
    }
    throw HeaderError{"unexpected end of archive inside a header"};
}

// Discards bytes by reading them through a 64 KiB stack buffer, with no seeking.
void Reader::skip_bytes(std::uint64_t n) {
    char buf[65536];
    while (n > 0) {
        const size_t want = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
        ssize_t r = in_.read(buf, want);
        if (r < 0) throw HeaderError{os_error_text(errno)};
        if (r == 0) throw HeaderError{"unexpected end of archive inside entry data"};
        n -= static_cast<std::uint64_t>(r);
    }
}

// Extension data is followed by padding to the next block boundary, which is skipped. Example: a
// size of 100 skips 412 bytes, and a size of 512 skips none.
std::string Reader::read_whole_data(std::uint64_t size) {
    if (size > kMaxExtensionSize) throw HeaderError{"archive extension header is too large"};
    std::string data(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        ssize_t r = in_.read(data.data() + got, data.size() - got);
        if (r < 0) throw HeaderError{os_error_text(errno)};
        if (r == 0) throw HeaderError{"unexpected end of archive inside entry data"};
        got += static_cast<size_t>(r);
    }
    skip_bytes((kBlock - size % kBlock) % kBlock);
    return data;
}

void Reader::skip_rest() {
    // Drops whatever read_data left unread of the previous entry, plus its padding, so the stream
    // sits at the next header.
    const std::uint64_t n = remaining_ + padding_;
    remaining_ = 0;
    padding_ = 0;
    skip_bytes(n);
}

// Returns 0 at the end of the entry. Otherwise it issues one read of at most remaining_ bytes,
// which may return fewer than n.
size_t Reader::read_data(void* buf, size_t n) {
    if (remaining_ == 0) return 0;
    const size_t want = n < remaining_ ? n : static_cast<size_t>(remaining_);
    for (;;) {
        ssize_t r = in_.read(buf, want);
        if (r < 0) throw os_error(errno);
        if (r == 0) throw Error("unexpected end of archive inside entry data");
        remaining_ -= static_cast<std::uint64_t>(r);
        return static_cast<size_t>(r);
    }
}

std::optional<Entry> Reader::next() {
    skip_rest();
    std::optional<std::string> long_name, long_link;
    Pax pax;
    bool described = false;  // a long-name or pax record waits for its entry
    unsigned char b[kBlock];
    for (;;) {
        bool eof = false;
        read_block(b, &eof);
        // A single zero block, or a clean end of file, ends the archive. Ending right after a
        // long-name or pax record is an error.
        if (eof || all_zero(b)) {
            if (described) throw HeaderError{"archive ends after a header that describes a following entry"};
            return std::nullopt;
        }

        const std::uint64_t stored_sum = parse_number(b + 148, 8, "checksum");
        std::uint64_t sum = 0;
        // The checksum is the byte sum of the header with the checksum field itself counted as
        // eight spaces.
        for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : b[i];
        if (stored_sum != sum) throw HeaderError{"archive header checksum mismatch"};

        const char flag = static_cast<char>(b[156]);
        // For 'L', 'K', 'x' and 'g' headers this is the length of the record data.
        std::uint64_t size = parse_number(b + 124, 12, "size");
        if (flag == 'L' || flag == 'K') {
            std::string data = read_whole_data(size);
            while (!data.empty() && data.back() == '\0') data.pop_back();
            (flag == 'L' ? long_name : long_link) = std::move(data);
            described = true;
            continue;
        }
        if (flag == 'x') {
            const std::string data = read_whole_data(size);
            // A later pax record replaces the whole earlier one.
            pax = parse_pax(data);
            described = true;
            continue;
        }
        if (flag == 'g') {
            read_whole_data(size);
            continue;
        }

        Entry e;
        e.type_flag = flag;
        // Keeps only the permission bits plus setuid, setgid and sticky.
        e.mode = static_cast<std::uint32_t>(parse_number(b + 100, 8, "mode") & 07777);
        e.mtime = parse_signed_number(b + 136, 12, "mtime");
        // Only a POSIX ustar magic and version enable the 155-byte prefix field.
        const bool ustar = std::memcmp(b + 257, "ustar\0", 6) == 0 && std::memcmp(b + 263, "00", 2) == 0;
        // Path precedence: GNU long name, then pax path, then prefix and header name. The link
        // name follows the same order.
        if (long_name) {
            e.path = *long_name;
        } else if (pax.path) {
            e.path = *pax.path;
        } else {
            const std::string name = field_text(b, 100);
            const std::string prefix = ustar ? field_text(b + 345, 155) : std::string();
            e.path = prefix.empty() ? name : prefix + "/" + name;
        }
        if (long_link) e.link_name = *long_link;
        else if (pax.linkpath) e.link_name = *pax.linkpath;
        else e.link_name = field_text(b + 157, 100);
        e.has_link_name = !e.link_name.empty();
        // A pax size overrides the header's size.
        if (pax.size) size = *pax.size;
        e.size = size;
        if (e.path.find('\0') != std::string::npos) throw PathError{"entry path holds a NUL byte"};

        switch (flag) {
            case '1': e.kind = EntryKind::HardLink; break;
            case '2': e.kind = EntryKind::SymLink; break;
            case '5': e.kind = EntryKind::Directory; break;
            default:
                // Non-ustar headers mark directories by a trailing slash in the path.
                e.kind = (!ustar && !e.path.empty() && e.path.back() == '/') ? EntryKind::Directory
                                                                               : EntryKind::Regular;
        }
        // These set up read_data and the skip_rest call at the start of the next next().
        remaining_ = size;
        padding_ = (kBlock - size % kBlock) % kBlock;
        return e;
    }
}

}  // namespace kyo::tar
