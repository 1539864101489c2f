/*
 * Tests bundle loading from a folder or a tar archive, and the on-disk cache of unpacked archives.
 * Archives are built from a JSON description by make_tar, with a manifest that lists tokens.txt
 * and its SHA-256. CacheEnv sets the three environment variables that choose the cache root. A
 * cache entry is named by bundle_cache_key over the canonical path, size and modification time in
 * nanoseconds, guarded by a lock folder holding a holder record, and stamped with .kyo-cache.json.
 * Some tests fork processes to exercise waiting and concurrent unpacking.
 */
#include "core/bundle.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/error.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using kyo::test::make_tar;
using kyo::test::error_of;
using kyo::test::read_file;
using kyo::test::TempDir;
using kyo::test::write_file;

namespace {

// Three lines. Their digest goes into the manifest's sha256, so a matching archive verifies.
const char* kTokens = "<blank>\na\nb\n";

// A minimal manifest naming tokens.txt as required, with the given digest. Passing a wrong digest
// triggers the mismatch error.
std::string manifest_json(const std::string& tokens_sha) {
    return R"({"schema_version":"1","model_id":"test-model","family":"ctc","runtime":"kyo-aligner",)"
           R"("task":"word_alignment","sample_rate":16000,"acoustic":{"backend":"fixture"},)"
           R"("tokenizer":{"token_table":"tokens.txt"},)"
           R"("files":[{"path":"tokens.txt","sha256":")" +
           tokens_sha + R"(","required":true}]})";
}

// Escapes text for a JSON string: quotes and backslashes get a backslash, and a newline becomes
// \n. kTokens contains newlines. Other control characters are left as they are.
std::string escape(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        if (c == '\n') {
            o += "\\n";
            continue;
        }
        o += c;
    }
    return o;
}

std::string tokens_sha() { return kyo::sha256_hex(kTokens, std::strlen(kTokens)); }

// A bundle archive whose manifest lies in the top folder "bundle/".
void make_bundle_tar(const std::string& out, const std::string& manifest) {
    make_tar(out, R"({"entries":[{"name":"bundle","type":"dir"},
        {"name":"bundle/manifest.json","data":")" + escape(manifest) + R"("},
        {"name":"bundle/tokens.txt","data":")" + escape(kTokens) + R"("}]})");
}

// Sets the environment for the cache root for the life of the value.
class CacheEnv {
public:
    // A null pointer unsets the variable, so cases can test an absent variable as well as an empty
    // one.
    CacheEnv(const char* dir, const char* xdg, const char* home) {
        set("KYO_ALIGNER_BUNDLE_CACHE_DIR", dir);
        set("XDG_CACHE_HOME", xdg);
        set("HOME", home);
    }

private:
    static void set(const char* name, const char* v) {
        if (v) setenv(name, v, 1);
        else unsetenv(name);
    }
};

// Sorted file names, so comparisons do not depend on directory order.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The key of an archive as the cache computes it.
std::string key_of(const std::string& archive) {
    struct stat st;
    stat(archive.c_str(), &st);
    std::string digits = std::to_string(static_cast<unsigned long long>(st.st_mtim.tv_sec)) + "000000000";
    // seconds * 1e9 + nanoseconds, written without leading zeros
    unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec;
    digits.clear();
    while (ns) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ns % 10)));
        ns /= 10;
    }
    return kyo::bundle_cache_key(fs::canonical(archive).string(), static_cast<std::uint64_t>(st.st_size), digits);
}

}  // namespace

// Precedence: a non-empty KYO_ALIGNER_BUNDLE_CACHE_DIR is used as given, even when relative.
// Otherwise XDG_CACHE_HOME/kyo-aligner/bundles, otherwise HOME/.cache/kyo-aligner/bundles. An
// empty HOME yields a relative path, and with none of the three set there is no root.
TEST(Bundle, CacheRootFromEnvironment) {
    struct Case {
        const char *dir, *xdg, *home;
        std::optional<std::string> want;
    } cases[] = {
        {"/c/dir", "/x", "/h", "/c/dir"},
        {"rel", nullptr, nullptr, "rel"},
        {"", "/x", "/h", "/x/kyo-aligner/bundles"},
        {"", "", "/h", "/h/.cache/kyo-aligner/bundles"},
        {nullptr, nullptr, "", ".cache/kyo-aligner/bundles"},
        {nullptr, nullptr, nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        CacheEnv env(c.dir, c.xdg, c.home);
        const auto got = kyo::bundle_cache_root();
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want);
    }
}

