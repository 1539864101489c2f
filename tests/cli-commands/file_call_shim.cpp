// A preloaded library for the result-saving tests: it acts out a file system
// without hard links and without the no-replace rename, and ends the program
// by a signal at a chosen file call, in one folder only.
//
//   KYO_SHIM_NO_LINKS=1          link and linkat fail with EPERM, renameat2
//                                with EINVAL (the flag is not supported)
//   KYO_SHIM_FOLDER=DIR          the folder whose files the calls below count
//   KYO_SHIM_SIGNAL_AT=CALL:N:S  raise signal S before the N-th CALL (write
//                                to a file in DIR, or rename into DIR)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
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

bool fdInFolder(int fd)
{
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = ::readlink(link, target, sizeof target - 1);
    if (size <= 0)
        return false;
    target[size] = '\0';
    return inFolder(target);
}

// Counts one call of the named kind and raises the chosen signal at the
// chosen count.
void countCall(const char *kind)
{
    const char *plan = std::getenv("KYO_SHIM_SIGNAL_AT");
    if (!plan)
        return;
    const char *colon = std::strchr(plan, ':');
    if (!colon || size_t(colon - plan) != std::strlen(kind) || std::strncmp(plan, kind, size_t(colon - plan)) != 0)
        return;
    int at = 0;
    int number = 0;
    if (std::sscanf(colon + 1, "%d:%d", &at, &number) != 2)
        return;
    static int seen = 0;
    if (++seen == at)
        ::raise(number);
}

template <typename Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t write(int fd, const void *data, size_t size)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if (fd > 2 && fdInFolder(fd))
        countCall("write");
    return real(fd, data, size);
}

int rename(const char *from, const char *to) noexcept
{
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    if (inFolder(to))
        countCall("rename");
    return real(from, to);
}

int link(const char *from, const char *to) noexcept
{
    static const auto real = next<int (*)(const char *, const char *)>("link");
    if (noLinks()) {
        errno = EPERM;
        return -1;
    }
    return real(from, to);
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
    if (noLinks()) {
        errno = EINVAL;
        return -1;
    }
    return real(fromFolder, from, toFolder, to, flags);
}

} // extern "C"
