// A preloaded library for the tests of programs that save files (kyo-cli's
// result files, the separation worker's outputs): it acts out a file system
// without unnamed files, hard links or the no-replace rename, syncs that fail,
// and ends the program by a signal at a chosen file call, in one folder only.
//
//   KYO_SHIM_NO_LINKS=1          link and linkat fail with EPERM, renameat2
//                                with EINVAL (the flag is not supported)
//   KYO_SHIM_FOLDER=DIR          the folder whose files the calls below count
//   KYO_SHIM_SIGNAL_AT=CALL:N:S  raise signal S before the N-th CALL (write
//                                to a file in DIR, rename into DIR, or
//                                create: an open with O_CREAT in DIR);
//                                CALL:N:S:process sends it to the process, so
//                                that any of its threads may take it;
//                                CALL:N:S:after raises it right after the
//                                call has done its work
//   KYO_SHIM_FAIL_CLOSE=1        closing a file in DIR that was open for
//                                writing closes it, then reports EIO, as a
//                                file system does that writes back late
//   KYO_SHIM_NO_TMPFILE=1        opening with O_TMPFILE fails with EOPNOTSUPP,
//                                as on NFS, CIFS or vfat
//   KYO_SHIM_FAIL_SYNC_OF=TEXT  fsync and fdatasync of a file whose content
//                                begins with TEXT fail with EIO
//   KYO_SHIM_TAKE_CLAIM=1        right after the first exclusive create of a
//                                name in DIR (other than kyo-cli's own
//                                temporary files), another writer replaces
//                                that file with its own, holding "other\n"
//   KYO_SHIM_SWAP_TO_FILE=1      right before the first open for writing of
//                                an existing path in DIR, another program
//                                puts a regular file holding "other\n" there
//   KYO_SHIM_SWAP_TO_FIFO=N      right before the N-th open for reading of a
//                                regular file in DIR (counted in each
//                                process; stdio's fopen counts too, which
//                                opens without the open calls below),
//                                another program puts a FIFO there, which
//                                nothing writes to
//   KYO_SHIM_SWAP_TO_FIFO_AFTER=N right after the N-th open for reading of
//                                a regular file in DIR (counted as above),
//                                another program puts a FIFO there, which
//                                nothing writes to: whoever opens that name
//                                again waits for ever
//   KYO_SHIM_TRACE=FILE          appends one line per sync of DIR or of a file
//                                in DIR ("fsync PATH") and per rename or link
//                                into DIR ("rename FROM TO", "renameat2 ...",
//                                "link ..."), with " failed" when it failed
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool noLinks()
{
    const char *value = std::getenv("KYO_SHIM_NO_LINKS");
    return value && std::strcmp(value, "1") == 0;
}

bool inFolder(const char *path)
{
    const char *folder = std::getenv("KYO_SHIM_FOLDER");
    if (!folder || !*folder || !path)
        return false;
    const size_t length = std::strlen(folder);
    return std::strncmp(path, folder, length) == 0 && path[length] == '/';
}

// The path of the file open at fd, or the empty text.
std::string pathOf(int fd)
{
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = ::readlink(link, target, sizeof target - 1);
    return size > 0 ? std::string(target, size_t(size)) : std::string();
}

bool fdInFolder(int fd)
{
    const std::string path = pathOf(fd);
    return !path.empty() && inFolder(path.c_str());
}

// The signal planned for one call: none unless it is the chosen call.
struct Planned {
    int number = 0;
    bool toProcess = false;
    bool after = false;
};

// Counts one call of the named kind; at the chosen count, the signal to
// raise before or after it.
Planned countCall(const char *kind)
{
    const char *plan = std::getenv("KYO_SHIM_SIGNAL_AT");
    if (!plan)
        return {};
    const char *colon = std::strchr(plan, ':');
    if (!colon || size_t(colon - plan) != std::strlen(kind) || std::strncmp(plan, kind, size_t(colon - plan)) != 0)
        return {};
    int at = 0;
    int number = 0;
    char target[16] = "";
    if (std::sscanf(colon + 1, "%d:%d:%15s", &at, &number, target) < 2)
        return {};
    static int seen = 0;
    if (++seen != at)
        return {};
    return {number, std::strcmp(target, "process") == 0, std::strcmp(target, "after") == 0};
}

void raisePlanned(const Planned &planned, bool afterCall)
{
    if (planned.number == 0 || planned.after != afterCall)
        return;
    if (planned.toProcess)
        ::kill(::getpid(), planned.number);
    else
        ::raise(planned.number);
}

