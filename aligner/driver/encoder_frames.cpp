#include "encoder_frames.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "ggml.h"
#include "gguf.h"

namespace kyo {

namespace {

void quiet_log(enum ggml_log_level, const char*, void*) {}

// The parser's complaints go nowhere while it reads: a file it refuses is
// only "not known" here.
class QuietGgmlLog {
public:
    QuietGgmlLog() {
        ggml_log_get(&old_, &old_data_);
        ggml_log_set(quiet_log, nullptr);
    }
    ~QuietGgmlLog() { ggml_log_set(old_, old_data_); }
    QuietGgmlLog(const QuietGgmlLog&) = delete;
    QuietGgmlLog& operator=(const QuietGgmlLog&) = delete;

private:
    ggml_log_callback old_ = nullptr;
    void* old_data_ = nullptr;
};

struct Gguf {
    gguf_context* ctx = nullptr;
    ~Gguf() {
        if (ctx) gguf_free(ctx);
    }
};

// A u32 key as the runner reads it: absent gives `def`; another type or a
// value above the signed 32-bit range is refused.
bool read_u32(const gguf_context* g, const std::string& key, std::uint32_t def, std::uint32_t& out) {
    const int64_t id = gguf_find_key(g, key.c_str());
    if (id < 0) {
        out = def;
        return true;
    }
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) return false;
    const std::uint32_t v = gguf_get_val_u32(g, id);
    if (v > static_cast<std::uint32_t>(INT32_MAX)) return false;
    out = v;
    return true;
}

}  // namespace

std::optional<std::vector<FeatureLayer>> read_encoder_feature_layers(const std::filesystem::path& path) {
    // Only a regular file is read: a FIFO or a device could hold the driver.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        return std::nullopt;
    }
    Gguf g;
    {
        QuietGgmlLog quiet;
        gguf_init_params params{};
        params.no_alloc = true;
        params.ctx = nullptr;
        g.ctx = gguf_init_from_file_ptr(file, params);
    }
    std::fclose(file);
    if (!g.ctx) return std::nullopt;

    std::uint32_t feature_dim = 0, count = 0;
    if (!read_u32(g.ctx, "wav2vec2.feature_dim", 512, feature_dim)) return std::nullopt;
    if (!read_u32(g.ctx, "wav2vec2.feature_extractor.num_layers", 7, count)) return std::nullopt;
    // Each layer has four tensors: a count past them names a layer the
    // runner cannot find.
    if (count == 0 || count > static_cast<std::uint64_t>(gguf_get_n_tensors(g.ctx)) / 4 + 1) return std::nullopt;
    static const std::uint32_t kKernels[7] = {10, 3, 3, 3, 3, 2, 2};
    std::vector<FeatureLayer> layers;
    std::uint32_t dim = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string base = "wav2vec2.feature_extractor.layers." + std::to_string(i) + ".";
        FeatureLayer l;
        if (!read_u32(g.ctx, base + "dim", feature_dim, dim) ||
            !read_u32(g.ctx, base + "kernel", i < 7 ? kKernels[i] : 3, l.kernel) ||
            !read_u32(g.ctx, base + "stride", i == 0 ? 5 : 2, l.stride))
            return std::nullopt;
        if (dim < 1 || l.kernel < 1 || l.stride < 1) return std::nullopt;
        layers.push_back(l);
    }
    // The last layer's width must be the encoder's feature width.
    if (dim != feature_dim) return std::nullopt;
    return layers;
}

std::optional<std::uint64_t> feature_frames(const std::vector<FeatureLayer>& layers, std::uint64_t samples) {
    std::uint64_t frames = samples;
    for (const FeatureLayer& l : layers) {
        if (l.kernel < 1 || l.stride < 1 || frames < l.kernel) return std::nullopt;
        frames = (frames - l.kernel) / l.stride + 1;
    }
    return frames;
}

}  // namespace kyo
