// Prints, for a bundle archive of N MiB (default 200): the extraction
// throughput, the first (unpacking) open through the cache, and the second
// open of the unchanged archive, which must not read the archive again.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "core/bundle.hpp"
#include "core/temp_dir.hpp"
#include "driver/progress.hpp"

namespace {

void octal(char* field, size_t width, unsigned long long v) {
    // snprintf counts the terminating NUL in width, so width - 1 zero-padded octal digits are
    // written: width 8 and 0644 give 0000644 followed by a NUL.
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), v);
}

// Appends one ustar file entry.
void add_file(std::ofstream& out, const std::string& name, const std::string& data) {
    char h[512] = {};
    // The name field is the header's first 100 bytes; the names written here fit in it.
    std::memcpy(h, name.data(), name.size());
    // These fields sit at the ustar offsets of mode, uid, gid, size and mtime.
    octal(h + 100, 8, 0644);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, data.size());
    octal(h + 136, 12, 1700000000);
    // Type '0' marks a regular file.
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is summed with its own field set to eight spaces. It is then written as six
    // octal digits and a NUL, which leaves the eighth byte a space.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.write(h, 512);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    static const char zeros[512] = {};
    // Pads the data to a 512-byte boundary: 10 bytes get 502 zeros and 1024 bytes get none.
    out.write(zeros, static_cast<std::streamsize>((512 - data.size() % 512) % 512));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument reads as 0 MiB.
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    kyo::TempDir work("kyo-aligner-bundle-bench-");
    const std::string archive = (work.path() / "bundle.kyo").string();

    // Model-like payload: four files of random bytes, all listed with digests.
    std::string manifest_files;
    {
        std::ofstream out(archive, std::ios::binary);
        std::mt19937_64 rng(42);
        // Each of the four files takes a quarter, so 200 MiB gives 50 MiB files. That size is a
        // multiple of 8, so the 8-byte fill covers every byte.
        const size_t per_file = mib * 1048576 / 4;
        for (int i = 0; i < 4; ++i) {
            std::string data(per_file, '\0');
            for (size_t k = 0; k + 8 <= data.size(); k += 8) {
                const unsigned long long v = rng();
                std::memcpy(data.data() + k, &v, 8);
            }
            const std::string name = "model-" + std::to_string(i) + ".bin";
            // Entries after the first are comma-separated; each lists the file's SHA-256 and marks
            // it required.
            manifest_files += std::string(i ? "," : "") + "{\"path\":\"" + name + "\",\"sha256\":\"" +
                              kyo::sha256_hex(data.data(), data.size()) + "\",\"required\":true}";
            add_file(out, name, data);
        }
        add_file(out, "tokens.txt", "<blank>\na\n");
        add_file(out, "manifest.json",
                 "{\"schema_version\":\"1\",\"model_id\":\"bench\",\"family\":\"ctc\",\"runtime\":\"kyo-aligner\","
                 "\"task\":\"word_alignment\",\"sample_rate\":16000,\"acoustic\":{\"backend\":\"fixture\"},"
                 "\"tokenizer\":{\"token_table\":\"tokens.txt\"},\"files\":[" +
                     manifest_files + "]}");
        // Two zero blocks end the archive. The enclosing scope closes the stream, so the size
        // measured below counts every byte.
        static const char zeros[1024] = {};
        out.write(zeros, sizeof zeros);
    }
    const double size_mib = static_cast<double>(std::ifstream(archive, std::ios::ate | std::ios::binary).tellg()) / 1048576.0;

    kyo::progress::ENABLED.store(true);  // count the bytes read
    {
        kyo::TempDir out("kyo-aligner-bundle-bench-x-");
        const auto t0 = std::chrono::steady_clock::now();
        kyo::extract_bundle_tar(archive, out.path());
        const double s = seconds_since(t0);
        std::printf("archive size: %.1f MiB\n", size_mib);
        std::printf("extraction: %.3f s, %.1f MiB/s\n", s, size_mib / s);
    }

    const std::string cache = (work.path() / "cache").string();
    // The cache is pointed at a fresh directory before the first open, so that open must unpack.
    setenv("KYO_ALIGNER_BUNDLE_CACHE_DIR", cache.c_str(), 1);
    auto t0 = std::chrono::steady_clock::now();
    kyo::load_bundle(archive);
    std::printf("first open (unpack + sha256 of listed files): %.3f s\n", seconds_since(t0));

    // The rise in PENDING_BYTES across the second open is taken as the bytes that open read.
    const auto bytes_before = kyo::progress::PENDING_BYTES.load();
    t0 = std::chrono::steady_clock::now();
    const auto b = kyo::load_bundle(archive);
    const double second = seconds_since(t0);
    const auto read_again = kyo::progress::PENDING_BYTES.load() - bytes_before;
    std::printf("second open (cached): %.3f ms\n", second * 1000.0);
    std::printf("bytes read on second open: %llu (%s)\n", static_cast<unsigned long long>(read_again),
                read_again == 0 ? "archive not re-read" : "ARCHIVE WAS READ AGAIN");
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS: %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    // Fails unless the second open read nothing and produced a bundle root.
    return read_again == 0 && !b.root.empty() ? 0 : 1;
}