TEST(Bundle, CacheKeyBytes) {
    // Digests computed with Python's hashlib over path, NUL, size as 8 bytes
    // little-endian, NUL, time digits.
    EXPECT_EQ(kyo::bundle_cache_key("/tmp/b\u00e9.kyo", 1234, "1700000000123456789"),
              "09b6414aca188a761af453b9297a8f76b90693003b4ef994702b9e7c75b6e9ac");
    // UINT64_MAX checks that the size field takes all 8 bytes.
    EXPECT_EQ(kyo::bundle_cache_key("/x", UINT64_MAX, "0"),
              "f85cde3e01062427cd0fe5276cd20270c69e3ef21a3674d939bc9461e5148b9c");
}

// An archive whose path is not valid UTF-8 and whose time lies before 1970:
// the stamp shows U+FFFD for the bad byte and "0" for the time, and the key
// is taken over that same text.
TEST(Bundle, StampOfArchiveWithOddPathAndTime) {
    TempDir d;
    const std::string cache = d / "cache";
    CacheEnv env(cache.c_str(), nullptr, nullptr);
    // The \xff byte makes the file name invalid UTF-8.
    const std::string archive = d / "b\xff.kyo";
    make_bundle_tar(archive, manifest_json(tokens_sha()));
    // -5 s lies before 1970. The stamp records such a time as "0".
    struct timespec times[2] = {{-5, 0}, {-5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
    kyo::load_bundle(archive);
    // The canonical folder plus the name, with the bad byte shown as U+FFFD.
    const std::string display = fs::canonical(d.path()).string() + "/b\uFFFD.kyo";
    struct stat st;
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    const std::string key = kyo::bundle_cache_key(display, static_cast<std::uint64_t>(st.st_size), "0");
    // Exactly one entry, keyed over the display text rather than the raw bytes.
    ASSERT_EQ(entries_of(cache), std::vector<std::string>{key});
    const auto stamp = kyo::read_cache_stamp(cache + "/" + key + "/.kyo-cache.json");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->source_path, display);
    EXPECT_EQ(stamp->modified_unix_nanos, "0");
    EXPECT_EQ(stamp->size_bytes, static_cast<std::uint64_t>(st.st_size));
}

TEST(Bundle, FolderBundles) {
    TempDir d;
    // The manifest in a subfolder, as bundle.json.
    fs::create_directories(d / "b1/inner");
    write_file(d / "b1/inner/bundle.json", manifest_json(tokens_sha()));
    write_file(d / "b1/inner/tokens.txt", kTokens);
    // root becomes the nested folder that holds bundle.json, and a folder bundle gets no temp_dir.
    const auto b = kyo::load_bundle(d / "b1");
    EXPECT_EQ(b.root, fs::path(d / "b1") / "inner");
    EXPECT_EQ(b.manifest.model_id, "test-model");
    EXPECT_FALSE(b.temp_dir);

    fs::create_directories(d / "empty/sub");
    EXPECT_EQ(error_of([&] { kyo::load_bundle(d / "empty"); }), "bundle directory has no manifest: " + d / "empty");
    EXPECT_EQ(error_of([&] { kyo::load_bundle(d / "nothing"); }), "bundle path does not exist: " + d / "nothing");
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    // A FIFO is reported as not existing rather than opened.
    EXPECT_EQ(error_of([&] { kyo::load_bundle(d / "fifo"); }), "bundle path does not exist: " + d / "fifo");

    // A folder bundle is always checked with digests.
    fs::create_directories(d / "bad");
    write_file(d / "bad/manifest.json", manifest_json(std::string(64, '0')));
    write_file(d / "bad/tokens.txt", kTokens);
    EXPECT_EQ(error_of([&] { kyo::load_bundle(d / "bad"); }),
              "bundle sha256 mismatch for tokens.txt: expected " + std::string(64, '0') + ", got " + tokens_sha());
}

TEST(Bundle, ArchiveWithoutCacheRootUsesTemporaryFolder) {
    TempDir d;
    make_bundle_tar(d / "b.kyo", manifest_json(tokens_sha()));
    CacheEnv env(nullptr, nullptr, nullptr);
    fs::path temp;
    {
        // With no cache root, the archive is unpacked into a temporary folder the bundle owns.
        // That folder is removed when b is destroyed.
        const auto b = kyo::load_bundle(d / "b.kyo");
        ASSERT_TRUE(b.temp_dir);
        temp = b.temp_dir->path();
        EXPECT_EQ(b.root, temp / "bundle");
        EXPECT_EQ(read_file((b.root / "tokens.txt").string()), kTokens);
    }
    EXPECT_FALSE(fs::exists(temp));
}

TEST(Bundle, CachedArchiveIsReusedUntilItChanges) {
    TempDir d;
    const std::string cache = d / "cache";
    CacheEnv env(cache.c_str(), nullptr, nullptr);
    make_bundle_tar(d / "b.kyo", manifest_json(tokens_sha()));
    const std::string key = key_of(d / "b.kyo");

    const auto b1 = kyo::load_bundle(d / "b.kyo");
    // The archive unpacks under cache/key, and its top folder "bundle" becomes the root.
    EXPECT_EQ(b1.root, fs::path(cache) / key / "bundle");
    EXPECT_EQ(entries_of(cache), std::vector<std::string>{key});
    struct stat st;
    ASSERT_EQ(stat(cache.c_str(), &st), 0);
    // Both the cache root and each entry are created with mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((cache + "/" + key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string stamp = read_file(cache + "/" + key + "/.kyo-cache.json");
    EXPECT_EQ(stamp.substr(0, 19), "{\n  \"source_path\": ");
    EXPECT_NE(stamp.find(",\n  \"size_bytes\": "), std::string::npos);
    EXPECT_EQ(stamp.back(), '\n');
    const auto parsed = kyo::read_cache_stamp(cache + "/" + key + "/.kyo-cache.json");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->source_path, fs::canonical(d / "b.kyo").string());
    // The stamp is pretty-printed JSON plus a final newline. serialize_cache_stamp gives the same
    // text without that newline.
    EXPECT_EQ(kyo::serialize_cache_stamp(*parsed) + "\n", stamp);

    // Same size and time, other bytes: a fresh entry is used without reading
    // the archive, and without hashing (a changed listed file goes unnoticed).
    ASSERT_EQ(stat((d / "b.kyo").c_str(), &st), 0);
    const std::string original = read_file(d / "b.kyo");
    // Filling with 'z' keeps the size, and restoring atime and mtime keeps the key, so the cache
    // cannot tell the archive changed.
    write_file(d / "b.kyo", std::string(original.size(), 'z'));
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (d / "b.kyo").c_str(), times, 0), 0);
    // The edited cached tokens.txt still loads, which shows a cache hit is not re-hashed.
    write_file(cache + "/" + key + "/bundle/tokens.txt", "<blank>\nA\nB\n");
    const auto b2 = kyo::load_bundle(d / "b.kyo");
    EXPECT_EQ(b2.root, b1.root);

    // A required file missing from a fresh entry is still an error.
    fs::remove(cache + "/" + key + "/bundle/tokens.txt");
    EXPECT_EQ(error_of([&] { kyo::load_bundle(d / "b.kyo"); }), "bundle missing required file: tokens.txt");

    // A new modification time gives a new entry; the old one stays.
    write_file(d / "b.kyo", original);
    const std::string key2 = key_of(d / "b.kyo");
    ASSERT_NE(key2, key);
    const auto b3 = kyo::load_bundle(d / "b.kyo");
    EXPECT_EQ(b3.root, fs::path(cache) / key2 / "bundle");
    EXPECT_EQ(entries_of(cache), (std::vector<std::string>{std::min(key, key2), std::max(key, key2)}));

    // A copy elsewhere has another canonical path and so another entry.
    fs::copy_file(d / "b.kyo", d / "copy.kyo");
    // A null times argument sets both times to now.
    ASSERT_EQ(utimensat(AT_FDCWD, (d / "copy.kyo").c_str(), nullptr, 0), 0);
    const auto b4 = kyo::load_bundle(d / "copy.kyo");
    // Three entries: key, key2 and the copy's.
    EXPECT_EQ(entries_of(cache).size(), 3u);
}

