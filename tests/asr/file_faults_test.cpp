// The artifact readers against files that misbehave while they are read:
// reads that come back short, bytes overwritten in place, FIFOs and folders
// in place of files; and the memory blocks around the huge-page size.
//
// This program defines pread itself, so every read of the loaders goes
// through the stand-in below; it passes reads through unless a test arms it
// for one file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "detok.h"
#include "diag_text.h"
#include "fresh_memory.h"
#include "ggml-cpu.h"
#include "gguf_loader.h"
#include "kyo_zorva_asr.h"
#include "prompts.h"
#include "temp_files.hpp"
#include "tiny_artifact.hpp"

namespace fs = std::filesystem;

namespace {

// What the stand-in does to reads of the armed file (by inode).
enum class read_fault { none, end_at, overwrite_once, count };
std::atomic<read_fault> g_fault{read_fault::none};
std::atomic<ino_t> g_ino{0};
std::atomic<off_t> g_end_at{0};             // end_at: the file seems to end here
std::function<void()> g_overwrite;          // overwrite_once: run after the first read
std::atomic<uint64_t> g_bytes_read{0};      // count: bytes read from the file so far

ssize_t real_pread(int fd, void* buf, size_t n, off_t at) {
    return static_cast<ssize_t>(::syscall(SYS_pread64, fd, buf, n, at));
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t at) {
    const read_fault fault = g_fault.load();
    struct stat st {};
    if (fault == read_fault::none || ::fstat(fd, &st) != 0 || st.st_ino != g_ino.load())
        return real_pread(fd, buf, n, at);
    if (fault == read_fault::end_at) {
        const off_t end = g_end_at.load();
        if (at >= end) return 0;
        return real_pread(fd, buf, std::min<size_t>(n, size_t(end - at)), at);
    }
    const ssize_t got = real_pread(fd, buf, n, at);
    if (fault == read_fault::count) {
        if (got > 0) g_bytes_read += uint64_t(got);
        return got;
    }
    if (g_fault.exchange(read_fault::none) == read_fault::overwrite_once) g_overwrite();
    return got;
}

namespace {

ino_t inode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Arms the stand-in for the file at path until destroyed.
struct ArmedFile {
    ArmedFile(const std::string& path, read_fault fault) {
        g_ino = inode_of(path);
        g_bytes_read = 0;
        g_fault = fault;
    }
    ~ArmedFile() { g_fault = read_fault::none; }
};

// Two F32 tensors "a" (8 values) and "b" (64 values); offset_b: where b's data starts.
std::string two_tensor_gguf(const std::string& path, size_t* offset_b) {
    gguf_context* g = gguf_init_empty();
    ggml_init_params ip{4 * ggml_tensor_overhead() + 4096, nullptr, false};
    ggml_context* c = ggml_init(ip);
    for (auto [name, n] : {std::pair{"a", 8}, std::pair{"b", 64}}) {
        ggml_tensor* t = ggml_new_tensor_1d(c, GGML_TYPE_F32, n);
        ggml_set_name(t, name);
        for (int i = 0; i < n; ++i) ggml_set_f32_1d(t, i, float(i + 1));
        gguf_add_tensor(g, t);
    }
    EXPECT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    *offset_b = gguf_get_data_offset(g) + gguf_get_tensor_offset(g, gguf_find_tensor(g, "b"));
    gguf_free(g);
    ggml_free(c);
    return path;
}

// What an in-place rewrite does to the file's modification time.
enum class mtime_after {
    later,  // a second later: the clock's grain may be coarser than the time
            // between the loader's open and this write
    kept,   // the time it had, as cp -p, rsync -t, touch -r or tar x leave it
};

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Rewrites the file in place with other bytes of the same size, as a copy
// over it would. With the modification time kept only the change time tells
// the new version: it is taken from a clock coarser than the file's time
// stamps, so the write waits until that clock has passed the old one.
void overwrite_in_place(const std::string& path, mtime_after mtime = mtime_after::later) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && !before(st.st_ctim, now);)
        ::usleep(1000);
    const std::string junk(size_t(st.st_size), '\x5a');
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), ssize_t(junk.size()));
    timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (mtime == mtime_after::later) times[1].tv_sec += 1;
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

struct Cpu {
    ggml_backend_t b = ggml_backend_cpu_init();
    ~Cpu() { ggml_backend_free(b); }
};

