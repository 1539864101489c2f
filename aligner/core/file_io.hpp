// Whole-file reads and writes and the regular-file check used by the core
// and the driver.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kyo {

// Whether `path` (links followed) is a regular file.
bool regular_file_at(const std::filesystem::path& path);

// Reads everything from `fd` into `out` (EINTR retried). Returns false on a
// read error (errno tells which), keeping what was read.
bool read_all_fd(int fd, std::string& out);

// Writes all `size` bytes at `data` to `fd` (EINTR retried). Returns false
// on a write error (errno tells which).
bool write_all_fd(int fd, const void* data, size_t size);

// The whole content of `path`. Errors: "open {}" and "read {}" over the
// system error.
std::string read_whole_file(const std::filesystem::path& path);

// The whole content of `path`, which must be valid UTF-8. Errors, for the
// caller to put in context: the system error; "stream did not contain valid
// UTF-8".
std::string read_utf8_file(const std::filesystem::path& path);

// Writes `text` to `path`, created (mode 0666 less the umask) or truncated.
// Errors: "{open_action} {}" when it cannot be opened, "write {}" after it,
// over the system error.
void write_whole_file(const std::filesystem::path& path, std::string_view text, std::string_view open_action);

}  // namespace kyo
