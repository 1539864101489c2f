// Bundle opening and the extraction cache.
#include "core/bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/json_reader.hpp"
#include "core/termination.hpp"
#include "core/unicode.hpp"

namespace kyo {

namespace fs = std::filesystem;

namespace {

// Opens an alignment bundle from a folder or a tar archive, and keeps archives unpacked in a
// per-user cache keyed by the archive's canonical path, size and modification time. load_bundle
// picks the route. load_cached_archive_bundle first tries the cache entry without a lock, then
// takes a per-key lock folder and checks again; it then unpacks into a per-process staging folder,
// verifies it, stamps it and renames it onto the entry. Lock folders record their holder (pid,
// boot id, pid namespace), so a later run can take over a lock or clear a staging folder that a
// dead process left behind. StagingFolder and BundleCacheLock register their paths with
// termination, so that cleanup also removes them.
bool holds_manifest(const fs::path& folder) {
    return regular_file_at(folder / "manifest.json") || regular_file_at(folder / "bundle.json");
}

// Path text with bytes that are not valid UTF-8 shown as U+FFFD.
std::string display_text(const std::string& bytes) {
    // Valid UTF-8 passes through unchanged, so only undecodable paths get different text, and with
    // it a different cache key.
    if (unicode::valid_utf8(bytes)) return bytes;
    std::string out;
    for (char32_t c : unicode::decode(bytes)) unicode::append_utf8(out, c);
    return out;
}

// Nanoseconds since 1970 as decimal digits without leading zeros; "0" for a
// time before 1970.
std::string unix_nanos_digits(const struct timespec& t) {
    if (t.tv_sec < 0) return "0";
    // Computed in 128 bits because tv_sec times 10^9 can pass 64 bits; e.g. tv_sec 1 and tv_nsec 5
    // give 1000000005, written as "1000000005".
    const unsigned __int128 ns =
        static_cast<unsigned __int128>(t.tv_sec) * 1000000000u + static_cast<unsigned __int128>(t.tv_nsec);
    if (ns == 0) return "0";
    std::string digits;
    unsigned __int128 v = ns;
    while (v) {
        // Digits come out least significant first and each is inserted at the front, so the string
        // reads most significant first.
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return digits;
}

// Creates `dir` and its missing parents owner-only; an existing folder is fine.
void create_dirs_private(const fs::path& dir) {
    // An empty path ends the recursion when a relative path runs out of parents.
    if (dir.empty()) return;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw os_error(ENOTDIR);
    }
    const fs::path parent = dir.parent_path();
    // Parents are created first; the parent != dir test stops at "/", whose parent is itself.
    if (!parent.empty() && parent != dir) create_dirs_private(parent);
    // EEXIST is tolerated because another process may create the same folder between the stat and
    // this mkdir; only folders made here get mode 0700.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw os_error(errno);
}

// A cache entry that this user may trust: a real folder owned by the
// effective user.
bool entry_is_ours(const fs::path& entry) {
    struct stat st;
    // lstat, not stat, so a symbolic link placed at the entry's name is never accepted as a
    // folder.
    return ::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// What identifies one archive version: the same three values go into bundle_cache_key and into the
// stamp written in the entry.
struct ArchiveIdentity {
    std::string source_path;
    std::uint64_t size_bytes;
    std::string modified_unix_nanos;

    // All three must be equal, so a changed size or modification time makes an existing entry
    // stale.
    bool matches(const BundleCacheStamp& s) const {
        return s.size_bytes == size_bytes && s.source_path == source_path &&
               s.modified_unix_nanos == modified_unix_nanos;
    }
};

// The bundle whose manifest lies in `root`: manifest read and validated,
// listed files checked (digests too when `check_digests`).
LoadedBundle open_manifest_root(const fs::path& root, bool check_digests) {
    LoadedBundle b;
    b.root = root;
    b.manifest = read_manifest(root);
    validate_manifest(b.manifest);
    verify_manifest_files(root, b.manifest.files, check_digests);
    return b;
}

// The fresh-entry answer of the fast path and of the second check under the
// lock; none when the entry is absent, stale or holds no manifest.
std::optional<LoadedBundle> fresh_entry(const fs::path& entry, const ArchiveIdentity& id) {
    // Checked before the stamp is read, so a folder of another user, or a link, is treated as
    // absent.
    if (!entry_is_ours(entry)) return std::nullopt;
    const auto stamp = read_cache_stamp(entry / ".kyo-cache.json");
    if (!stamp || !id.matches(*stamp)) return std::nullopt;
    const auto root = find_manifest_root(entry);
    if (!root) return std::nullopt;
    // Digests are not checked here: they were checked when the entry was built, and only an entry
    // with a matching stamp gets this far.
    return open_manifest_root(*root, false);
}

// Removes a lock folder and its holder record (errors ignored).
void remove_lock_folder(const fs::path& lock_dir) {
    ::unlink((lock_dir / kBundleCacheLockHolderFile).c_str());
    ::rmdir(lock_dir.c_str());
}

// Writes this process's holder record into a lock folder it just created. A
// lock without the record still works (only its age makes it stale), so a
// failure is ignored.
void write_lock_holder(const fs::path& lock_dir) {
    // Both ids are needed for lock_holder_gone to judge the record; without them no record is
    // written, and only the lock's age can free it.
    const auto boot = current_boot_id();
    const auto ns = current_pid_namespace();
    if (!boot || !ns) return;
    const fs::path record = lock_dir / kBundleCacheLockHolderFile;
    // O_EXCL refuses to write through an existing file or link of that name; the three lines match
    // what read_lock_holder parses.
    const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = std::to_string(::getpid()) + "\n" + *boot + "\n" + *ns + "\n";
    (void)write_all_fd(fd, text.data(), text.size());
    ::close(fd);
}

// kill with signal 0 only tests existence; EPERM means the process exists under another user, so
// only ESRCH counts as gone. A pid of 0 or below would address process groups, hence pid > 0.
bool process_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The staging folder "{key}.{pid}.unpacking" of one run: removed again unless
// it became the cache entry, also on a termination signal.
class StagingFolder {
public:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {
        // The folder is created and registered for removal inside one termination::hold() scope; a
        // creation failure throws before any registration.
        auto held = termination::hold();
        with_context("create bundle unpacking dir " + path_.string(), [&] { create_dirs_private(path_); });
        // Captures a copy of the path so the registered cleanup does not refer to this object.
        token_ = termination::add_leftover([p = path_] { remove_tree_settled(p); });
    }
    ~StagingFolder() {
        // After promoted() the path names the cache entry, which must survive; otherwise the
        // partly filled staging folder is removed on any exit, a thrown error included.
        if (!promoted_) remove_tree(path_);
        termination::drop_leftover(token_);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    // Renamed to the cache entry: nothing is left to remove.
    void promoted() { promoted_ = true; }

private:
    fs::path path_;
    std::uint64_t token_ = 0;
    bool promoted_ = false;
};

}  // namespace

BundleCacheLock::BundleCacheLock(fs::path path) : path_(std::move(path)) {
    // The lock folder is registered for removal as soon as the object exists, so a termination
    // signal frees it too.
    token_ = termination::add_leftover([p = path_] { remove_lock_folder(p); });
}

BundleCacheLock::~BundleCacheLock() {
    // A moved-from lock has an empty path and token 0, so only the final owner removes the folder.
    if (!path_.empty()) remove_lock_folder(path_);
    termination::drop_leftover(token_);
}

std::optional<std::string> current_boot_id() {
    // Only the first line is read; a differing boot id in a lock record shows the machine
    // restarted since the lock was taken.
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (!std::getline(in, id) || id.empty()) return std::nullopt;
    return id;
}

std::optional<std::string> current_pid_namespace() {
    std::error_code ec;
    // The link target reads like "pid:[N]"; lock_holder_gone compares pids only when these strings
    // are equal.
    const fs::path ns = fs::read_symlink("/proc/self/ns/pid", ec);
    if (ec || ns.empty()) return std::nullopt;
    return ns.string();
}

std::optional<BundleCacheLockHolder> read_lock_holder(const fs::path& lock_dir) {
    std::ifstream in(lock_dir / kBundleCacheLockHolderFile);
    std::string pid_text, boot, ns;
    // Exactly three lines are needed and both ids must be non-empty, so a record still being
    // written reads as absent.
    if (!std::getline(in, pid_text) || !std::getline(in, boot) || !std::getline(in, ns) || boot.empty() || ns.empty())
        return std::nullopt;
    // At most 9 digits keeps std::stol within range even for a 32-bit long, and signs or spaces
    // are rejected.
    if (pid_text.empty() || pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    BundleCacheLockHolder h;
    h.pid = std::stol(pid_text);
    h.boot_id = boot;
    h.pid_namespace = ns;
    return h;
}

bool lock_holder_gone(const fs::path& lock_dir) {
    // No record, no boot id or a holder in another namespace all answer false: a lock is declared
    // gone only when that can be shown.
    const auto holder = read_lock_holder(lock_dir);
    if (!holder) return false;
    const auto boot = current_boot_id();
    if (!boot) return false;
    // Another boot id means the holder ran before a restart, so it cannot still hold the lock,
    // whatever its pid.
    if (holder->boot_id != *boot) return true;
    // Comparing against the optional also answers false when this process's namespace cannot be
    // read.
    if (holder->pid_namespace != current_pid_namespace()) return false;
    // A record naming this very process is never gone, so a run does not take over its own lock.
    return holder->pid != ::getpid() && process_gone(holder->pid);
}

void remove_orphaned_staging(const fs::path& cache_root) {
    DIR* d = ::opendir(cache_root.c_str());
    if (!d) return;
    std::vector<fs::path> orphans;
    static const std::string suffix = ".unpacking";
    while (struct dirent* de = ::readdir(d)) {
        const std::string name = de->d_name;
        // 64 hexadecimal digits, ".", the process id, ".unpacking".
        if (name.size() <= 65 + suffix.size() || name[64] != '.' ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        // Example: 64 key characters followed by ".1234.unpacking" give pid_text "1234"; the
        // length test above guarantees at least one pid character.
        const std::string pid_text = name.substr(65, name.size() - 65 - suffix.size());
        // At most 9 digits keeps std::stol in range; names with anything non-numeric there are not
        // staging folders of this form.
        if (pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = std::stol(pid_text);
        // The lock of its entry tells whether a process in another pid
        // namespace may still be unpacking there.
        const fs::path lock = cache_root / (name.substr(0, 64) + ".lock");
        struct stat st;
        // A missing lock means no one is building that entry; an existing lock counts as unlocked
        // only when its holder is shown to be gone.
        const bool unlocked = ::lstat(lock.c_str(), &st) != 0 || lock_holder_gone(lock);
        // This process's own staging folder is never an orphan, and a pid that still exists keeps
        // its folder.
        if (pid != ::getpid() && process_gone(pid) && unlocked) orphans.push_back(cache_root / name);
    }
    ::closedir(d);
    // Removal waits until the listing is closed, and each candidate must be a real folder of this
    // user, so links and other users' folders stay.
    for (const fs::path& p : orphans)
        if (entry_is_ours(p)) remove_tree(p);
}

std::optional<fs::path> find_manifest_root(const fs::path& folder) {
    // The folder itself wins over any subfolder; the search goes only one level down.
    if (holds_manifest(folder)) return folder;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return std::nullopt;
    std::optional<fs::path> found;
    while (struct dirent* de = ::readdir(d)) {
        const std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        const fs::path sub = folder / name;
        struct stat st;
        // stat follows links, so a linked subfolder counts; files and entries that cannot be
        // stat-ed are skipped.
        if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (holds_manifest(sub)) {
            found = sub;
            // Stops at the first match in readdir order, which is not sorted.
            break;
        }
    }
    ::closedir(d);
    return found;
}

std::optional<fs::path> bundle_cache_root() {
    // The explicit variable and XDG_CACHE_HOME count only when non-empty, while HOME counts
    // whenever it is set.
    if (const char* v = std::getenv("KYO_ALIGNER_BUNDLE_CACHE_DIR"); v && *v) return fs::path(v);
    if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v) return fs::path(v) / "kyo-aligner/bundles";
    if (const char* v = std::getenv("HOME")) return fs::path(v) / ".cache/kyo-aligner/bundles";
    // None when nothing is set; load_bundle then unpacks into a temporary folder instead.
    return std::nullopt;
}

std::string bundle_cache_key(const std::string& source_path, std::uint64_t size_bytes,
                             const std::string& modified_unix_nanos) {
    std::string bytes = source_path;
    // The zero byte ends the path text, which cannot contain one itself, and the size has a fixed
    // width, so the three fields cannot run into each other.
    bytes.push_back('\0');
    // Little-endian: size 1024 (0x400) adds the bytes 00 04 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((size_bytes >> (8 * i)) & 0xff));
    bytes.push_back('\0');
    bytes += modified_unix_nanos;
    return sha256_hex(bytes.data(), bytes.size());
}

std::optional<BundleCacheStamp> read_cache_stamp(const fs::path& stamp_path) {
    std::ifstream in(stamp_path, std::ios::binary);
    // A missing or unreadable stamp makes the entry count as stale, so it gets rebuilt.
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    try {
        const json::Value v = json::parse(text);
        BundleCacheStamp s;
        json::read_record(v, "BundleCacheStamp",
                          {
                              {"source_path", true, true, [&](const json::Value& x) { s.source_path = json::as_string(x); }},
                              {"size_bytes", true, true, [&](const json::Value& x) { s.size_bytes = json::as_u64(x); }},
                              {"modified_unix_nanos", true, true,
                               [&](const json::Value& x) { s.modified_unix_nanos = json::as_string(x); }},
                          });
        return s;
    } catch (const Error&) {
        // Malformed JSON or a missing field also counts as no stamp, so a damaged entry is
        // replaced instead of failing the load.
        return std::nullopt;
    }
}

std::string serialize_cache_stamp(const BundleCacheStamp& stamp) {
    try {
        // nlohmann's dump quotes and escapes the text; it throws on invalid UTF-8, which the catch
        // turns into a bundle error.
        const auto str = [](const std::string& s) { return nlohmann::json(s).dump(); };
        return "{\n  \"source_path\": " + str(stamp.source_path) + ",\n  \"size_bytes\": " +
               std::to_string(stamp.size_bytes) + ",\n  \"modified_unix_nanos\": " + str(stamp.modified_unix_nanos) +
               "\n}";
    } catch (const std::exception& e) {
        throw Error("serialize bundle cache stamp", Error(e.what()));
    }
}

void write_cache_stamp(const fs::path& stamp_path, const BundleCacheStamp& stamp) {
    // O_TRUNC replaces an older stamp; the requested 0666 is reduced by the umask.
    const int fd = ::open(stamp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Error("create " + stamp_path.string(), os_error(errno));
    const std::string text = serialize_cache_stamp(stamp) + "\n";
    if (!write_all_fd(fd, text.data(), text.size())) {
        // errno is saved before close, which may overwrite it.
        const int err = errno;
        ::close(fd);
        throw Error("write " + stamp_path.string(), os_error(err));
    }
    // A failing close is reported too, since it can mean the data was not written.
    if (::close(fd) != 0) throw Error("write " + stamp_path.string(), os_error(errno));
}

BundleCacheLock acquire_bundle_cache_lock(const fs::path& lock_dir) {
    // Defaults: give up after 600 s of waiting, polling every 250 ms.
    return acquire_bundle_cache_lock(lock_dir, std::chrono::seconds(600), std::chrono::milliseconds(250));
}

BundleCacheLock acquire_bundle_cache_lock(const fs::path& lock_dir, std::chrono::nanoseconds timeout,
                                          std::chrono::milliseconds poll) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int err;
        {
            // mkdir is atomic, so exactly one process creates the folder and owns the lock.
            auto held = termination::hold();
            if (::mkdir(lock_dir.c_str(), 0700) == 0) {
                BundleCacheLock lock(lock_dir);
                write_lock_holder(lock_dir);
                // Returned by move or elided; a moved-from lock has an empty path, so the folder
                // survives the return.
                return lock;
            }
            err = errno;
        }
        // Any error but EEXIST, such as a missing cache root, fails at once instead of waiting.
        if (err != EEXIST) throw Error("create bundle cache lock " + lock_dir.string(), os_error(err));
        // After the removal the loop retries mkdir at once; another waiter may win that race, and
        // then this one waits again.
        if (lock_holder_gone(lock_dir)) {
            // Its holder died (killed, or the machine restarted): take it over.
            remove_lock_folder(lock_dir);
            continue;
        }
        struct stat st;
        if (::stat(lock_dir.c_str(), &st) == 0) {
            struct timespec now;
            ::clock_gettime(CLOCK_REALTIME, &now);
            // The age comes from the folder's mtime and is computed in 128 bits; 1800 s is 1 800
            // 000 000 000 ns, three times the default wait of 600 s.
            const __int128 age_ns = (static_cast<__int128>(now.tv_sec) - st.st_mtim.tv_sec) * 1000000000 +
                                    (now.tv_nsec - st.st_mtim.tv_nsec);
            if (age_ns > static_cast<__int128>(1800) * 1000000000) {
                // Abandoned by a killed process: take it over. When it cannot
                // be removed, wait like for a live lock instead of spinning.
                ::unlink((lock_dir / kBundleCacheLockHolderFile).c_str());
                // ENOENT means another waiter already removed the folder; either way mkdir is
                // retried immediately.
                if (::rmdir(lock_dir.c_str()) == 0 || errno == ENOENT) continue;
            }
        }
        // The time-out uses the steady clock, so wall-clock changes do not shorten or stretch the
        // wait; the age test uses the real-time clock because mtime does.
        if (std::chrono::steady_clock::now() - start > timeout)
            throw Error("timed out waiting for bundle cache lock " + lock_dir.string());
        std::this_thread::sleep_for(poll);
    }
}

// The unlocked fast path serves the common case, and the lock serialises builders of one key. The
// second fresh_entry check after locking returns an entry that another process finished meanwhile.
// The entry appears only through one rename of a verified, stamped staging folder.
LoadedBundle load_cached_archive_bundle(const fs::path& archive, const fs::path& cache_root) {
    struct stat st;
    if (::stat(archive.c_str(), &st) != 0) throw Error("stat bundle " + archive.string(), os_error(errno));
    ArchiveIdentity id;
    id.size_bytes = static_cast<std::uint64_t>(st.st_size);
    id.modified_unix_nanos = unix_nanos_digits(st.st_mtim);
    // realpath gives every path to the same file, relative or through links, one shared cache key.
    char* canon = ::realpath(archive.c_str(), nullptr);
    if (!canon) throw Error("canonicalize bundle " + archive.string(), os_error(errno));
    id.source_path = display_text(canon);
    std::free(canon);

    const std::string key = bundle_cache_key(id.source_path, id.size_bytes, id.modified_unix_nanos);
    const fs::path entry = cache_root / key;

    // Runs before every load, outside the lock, and removes only folders whose process is shown to
    // be gone.
    remove_orphaned_staging(cache_root);
    if (auto b = fresh_entry(entry, id)) return std::move(*b);

    // The cache root is created only on the slow path; the fast path needs no writable cache.
    with_context("create bundle cache " + cache_root.string(), [&] { create_dirs_private(cache_root); });
    BundleCacheLock lock = acquire_bundle_cache_lock(cache_root / (key + ".lock"));

    // Another process may have built the entry while this one waited for the lock.
    if (auto b = fresh_entry(entry, id)) return std::move(*b);

    struct stat est;
    // Anything left at the entry name is stale or foreign and must go, because rename cannot
    // replace a non-empty folder.
    if (::lstat(entry.c_str(), &est) == 0 && !remove_tree(entry))
        throw Error("clear stale bundle cache " + entry.string(), os_error(errno));

    // The pid in the name keeps concurrent runs apart and lets remove_orphaned_staging recognise
    // folders of dead processes.
    const fs::path staging = cache_root / (key + "." + std::to_string(::getpid()) + ".unpacking");
    // A leftover from an earlier process with the same pid is cleared, so extraction starts from
    // an empty folder.
    if (::lstat(staging.c_str(), &est) == 0 && !remove_tree(staging))
        throw Error("clear stale bundle unpacking dir " + staging.string(), os_error(errno));
    StagingFolder unpacking(staging);

    extract_bundle_tar(archive, staging);
    const auto root = find_manifest_root(staging);
    if (!root) throw Error("bundle archive has no manifest: " + archive.string());
    BundleManifest manifest = read_manifest(*root);
    validate_manifest(manifest);
    // Digests are checked once here, at build time; later fast-path loads skip them.
    verify_manifest_files(*root, manifest.files, true);

    // The stamp is written only after the contents passed every check, and it moves with the
    // folder in the rename.
    write_cache_stamp(staging / ".kyo-cache.json",
                      BundleCacheStamp{id.source_path, id.size_bytes, id.modified_unix_nanos});
    // rename within the cache root puts the finished folder in place in one step; the lock is
    // released only when `lock` is destroyed on return.
    if (::rename(staging.c_str(), entry.c_str()) != 0)
        throw Error("promote bundle cache " + staging.string() + " to " + entry.string(), os_error(errno));
    unpacking.promoted();

    // Looked up again because the rename moved the root from under staging to under entry; the
    // manifest read before is reused.
    const auto root2 = find_manifest_root(entry);
    if (!root2) throw Error("cached bundle has no manifest: " + entry.string());
    LoadedBundle b;
    b.root = *root2;
    b.manifest = std::move(manifest);
    return b;
}

LoadedBundle load_bundle(const fs::path& bundle_path) {
    struct stat st;
    const bool exists = ::stat(bundle_path.c_str(), &st) == 0;
    // A folder is used in place, with digests checked on every load.
    if (exists && S_ISDIR(st.st_mode)) {
        const auto root = find_manifest_root(bundle_path);
        if (!root) throw Error("bundle directory has no manifest: " + bundle_path.string());
        return open_manifest_root(*root, true);
    }
    if (exists && S_ISREG(st.st_mode)) {
        // Archives go through the cache whenever a cache root is known.
        if (auto cache_root = bundle_cache_root()) return load_cached_archive_bundle(bundle_path, *cache_root);
        TempDir dir = with_context("create temporary bundle extraction directory",
                                   [] { return TempDir("kyo-aligner-bundle-"); });
        extract_bundle_tar(bundle_path, dir.path());
        const auto root = find_manifest_root(dir.path());
        if (!root) throw Error("bundle archive has no manifest: " + bundle_path.string());
        LoadedBundle b = open_manifest_root(*root, true);
        // The temporary folder moves into the result, so the unpacked files live exactly as long
        // as the LoadedBundle.
        b.temp_dir.emplace(std::move(dir));
        return b;
    }
    // Anything else, including a special file or a failed stat, is reported as not existing.
    throw Error("bundle path does not exist: " + bundle_path.string());
}

}  // namespace kyo