// One load of the GGUF file; its failure reason, or "" when it loaded.
std::string load_reason(const std::string& path, ggml_backend_t backend, kha_host_weights mode) {
    ggml_context* wctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    kha_tensor_map map;
    kha_weight_memory memory;
    std::string why;
    gguf_context* g = kha_load_gguf(path, backend, &wctx, &wbuf, map, {}, &why, &memory, mode);
    if (!g) return why;
    gguf_free(g);
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
    return "";
}

}  // namespace

TEST(FreshMemory, BlocksAroundTheHugePageSize) {
    // Below 2 MiB from the heap, from 2 MiB on whole mapped huge pages: each
    // block must go back the way it came.
    const size_t mib2 = size_t(2) << 20;
    for (size_t bytes : {size_t(1), mib2 - 1, mib2, mib2 + 1, 2 * mib2}) {
        kha_big_block block;
        ASSERT_TRUE(block.alloc(bytes)) << bytes;
        auto* p = static_cast<volatile unsigned char*>(block.data());
        p[0] = 1;
        p[bytes - 1] = 2;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % 64, 0u) << bytes;
        block.reset();
        void* raw = kha_big_alloc(bytes);
        static_cast<volatile unsigned char*>(raw)[bytes - 1] = 3;
        kha_big_free(raw, bytes);
    }
}

TEST(FileFaults, ShortReadOfTensorDataFailsTheLoad) {
    // The file's size promises every tensor, but reads end early (a file cut
    // on a network file system, an I/O error): the load must fail, naming
    // the tensor, and not keep what it did not read.
    TempDir d;
    Cpu cpu;
    size_t offset_b = 0;
    const std::string path = two_tensor_gguf(d.file("w.gguf"), &offset_b);
    g_end_at = off_t(offset_b + 100);
    {
        ArmedFile armed(path, read_fault::end_at);
        EXPECT_EQ(load_reason(path, cpu.b, kha_host_weights::copy),
                  "cannot load model file " + path + ": short read of tensor b");
    }
    enc_weights w;
    {
        ArmedFile armed(path, read_fault::end_at);
        std::string why;
        EXPECT_EQ(w.load(path, cpu.b, {}, &why), nullptr);
        EXPECT_EQ(why, "cannot load model file " + path + ": short read of tensor b");
    }
    EXPECT_EQ(load_reason(path, cpu.b, kha_host_weights::copy), "");
}

TEST(FileFaults, FileOverwrittenWhileReadFailsTheLoad) {
    // Bytes of two versions of a file would make a model, a table or a
    // prompt that neither version holds.
    TempDir d;
    Cpu cpu;
    size_t offset_b = 0;
    const std::string gguf = two_tensor_gguf(d.file("w.gguf"), &offset_b);
    const std::string changed = "the file changed while it was read";
    for (kha_host_weights mode : {kha_host_weights::copy, kha_host_weights::map}) {
        two_tensor_gguf(gguf, &offset_b);
        g_overwrite = [&] { overwrite_in_place(gguf); };
        ArmedFile armed(gguf, read_fault::overwrite_once);
        EXPECT_EQ(load_reason(gguf, cpu.b, mode), "cannot load model file " + gguf + ": " + changed);
    }

    const std::string detok = d.file("detok.bin"), prompt = d.file("prompt.bin");
    const std::string table = std::string("\x02\x00\x00\x00\x01\x00" "a\x01\x00" "b", 10);
    const std::string words = std::string("\x01\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x09\x00\x00\x00"
                                          "\x00\x00\x00\x00", 20);
    std::string why;
    write_bytes(detok, table);
    Detok t;
    {
        g_overwrite = [&] { overwrite_in_place(detok); };
        ArmedFile armed(detok, read_fault::overwrite_once);
        EXPECT_FALSE(t.load(detok, &why));
        EXPECT_EQ(why, changed);
        EXPECT_TRUE(t.table.empty());
    }
    write_bytes(prompt, words);
    kha_prompts p;
    {
        g_overwrite = [&] { overwrite_in_place(prompt); };
        ArmedFile armed(prompt, read_fault::overwrite_once);
        EXPECT_FALSE(load_prompt(prompt, p, "default", &why));
        EXPECT_EQ(why, changed);
        EXPECT_TRUE(p.prompts.empty());
    }
    // Unchanged, the same files load.
    write_bytes(detok, table);
    write_bytes(prompt, words);
    EXPECT_TRUE(t.load(detok));
    EXPECT_TRUE(load_prompt(prompt, p, "default"));
}