// Makes the call with the planned signal raised before or after it; the
// call's errno is kept.
template <typename Call>
auto aroundCall(const Planned &planned, Call call)
{
    raisePlanned(planned, false);
    const auto result = call();
    const int number = errno;
    raisePlanned(planned, true);
    errno = number;
    return result;
}

template <typename Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool flagSet(const char *name)
{
    const char *value = std::getenv(name);
    return value && std::strcmp(value, "1") == 0;
}

// True when the sync of fd is to fail: its file begins with the chosen text.
bool failedSync(int fd)
{
    const char *text = std::getenv("KYO_SHIM_FAIL_SYNC_OF");
    if (!text || !*text)
        return false;
    const size_t length = std::strlen(text);
    char head[64];
    if (length > sizeof head)
        return false;
    ssize_t got = ::pread(fd, head, length, 0);
    if (got < 0) {
        // A file open for writing only is read through a descriptor of its own.
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const int reader = next<int (*)(const char *, int, ...)>("open")(link, O_RDONLY | O_CLOEXEC);
        got = reader >= 0 ? ::pread(reader, head, length, 0) : -1;
        if (reader >= 0)
            next<int (*)(int)>("close")(reader);
    }
    if (got != ssize_t(length) || std::memcmp(head, text, length) != 0)
        return false;
    errno = EIO;
    return true;
}

bool refusedTmpfile(int flags)
{
    if ((flags & O_TMPFILE) != O_TMPFILE || !flagSet("KYO_SHIM_NO_TMPFILE"))
        return false;
    errno = EOPNOTSUPP;
    return true;
}

