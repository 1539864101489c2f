#include "driver/audio_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"

namespace kyo {

namespace {

[[noreturn]] void refuse(const std::string& path, const char* kind) {
    throw Error("audio file " + path + " is not read: it is " + kind);
}

[[noreturn]] void open_failed(const std::string& path, int error) {
    if (error == ENOENT || error == ENOTDIR) throw Error("audio file does not exist: " + path);
    throw Error("open audio file " + path, os_error(error));
}

}  // namespace

const char* refused_audio_kind(mode_t mode) {
    return S_ISFIFO(mode)   ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISDIR(mode)  ? "a folder"
                            : nullptr;
}

int open_audio_file(const std::string& path) {
    // Looked at first, so that what is refused is not even opened ...
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (const char* kind = refused_audio_kind(st.st_mode)) refuse(path, kind);
    }
    // ... then opened without waiting (a FIFO put in its place meanwhile
    // opens at once), and what was opened looked at again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) open_failed(path, errno);
    const char* kind = nullptr;
    int flags = -1;
    if (::fstat(fd, &st) != 0 || (kind = refused_audio_kind(st.st_mode)) != nullptr ||
        (flags = ::fcntl(fd, F_GETFL)) < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        if (kind) refuse(path, kind);
        throw Error("open audio file " + path, os_error(error));
    }
    return fd;
}

void check_audio_file(const std::string& path) { ::close(open_audio_file(path)); }

}  // namespace kyo