TEST(FileFaults, FilesChangedAfterTheirReadFailTheJournal) {
    // Each file read whole and unchanged, but one of them changed (or was
    // renamed over) before the load of all of them ended.
    TempDir d;
    for (const char* how : {"overwritten", "overwritten, size and times kept", "renamed over", "removed"}) {
        const std::string a = d.file("a.bin"), b = d.file("b.bin");
        write_bytes(a, "first");
        write_bytes(b, "second");
        kha_load_journal journal;
        std::vector<char> bytes;
        ASSERT_TRUE(read_file(a, bytes));
        ASSERT_TRUE(read_file(b, bytes));
        std::string path;
        EXPECT_TRUE(journal.unchanged(&path));
        if (std::string(how) == "overwritten") {
            overwrite_in_place(a);
        } else if (std::string(how) == "overwritten, size and times kept") {
            overwrite_in_place(a, mtime_after::kept);
        } else if (std::string(how) == "renamed over") {
            write_bytes(d.file("new.bin"), "first");
            fs::rename(d.file("new.bin"), a);
        } else {
            fs::remove(a);
        }
        EXPECT_FALSE(journal.unchanged(&path)) << how;
        EXPECT_EQ(path, a) << how;
    }
    // Files read outside any journal are not recorded.
    kha_load_journal outer;
    {
        kha_load_journal inner;
        std::vector<char> bytes;
        ASSERT_TRUE(read_file(d.file("b.bin"), bytes));
    }
    fs::remove(d.file("b.bin"));
    EXPECT_TRUE(outer.unchanged(nullptr));
}

