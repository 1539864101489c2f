/*
 * Creates and removes the temporary folder. The constructor makes it with mkdtemp and registers a
 * termination leftover that removes it. release, run by the destructor and by move assignment,
 * removes it and withdraws that registration; remove_tree_settled is the retrying form used by the
 * termination thread.
 */
#include "core/temp_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "core/termination.hpp"

namespace kyo {

TempDir::TempDir(const std::string& prefix) {
    const char* t = std::getenv("TMPDIR");
    std::string base = (t && *t) ? t : "/tmp";
    std::string tmpl = base + "/" + prefix + "XXXXXX";
    // Held across mkdtemp and add_leftover so that a termination either finds the folder
    // registered or finds none made.
    auto held = termination::hold();
    if (!mkdtemp(tmpl.data())) throw os_error(errno);
    path_ = tmpl;
    // The lambda captures its own copy of the path, since it runs on the termination thread rather
    // than here.
    token_ = termination::add_leftover([p = path_] { remove_tree_settled(p); });
}

TempDir::~TempDir() { release(); }

void TempDir::release() {
    if (!path_.empty()) remove_tree(path_);
    termination::drop_leftover(token_);
    token_ = 0;
}

void remove_tree_settled(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::error_code ec;
        // Absence is checked with symlink_status, so a dangling link left at path still counts as
        // present.
        if (remove_tree(path) && !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) return true;
    // Folders without owner write or search permission: grant them and retry.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Links to folders are skipped so that chmod, which follows links, never changes a folder
        // outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path.c_str(), 0700);
    ec.clear();
    std::filesystem::remove_all(path, ec);
    if (ec) {
        // The filesystem error code reaches the caller through errno.
        errno = ec.value();
        return false;
    }
    return true;
}

}  // namespace kyo
