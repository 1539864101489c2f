/*
 * Opens only regular files, reads them through the descriptor that passed the checks, and refuses
 * data whose file changed before the read ended. kha_regular_file::open stores the file's stat
 * and, when a kha_load_journal lives on this thread, appends the path and stat to the innermost
 * one. read_file_prefix opens, reads the open-time size, checks the descriptor again and only then
 * hands the bytes over.
 */
#include "regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {
void set_why(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

// Innermost live journal of this thread: each journal installs itself and its destructor puts back
// the outer one, so journals on one thread must end in the reverse order of their creation.
thread_local kha_load_journal* t_journal = nullptr;
}  // namespace

bool kha_same_file_version(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

kha_load_journal::kha_load_journal() : outer_(t_journal) { t_journal = this; }

kha_load_journal::~kha_load_journal() { t_journal = outer_; }

bool kha_load_journal::unchanged(std::string* path) const {
    for (const entry& e : files_) {
        struct stat now {};
        // Checked by path, not through a descriptor, so a file removed or renamed over after it
        // was read also counts as changed.
        if (::stat(e.path.c_str(), &now) != 0 || !kha_same_file_version(now, e.opened)) {
            if (path) *path = e.path;
            return false;
        }
    }
    return true;
}

kha_regular_file::~kha_regular_file() {
    if (fd_ >= 0) ::close(fd_);
}

bool kha_regular_file::open(const std::string& path, std::string* why) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        set_why(why, std::string("cannot open: ") + std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        set_why(why, "not a regular file");
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // The reason is taken before close(), which may change errno.
        set_why(why, std::string("cannot read: ") + std::strerror(errno));
        ::close(fd);
        return false;
    }
    // The old descriptor is closed only after the new one passed every check, so a failed open
    // leaves the object as it was.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    opened_ = st;
    if (t_journal) t_journal->files_.push_back({path, st});
    return true;
}

bool kha_regular_file::unchanged(std::string* why) const {
    struct stat now {};
    if (fd_ >= 0 && ::fstat(fd_, &now) == 0 && kha_same_file_version(now, opened_)) return true;
    set_why(why, "the file changed while it was read");
    return false;
}

size_t kha_pread_full(int fd, void* dst, size_t len, uint64_t at) {
    size_t done = 0;
    while (done < len) {
        // An off_t cannot hold an offset past INT64_MAX, so the read stops short there.
        if (at + done > uint64_t(INT64_MAX)) break;
        // At most 1 GiB per call, so each count fits the ssize_t that pread returns.
        const size_t want = std::min(len - done, size_t(1) << 30);
        const ssize_t n = ::pread(fd, static_cast<uint8_t*>(dst) + done, want, off_t(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    return done;
}

bool read_file(const std::string& path, std::vector<char>& bytes, std::string* why) {
    return read_file_prefix(path, UINT64_MAX, bytes, why);
}

bool read_file_prefix(const std::string& path, uint64_t max_bytes, std::vector<char>& bytes, std::string* why) {
    kha_regular_file f;
    if (!f.open(path, why)) return false;
    // Sized from the open-time stat. A 10-byte file with max_bytes 4 reads 4 bytes. A file that
    // shrinks can make the read short. A file that changes in any other way fails unchanged()
    // below.
    std::vector<char> b(static_cast<size_t>(std::min(f.size(), max_bytes)));
    if (kha_pread_full(f.fd(), b.data(), b.size(), 0) != b.size()) {
        set_why(why, "cannot read the whole file");
        return false;
    }
    if (!f.unchanged(why)) return false;
    bytes.swap(b);
    return true;
}