TEST(Bundle, DamagedStampOrForeignEntryIsRebuilt) {
    TempDir d;
    const std::string cache = d / "cache";
    CacheEnv env(cache.c_str(), nullptr, nullptr);
    make_bundle_tar(d / "b.kyo", manifest_json(tokens_sha()));
    const std::string key = key_of(d / "b.kyo");
    const std::string entry = cache + "/" + key;
    kyo::load_bundle(d / "b.kyo");

    // Three damaged stamps: truncated, empty, and with a repeated key. The marker file is not in
    // the archive, so its absence shows the entry was unpacked again; a valid stamp is then
    // written.
    for (const std::string damage : {"{\"source_path\": \"x\"", "", "{\"source_path\":\"a\",\"source_path\":\"a\"}"}) {
        write_file(entry + "/bundle/marker", "old");
        write_file(entry + "/.kyo-cache.json", damage);
        kyo::load_bundle(d / "b.kyo");
        EXPECT_FALSE(fs::exists(entry + "/bundle/marker")) << damage;
        EXPECT_TRUE(kyo::read_cache_stamp(entry + "/.kyo-cache.json")) << damage;
    }
    // A missing stamp is treated like a damaged one.
    fs::remove(entry + "/.kyo-cache.json");
    write_file(entry + "/bundle/marker", "old");
    kyo::load_bundle(d / "b.kyo");
    EXPECT_FALSE(fs::exists(entry + "/bundle/marker"));

    // chown to another uid needs root; other users skip this part.
    if (geteuid() == 0) {
        // An entry that belongs to another user is not trusted.
        write_file(entry + "/bundle/marker", "old");
        ASSERT_EQ(chown(entry.c_str(), 65534, 65534), 0);
        kyo::load_bundle(d / "b.kyo");
        EXPECT_FALSE(fs::exists(entry + "/bundle/marker"));
        struct stat st;
        ASSERT_EQ(stat(entry.c_str(), &st), 0);
        // The rebuilt entry belongs to the running user again.
        EXPECT_EQ(st.st_uid, 0u);
    }
}

