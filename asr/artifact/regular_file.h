// The files a load reads: regular files only (a FIFO or a device could block
// the load for ever), read through the descriptor that was checked, and
// refused when they change while they are read.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One regular file open for reading, with its status (size, times) as
// they were when it was opened.
class kha_regular_file {
public:
    kha_regular_file() = default;
    kha_regular_file(const kha_regular_file&) = delete;
    kha_regular_file& operator=(const kha_regular_file&) = delete;
    ~kha_regular_file();

    // Opens path without waiting on it; false with *why set to "cannot open:
    // REASON" or "not a regular file" (a FIFO, device or folder).
    bool open(const std::string& path, std::string* why);
    int fd() const { return fd_; }
    uint64_t size() const { return static_cast<uint64_t>(opened_.st_size); }
    // True while the file is the version seen by open() (kha_same_file_version); else
    // false with *why set to "the file changed while it was read".
    bool unchanged(std::string* why) const;

private:
    int fd_ = -1;
    struct stat opened_ {};
};

// The regular files opened on this thread while it lives, as they were
// when opened. A load of several files that must agree (a model split in
// files) keeps one: a file changed after it was read, before the load ends,
// would make a model of two versions without any one file changing while it
// was read.
class kha_load_journal {
public:
    kha_load_journal();
    kha_load_journal(const kha_load_journal&) = delete;
    kha_load_journal& operator=(const kha_load_journal&) = delete;
    ~kha_load_journal();

    // True while every file recorded is still the same version of the same
    // file at its path (kha_same_file_version); else false with *path set to
    // the first one that is not.
    bool unchanged(std::string* path) const;

private:
    friend class kha_regular_file;
    struct entry {
        std::string path;
        struct stat opened;
    };
    std::vector<entry> files_;
    kha_load_journal* outer_;
};

// True when a and b describe one version of one file: the same device and
// inode, size, modification time and change time (the change time moves
// with every write and cannot be set back, as the modification time can).
bool kha_same_file_version(const struct stat& a, const struct stat& b);

// Up to len bytes of the file at offset `at`; fewer only at its end or on an
// error.
size_t kha_pread_full(int fd, void* dst, size_t len, uint64_t at);

// Reads the whole regular file at path into bytes. False (bytes unchanged)
// when it cannot be opened, is no regular file, cannot be read in full or
// changed while it was read; *why, when given, then holds the reason.
bool read_file(const std::string& path, std::vector<char>& bytes, std::string* why = nullptr);
// The same for the first max_bytes of the file at most (all of a shorter
// file); the rest is never read.
bool read_file_prefix(const std::string& path, uint64_t max_bytes, std::vector<char>& bytes,
                      std::string* why = nullptr);
