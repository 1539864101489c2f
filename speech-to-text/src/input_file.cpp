#include "kyo_input_file.h"

#include "common-whisper.h"
#include "whisper.h"

// miniaudio's declarations, configured as common-whisper.cpp configures the
// implementation it holds.
#define STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.c"
#define MA_NO_DEVICE_IO
#define MA_NO_THREADING
#define MA_NO_ENCODING
#define MA_NO_GENERATION
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_NODE_GRAPH
#include "miniaudio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kyo_whisper {

namespace {

// Why a file of MODE is not read, or empty when it is: only what can wait
// or never ends is refused, and a folder.
std::string kind_problem(mode_t mode) {
    const char * kind = S_ISFIFO(mode)  ? "a FIFO"
                        : S_ISSOCK(mode) ? "a socket"
                        : S_ISCHR(mode)  ? "a character device"
                        : S_ISDIR(mode)  ? "a folder"
                                         : nullptr;
    if (kind == nullptr) {
        return {};
    }
    return std::string("it is ") + kind + ", not a regular file; give a stream on standard input with -f - -otxt";
}

void report_not_read(const char * path, const std::string & problem) {
    fprintf(stderr, "error: input file '%s' is not read: %s\n", path, problem.c_str());
}

// A decoder's file: the descriptor open_input gave, whatever name miniaudio
// asks for (the name only picks the format tried first).
struct descriptor_vfs {
    ma_vfs_callbacks cb;
    int fd;
};

int vfs_fd(ma_vfs * vfs) {
    return static_cast<descriptor_vfs *>(vfs)->fd;
}

ma_result vfs_open(ma_vfs * vfs, const char *, ma_uint32 mode, ma_vfs_file * file) {
    if (mode != MA_OPEN_MODE_READ) {
        return MA_ACCESS_DENIED;
    }
    *file = vfs;
    return MA_SUCCESS;
}

ma_result vfs_open_w(ma_vfs *, const wchar_t *, ma_uint32, ma_vfs_file *) {
    return MA_NOT_IMPLEMENTED;
}

ma_result vfs_close(ma_vfs *, ma_vfs_file) {
    return MA_SUCCESS;
}

// As stdio's fread reports: all of it, a part at the end, nothing at the
// end, or an error.
ma_result vfs_read(ma_vfs * vfs, ma_vfs_file, void * dst, size_t size, size_t * got) {
    size_t total = 0;
    while (total < size) {
        const ssize_t n = ::read(vfs_fd(vfs), static_cast<char *>(dst) + total, size - total);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            if (got != nullptr) {
                *got = total;
            }
            return MA_IO_ERROR;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<size_t>(n);
    }
    if (got != nullptr) {
        *got = total;
    }
    return total == 0 && size > 0 ? MA_AT_END : MA_SUCCESS;
}

ma_result vfs_write(ma_vfs *, ma_vfs_file, const void *, size_t, size_t *) {
    return MA_ACCESS_DENIED;
}

ma_result vfs_seek(ma_vfs * vfs, ma_vfs_file, ma_int64 offset, ma_seek_origin origin) {
    const int whence = origin == ma_seek_origin_start ? SEEK_SET : origin == ma_seek_origin_end ? SEEK_END : SEEK_CUR;
    return ::lseek(vfs_fd(vfs), static_cast<off_t>(offset), whence) < 0 ? MA_ERROR : MA_SUCCESS;
}

ma_result vfs_tell(ma_vfs * vfs, ma_vfs_file, ma_int64 * cursor) {
    const off_t at = ::lseek(vfs_fd(vfs), 0, SEEK_CUR);
    if (at < 0) {
        return MA_ERROR;
    }
    *cursor = at;
    return MA_SUCCESS;
}

// The size from the end of the descriptor: a block device's stat gives none.
ma_result vfs_info(ma_vfs * vfs, ma_vfs_file, ma_file_info * info) {
    const int fd = vfs_fd(vfs);
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const off_t end = at < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
    if (end < 0 || ::lseek(fd, at, SEEK_SET) < 0) {
        return MA_ERROR;
    }
    info->sizeInBytes = static_cast<ma_uint64>(end);
    return MA_SUCCESS;
}

bool decode_descriptor(int fd, const char * name, std::vector<float> & pcmf32,
                       std::vector<std::vector<float>> & pcmf32s, bool stereo) {
    fprintf(stderr, "read_audio_data: reading audio data from '%s' ...\n", name);
    const char * skip = getenv("WHISPER_COMMON_MINIAUDIO_SKIP");
    if (skip && strlen(skip) != 0 && strcmp(skip, "0") != 0) {
        fprintf(stderr, "read_audio_data: skipping miniaudio\n");
        fprintf(stderr, "read_audio_data: failed to read audio data\n");
        return false;
    }
    fprintf(stderr, "read_audio_data: trying to decode with miniaudio\n");
    descriptor_vfs vfs{};
    vfs.cb = {vfs_open, vfs_open_w, vfs_close, vfs_read, vfs_write, vfs_seek, vfs_tell, vfs_info};
    vfs.fd = fd;
    const ma_decoder_config config = ma_decoder_config_init(ma_format_f32, stereo ? 2 : 1, WHISPER_SAMPLE_RATE);
    ma_decoder decoder;
    if (ma_decoder_init_vfs(&vfs, name, &config, &decoder) != MA_SUCCESS) {
        fprintf(stderr, "read_audio_data: failed to read audio data\n");
        return false;
    }
    const bool ok = read_audio_from_decoder(decoder, pcmf32, pcmf32s, stereo);
    ma_decoder_uninit(&decoder);
    return ok;
}

} // namespace

int open_input(const char * path, std::string * problem) {
    problem->clear();
    // Looked at first, so that what is refused is not even opened ...
    struct stat st;
    if (::stat(path, &st) == 0 && !(*problem = kind_problem(st.st_mode)).empty()) {
        return -1;
    }
    // ... then opened without waiting (a FIFO put in its place meanwhile
    // opens at once), and what was opened looked at again.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    *problem = kind_problem(st.st_mode);
    const int flags = ::fcntl(fd, F_GETFL);
    if (!problem->empty() || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool read_input(const std::string & name, std::vector<float> & pcmf32, std::vector<std::vector<float>> & pcmf32s,
                bool stereo) {
    if (name == "-") {
        return ::read_audio_data(name, pcmf32, pcmf32s, stereo);
    }
    std::string problem;
    const int fd = open_input(name.c_str(), &problem);
    if (!problem.empty()) {
        report_not_read(name.c_str(), problem);
        return false;
    }
    if (fd < 0) {
        fprintf(stderr, "error: cannot open input file '%s': %s\n", name.c_str(), strerror(errno));
        return false;
    }
    const bool ok = decode_descriptor(fd, name.c_str(), pcmf32, pcmf32s, stereo);
    ::close(fd);
    return ok;
}

bool check_input(const char * path) {
    std::string problem;
    const int fd = open_input(path, &problem);
    if (!problem.empty()) {
        report_not_read(path, problem);
        return false;
    }
    if (fd < 0) {
        fprintf(stderr, "error: input file not found '%s'\n", path);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace kyo_whisper