TEST(Bundle, ArchiveFailures) {
    TempDir d;
    const std::string cache = d / "cache";
    CacheEnv env(cache.c_str(), nullptr, nullptr);
    make_tar(d / "nomanifest.kyo", R"({"entries":[{"name":"x.txt","data":"x"}]})");
    // After this failure the cache stays empty, as the check below confirms.
    EXPECT_EQ(error_of([&] { kyo::load_bundle(d / "nomanifest.kyo"); }),
              "bundle archive has no manifest: " + d / "nomanifest.kyo");
    // A failed unpack leaves nothing: no entry, no lock, no staging folder.
    EXPECT_EQ(entries_of(cache), std::vector<std::string>{});

    make_bundle_tar(d / "bad.kyo", manifest_json(std::string(64, 'a')));
    EXPECT_EQ(error_of([&] { kyo::load_bundle(d / "bad.kyo"); }).substr(0, 31), "bundle sha256 mismatch for toke");
    // The member "../up.txt" points outside the unpack folder. Loading must fail with some error
    // and leave no entry.
    make_tar(d / "escape.kyo", R"({"entries":[{"name":"a/b.txt","data":"x"},{"name":"../up.txt","data":"x"}]})");
    EXPECT_NE(error_of([&] { kyo::load_bundle(d / "escape.kyo"); }), "");
    EXPECT_EQ(entries_of(cache), std::vector<std::string>{});

    write_file(d / "file", "x");
    // The cache root lies under a regular file, so creating it fails with the ENOTDIR text.
    CacheEnv env2((d / "file/cache").c_str(), nullptr, nullptr);
    make_bundle_tar(d / "ok.kyo", manifest_json(tokens_sha()));
    EXPECT_EQ(error_of([&] { kyo::load_bundle(d / "ok.kyo"); }),
              "create bundle cache " + d / "file/cache" + ": Not a directory");
}