TEST(FileVersion, EveryFieldOfAVersionCounts) {
    // A version is its device, inode, size, modification and change times,
    // each to the nanosecond; the access time moves with every read and does
    // not count.
    TempDir d;
    write_bytes(d.file("f"), "bytes");
    struct stat base {};
    ASSERT_EQ(::stat(d.file("f").c_str(), &base), 0);
    EXPECT_TRUE(kha_same_file_version(base, base));
    const struct {
        const char* field;
        void (*change)(struct stat&);
        bool same;
    } rows[] = {
        {"device", [](struct stat& s) { s.st_dev += 1; }, false},
        {"inode", [](struct stat& s) { s.st_ino += 1; }, false},
        {"size", [](struct stat& s) { s.st_size += 1; }, false},
        {"modification seconds", [](struct stat& s) { s.st_mtim.tv_sec += 1; }, false},
        {"modification nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec ^= 1; }, false},
        {"change seconds", [](struct stat& s) { s.st_ctim.tv_sec += 1; }, false},
        {"change nanoseconds", [](struct stat& s) { s.st_ctim.tv_nsec ^= 1; }, false},
        {"access time", [](struct stat& s) { s.st_atim.tv_sec += 1; }, true},
    };
    for (const auto& row : rows) {
        struct stat other = base;
        row.change(other);
        EXPECT_EQ(kha_same_file_version(base, other), row.same) << row.field;
        EXPECT_EQ(kha_same_file_version(other, base), row.same) << row.field;
    }
}

TEST(FileFaults, ArtifactChangedWhileKhaCreateReadsItFails) {
    // The encoder is rewritten in place once the decoder is being read:
    // every file was read whole, but not of one version. An updater that
    // keeps the size and the modification time is caught by the change time.
    TempDir d;
    write_tiny_artifact(d.path.string());
    const std::string dir = d.path.string();
    kha_model_params mp{};
    mp.model_dir = dir.c_str();
    mp.device = KHA_DEVICE_CPU;
    mp.device_index = -1;
    kha_context* ctx = nullptr;
    ASSERT_EQ(kha_create(&mp, &ctx), KHA_OK);
    kha_destroy(ctx);

    for (mtime_after mtime : {mtime_after::later, mtime_after::kept}) {
        write_tiny_artifact(dir);
        g_overwrite = [&] { overwrite_in_place(d.file("encoder.gguf"), mtime); };
        testing::internal::CaptureStderr();
        {
            ArmedFile armed(d.file("decoder.gguf"), read_fault::overwrite_once);
            EXPECT_EQ(kha_create(&mp, &ctx), KHA_LOAD_FAILED);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[kha] " + d.file("encoder.gguf") + " changed while the artifact was loaded\n"),
                  std::string::npos) << err;
        EXPECT_EQ(ctx, nullptr);
    }
}

namespace {

// kha_create of the artifact in dir: its status and standard error.
std::pair<kha_status, std::string> create_in(const std::string& dir) {
    kha_model_params mp{};
    mp.model_dir = dir.c_str();
    mp.device = KHA_DEVICE_CPU;
    mp.device_index = -1;
    kha_context* ctx = nullptr;
    testing::internal::CaptureStderr();
    const kha_status st = kha_create(&mp, &ctx);
    const std::string err = testing::internal::GetCapturedStderr();
    kha_destroy(ctx);
    return {st, err};
}

}  // namespace

TEST(ArtifactFiles, OnlyWhatTheFormatsHoldIsRead) {
    // Bytes past the mel filter bank are never read (here they cannot be),
    // and an optional prompt table longer than any valid one (a sparse file
    // of 2 GiB) is refused with a line after reading no more than a valid
    // table's length.
    TempDir d;
    const std::string dir = d.path.string();
    write_tiny_artifact(dir);
    const std::string mel = d.file("mel_filters.f32");
    write_bytes(mel, std::string(128 * 201 * 4 + 4096, '\0'));
    g_end_at = 128 * 201 * 4;
    {
        ArmedFile armed(mel, read_fault::end_at);
        const auto [st, err] = create_in(dir);
        EXPECT_EQ(st, KHA_OK) << err;
    }

    const std::string sparse = d.file("prompt.xx.bin");
    write_bytes(sparse, std::string(16, '\0'));
    ASSERT_EQ(::truncate(sparse.c_str(), off_t(2) << 30), 0);
    ArmedFile armed(sparse, read_fault::count);
    const auto [st, err] = create_in(dir);
    EXPECT_EQ(st, KHA_OK) << err;
    EXPECT_NE(err.find("[kha] cannot read " + sparse + ": the file is longer than the " +
                       std::to_string(kha_prompt_max_bytes) +
                       " bytes a prompt table can hold; prompt key xx is left out\n"),
              std::string::npos) << err;
    EXPECT_LE(g_bytes_read.load(), kha_prompt_max_bytes + 1);
}

TEST(ArtifactFiles, LongPathsKeepTheFileNameAndTheReason) {
    // A folder path of about 3,000 bytes: each line shows it whole, with the
    // file's name and the reason after it.
    TempDir d;
    fs::path deep = d.path;
    for (int i = 0; i < 12; ++i) deep /= std::string(250, char('a' + i));
    fs::create_directories(deep);
    const std::string dir = deep.string();
    write_tiny_artifact(dir);
    fs::remove(deep / "detok.bin");
    const auto [st, err] = create_in(dir);
    EXPECT_EQ(st, KHA_LOAD_FAILED);
    EXPECT_NE(err.find("[kha] cannot read " + dir + "/detok.bin: cannot open: No such file or directory\n"),
              std::string::npos) << err.size();
    EXPECT_NE(err.find("[kha] failed to load detokenizer: " + dir + "/detok.bin\n"), std::string::npos) << err.size();
}

TEST(FileFaults, FifosAndFoldersAreRefusedWithoutWaiting) {
    // A reader that waited on a FIFO would never return: the alarm ends the
    // test program instead of letting it hang.
    TempDir d;
    ::alarm(60);
    for (const char* kind : {"fifo", "folder"}) {
        const std::string path = d.file(kind);
        if (std::string(kind) == "fifo") ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else fs::create_directory(path);
        std::string why;
        std::vector<char> bytes;
        EXPECT_FALSE(read_file(path, bytes, &why)) << kind;
        EXPECT_EQ(why, "not a regular file") << kind;
        Detok t;
        why.clear();
        EXPECT_FALSE(t.load(path, &why)) << kind;
        EXPECT_EQ(why, "not a regular file") << kind;
        kha_prompts p;
        why.clear();
        EXPECT_FALSE(load_prompt(path, p, "default", &why)) << kind;
        EXPECT_EQ(why, "not a regular file") << kind;
    }
    // In the folder scan a FIFO or folder named like a prompt table is skipped.
    ASSERT_EQ(::mkfifo(d.file("prompt.de.bin").c_str(), 0600), 0);
    fs::create_directory(d.file("prompt.fr.bin"));
    write_bytes(d.file("prompt.it.bin"), std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    kha_prompts p;
    load_all_prompts(d.path.string(), p);
    ASSERT_EQ(p.prompts.size(), 1u);
    EXPECT_EQ(p.prompts.begin()->first, "it");
    ::alarm(0);
}

TEST(DiagText, ControlCharactersAreEscaped) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain/path name.gguf", "plain/path name.gguf"},
        {"z\nomni ctc transcribe ok: forged", "z\\nomni ctc transcribe ok: forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("nul\0esc\x1b" "del\x7f", 12), "nul\\x00esc\\x1bdel\\x7f"},
        {"\xc3\xa9 back\\slash", "\xc3\xa9 back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(kha_escaped(c.in), c.out);
}
