// Opening an alignment bundle: a folder used where it lies, or a tar archive
// unpacked once into the per-user extraction cache (or, without a cache
// root, into a temporary folder owned by the result), then the manifest read,
// validated and its listed files checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest.hpp"
#include "core/temp_dir.hpp"

namespace kyo {

struct LoadedBundle {
    std::filesystem::path root;
    BundleManifest manifest;
    std::optional<TempDir> temp_dir;  // set only for an archive unpacked without a cache root
};

// The content of ".kyo-cache.json" at the top of a cache entry.
struct BundleCacheStamp {
    std::string source_path;
    std::uint64_t size_bytes = 0;
    std::string modified_unix_nanos;
};

// Holding one means holding the lock folder of one cache entry; destroying it
// (or a termination signal) removes the folder with its holder record (errors
// ignored).
class BundleCacheLock {
public:
    explicit BundleCacheLock(std::filesystem::path path);
    ~BundleCacheLock();
    BundleCacheLock(BundleCacheLock&& o) noexcept : path_(std::move(o.path_)), token_(o.token_) {
        o.path_.clear();
        o.token_ = 0;
    }
    BundleCacheLock(const BundleCacheLock&) = delete;
    BundleCacheLock& operator=(const BundleCacheLock&) = delete;
    BundleCacheLock& operator=(BundleCacheLock&&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::uint64_t token_ = 0;  // its registration with the termination cleanup
};

// The record inside a lock folder naming the process that holds it: three
// lines, the process id, the boot id and the process-id namespace.
struct BundleCacheLockHolder {
    long pid = 0;
    std::string boot_id;
    std::string pid_namespace;
};
// The file name of that record inside the lock folder.
inline constexpr const char* kBundleCacheLockHolderFile = "holder";
std::optional<BundleCacheLockHolder> read_lock_holder(const std::filesystem::path& lock_dir);
// Whether the record names a process that no longer exists on this machine:
// one of another boot, or of this process's pid namespace with no process of
// that id left. False without a usable record, and for a holder in another
// namespace (its processes cannot be seen from here).
bool lock_holder_gone(const std::filesystem::path& lock_dir);
// This boot's id (/proc/sys/kernel/random/boot_id) and this process's pid
// namespace ("pid:[N]"), none when unreadable.
std::optional<std::string> current_boot_id();
std::optional<std::string> current_pid_namespace();
// Removes the staging folders "{key}.{pid}.unpacking" under the cache root
// whose process no longer exists and whose entry's lock is gone or has a
// holder that is gone (errors ignored).
void remove_orphaned_staging(const std::filesystem::path& cache_root);

LoadedBundle load_bundle(const std::filesystem::path& bundle_path);

// The folder holding "manifest.json" or "bundle.json": F itself, else the
// first direct subfolder (in listing order) holding one; never fails.
std::optional<std::filesystem::path> find_manifest_root(const std::filesystem::path& folder);

// The cache root from KYO_ALIGNER_BUNDLE_CACHE_DIR, XDG_CACHE_HOME or HOME.
std::optional<std::filesystem::path> bundle_cache_root();

std::optional<BundleCacheStamp> read_cache_stamp(const std::filesystem::path& stamp_path);
void write_cache_stamp(const std::filesystem::path& stamp_path, const BundleCacheStamp& stamp);
std::string serialize_cache_stamp(const BundleCacheStamp& stamp);

// The cache key: SHA-256 (lower-case hex) of the source path text, a zero
// byte, the size as 8 little-endian bytes, a zero byte and the time digits.
std::string bundle_cache_key(const std::string& source_path, std::uint64_t size_bytes,
                             const std::string& modified_unix_nanos);

LoadedBundle load_cached_archive_bundle(const std::filesystem::path& archive,
                                        const std::filesystem::path& cache_root);
// Takes the lock folder and records this process in it, waiting in 250 ms
// steps for at most 600 s; a lock whose recorded holder is gone, or older
// than 1800 s, is taken over.
BundleCacheLock acquire_bundle_cache_lock(const std::filesystem::path& lock_dir);
// The same with another time-out and polling step (tests).
BundleCacheLock acquire_bundle_cache_lock(const std::filesystem::path& lock_dir, std::chrono::nanoseconds timeout,
                                          std::chrono::milliseconds poll);

// Unpacks the uncompressed tar archive `archive` into the existing folder
// `target`, reading it through the progress counters.
void extract_bundle_tar(const std::filesystem::path& archive, const std::filesystem::path& target);

// Checks the listed files under `root`: safe relative paths, required files
// present and, when `check_digests`, SHA-256 digests that match.
void verify_manifest_files(const std::filesystem::path& root, const std::vector<BundleFile>& files,
                           bool check_digests);

// Cleans a relative path component by component ("." dropped); throws
// "unsafe {what} {}" for a root or "..", "empty {what}" when nothing remains.
std::filesystem::path clean_relative_path(std::string_view path, std::string_view what = "path");

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(const void* data, size_t size);
// Lower-case hexadecimal SHA-256 of a file's contents; with `count_progress`
// the bytes read go to the progress byte counter. Errors: "open {}" and
// "read {}" over the system error.
std::string sha256_file_hex(const std::filesystem::path& path, bool count_progress = false);

}  // namespace kyo
