/*
 * Wraps POSIX open, read, write, close and stat for whole-file I/O. The two descriptor loops retry
 * EINTR and report any other failure through errno. The path functions on top turn that errno into
 * Error chains; read_utf8_file leaves the context to its caller.
 */
#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
#include "core/unicode.hpp"

namespace kyo {

// A 64 KiB stack buffer is reused for each read until read returns 0 at end of file.
bool read_all_fd(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

bool write_all_fd(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write only advances the pointer, and the loop sends the remainder.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool regular_file_at(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("open " + path.string(), os_error(errno));
    std::string out;
    // errno is captured before close so that close cannot overwrite the read error.
    const int e = read_all_fd(fd, out) ? 0 : errno;
    ::close(fd);
    if (e != 0) throw Error("read " + path.string(), os_error(e));
    return out;
}

std::string read_utf8_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Throws the bare system error with no "open" or "read" prefix; the caller wraps it in its own
    // context.
    if (fd < 0) throw os_error(errno);
    std::string text;
    const int e = read_all_fd(fd, text) ? 0 : errno;
    ::close(fd);
    if (e != 0) throw os_error(e);
    // Validation runs only after the whole file is in memory.
    if (!unicode::valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

void write_whole_file(const std::filesystem::path& path, std::string_view text, std::string_view open_action) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Error(std::string(open_action) + " " + path.string(), os_error(errno));
    if (!write_all_fd(fd, text.data(), text.size())) {
        const int e = errno;
        ::close(fd);
        throw Error("write " + path.string(), os_error(e));
    }
    // A failing close is also reported as a write error, except when it fails with EINTR.
    if (::close(fd) != 0 && errno != EINTR) throw Error("write " + path.string(), os_error(errno));
}

}  // namespace kyo
