// A temporary folder made with mkdtemp under the system's temporary folder
// ($TMPDIR, else /tmp), owner-only, removed with everything in it when the
// value is destroyed.
#pragma once

#include <filesystem>
#include <string>

namespace kyo {

bool remove_tree(const std::filesystem::path& path);

class TempDir {
public:
    // Throws kyo::Error with the system's text when the folder cannot be made.
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    TempDir& operator=(TempDir&& o) noexcept {
        if (this != &o) {
            if (!path_.empty()) remove_tree(path_);
            path_ = std::move(o.path_);
            o.path_.clear();
        }
        return *this;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Removes `path` and everything below it without following links, making
// folders writable on the way when needed. Returns false with errno set on
// failure; a missing path is success.
bool remove_tree(const std::filesystem::path& path);

}  // namespace kyo
