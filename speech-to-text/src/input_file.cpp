#include "kyo_input_file.h"

#include <sys/stat.h>

namespace kyo_whisper {

std::string input_file_problem(const char * path) {
    struct stat st;
    if (::stat(path, &st) != 0 || S_ISREG(st.st_mode)) {
        return {};
    }
    const char * kind = S_ISFIFO(st.st_mode)                          ? "a FIFO"
                        : S_ISDIR(st.st_mode)                         ? "a folder"
                        : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                        : S_ISSOCK(st.st_mode)                        ? "a socket"
                                                                      : "of another kind";
    return std::string("it is ") + kind + ", not a regular file; give a stream on standard input with -f -";
}

} // namespace kyo_whisper
