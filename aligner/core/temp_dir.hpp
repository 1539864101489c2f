// A temporary folder made with mkdtemp under the system's temporary folder
// ($TMPDIR, else /tmp), owner-only, removed with everything in it when the
// value is destroyed or the program ends on a termination signal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace kyo {

bool remove_tree(const std::filesystem::path& path);

class TempDir {
public:
    // Throws kyo::Error with the system's text when the folder cannot be made.
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)), token_(std::exchange(o.token_, 0)) {
        o.path_.clear();
    }
    TempDir& operator=(TempDir&& o) noexcept {
        if (this != &o) {
            release();
            path_ = std::move(o.path_);
            token_ = std::exchange(o.token_, 0);
            o.path_.clear();
        }
        return *this;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    void release();
    std::filesystem::path path_;
    std::uint64_t token_ = 0;  // its registration with the termination cleanup
};

// Removes `path` and everything below it without following links, making
// folders writable on the way when needed. Returns false with errno set on
// failure; a missing path is success.
bool remove_tree(const std::filesystem::path& path);

// remove_tree for a folder that another thread may still be writing into
// (the termination cleanup): retried until the folder is gone, for about
// two seconds at most.
void remove_tree_settled(const std::filesystem::path& path);

}  // namespace kyo