// Acts out another writer that takes the name just claimed: the claim is
// removed and a file of its own takes its place.
void takeClaim(const char *path, int flags, int fd)
{
    static bool taken = false;
    if (taken || fd < 0 || (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL) || !inFolder(path)
        || !flagSet("KYO_SHIM_TAKE_CLAIM"))
        return;
    const char *slash = std::strrchr(path, '/');
    if (std::strncmp(slash + 1, ".kyo-output-", 12) == 0)
        return;
    taken = true;
    static const auto realOpen = next<int (*)(const char *, int, ...)>("open");
    ::unlink(path);
    const int other = realOpen(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (other >= 0) {
        static const auto realWrite = next<ssize_t (*)(int, const void *, size_t)>("write");
        realWrite(other, "other\n", 6);
        ::close(other);
    }
}

// Appends one line to the trace file, when one is asked for.
void trace(const std::string &line, bool succeeded)
{
    const char *file = std::getenv("KYO_SHIM_TRACE");
    if (!file || !*file)
        return;
    static const auto realOpen = next<int (*)(const char *, int, ...)>("open");
    static const auto realWrite = next<ssize_t (*)(int, const void *, size_t)>("write");
    static const auto realClose = next<int (*)(int)>("close");
    const std::string text = line + (succeeded ? "\n" : " failed\n");
    const int fd = realOpen(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    realWrite(fd, text.data(), text.size());
    realClose(fd);
}

// A sync of the folder itself or of a file in it goes to the trace.
template <typename Sync>
int tracedSync(int fd, Sync sync)
{
    const int result = sync();
    const int number = errno;
    const std::string path = pathOf(fd);
    const char *folder = std::getenv("KYO_SHIM_FOLDER");
    if (!path.empty() && (inFolder(path.c_str()) || (folder && path == folder)))
        trace("fsync " + path, result == 0);
    errno = number;
    return result;
}

template <typename Call>
int tracedMove(const char *name, const char *from, const char *to, Call call)
{
    const int result = call();
    const int number = errno;
    if (inFolder(to))
        trace(std::string(name) + " " + from + " " + to, result == 0);
    errno = number;
    return result;
}

// Acts out another program that puts a regular file where an existing path
// was, just before it is opened for writing.
void swapToFile(const char *path, int flags)
{
    static bool swapped = false;
    if (swapped || (flags & O_CREAT) || (flags & O_ACCMODE) == O_RDONLY || !inFolder(path)
        || !flagSet("KYO_SHIM_SWAP_TO_FILE") || ::access(path, F_OK) != 0)
        return;
    swapped = true;
    static const auto realOpen = next<int (*)(const char *, int, ...)>("open");
    static const auto realWrite = next<ssize_t (*)(int, const void *, size_t)>("write");
    ::unlink(path);
    const int other = realOpen(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (other >= 0) {
        realWrite(other, "other\n", 6);
        ::close(other);
    }
}

// Acts out another program that puts a FIFO where a regular file was, just
// before the N-th open for reading of one.
void swapToFifo(const char *path, int flags)
{
    static int opens = 0;
    const char *plan = std::getenv("KYO_SHIM_SWAP_TO_FIFO");
    struct stat st;
    if (!plan || (flags & O_ACCMODE) != O_RDONLY || !inFolder(path) || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)
        || ++opens != std::atoi(plan))
        return;
    ::unlink(path);
    ::mkfifo(path, 0600);
}

void swapToFifoAfter(const char *path, int flags, int fd)
{
    static int opens = 0;
    const char *plan = std::getenv("KYO_SHIM_SWAP_TO_FIFO_AFTER");
    struct stat st;
    if (!plan || fd < 0 || (flags & O_ACCMODE) != O_RDONLY || !inFolder(path) || ::fstat(fd, &st) != 0 ||
        !S_ISREG(st.st_mode) || ++opens != std::atoi(plan))
        return;
    ::unlink(path);
    ::mkfifo(path, 0600);
}

// The real open call of that name; open and open64 take no folder.
int openThrough(const char *name, int folder, const char *path, int flags, mode_t mode)
{
    if (refusedTmpfile(flags))
        return -1;
    if (std::strncmp(name, "openat", 6) == 0)
        return next<int (*)(int, const char *, int, ...)>(name)(folder, path, flags, mode);
    swapToFile(path, flags);
    swapToFifo(path, flags);
    const Planned planned = (flags & O_CREAT) && inFolder(path) ? countCall("create") : Planned{};
    const int fd = aroundCall(planned, [&] { return next<int (*)(const char *, int, ...)>(name)(path, flags, mode); });
    takeClaim(path, flags, fd);
    swapToFifoAfter(path, flags, fd);
    return fd;
}

mode_t modeOf(int flags, va_list arguments)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(arguments, int)) : 0;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openThrough("open", AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openThrough("open64", AT_FDCWD, path, flags, mode);
}

int openat(int folder, const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openThrough("openat", folder, path, flags, mode);
}

int openat64(int folder, const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openThrough("openat64", folder, path, flags, mode);
}

// stdio opens a name without the open calls above (glibc calls its own
// open): a file opened for reading only counts as an open for reading.
static FILE *fopenThrough(const char *name, const char *path, const char *mode)
{
    const bool reading = mode && mode[0] == 'r' && !std::strchr(mode, '+');
    if (reading)
        swapToFifo(path, O_RDONLY);
    FILE *file = next<FILE *(*)(const char *, const char *)>(name)(path, mode);
    if (reading && file)
        swapToFifoAfter(path, O_RDONLY, ::fileno(file));
    return file;
}

FILE *fopen(const char *path, const char *mode)
{
    return fopenThrough("fopen", path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
    return fopenThrough("fopen64", path, mode);
}

ssize_t write(int fd, const void *data, size_t size)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    return aroundCall(fd > 2 && fdInFolder(fd) ? countCall("write") : Planned{}, [&] { return real(fd, data, size); });
}

int fsync(int fd)
{
    return tracedSync(fd, [&] { return failedSync(fd) ? -1 : next<int (*)(int)>("fsync")(fd); });
}

int fdatasync(int fd)
{
    return tracedSync(fd, [&] { return failedSync(fd) ? -1 : next<int (*)(int)>("fdatasync")(fd); });
}

int rename(const char *from, const char *to) noexcept
{
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    return aroundCall(inFolder(to) ? countCall("rename") : Planned{},
                      [&] { return tracedMove("rename", from, to, [&] { return real(from, to); }); });
}

int close(int fd)
{
    static const auto real = next<int (*)(int)>("close");
    const int mode = ::fcntl(fd, F_GETFL);
    const bool failing = fd > 2 && flagSet("KYO_SHIM_FAIL_CLOSE") && mode >= 0 && (mode & O_ACCMODE) != O_RDONLY
        && fdInFolder(fd);
    const int result = real(fd);
    if (!failing || result != 0)
        return result;
    errno = EIO;
    return -1;
}

int link(const char *from, const char *to) noexcept
{
    static const auto real = next<int (*)(const char *, const char *)>("link");
    return tracedMove("link", from, to, [&] {
        if (noLinks()) {
            errno = EPERM;
            return -1;
        }
        return real(from, to);
    });
}

int linkat(int fromFolder, const char *from, int toFolder, const char *to, int flags) noexcept
{
    static const auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
    if (noLinks()) {
        errno = EPERM;
        return -1;
    }
    return real(fromFolder, from, toFolder, to, flags);
}

int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned int flags) noexcept
{
    static const auto real = next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    return tracedMove("renameat2", from, to, [&] {
        if (noLinks()) {
            errno = EINVAL;
            return -1;
        }
        return real(fromFolder, from, toFolder, to, flags);
    });
}

} // extern "C"
