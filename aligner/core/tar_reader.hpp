// Sequential reader of uncompressed tar archives: POSIX ustar and old
// headers, GNU long names ('L', 'K') and pax extended headers ('x': path,
// linkpath, size; 'g' global headers are skipped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "driver/progress.hpp"

namespace kyo::tar {

enum class EntryKind {
    Regular,    // '0', '\0', '7' and every kind that is unpacked as a file
    HardLink,   // '1'
    SymLink,    // '2'
    Directory,  // '5', or an old/GNU header whose name ends in "/"
};

struct Entry {
    EntryKind kind = EntryKind::Regular;
    char type_flag = '0';
    std::string path;       // as stored (long name / pax path applied)
    std::string link_name;  // as stored (long link / pax linkpath applied); may be empty
    bool has_link_name = false;
    std::uint32_t mode = 0;
    std::int64_t mtime = 0;  // seconds since 1970; negative before
    std::uint64_t size = 0;  // bytes of data that follow the header
};

// Reads entries one after the other from `in`. Errors are thrown as
// kyo::Error; header faults under "read bundle tar entry" are the caller's
// contexts, the reader's own messages lie beneath them.
class Reader {
public:
    explicit Reader(progress::CountingReader& in) : in_(in) {}

    // The next entry, or none at the end of the archive (a zero block or the
    // end of the file at a header boundary). Throws HeaderError or PathError.
    std::optional<Entry> next();

    // Reads up to n bytes of the current entry's data; 0 at its end.
    size_t read_data(void* buf, size_t n);
    // Skips the rest of the current entry's data and its padding.
    void skip_rest();

    // Header faults (checksum, numbers, early end) and path faults (malformed
    // long-name or pax records) are thrown as these two, so the caller can
    // put the right context above them.
    struct HeaderError {
        std::string message;
    };
    struct PathError {
        std::string message;
    };

private:
    void read_block(unsigned char* block, bool* clean_eof);
    std::string read_whole_data(std::uint64_t size);
    void skip_bytes(std::uint64_t n);

    progress::CountingReader& in_;
    std::uint64_t remaining_ = 0;  // data bytes left in the current entry
    std::uint64_t padding_ = 0;    // padding after the current entry's data
};

}  // namespace kyo::tar