TEST(Bundle, WaitsForLockHeldByAnotherProcess) {
    TempDir d;
    const std::string cache = d / "cache";
    fs::create_directory(cache);
    CacheEnv env(cache.c_str(), nullptr, nullptr);
    make_bundle_tar(d / "b.kyo", manifest_json(tokens_sha()));
    const std::string lock = cache + "/" + key_of(d / "b.kyo") + ".lock";
    // The lock is a folder named key.lock. It is created before the fork, so the parent finds it
    // held from the start.
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
    // A second process holds the lock for a second, then releases it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        usleep(1000000);
        rmdir(lock.c_str());
        _exit(0);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto b = kyo::load_bundle(d / "b.kyo");
    const auto waited = std::chrono::steady_clock::now() - t0;
    int status = 0;
    waitpid(pid, &status, 0);
    // load_bundle waits about 1 s for the child to remove the lock, then unpacks and removes its
    // own lock.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_TRUE(fs::exists(b.root / "tokens.txt"));
    EXPECT_FALSE(fs::exists(lock));
}

TEST(Bundle, TwoProcessesOpenOneNewArchive) {
    TempDir d;
    const std::string cache = d / "cache";
    CacheEnv env(cache.c_str(), nullptr, nullptr);
    // 8 MiB of data makes unpacking long enough that the two children are likely to overlap.
    const std::string big(8 << 20, 'q');
    write_file(d / "big.bin", big);
    make_tar(d / "b.kyo", R"({"entries":[{"name":"manifest.json","data":")" + escape(manifest_json(tokens_sha())) +
                              R"("},{"name":"tokens.txt","data":")" + escape(kTokens) +
                              R"("},{"name":"big.bin","data_file":")" + d / "big.bin" + R"("}]})");
    pid_t pids[2];
    for (pid_t& pid : pids) {
        pid = fork();
        ASSERT_GE(pid, 0);
        // Each child exits 0 on success and 1 on any exception. _exit skips the test framework's
        // teardown in the child.
        if (pid == 0) {
            try {
                kyo::load_bundle(d / "b.kyo");
                _exit(0);
            } catch (...) {
                _exit(1);
            }
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Both children succeed and exactly one entry remains, with no leftover staging folder or
    // lock.
    EXPECT_EQ(entries_of(cache), std::vector<std::string>{key_of(d / "b.kyo")});
}

// The id of a process that has ended and been collected.
pid_t dead_pid() {
    // The child is reaped, so this pid no longer names a running process unless it is reused.
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

TEST(Bundle, LockHolderRecord) {
    TempDir d;
    const std::string lock = d / "k.lock";
    const auto boot = kyo::current_boot_id();
    const auto ns = kyo::current_pid_namespace();
    ASSERT_TRUE(boot.has_value() && ns.has_value());
    {
        // With zero wait and a 10 ms poll, acquiring an absent lock succeeds at once. It writes a
        // holder record with this pid, boot id and pid namespace, and the returned value releases
        // the lock when destroyed.
        auto held = kyo::acquire_bundle_cache_lock(lock, std::chrono::milliseconds(0), std::chrono::milliseconds(10));
        const auto holder = kyo::read_lock_holder(lock);
        ASSERT_TRUE(holder.has_value());
        EXPECT_EQ(holder->pid, static_cast<long>(getpid()));
        EXPECT_EQ(holder->boot_id, *boot);
        EXPECT_EQ(holder->pid_namespace, *ns);
    }
    EXPECT_FALSE(fs::exists(lock));

    // A young lock is taken over at once exactly when its record names a
    // holder that no longer exists on this machine.
    struct Case {
        const char* what;
        std::string record;  // empty: no record file
        bool taken;
    };
    // The parent process is alive; dead_pid supplies a process that has ended.
    const std::string live = std::to_string(getppid()), dead = std::to_string(dead_pid());
    // The record holds the pid, boot id and pid namespace, each on its own line.
    const std::string here = "\n" + *boot + "\n" + *ns + "\n";
    // A takeover needs proof the holder is gone: an ended pid in the same namespace, or a
    // different boot. A foreign namespace, a missing or unparsable record, or a missing namespace
    // line keeps the lock, and acquiring times out after 200 ms.
    const Case cases[] = {
        {"dead holder", dead + here, true},
        {"holder of an earlier boot", live + "\n00000000-0000-0000-0000-000000000000\n" + *ns + "\n", true},
        {"live holder", live + here, false},
        {"holder in another pid namespace", dead + "\n" + *boot + "\npid:[1]\n", false},
        {"no record", "", false},
        {"damaged record", "12x" + here, false},
        {"record without namespace", dead + "\n" + *boot + "\n", false},
    };
    for (const Case& c : cases) {
        // mkdir fails if an earlier case left the lock behind, so every branch below removes it.
        ASSERT_EQ(mkdir(lock.c_str(), 0700), 0) << c.what;
        if (!c.record.empty()) write_file(lock + "/holder", c.record);
        const std::string err = error_of([&] {
            kyo::acquire_bundle_cache_lock(lock, std::chrono::milliseconds(200), std::chrono::milliseconds(20));
        });
        if (c.taken) {
            EXPECT_EQ(err, "") << c.what;
            // A lock that was taken over is released at the end of the call, so nothing remains.
            EXPECT_FALSE(fs::exists(lock)) << c.what;
        } else {
            EXPECT_EQ(err, "timed out waiting for bundle cache lock " + lock) << c.what;
            fs::remove_all(lock);
        }
    }
}

TEST(Bundle, StagingOfEndedProcessesIsRemoved) {
    TempDir d;
    const std::string cache = d / "cache";
    fs::create_directory(cache);
    CacheEnv env(cache.c_str(), nullptr, nullptr);
    const std::string k(64, 'a'), locked(64, 'b');
    // Staging folders are named key.pid.unpacking. Loading a bundle removes one whose pid has
    // ended. It keeps one whose pid is alive, one whose key's lock holder is in another namespace,
    // and "other.1.unpacking".
    const std::string ended = k + "." + std::to_string(dead_pid()) + ".unpacking";
    const std::string running = k + "." + std::to_string(getppid()) + ".unpacking";
    // Ended as seen from here, but its entry's lock is held from another pid
    // namespace: that process may be running.
    const std::string elsewhere = locked + "." + std::to_string(dead_pid()) + ".unpacking";
    fs::create_directories(cache + "/" + locked + ".lock");
    // The holder record: pid 1, this boot id, namespace pid:[1].
    write_file(cache + "/" + locked + ".lock/holder", "1\n" + *kyo::current_boot_id() + "\npid:[1]\n");
    for (const std::string& name : {ended, running, elsewhere, std::string("other.1.unpacking")}) {
        fs::create_directories(cache + "/" + name + "/sub");
        write_file(cache + "/" + name + "/sub/f", "x");
    }
    make_bundle_tar(d / "b.kyo", manifest_json(tokens_sha()));
    kyo::load_bundle(d / "b.kyo");
    std::vector<std::string> want{key_of(d / "b.kyo"), running, elsewhere, locked + ".lock", "other.1.unpacking"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries_of(cache), want);
}

TEST(Bundle, LockTakeoverAndTimeout) {
    TempDir d;
    const std::string lock = d / "k.lock";
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
    // Younger than 1800 s: live; waiting ends with the time-out message.
    struct timespec young[2];
    clock_gettime(CLOCK_REALTIME, &young[0]);
    // Lock age comes from the folder's mtime. 1799 s is under the 1800 s limit.
    young[0].tv_sec -= 1799;
    young[1] = young[0];
    ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), young, 0), 0);
    EXPECT_EQ(error_of([&] {
                  kyo::acquire_bundle_cache_lock(lock, std::chrono::milliseconds(300), std::chrono::milliseconds(50));
              }),
              "timed out waiting for bundle cache lock " + lock);
    // Older than 1800 s: abandoned, taken over at once.
    struct timespec old[2] = {young[0], young[0]};
    // Two seconds older makes 1801 s, past the limit.
    old[0].tv_sec -= 2;
    old[1] = old[0];
    ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
    {
        // A zero wait still succeeds, because the stale lock is taken over at once.
        auto held = kyo::acquire_bundle_cache_lock(lock, std::chrono::milliseconds(0), std::chrono::milliseconds(50));
        EXPECT_TRUE(fs::is_directory(lock));
    }
    EXPECT_FALSE(fs::exists(lock));
    write_file(d / "file", "");
    // With default arguments, creating the lock under a regular file fails with the ENOTDIR text.
    EXPECT_EQ(error_of([&] { kyo::acquire_bundle_cache_lock(d / "file/x.lock"); }),
              "create bundle cache lock " + d / "file/x.lock" + ": Not a directory");
}
