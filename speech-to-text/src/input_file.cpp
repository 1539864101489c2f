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

// Decodes the file NAME from FILE, read from its start, with the decoders
// that read_audio_data tries for a path, in the same order: the name is
// never opened again.
bool decode_file(FILE * file, const char * name, std::vector<float> & pcmf32,
                 std::vector<std::vector<float>> & pcmf32s, bool stereo) {
    fprintf(stderr, "read_audio_data: reading audio data from '%s' ...\n", name);
    const char * skip = getenv("WHISPER_COMMON_MINIAUDIO_SKIP");
    if (skip && strlen(skip) != 0 && strcmp(skip, "0") != 0) {
        fprintf(stderr, "read_audio_data: skipping miniaudio\n");
        fprintf(stderr, "read_audio_data: failed to read audio data\n");
        return false;
    }
    fprintf(stderr, "read_audio_data: trying to decode with miniaudio\n");
    ma_decoder decoder;
    if (!decoder_init_stream(file, name, decoder, stereo)) {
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
    FILE * file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        fprintf(stderr, "error: cannot open input file '%s': %s\n", name.c_str(), strerror(error));
        return false;
    }
    const bool ok = decode_file(file, name.c_str(), pcmf32, pcmf32s, stereo);
    fclose(file);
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
