/*
 * Tests that a wav2vec2 encoder's feature-extractor layers are read from a GGUF file's keys, and
 * that frames are counted from those layers. Each table case writes a generated GGUF over the same
 * temp file and compares a text rendering of what was read. Frame counts are checked against
 * sample counts worked out by hand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "driver/encoder_frames.hpp"
#include "fake_runner.hpp"

using namespace kyo;
using namespace kyo::test;

namespace {

// Renders each layer as "kernel/stride " with a trailing space, or "none" when nothing was read,
// so a whole result compares as one string.
std::string layers_text(const std::optional<std::vector<FeatureLayer>>& layers) {
    if (!layers) return "none";
    std::string t;
    for (const FeatureLayer& l : *layers) t += std::to_string(l.kernel) + "/" + std::to_string(l.stride) + " ";
    return t;
}

const char* kCount = "wav2vec2.feature_extractor.num_layers";
// Builds a per-layer key name; for example, key(1, "dim") gives
// "wav2vec2.feature_extractor.layers.1.dim".
std::string key(int layer, const char* field) {
    return "wav2vec2.feature_extractor.layers." + std::to_string(layer) + "." + field;
}

}  // namespace

// The feature layers are read from the encoder's keys as the runner reads
// them, with its defaults; a file the runner would refuse gives none.
TEST(EncoderFrames, LayersAreReadAsTheRunnerReadsThem) {
    TempFolder d;
    // The default seven layers, in the form layers_text renders them.
    const std::string defaults = "10/5 3/2 3/2 3/2 3/2 2/2 2/2 ";
    struct Case {
        const char* what;
        std::string file;
        std::string layers;
    } cases[] = {
        {"no keys: the default seven layers", gguf_with_keys({}, 28), defaults},
        {"one layer of its own", encoder_with_frame_of(320), "320/320 "},
        {"a ninth layer takes kernel 3, stride 2",
         gguf_with_keys({{kCount, 4, 9}}, 40), defaults + "3/2 3/2 "},
        {"a width that ends at the feature width",
         gguf_with_keys({{kCount, 4, 2}, {key(1, "dim"), 4, 64}, {"wav2vec2.feature_dim", 4, 64}}, 4), "10/5 3/2 "},
        // What the runner refuses.
        {"more layers than tensors", gguf_with_keys({}, 23), "none"},
        {"a count of another type", gguf_with_keys({{kCount, 5, 1}}, 4), "none"},
        {"a stride of another type", gguf_with_keys({{kCount, 4, 1}, {key(0, "stride"), 5, 2}}), "none"},
        {"a kernel above 2147483647", gguf_with_keys({{kCount, 4, 1}, {key(0, "kernel"), 4, 0x80000000u}}), "none"},
        {"a stride of 0", gguf_with_keys({{kCount, 4, 1}, {key(0, "stride"), 4, 0}}), "none"},
        {"no layer", gguf_with_keys({{kCount, 4, 0}}), "none"},
        {"a last width that is not the feature width", gguf_with_keys({{kCount, 4, 1}, {key(0, "dim"), 4, 7}}),
         "none"},
        {"not a GGUF file", "x", "none"},
        {"a GGUF file cut short", gguf_with_keys({{kCount, 4, 1}}).substr(0, 30), "none"},
    };
    for (const Case& c : cases) {
        // Every case writes to the same name, so each case replaces the previous case's file.
        write_file(d.path / "enc.gguf", c.file);
        EXPECT_EQ(layers_text(read_encoder_feature_layers(d.path / "enc.gguf")), c.layers) << c.what;
    }
    EXPECT_EQ(layers_text(read_encoder_feature_layers(d.path / "missing.gguf")), "none");
    // A directory gives no layers, just as a missing path does.
    EXPECT_EQ(layers_text(read_encoder_feature_layers(d.path)), "none");
    // A FIFO is not opened for reading: nothing waits on a writer.
    ASSERT_EQ(mkfifo((d.path / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(layers_text(read_encoder_feature_layers(d.path / "fifo")), "none");
}

TEST(EncoderFrames, FramesOfEachLayerWithoutPadding) {
    const std::vector<FeatureLayer> defaults = {{10, 5}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {2, 2}, {2, 2}};
    // One second gives 49 frames; 400 samples are the least that make one.
    EXPECT_EQ(feature_frames(defaults, 16000), 49u);
    EXPECT_EQ(feature_frames(defaults, 400), 1u);
    // With 399 samples the layers go 78, 38, 18, 8, 3, 1. The last 2/2 layer then needs two frames
    // and has one, so there is no result.
    EXPECT_EQ(feature_frames(defaults, 399), std::nullopt);
    EXPECT_EQ(feature_frames(defaults, 0), std::nullopt);
    EXPECT_EQ(feature_frames({{320, 320}}, 16000 * 88), 4400u);
    // (639 − 320) / 320 + 1 = 1, so the leftover 319 samples make no partial frame.
    EXPECT_EQ(feature_frames({{320, 320}}, 639), 1u);
    EXPECT_EQ(feature_frames({{20, 20}}, 1408000), 70400u);
    // With no layers, the sample count comes back unchanged.
    EXPECT_EQ(feature_frames({}, 5), 5u);
}
