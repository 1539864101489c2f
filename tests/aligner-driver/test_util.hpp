// Shared helpers of the driver tests: temporary folders, files, env guards,
// error chains and captured standard error.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace kyo::test {

// mkdtemp replaces the trailing X characters of the mutable buffer in place, giving a new folder
// under the system temp directory; the destructor deletes it recursively and ignores failures
// through the error_code overload.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::string t = (std::filesystem::temp_directory_path() / "kyo-driver-test-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Missing parent folders are created first; the stream is a temporary, so it is flushed and closed
// before chmod sets 0755 for scripts or 0644 otherwise.
inline void write_file(const std::filesystem::path& p, const std::string& text, bool executable = false) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), executable ? 0755 : 0644);
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct EnvGuard {
    std::string name;
    std::optional<std::string> old;
    EnvGuard(const char* n, const char* v) : name(n) {
        // The previous value is copied before setenv or unsetenv can change what getenv pointed
        // to.
        if (const char* o = getenv(n)) old = o;
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    ~EnvGuard() {
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// What is written to standard error (file descriptor 2) while `fn` runs.
inline std::string capture_stderr(const std::function<void()>& fn) {
    char path[] = "/tmp/kyo-driver-stderr-XXXXXX";
    int fd = mkstemp(path);
    // fd 2 is duplicated first so the original stderr can be put back after fd 2 is pointed at the
    // temporary file.
    int saved = dup(2);
    dup2(fd, 2);
    try {
        fn();
    } catch (...) {
        // On an exception stderr is restored and the file removed before rethrowing, so the
        // captured text is dropped.
        dup2(saved, 2);
        close(saved);
        close(fd);
        unlink(path);
        throw;
    }
    dup2(saved, 2);
    close(saved);
    std::string out = read_file(path);
    close(fd);
    unlink(path);
    return out;
}

// Only kyo Errors are caught and turned into their joined chain; other exception types pass
// through.
inline std::string error_chain(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.joined();
    }
    return "no error";
}

}  // namespace kyo::test
