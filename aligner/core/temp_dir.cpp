#include "core/temp_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/error.hpp"

namespace kyo {

TempDir::TempDir(const std::string& prefix) {
    const char* t = std::getenv("TMPDIR");
    std::string base = (t && *t) ? t : "/tmp";
    std::string tmpl = base + "/" + prefix + "XXXXXX";
    if (!mkdtemp(tmpl.data())) throw os_error(errno);
    path_ = tmpl;
}

TempDir::~TempDir() {
    if (!path_.empty()) remove_tree(path_);
}

bool remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) return true;
    // Folders without owner write or search permission: grant them and retry.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path.c_str(), 0700);
    ec.clear();
    std::filesystem::remove_all(path, ec);
    if (ec) {
        errno = ec.value();
        return false;
    }
    return true;
}

}  // namespace kyo
