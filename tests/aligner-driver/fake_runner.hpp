// A bundle and the fake runner family programs for tests of the runner roads.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/bundle.hpp"
#include "test_util.hpp"

namespace kyo::test {

// A kyo_align_ctc_v1 table with one span of `per` frames per target, of
// `frames` frames (0: just enough for the spans).
inline std::string make_table(const std::vector<std::uint64_t>& targets, std::uint64_t per = 2,
                              std::uint64_t frames = 0) {
    if (frames == 0) frames = targets.size() * per + 1;
    std::string t = "kyo_align_ctc_v1\tframes\t" + std::to_string(frames) + "\tstates\t" +
                    std::to_string(2 * targets.size() + 1) + "\tpath_mean_log_prob\t-0.25\n";
    t += "token_index\ttoken_id\tstart_frame\tend_frame\tconfidence\tmean_log_prob\n";
    for (size_t i = 0; i < targets.size(); ++i)
        t += std::to_string(i) + "\t" + std::to_string(targets[i]) + "\t" + std::to_string(i * per) + "\t" +
             std::to_string(i * per + per) + "\t0.9\t-0.1\n";
    return t;
}

struct FakeRunners {
    TempFolder dir;
    std::filesystem::path log = dir.path / "runs.log";
    std::vector<std::unique_ptr<EnvGuard>> env;  // restored in reverse order
    ~FakeRunners() {
        while (!env.empty()) env.pop_back();
    }
    FakeRunners() {
        const std::string src = std::string(KYO_DRIVER_TEST_DIR) + "/fake/fake_runner.sh";
        for (const char* name : {"kha_omni_ctc_transcribe", "kyo_align_onnx_ctc", "kyo_align_coreml_ctc"})
            std::filesystem::copy_file(src, dir.path / "bin" / name,
                                       (std::filesystem::create_directories(dir.path / "bin"),
                                        std::filesystem::copy_options::overwrite_existing));
        env.push_back(std::make_unique<EnvGuard>("KYO_ALIGNER_NATIVE_CTC_RUNNER", (dir.path / "bin/kha_omni_ctc_transcribe").c_str()));
        env.push_back(std::make_unique<EnvGuard>("KYO_ALIGNER_ONNX_CTC_RUNNER", (dir.path / "bin/kyo_align_onnx_ctc").c_str()));
        env.push_back(std::make_unique<EnvGuard>("KYO_ALIGNER_COREML_CTC_RUNNER", (dir.path / "bin/kyo_align_coreml_ctc").c_str()));
        env.push_back(std::make_unique<EnvGuard>("FAKE_LOG", log.c_str()));
    }
    // Writes `text` into a file of the fake folder and sets `var` to its path.
    void set_file(const char* var, const std::string& name, const std::string& text) {
        write_file(dir.path / name, text);
        env.push_back(std::make_unique<EnvGuard>(var, (dir.path / name).c_str()));
    }
    void set(const char* var, const std::string& value) { env.push_back(std::make_unique<EnvGuard>(var, value.c_str())); }
    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::string text = read_file(log);
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        return lines;
    }
};

// A GGUF file (format version 3) holding keys, each with its GGUF value
// type and the value's little-endian bytes, and `tensors` tensors of one F32
// value each (named t0, t1, ...).
struct GgufKey {
    std::string name;
    std::uint32_t type = 4;  // 4: u32, 5: i32
    std::uint32_t value = 0;
};
inline std::string gguf_with_keys(const std::vector<GgufKey>& keys, std::uint64_t tensors = 0) {
    std::string out = "GGUF";
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto put_text = [&](const std::string& t) {
        put(t.size(), 8);
        out += t;
    };
    put(3, 4);
    put(tensors, 8);
    put(keys.size(), 8);
    for (const GgufKey& k : keys) {
        put_text(k.name);
        put(k.type, 4);
        put(k.value, 4);
    }
    for (std::uint64_t t = 0; t < tensors; ++t) {
        put_text("t" + std::to_string(t));
        put(1, 4);       // dimensions
        put(1, 8);       // of one value
        put(0, 4);       // F32
        put(32 * t, 8);  // offset in the data section (32-byte aligned)
    }
    if (tensors > 0) out += std::string((32 - out.size() % 32) % 32 + 32 * tensors, '\0');
    return out;
}
// An encoder file whose one feature layer makes a frame of every `samples`
// samples (kernel and stride both), as a runner's model file tells it.
inline std::string encoder_with_frame_of(std::uint32_t samples) {
    return gguf_with_keys({{"wav2vec2.feature_extractor.num_layers", 4, 1},
                           {"wav2vec2.feature_extractor.layers.0.kernel", 4, samples},
                           {"wav2vec2.feature_extractor.layers.0.stride", 4, samples}});
}

// A bundle folder with every model file the runner families look for.
inline LoadedBundle make_runner_bundle(const std::filesystem::path& root, const std::string& backend) {
    for (const char* f : {"ctc_projection.gguf", "ctc_detok.bin", "model.onnx"}) write_file(root / f, "x");
    // A 20 ms model: one frame per 320 samples, as the fake runner's tables.
    write_file(root / "wav2vec2_encoder.gguf", encoder_with_frame_of(320));
    std::filesystem::create_directories(root / "model.mlpackage");
    LoadedBundle b;
    b.root = root;
    b.manifest.model_id = "test-model";
    b.manifest.acoustic.backend = backend;
    return b;
}

}  // namespace kyo::test
