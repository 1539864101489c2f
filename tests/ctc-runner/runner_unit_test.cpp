// Unit tests of the runner's parts that need no model: options, numbers,
// inputs and manifest, decoding, forced alignment and its table, PCI ids.
#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "align_table.hpp"
#include "ctc_decode.hpp"
#include "gpu_choice.hpp"
#include "inputs.hpp"
#include "gguf_loader_bridge.hpp"
#include "model.hpp"
#include "numbers.hpp"
#include "options.hpp"

namespace fs = std::filesystem;

namespace {

// Creates a fresh directory under the system temp path with mkdtemp and deletes it, with
// everything in it, on destruction. file() only joins a name onto the path and creates nothing.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ctc-runner-unit-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so tmpl's buffer is passed writable and then holds
        // the real name.
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string file(const std::string &name) const { return (fs::path(path_) / name).string(); }

private:
    std::string path_;
};

// Binary mode plus std::string's stored length keep embedded NUL and 0xff bytes exactly as given.
void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Result of one parse: the return value, the filled options and everything written to stderr
// during the call.
struct Parsed {
    bool ok;
    RunnerOptions o;
    std::string err;
};

// A fixed program name goes in as argv[0], as main would pass it. words is held by value, so the
// w.data() pointers stay valid for the whole call.
Parsed parse(std::vector<std::string> words) {
    std::vector<char *> argv{const_cast<char *>("kha_omni_ctc_transcribe")};
    for (auto &w : words) argv.push_back(w.data());
    Parsed p;
    // Stderr is captured so the failing cases can compare the exact message text.
    testing::internal::CaptureStderr();
    p.ok = parse_runner_options(int(argv.size()), argv.data(), p.o);
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

}  // namespace

// Mixes the "--opt value" and "--opt=value" forms. The align cell limit accepts
// 18446744073709551615, the largest uint64. "--device-pci-id=" with nothing after the "=" gives an
// empty id, and the remaining "a" and "b" become positionals.
TEST(Options, SeparateAndJoinedForms) {
    auto p = parse({"--backend", "gpu", "--device-index=3", "--ids-out", "i.bin", "--logits-out=l.f32",
                    "--ctc-argmax-tie-eps=0.25", "--ctc-blank-bias", "-1.5", "--align-max-cells=18446744073709551615",
                    "--device-pci-id=", "a", "b"});
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.o.use_gpu);
    EXPECT_EQ(p.o.device_index, 3);
    EXPECT_EQ(*p.o.ids_out, "i.bin");
    EXPECT_EQ(*p.o.logits_out, "l.f32");
    EXPECT_FLOAT_EQ(p.o.ctc_argmax_tie_eps, 0.25f);
    EXPECT_FLOAT_EQ(p.o.ctc_blank_bias, -1.5f);
    EXPECT_EQ(p.o.align_max_cells, 18446744073709551615ull);
    EXPECT_TRUE(p.o.device_pci_id.empty());
    EXPECT_EQ(p.o.positionals, (std::vector<std::string>{"a", "b"}));
}

TEST(Options, LastWordAndUnknownDashesArePositionals) {
    // An unrecognised dash word and the word after it both stay positional. A trailing --ids-out
    // with no value is also kept as a positional, leaving ids_out unset.
    auto p = parse({"--unknown", "x", "--backend=cpu", "--ids-out"});
    ASSERT_TRUE(p.ok);
    EXPECT_FALSE(p.o.use_gpu);
    EXPECT_FALSE(p.o.ids_out.has_value());
    EXPECT_EQ(p.o.positionals, (std::vector<std::string>{"--unknown", "x", "--ids-out"}));
    // The separate form takes the next word whatever it looks like; later occurrences win.
    p = parse({"--ids-out", "--backend", "--backend", "auto", "--backend", "cpu"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(*p.o.ids_out, "--backend");
    EXPECT_FALSE(p.o.use_gpu);
}

// Each bad value must make parsing fail and print exactly one message line. 2147483648 is one past
// the signed 32-bit maximum, and 18446744073709551616 is one past the uint64 maximum. "1.0f" is
// refused because of its trailing letter, and NaN and negative values are refused for the CTC
// settings.
TEST(Options, BadValues) {
    struct Case {
        std::vector<std::string> words;
        const char *message;
    } cases[] = {
        {{"--backend", "cuda"}, "unknown backend cuda\n"},
        {{"--device-index", "1x"}, "bad device index\n"},
        {{"--device-index="}, "bad device index\n"},
        {{"--device-index", "2147483648"}, "bad device index\n"},
        {{"--align-max-cells", "0"}, "bad align max cells\n"},
        {{"--align-max-cells=-1"}, "bad align max cells\n"},
        {{"--align-max-cells", "x"}, "bad align max cells\n"},
        {{"--align-max-cells", "18446744073709551616"}, "bad align max cells\n"},
        {{"--ctc-blank-bias", "1.0f"}, "bad CTC blank bias\n"},
        {{"--ctc-blank-bias", "nan"}, "bad CTC blank bias\n"},
        {{"--ctc-argmax-tie-eps=-1"}, "bad CTC argmax tie eps\n"},
        {{"--ctc-argmax-tie-eps", ""}, "bad CTC argmax tie eps\n"},
    };
    for (const auto &c : cases) {
        auto p = parse(c.words);
        EXPECT_FALSE(p.ok) << c.words[0];
        EXPECT_EQ(p.err, c.message) << c.words[0];
    }
    // A leading space and a minus sign are accepted for the device index, unlike the trailing
    // characters in "1x".
    auto p = parse({"--device-index", " -7"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.o.device_index, -7);
}

TEST(Numbers, WholeWordAndRange) {
    int64_t v = 0;
    // Leading whitespace and a sign are accepted, but trailing whitespace or an empty word is not.
    // Both bounds are inclusive, and a value beyond int64 is refused rather than wrapped.
    EXPECT_TRUE(parse_int_range(" +12", 0, 100, v));
    EXPECT_EQ(v, 12);
    EXPECT_FALSE(parse_int_range("12 ", 0, 100, v));
    EXPECT_FALSE(parse_int_range("", 0, 100, v));
    EXPECT_FALSE(parse_int_range("101", 0, 100, v));
    EXPECT_FALSE(parse_int_range("99999999999999999999", INT64_MIN, INT64_MAX, v));
    uint64_t u = 0;
    // The minimum is inclusive (5 with minimum 5 passes), and a minus sign is refused for the
    // unsigned parse rather than wrapped.
    EXPECT_TRUE(parse_u64_min("5", 5, u));
    EXPECT_FALSE(parse_u64_min("4", 5, u));
    EXPECT_FALSE(parse_u64_min("-5", 1, u));
}

// Values above 128 are clamped to 128, even values beyond int64. Zero, negative, malformed, empty
// or unset values give 0.
TEST(Numbers, ThreadCountFromEnvironment) {
    struct Case {
        const char *value;
        int expected;
    } cases[] = {{"500", 128}, {"8", 8}, {"0", 0}, {"-3", 0}, {"8x", 0}, {"", 0}, {nullptr, 0},
                   {"99999999999999999999", 128}, {"-99999999999999999999", 0}};
    for (const auto &c : cases) {
        // setenv's final argument 1 overwrites the previous case's value.
        if (c.value) setenv("KHA_TEST_THREADS", c.value, 1);
        else unsetenv("KHA_TEST_THREADS");
        EXPECT_EQ(env_thread_count("KHA_TEST_THREADS"), c.expected) << (c.value ? c.value : "(unset)");
    }
}

// ---------------------------------------------------------------- inputs

TEST(Inputs, RawAudioAndIds) {
    TempDir d;
    std::vector<float> five{1, 2, 3, 4, 5};
    // 20 bytes holds exactly five 4-byte floats; a read that asks for 3 takes only the first
    // three.
    write_file(d.file("a.f32"), std::string(reinterpret_cast<char *>(five.data()), 20));
    std::vector<float> s;
    ASSERT_TRUE(read_f32(d.file("a.f32"), s, 3));
    EXPECT_EQ(s, (std::vector<float>{1, 2, 3}));
    // Asking for more samples than the file holds (6 of 5) fails.
    EXPECT_FALSE(read_f32(d.file("a.f32"), s, 6));
    EXPECT_FALSE(read_f32(d.file("missing"), s, 1));

    std::vector<int32_t> ids;
    // Six bytes is not a whole number of 4-byte ids, so it is refused.
    write_file(d.file("six"), std::string(6, '\0'));
    EXPECT_FALSE(read_ids(d.file("six"), ids));
    write_file(d.file("empty"), "");
    // An empty ids file is valid and yields an empty list.
    ASSERT_TRUE(read_ids(d.file("empty"), ids));
    EXPECT_TRUE(ids.empty());
    // Two little-endian int32 values: 05 00 00 00 is 5 and four 0xff bytes is -1.
    write_file(d.file("two"), std::string("\x05\0\0\0\xff\xff\xff\xff", 8));
    ASSERT_TRUE(read_ids(d.file("two"), ids));
    EXPECT_EQ(ids, (std::vector<int32_t>{5, -1}));
    EXPECT_FALSE(read_ids(d.file("missing"), ids));
}

namespace {

// Little-endian byte encoders: le16s puts the low byte first, and le32s puts the low half first,
// so le32s(0x01020304) gives the bytes 04 03 02 01.
std::string le16s(uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; }
std::string le32s(uint32_t v) { return le16s(uint16_t(v & 0xffff)) + le16s(uint16_t(v >> 16)); }

// The defaults describe 16-bit mono PCM at 16000 Hz (tag 1), with an extra chunk before data so
// the reader must skip chunks it does not know.
struct WavSpec {
    uint16_t tag = 1, channels = 1, bits = 16;
    uint32_t rate = 16000;
    uint16_t sub_format = 0;  // for tag 65534
    bool extra_chunk = true;
};

// The byte rate and block align are derived from the other fields: 16000 × 1 × 16 / 8 = 32000
// bytes per second and 1 × 16 / 8 = 2 bytes per frame. The RIFF size covers everything after the
// 8-byte RIFF header.
std::string make_wav(const WavSpec &w, const std::string &data) {
    std::string fmt = le16s(w.tag) + le16s(w.channels) + le32s(w.rate) + le32s(w.rate * w.channels * w.bits / 8) +
                      le16s(uint16_t(w.channels * w.bits / 8)) + le16s(w.bits);
    // For tag 65534 the fmt body grows from 16 to 40 bytes. It adds an extension size of 22, the
    // valid bits, a 4-byte channel mask, the 2-byte sub-format code, and 14 fixed bytes that
    // complete the sub-format field.
    if (w.tag == 65534)
        fmt += le16s(22) + le16s(w.bits) + le32s(4) + le16s(w.sub_format) +
               std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    std::string body = "WAVEfmt " + le32s(uint32_t(fmt.size())) + fmt;
    // The LIST payload is 3 bytes, so one pad byte follows it to keep the next chunk at an even
    // offset.
    if (w.extra_chunk) body += "LIST" + le32s(3) + std::string("abc") + std::string(1, '\0');
    body += "data" + le32s(uint32_t(data.size())) + data;
    return "RIFF" + le32s(uint32_t(body.size())) + body;
}

// These copy the samples' bytes in host byte order, which is the little-endian order WAV needs on
// a little-endian host.
std::string pcm16(std::vector<int16_t> v) { return std::string(reinterpret_cast<char *>(v.data()), v.size() * 2); }
std::string pcmf(std::vector<float> v) { return std::string(reinterpret_cast<char *>(v.data()), v.size() * 4); }

}  // namespace

TEST(Inputs, WavLayouts) {
    TempDir d;
    std::vector<float> s;
    write_file(d.file("i16.wav"), make_wav({}, pcm16({16384, -32768, 0, 1})));
    ASSERT_TRUE(read_wav_16k_mono_range(d.file("i16.wav"), s, 0, 0, false));
    // 16-bit samples are divided by 32768: 16384 gives 0.5, -32768 gives -1, and 1 gives 1/32768.
    EXPECT_EQ(s, (std::vector<float>{0.5f, -1.0f, 0.0f, 1.0f / 32768}));
    // With the window flag set, start 1 and count 2 take samples 1 and 2 of the four.
    ASSERT_TRUE(read_wav_16k_mono_range(d.file("i16.wav"), s, 1, 2, true));
    EXPECT_EQ(s, (std::vector<float>{-1.0f, 0.0f}));
    // Start 3 with count 2 would need samples 3 and 4, but only indices 0 to 3 exist.
    EXPECT_FALSE(read_wav_16k_mono_range(d.file("i16.wav"), s, 3, 2, true));  // past the end
    EXPECT_FALSE(read_wav_16k_mono_range(d.file("i16.wav"), s, 0, 0, true));  // empty window
    // A start of 5 lies beyond the fourth and last sample.
    EXPECT_FALSE(read_wav_16k_mono_range(d.file("i16.wav"), s, 5, 1, true));

    WavSpec f32;
    // Tag 3 with 32 bits is IEEE float, and its samples come back unscaled.
    f32.tag = 3;
    f32.bits = 32;
    write_file(d.file("f32.wav"), make_wav(f32, pcmf({0.25f, -0.75f})));
    ASSERT_TRUE(read_wav_16k_mono_range(d.file("f32.wav"), s, 0, 0, false));
    EXPECT_EQ(s, (std::vector<float>{0.25f, -0.75f}));

    // Extensible format with an integer or float sub-format (as ffmpeg writes).
    WavSpec ext = f32;
    ext.tag = 65534;
    // Sub-format code 3 is read as float and code 1 as 16-bit integer PCM, just as tags 3 and 1
    // are.
    ext.sub_format = 3;
    write_file(d.file("ext.wav"), make_wav(ext, pcmf({0.5f})));
    ASSERT_TRUE(read_wav_16k_mono_range(d.file("ext.wav"), s, 0, 0, false));
    EXPECT_EQ(s, (std::vector<float>{0.5f}));
    WavSpec ext16;
    ext16.tag = 65534;
    ext16.sub_format = 1;
    write_file(d.file("ext16.wav"), make_wav(ext16, pcm16({-16384})));
    ASSERT_TRUE(read_wav_16k_mono_range(d.file("ext16.wav"), s, 0, 0, false));
    // -16384 / 32768 gives -0.5, the same scaling as plain PCM.
    EXPECT_EQ(s, (std::vector<float>{-0.5f}));

    struct Bad {
        const char *name;
        WavSpec spec;
        std::string data;
    };
    WavSpec stereo;
    stereo.channels = 2;
    WavSpec rate;
    rate.rate = 44100;
    WavSpec f64;
    f64.tag = 3;
    f64.bits = 64;
    WavSpec ext_alaw = ext;
    ext_alaw.sub_format = 6;
    // Each of these must be refused: two channels, a rate other than 16000, 64-bit floats, any
    // non-finite sample, and an unsupported sub-format code.
    std::vector<Bad> bad{{"stereo", stereo, pcm16({1, 2})},
                         {"44100", rate, pcm16({1})},
                         {"f64", f64, std::string(8, '\0')},
                         {"inf", f32, pcmf({1.0f, std::numeric_limits<float>::infinity()})},
                         {"nan", f32, pcmf({std::nanf("")})},
                         {"ext-alaw", ext_alaw, pcmf({0.5f})}};
    for (const auto &b : bad) {
        write_file(d.file("bad.wav"), make_wav(b.spec, b.data));
        EXPECT_FALSE(read_wav_16k_mono_range(d.file("bad.wav"), s, 0, 0, false)) << b.name;
    }
    // A short data chunk and a file that is no RIFF file.
    std::string cut = make_wav({}, pcm16({1, 2, 3}));
    // Cutting two bytes leaves a data chunk that claims 6 bytes but holds only 4.
    write_file(d.file("cut.wav"), cut.substr(0, cut.size() - 2));
    EXPECT_FALSE(read_wav_16k_mono_range(d.file("cut.wav"), s, 0, 0, false));
    write_file(d.file("x.wav"), "RIFX....WAVE");
    EXPECT_FALSE(read_wav_16k_mono_range(d.file("x.wav"), s, 0, 0, false));
    // Chunk sizes far beyond the file: refused without allocating what they claim.
    std::string huge_data = make_wav({}, pcm16({1, 2}));
    // The data size field follows the 4-byte "data" tag. 0xFFFFFFF0 claims about 4 GiB, and a
    // window reaching that far into it is refused as well.
    huge_data.replace(huge_data.find("data") + 4, 4, le32s(0xFFFFFFF0u));
    write_file(d.file("huge_data.wav"), huge_data);
    EXPECT_FALSE(read_wav_16k_mono_range(d.file("huge_data.wav"), s, 0, 0, false));
    EXPECT_FALSE(read_wav_16k_mono_range(d.file("huge_data.wav"), s, 1, 0x7FFFFFF0, true));
    std::string huge_fmt = make_wav({}, pcm16({1, 2}));
    // The fmt size field follows the "fmt " tag; 0xFFFFFF00 claims far more bytes than the file
    // has.
    huge_fmt.replace(huge_fmt.find("fmt ") + 4, 4, le32s(0xFFFFFF00u));
    write_file(d.file("huge_fmt.wav"), huge_fmt);
    EXPECT_FALSE(read_wav_16k_mono_range(d.file("huge_fmt.wav"), s, 0, 0, false));
    // A fmt chunk longer than 40 bytes: the rest is skipped.
    std::string long_fmt = make_wav({}, pcm16({8192}));
    const size_t fmt_at = long_fmt.find("fmt ");
    // The declared fmt size becomes 16 + 31 = 47. Being odd, it is followed by a pad byte, so 32
    // bytes are inserted after the 8-byte chunk header and the 16 standard bytes. The sample 8192
    // / 32768 reads back as 0.25.
    long_fmt.replace(fmt_at + 4, 4, le32s(16 + 31));
    long_fmt.insert(fmt_at + 8 + 16, std::string(32, 'x'));  // 31 bytes and the pad byte
    write_file(d.file("long_fmt.wav"), long_fmt);
    ASSERT_TRUE(read_wav_16k_mono_range(d.file("long_fmt.wav"), s, 0, 0, false));
    EXPECT_EQ(s, (std::vector<float>{0.25f}));
}

// The meaning of the optional fields depends on how many fields a row has. Six fields add the
// audio format. Seven add the align target and align output instead. Eight add both pairs of align
// fields and then the format, and nine add a start sample after that. Comment and blank lines are
// skipped, which leaves 7 rows from 9 lines, and the last line has no newline.
TEST(Manifest, RowsOfEveryForm) {
    TempDir d;
    write_file(d.file("m.tsv"),
               "# comment\n"
               "\n"
               "a\tx.f32\t32000\t-\t-\n"
               "b\tx.wav\t100\tout.txt\tids.bin\twav\n"
               "c\tx.f32\t5\t\t-\tt.i32\tal.tsv\n"
               "d\ty.raw\t5\t-\t-\t-\t-\traw-f32\n"
               "e\tx.wav\t32000\t-\t-\t-\t-\twav-window\t16000\n"
               "f g\tx.wav\t7\t-\t-\t-\t-\twav\t0\n"
               "   \tz\t1\t-\tids\r");
    std::vector<BatchItem> rows;
    ASSERT_TRUE(read_batch_manifest(d.file("m.tsv"), rows));
    ASSERT_EQ(rows.size(), 7u);
    // With no format field the format defaults to "f32".
    EXPECT_EQ(rows[0].audio_format, "f32");
    EXPECT_EQ(rows[0].n_samples, 32000);
    EXPECT_EQ(rows[0].out_path, "-");
    // "-" in the ids column becomes an empty path, while "-" in the output column is kept as "-".
    EXPECT_TRUE(rows[0].ids_out_path.empty());
    EXPECT_EQ(rows[1].audio_format, "wav");
    EXPECT_EQ(rows[1].out_path, "out.txt");
    EXPECT_EQ(rows[1].ids_out_path, "ids.bin");
    EXPECT_EQ(rows[2].audio_format, "f32");
    EXPECT_EQ(rows[2].out_path, "");
    EXPECT_EQ(rows[2].align_target_ids, "t.i32");
    EXPECT_EQ(rows[2].align_out, "al.tsv");
    EXPECT_EQ(rows[3].audio_format, "raw-f32");
    // "-" in both align columns leaves both empty.
    EXPECT_TRUE(rows[3].align_out.empty());
    EXPECT_EQ(rows[4].audio_format, "wav-window");
    EXPECT_EQ(rows[4].audio_start_sample, 16000);
    // Ids keep inner spaces, and an id made only of spaces is accepted.
    EXPECT_EQ(rows[5].id, "f g");
    EXPECT_EQ(rows[6].id, "   ");
    EXPECT_EQ(rows[6].ids_out_path, "ids\r");  // a carriage return stays in the last field
}

// Line numbers in the messages count comment and blank lines too. A trailing tab makes a tenth,
// empty field. A sample count must lie between 1 and 2147483647. An empty format field is reported
// as an unsupported format with an empty name.
TEST(Manifest, BadRows) {
    struct Case {
        const char *content;
        const char *message;
    } cases[] = {
        {"a\tb\tc\td\n", "bad batch manifest line 1: expected 5, 6, 7, 8, or 9 tab-separated fields\n"},
        {"#\n\na\tb\t1\t-\t-\t-\t-\twav\t0\t\n",
         "bad batch manifest line 3: expected 5, 6, 7, 8, or 9 tab-separated fields\n"},
        {"a\tb\t0\t-\t-\n", "bad sample count on batch manifest line 1\n"},
        {"a\tb\t1x\t-\t-\n", "bad sample count on batch manifest line 1\n"},
        {"a\tb\t2147483648\t-\t-\n", "bad sample count on batch manifest line 1\n"},
        {"a\tb\t1\t-\t-\tt\t-\n",
         "bad batch manifest line 1: align target and output must both be set or both be '-'\n"},
        {"a\tb\t1\t-\t-\t-\t-\twav-window\t-1\n", "bad audio start sample on batch manifest line 1\n"},
        {"a\tb\t1\t-\t-\tmp3\n", "bad batch manifest line 1: unsupported audio format mp3\n"},
        {"a\tb\t1\t-\t-\t\n", "bad batch manifest line 1: unsupported audio format \n"},
        // A field's control characters are shown escaped: the line stays one line.
        {"a\tb\t1\t-\t-\t-\t-\twav\r\n", "bad batch manifest line 1: unsupported audio format wav\\r\n"},
        {"a\tb\t1\t-\t-\tx\x1b[2K\n", "bad batch manifest line 1: unsupported audio format x\\x1b[2K\n"},
        {"a\tb\t1\t-\t-\twav-window\n", "bad batch manifest line 1: wav-window requires audio_start_sample\n"},
        {"a\tb\t1\t-\t-\t-\t-\twav\t5\n",
         "bad batch manifest line 1: audio_start_sample is only valid for wav-window\n"},
        // The checks run in order: the sample count before the format.
        {"a\tb\t0\t-\t-\tmp3\n", "bad sample count on batch manifest line 1\n"},
    };
    TempDir d;
    for (const auto &c : cases) {
        write_file(d.file("m.tsv"), c.content);
        std::vector<BatchItem> rows;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(read_batch_manifest(d.file("m.tsv"), rows)) << c.content;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.content;
    }
    std::vector<BatchItem> rows;
    testing::internal::CaptureStderr();
    // A manifest that cannot be opened fails without printing anything.
    EXPECT_FALSE(read_batch_manifest(d.file("missing.tsv"), rows));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A file of only comments and blank lines, ending without a newline, succeeds with no rows.
    write_file(d.file("c.tsv"), "# only\n\n#comments");
    ASSERT_TRUE(read_batch_manifest(d.file("c.tsv"), rows));
    EXPECT_TRUE(rows.empty());
}

TEST(Manifest, BatchAudioLoading) {
    TempDir d;
    std::vector<int16_t> pcm(10);
    // Sample i holds i × 1024, so window sample i reads back as i × 1024 / 32768.
    for (int i = 0; i < 10; ++i) pcm[size_t(i)] = int16_t(i * 1024);
    write_file(d.file("x.wav"), make_wav({}, pcm16(pcm)));
    std::vector<float> s;
    BatchItem wav;
    wav.audio_path = d.file("x.wav");
    wav.audio_format = "wav";
    wav.n_samples = 10;
    EXPECT_TRUE(load_batch_audio(wav, s));
    wav.n_samples = 9;  // a whole WAV must hold exactly n_samples
    EXPECT_FALSE(load_batch_audio(wav, s));
    // wav-window reads n_samples starting at audio_start_sample, here samples 4, 5 and 6.
    BatchItem win = wav;
    win.audio_format = "wav-window";
    win.audio_start_sample = 4;
    win.n_samples = 3;
    ASSERT_TRUE(load_batch_audio(win, s));
    EXPECT_EQ(s, (std::vector<float>{4 * 1024 / 32768.0f, 5 * 1024 / 32768.0f, 6 * 1024 / 32768.0f}));
}

// ---------------------------------------------------------------- decoding

TEST(Decode, GreedyAndFrameIds) {
    // Best ids per frame 5, 5, B(0), 5, 7, 7 over a vocabulary of 8.
    const int best[] = {5, 5, 0, 5, 7, 7};
    // One-hot rows: frame t's vocabulary of 8 scores starts at t × 8.
    std::vector<float> logits(6 * 8, 0.0f);
    for (int t = 0; t < 6; ++t) logits[size_t(t * 8 + best[t])] = 1.0f;
    // The arguments after the logits are frames, vocab, blank id, blank bias and tie eps. Greedy
    // decoding merges repeats and then drops blanks: 5 5 B 5 7 7 gives 5, 5, 7. The blank keeps
    // the two runs of 5 apart.
    EXPECT_EQ(ctc_greedy_ids(logits.data(), 6, 8, 0, 0, 0), (std::vector<int32_t>{5, 5, 7}));
    EXPECT_EQ(ctc_frame_ids(logits.data(), 6, 8, 0, 0, 0), (std::vector<int32_t>{5, 5, 0, 5, 7, 7}));

    // Ties: the lower id wins; with eps a small lead does not replace the best.
    std::vector<float> tie{0.0f, 2.0f, 2.0f, 2.05f};
    // Without eps, 2.05 beats 2.0 and id 3 wins. With eps 0.1, a lead of 0.05 is not enough, so id
    // 1, the first of the tied 2.0 scores, stays.
    EXPECT_EQ(ctc_frame_ids(tie.data(), 1, 4, 0, 0, 0), (std::vector<int32_t>{3}));
    EXPECT_EQ(ctc_frame_ids(tie.data(), 1, 4, 0, 0, 0.1f), (std::vector<int32_t>{1}));
    EXPECT_EQ(ctc_greedy_ids(tie.data(), 1, 4, 0, 0, 0.1f), (std::vector<int32_t>{1}));
    std::vector<float> eq{0.0f, 2.0f, 2.0f};
    // An exact tie between ids 1 and 2 goes to the lower id, 1.
    EXPECT_EQ(ctc_greedy_ids(eq.data(), 1, 3, 0, 0, 0), (std::vector<int32_t>{1}));

    // A blank bias lets the blank win frames where it was up to that much lower.
    std::vector<float> b{1.0f, 1.4f, 0.0f, 0.0f, 2.0f, 0.0f};
    // Frame 0: the blank scores 1.0 + 0.5 = 1.5, beating 1.4, so the blank wins. Frame 1: 0.0 +
    // 0.5 = 0.5 loses to 2.0 at id 1, so greedy decoding gives just {1}.
    EXPECT_EQ(ctc_frame_ids(b.data(), 2, 3, 0, 0.5f, 0), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(ctc_greedy_ids(b.data(), 2, 3, 0, 0.5f, 0), (std::vector<int32_t>{1}));

    // Blank winning everywhere: nothing.
    std::vector<float> blank{3.0f, 1.0f, 3.0f, 1.0f};
    // The blank scores 3 against 1 in both frames, so nothing survives.
    EXPECT_TRUE(ctc_greedy_ids(blank.data(), 2, 2, 0, 0, 0).empty());
    // A blank id other than 0 keeps its bias in the frame ids.
    std::vector<float> b2{1.0f, 0.8f};
    // With blank id 1, its 0.8 + 0.5 = 1.3 beats id 0's 1.0.
    EXPECT_EQ(ctc_frame_ids(b2.data(), 1, 2, 1, 0.5f, 0), (std::vector<int32_t>{1}));
}

TEST(Decode, Writers) {
    TempDir d;
    ASSERT_TRUE(write_ids(d.file("ids"), {1, -2}));
    // Ids are written as little-endian int32, so -2 becomes fe ff ff ff.
    EXPECT_EQ(read_file(d.file("ids")), std::string("\x01\0\0\0\xfe\xff\xff\xff", 8));
    // An empty list still creates the file, with zero length.
    ASSERT_TRUE(write_ids(d.file("empty"), {}));
    EXPECT_TRUE(fs::exists(d.file("empty")));
    EXPECT_EQ(fs::file_size(d.file("empty")), 0u);
    ASSERT_TRUE(write_text(d.file("t"), "ab"));
    EXPECT_EQ(read_file(d.file("t")), "ab");
    // Writing fails when the parent directory does not exist.
    EXPECT_FALSE(write_text(d.file("no/such/dir"), "x"));
}

// ---------------------------------------------------------------- alignment

namespace {

// The best full-path score found and the state for each frame of the path that reached it. If no
// path can reach the end, path stays empty.
struct Brute {
    float best = -std::numeric_limits<float>::infinity();
    std::vector<int> path;
};

// Every CTC path by recursion (tiny inputs); the score sum is taken in the same
// order as the Viterbi's (frame by frame), so the best path is exact.
void brute_force(const std::vector<float> &lg, int T, int V, int blank, const std::vector<int32_t> &tg, Brute &out) {
    // States alternate between blank and target, S = 2L + 1. Even states are blanks and odd state
    // s is target s / 2. For targets {4, 6}, the labels are B 4 B 6 B.
    const int S = 2 * int(tg.size()) + 1;
    auto label = [&](int s) { return s % 2 == 0 ? blank : tg[size_t(s / 2)]; };
    std::vector<int> path(static_cast<size_t>(T));
    // The state for frame t is recorded before branching. At the last frame, only the final blank
    // or the final target state completes a path. The strict > keeps the first path found among
    // equal scores.
    std::function<void(int, int, float)> rec = [&](int t, int s, float score) {
        path[size_t(t)] = s;
        if (t == T - 1) {
            if ((s == S - 1 || s == S - 2) && score > out.best) {
                out.best = score;
                out.path = path;
            }
            return;
        }
        // The moves are stay, step one state, or skip two. A skip is allowed only onto a non-blank
        // label that differs from the current one, so two equal targets in a row must pass through
        // their blank.
        for (int d = 0; d <= 2; ++d) {
            const int n = s + d;
            if (n >= S) break;
            if (d == 2 && (label(n) == blank || label(n) == label(s))) continue;
            rec(t + 1, n, score + lg[size_t((t + 1) * V + label(n))]);
        }
    };
    // A path may start in the leading blank or in the first target.
    rec(0, 0, lg[size_t(label(0))]);
    rec(0, 1, lg[size_t(label(1))]);
}

}  // namespace

TEST(Align, MatchesBruteForceOnRandomLogits) {
    // The fixed seed makes the 300 cases repeatable. T runs from 1 to 7, V from 2 to 5 and L from
    // 1 to 3, and targets run from 1 to V - 1.
    std::mt19937 rng(42);
    std::normal_distribution<float> nd(0.0f, 2.0f);
    int checked = 0;
    for (int iter = 0; iter < 300; ++iter) {
        const int T = 1 + int(rng() % 7), V = 2 + int(rng() % 4), L = 1 + int(rng() % 3);
        std::vector<float> lg(size_t(T * V));
        for (float &x : lg) x = nd(rng);
        std::vector<int32_t> tg(static_cast<size_t>(L));
        for (auto &x : tg) x = 1 + int32_t(rng() % uint32_t(V - 1));  // no target equal to the blank: exact ties
        Brute b;
        brute_force(lg, T, V, 0, tg, b);
        CtcAlignmentResult r;
        std::string err;
        // The cell limit is far above 7 frames × 7 states, so the size check never refuses these
        // cases.
        const bool ok = ctc_viterbi_align(lg.data(), T, V, 0, tg, 100000000, r, err);
        // With no valid path, for example two targets in one frame, the align call must fail with
        // one of the two expected messages.
        if (b.path.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(err == "CTC alignment failed" || err == "CTC path skipped target token") << err;
            continue;
        }
        ASSERT_TRUE(ok) << err;
        ++checked;
        EXPECT_EQ(r.frames, T);
        EXPECT_EQ(r.states, 2 * L + 1);
        ASSERT_EQ(r.spans.size(), size_t(L));
        // Target j's span runs from the first frame to one past the last frame spent in state 2j +
        // 1. For states 0 1 1 2 3, target 0 gets start 1 and end 3.
        for (int j = 0; j < L; ++j) {
            int first = -1, last = -1;
            for (int t = 0; t < T; ++t)
                if (b.path[size_t(t)] == 2 * j + 1) {
                    if (first < 0) first = t;
                    last = t;
                }
            EXPECT_EQ(r.spans[size_t(j)].start_frame, first);
            EXPECT_EQ(r.spans[size_t(j)].end_frame, last + 1);
            EXPECT_EQ(r.spans[size_t(j)].token_index, j);
            EXPECT_EQ(r.spans[size_t(j)].token_id, tg[size_t(j)]);
        }
        // path mean against a direct computation
        double sum = 0;
        for (int t = 0; t < T; ++t) {
            const int s = b.path[size_t(t)];
            const int lab = s % 2 == 0 ? 0 : tg[size_t(s / 2)];
            // Each frame adds its label's score minus that frame's log-sum-exp, which is its
            // log-softmax. The mean is taken over all T frames, blank frames included.
            sum += double(lg[size_t(t * V + lab)]) - double(ctc_log_normalizer(&lg[size_t(t * V)], size_t(V)));
        }
        EXPECT_NEAR(r.path_mean_log_prob, sum / T, 1e-4);
    }
    // At least 100 of the 300 cases must have had a valid path, so the comparison is not empty.
    EXPECT_GT(checked, 100);
}

TEST(Align, EdgeCasesAndMessages) {
    CtcAlignmentResult r;
    std::string err;
    std::vector<float> one{0.0f, 1.0f, 0.5f};
    // One frame, one target: the path ends in state 1.
    ASSERT_TRUE(ctc_viterbi_align(one.data(), 1, 3, 0, {2}, 100, r, err));
    EXPECT_EQ(r.states, 3);
    EXPECT_EQ(r.spans[0].start_frame, 0);
    EXPECT_EQ(r.spans[0].end_frame, 1);

    struct Case {
        int64_t frames, vocab;
        int32_t blank;
        std::vector<int32_t> targets;
        uint64_t max_cells;
        const char *message;
    } cases[] = {
        {0, 3, 0, {1}, 100, "empty CTC logits"},
        {1, 0, 0, {1}, 100, "empty CTC logits"},
        {1, 3, 3, {}, 100, "blank id outside vocab"},
        {1, 3, -1, {1}, 100, "blank id outside vocab"},
        {1, 3, 0, {}, 100, "empty CTC target"},
        {1, 3, 0, {3}, 100, "target id outside vocab"},
        {1, 3, 0, {-1}, 100, "target id outside vocab"},
        {1, 3, 0, {1}, 2, "CTC alignment matrix too large"},
        {1, 3, 0, {1, 1}, 100, "CTC alignment failed"},
    };
    // Every case reuses the same `one` buffer, and only the size arguments change. 1 frame × 3
    // states exceeds a limit of 2. Targets {1, 1} need at least three frames, so one frame fails.
    for (const auto &c : cases) {
        EXPECT_FALSE(ctc_viterbi_align(one.data(), c.frames, c.vocab, c.blank, c.targets, c.max_cells, r, err));
        EXPECT_EQ(err, c.message);
    }
    // frames x states equal to the bound is accepted.
    EXPECT_TRUE(ctc_viterbi_align(one.data(), 1, 3, 0, {1}, 3, r, err)) << err;
    // Two equal targets need a blank between them: three frames suffice, two do not.
    std::vector<float> z(9, 0.0f);
    // Two frames cannot hold the sequence 1 B 1. With three frames, the first token takes frame 0,
    // the blank frame 1, and the second token frame 2.
    EXPECT_FALSE(ctc_viterbi_align(z.data(), 2, 3, 0, {1, 1}, 100, r, err));
    EXPECT_EQ(err, "CTC alignment failed");
    ASSERT_TRUE(ctc_viterbi_align(z.data(), 3, 3, 0, {1, 1}, 100, r, err));
    EXPECT_EQ(r.spans[0].end_frame, 1);
    EXPECT_EQ(r.spans[1].start_frame, 2);
}

TEST(Align, TiesStayAndEndInBlank) {
    // All logits equal: stay beats advance, so the token takes frame 0 only...
    // unless the path must advance; the end prefers the final blank.
    std::vector<float> z(4 * 2, 0.0f);
    CtcAlignmentResult r;
    std::string err;
    // Four frames, vocab 2 and target {1} give the states B 1 B.
    ASSERT_TRUE(ctc_viterbi_align(z.data(), 4, 2, 0, {1}, 100, r, err));
    // Equal scores everywhere: frame 0 state 1 (token) stays, final blank == final token
    // score, so the path ends in the final blank; back-track follows stay choices.
    EXPECT_EQ(r.spans[0].start_frame, 0);
    EXPECT_EQ(r.spans[0].end_frame, 1);
    // Two equal scores give a softmax of 0.5 for the token in its single frame, so its mean
    // log-probability is log 0.5.
    EXPECT_FLOAT_EQ(r.spans[0].confidence, 0.5f);
    EXPECT_NEAR(r.spans[0].mean_log_prob, std::log(0.5f), 1e-6);
}

TEST(Align, NormalizerFloorsAndIgnoresNan) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> big{1000.0f, 0.0f};
    // log(e^1000 + e^0) is about 1000. The result is finite, so the sum is not formed from raw
    // e^1000.
    EXPECT_FLOAT_EQ(ctc_log_normalizer(big.data(), 2), 1000.0f);
    // NaN is ignored for the maximum; the NaN sum then counts as below the floor.
    std::vector<float> with_nan{std::nanf(""), 0.0f, 0.0f};
    // The sum of exponentials is floored at 1e-30 before the log, so a NaN sum gives log(1e-30).
    EXPECT_FLOAT_EQ(ctc_log_normalizer(with_nan.data(), 3), std::log(1e-30f));
    std::vector<float> all_neg_inf{-inf, -inf};
    // All minus-infinity scores give minus infinity instead of the floored value.
    EXPECT_EQ(ctc_log_normalizer(all_neg_inf.data(), 2), -inf);
    std::vector<float> pair{0.0f, 0.0f};
    // Two zeros give log(e^0 + e^0) = log 2.
    EXPECT_NEAR(ctc_log_normalizer(pair.data(), 2), std::log(2.0f), 1e-7);
}

TEST(Align, TableFormat) {
    TempDir d;
    CtcAlignmentResult r;
    r.frames = 120;
    r.states = 7;
    r.path_mean_log_prob = -0.123456791f;
    // The span fields are given in column order: token index, token id, start frame, end frame,
    // confidence, mean log-probability.
    r.spans = {{0, 5, 0, 10, 1.0f, -0.5f}, {1, 6, 12, 40, 0.25f, -1.23456794e-05f}, {2, 7, 50, 51, 0.5f, -2.5f}};
    ASSERT_TRUE(write_alignment_tsv(d.file("a.tsv"), r));
    // Floats are printed with up to nine significant digits and no trailing zeros: 1.0 becomes "1"
    // and -1.23456794e-05 keeps its exponent form.
    EXPECT_EQ(read_file(d.file("a.tsv")),
              "kyo_align_ctc_v1\tframes\t120\tstates\t7\tpath_mean_log_prob\t-0.123456791\n"
              "token_index\ttoken_id\tstart_frame\tend_frame\tconfidence\tmean_log_prob\n"
              "0\t5\t0\t10\t1\t-0.5\n"
              "1\t6\t12\t40\t0.25\t-1.23456794e-05\n"
              "2\t7\t50\t51\t0.5\t-2.5\n");
    // Writing fails when the parent directory does not exist.
    EXPECT_FALSE(write_alignment_tsv(d.file("no/dir/a.tsv"), r));
}

// ---------------------------------------------------------------- PCI ids

TEST(Pci, ParseAndCompare) {
    KhaPciBusId id;
    // The accepted form is domain:bus:device.function in hex, in either case, with shorter fields
    // allowed. The domain has up to 8 digits, the bus up to 2, the device is at most 0x1f, and the
    // function is a single digit from 0 to 7. The refused cases break one of these rules, or add a
    // space, a 0x prefix, a sign, or a wrong separator.
    for (const char *ok : {"0000:01:00.0", "0:1:0.0", "0000:0A:1f.7", "ffffffff:ff:1F.0"})
        EXPECT_TRUE(kha_parse_pci_bus_id(ok, id)) << ok;
    for (const char *bad : {"0000:01:20.0", "0000:01:00.8", "0000:01:00", "0000:001:00.0", "", ":01:00.0",
                            "000000000:01:00.0", "0000:01:00.0 ", "0x00:01:00.0", "0000:01:-1.0", "0000:01:00.00",
                            "0000:01.00.0", "0000:01:00.a"})
        EXPECT_FALSE(kha_parse_pci_bus_id(bad, id)) << bad;
    // Ids are compared as parsed values, so leading zeros and letter case do not matter. An id
    // that does not parse matches nothing.
    EXPECT_TRUE(kha_same_pci_bus_id("1:0:0.0", "0001:00:00.0"));
    EXPECT_TRUE(kha_same_pci_bus_id("0000:0a:1f.7", "0000:0A:1F.7"));
    EXPECT_FALSE(kha_same_pci_bus_id("0000:01:00.0", "0000:01:00.1"));
    EXPECT_FALSE(kha_same_pci_bus_id("0000:01:00.0", ""));
    uint32_t v = 0;
    // The value bound is inclusive, so 0x1f passes and 0x20 fails, and a leading sign is refused.
    EXPECT_TRUE(kha_parse_pci_hex("1f", 2, 0x1f, v));
    EXPECT_FALSE(kha_parse_pci_hex("20", 2, 0x1f, v));
    EXPECT_FALSE(kha_parse_pci_hex("+1", 2, 0x1f, v));
}

// ---------------------------------------------------------------- model keys

namespace {

// A GGUF file with the given u32 keys and n one-value tensors "x0", "x1", ...
// (plus named tensors of given shapes), written with ggml's own writer.
void write_gguf(const std::string &path, const std::vector<std::pair<std::string, uint32_t>> &keys, int n_dummy,
                const std::vector<std::pair<std::string, std::vector<int64_t>>> &named = {}) {
    ggml_init_params p{};
    // Room for the dummy tensors plus up to 8 named ones, and 1 MiB for their data. Zeroed params
    // leave no_alloc false, so each tensor gets data that can be written below.
    p.mem_size = ggml_tensor_overhead() * size_t(n_dummy + 8) + (1u << 20);
    ggml_context *ctx = ggml_init(p);
    gguf_context *g = gguf_init_empty();
    // Every key is stored with the u32 type.
    for (const auto &k : keys) gguf_set_val_u32(g, k.first.c_str(), k.second);
    for (int i = 0; i < n_dummy; ++i) {
        ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        char name[16];
        std::snprintf(name, sizeof name, "x%d", i);
        ggml_set_name(t, name);
        *static_cast<float *>(t->data) = 0.0f;
        gguf_add_tensor(g, t);
    }
    for (const auto &n : named) {
        ggml_tensor *t = ggml_new_tensor(ctx, GGML_TYPE_F32, int(n.second.size()), n.second.data());
        ggml_set_name(t, n.first.c_str());
        std::memset(t->data, 0, ggml_nbytes(t));
        gguf_add_tensor(g, t);
    }
    // Passing false writes the tensor data along with the metadata.
    ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    gguf_free(g);
    ggml_free(ctx);
}

// A CPU backend that is freed when the holder goes out of scope.
struct CpuBackend {
    ggml_backend_t b = ggml_backend_cpu_init();
    ~CpuBackend() { ggml_backend_free(b); }
};

}  // namespace

// Keys that are absent fall back to defaults. model_dim is 1024, feature_dim is 512, and the inner
// width is 4 × model_dim, so 768 gives 3072. The rest are fixed. There are 24 layers and 16 heads,
// the position conv has kernel 128 in 16 groups, and eps is 1e-5. The feature layers default to
// seven convolutions: 10/5, four of 3/2, and two of 2/2.
TEST(Model, EncoderKeyDefaults) {
    TempDir d;
    CpuBackend cpu;
    struct Case {
        const char *label;
        std::vector<std::pair<std::string, uint32_t>> keys;
        int32_t model_dim, feature_dim, ffn;
        std::vector<omni_w2v2_feature_layer> layers;
    };
    const int32_t F = 512;
    const std::vector<omni_w2v2_feature_layer> seven{{F, 10, 5}, {F, 3, 2}, {F, 3, 2}, {F, 3, 2},
                                                     {F, 3, 2},  {F, 2, 2}, {F, 2, 2}};
    // With nine feature layers, the expected layers past the seventh have kernel 3 and stride 2.
    std::vector<omni_w2v2_feature_layer> nine = seven;
    nine.push_back({F, 3, 2});
    nine.push_back({F, 3, 2});
    // feature_dim sets every layer's width. Per-index keys override one layer's kernel and stride,
    // and layer 0 keeps 10/5.
    std::vector<omni_w2v2_feature_layer> narrow{{256, 10, 5}, {256, 4, 3}};
    const std::vector<Case> cases{
        {"no keys", {}, 1024, 512, 4096, seven},
        {"model_dim only", {{"wav2vec2.model_dim", 768}}, 768, 512, 3072, seven},
        {"nine feature layers", {{"wav2vec2.feature_extractor.num_layers", 9}}, 1024, 512, 4096, nine},
        {"feature keys",
         {{"wav2vec2.feature_dim", 256},
          {"wav2vec2.feature_extractor.num_layers", 2},
          {"wav2vec2.feature_extractor.layers.1.kernel", 4},
          {"wav2vec2.feature_extractor.layers.1.stride", 3}},
         1024, 256, 4096, narrow},
    };
    for (const auto &c : cases) {
        // The same path is rewritten for each case and loaded fresh.
        write_gguf(d.file("enc.gguf"), c.keys, 40);
        omni_w2v2_encoder e;
        ASSERT_EQ(omni_w2v2_encoder_load(d.file("enc.gguf"), cpu.b, e), 0) << c.label;
        EXPECT_EQ(e.model_dim, c.model_dim) << c.label;
        EXPECT_EQ(e.feature_dim, c.feature_dim) << c.label;
        EXPECT_EQ(e.ffn_inner_dim, c.ffn) << c.label;
        EXPECT_EQ(e.num_layers, 24) << c.label;
        EXPECT_EQ(e.num_attn_heads, 16) << c.label;
        EXPECT_EQ(e.pos_conv_kernel_size, 128) << c.label;
        EXPECT_EQ(e.num_pos_conv_groups, 16) << c.label;
        EXPECT_FLOAT_EQ(e.layer_norm_eps, 1e-5f) << c.label;
        ASSERT_EQ(e.feature_layers.size(), c.layers.size()) << c.label;
        for (size_t i = 0; i < c.layers.size(); ++i) {
            EXPECT_EQ(e.feature_layers[i].dim, c.layers[i].dim) << c.label << " layer " << i;
            EXPECT_EQ(e.feature_layers[i].kernel, c.layers[i].kernel) << c.label << " layer " << i;
            EXPECT_EQ(e.feature_layers[i].stride, c.layers[i].stride) << c.label << " layer " << i;
        }
        omni_w2v2_encoder_unload(e);
    }
}

TEST(Model, ProjectionKeysAndShapes) {
    TempDir d;
    CpuBackend cpu;
    omni_w2v2_encoder enc;  // model_dim 1024
    const std::vector<std::pair<std::string, std::vector<int64_t>>> tensors{{"final_proj.weight", {1024, 32}},
                                                                             {"final_proj.bias", {32}}};
    write_gguf(d.file("p.gguf"), {}, 0, tensors);
    omni_ctc_projection p;
    testing::internal::CaptureStderr();
    // With no keys, the vocab comes from the weight shape [1024, 32], the blank id is 0, and the
    // input width matches the default encoder's model_dim of 1024.
    EXPECT_EQ(omni_ctc_projection_load(d.file("p.gguf"), cpu.b, enc, p), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(p.vocab, 32);
    EXPECT_EQ(p.blank_id, 0);
    EXPECT_EQ(p.in_dim, 1024);
    omni_ctc_projection_unload(p);

    write_gguf(d.file("p31.gguf"), {{"ctc.target_vocab_size", 31}, {"ctc.blank_idx", 3}}, 0, tensors);
    omni_ctc_projection q;
    testing::internal::CaptureStderr();
    // A vocab key of 31 disagrees with the 32-wide tensors. The load returns 1 and prints the
    // shape message and then the general failure line.
    EXPECT_EQ(omni_ctc_projection_load(d.file("p31.gguf"), cpu.b, enc, q), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bad CTC projection shapes: weight=[1024,32] bias=[32] vocab=31\nprojection load failed\n");
    omni_ctc_projection_unload(q);
}

TEST(Model, KeysPastTheirRange) {
    // A u32 past the signed 32-bit range, and a model_dim whose default inner
    // width (4 x model_dim) would overflow: refused with the key's name.
    TempDir d;
    CpuBackend cpu;
    const struct {
        std::pair<std::string, uint32_t> key;
        std::string reason;
    } cases[] = {
        {{"wav2vec2.num_layers", 2147483648u}, "key wav2vec2.num_layers is not a u32 of at most 2147483647"},
        {{"wav2vec2.model_dim", 4294967295u}, "key wav2vec2.model_dim is not a u32 of at most 2147483647"},
        {{"wav2vec2.model_dim", 536870912u}, "key wav2vec2.model_dim is above 536870911"},
    };
    // 536870911 is the largest value whose 4 × model_dim fits in int32, as 4 × 536870911 =
    // 2147483644. 536870912 would give 2^31.
    for (const auto &c : cases) {
        const std::string path = d.file("enc.gguf");
        write_gguf(path, {c.key}, 4);
        omni_w2v2_encoder e;
        testing::internal::CaptureStderr();
        EXPECT_EQ(omni_w2v2_encoder_load(path, cpu.b, e), 1) << c.reason;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "cannot load model file " + path + ": " + c.reason + "\nencoder load failed\n");
        omni_w2v2_encoder_unload(e);
    }
    // The largest model_dim allowed still loads.
    write_gguf(d.file("max.gguf"), {{"wav2vec2.model_dim", 536870911u}}, 4);
    omni_w2v2_encoder e;
    EXPECT_EQ(omni_w2v2_encoder_load(d.file("max.gguf"), cpu.b, e), 0);
    EXPECT_EQ(e.ffn_inner_dim, 2147483644);
    omni_w2v2_encoder_unload(e);
}

TEST(Model, BlankIndexInsideTheVocabulary) {
    TempDir d;
    CpuBackend cpu;
    omni_w2v2_encoder enc;  // model_dim 1024
    const std::vector<std::pair<std::string, std::vector<int64_t>>> tensors{{"final_proj.weight", {1024, 32}},
                                                                             {"final_proj.bias", {32}}};
    // The blank index must be below the vocab of 32, so 31 loads while 32 and larger are refused
    // with the key's value.
    for (uint32_t blank : {31u, 32u, 1000u, 2147483647u}) {
        write_gguf(d.file("p.gguf"), {{"ctc.blank_idx", blank}}, 0, tensors);
        omni_ctc_projection p;
        testing::internal::CaptureStderr();
        const int rc = omni_ctc_projection_load(d.file("p.gguf"), cpu.b, enc, p);
        const std::string err = testing::internal::GetCapturedStderr();
        if (blank < 32) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(p.blank_id, int32_t(blank));
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(rc, 1) << blank;
            EXPECT_EQ(err, "bad CTC blank index: ctc.blank_idx=" + std::to_string(blank) +
                               " vocab=32\nprojection load failed\n");
        }
        omni_ctc_projection_unload(p);
    }
}

// ---------------------------------------------------------------- text

TEST(Decode, TextFromTheDetokenizerTable) {
    TempDir d;
    // Table entries may hold only part of a multi-byte sequence, so valid text can arise only from
    // joining neighbouring entries.
    const std::vector<std::string> table{"a", "\xC3", "b", "\xA9", "\xE0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                         "\xE2\x82", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    // File layout: a little-endian u32 entry count, then for each entry a u16 byte length followed
    // by its bytes.
    std::string bytes = le32s(uint32_t(table.size()));
    for (const auto &e : table) bytes += le16s(uint16_t(e.size())) + e;
    write_file(d.file("detok.bin"), bytes);
    Detok detok;
    ASSERT_TRUE(detok.load(d.file("detok.bin")));
    struct Case {
        std::vector<int32_t> ids;
        std::string text;
    } cases[] = {
        {{0, 1, 3, 2}, "a\xC3\xA9" "b"},             // a sequence split over two entries
        {{0, 1, 2, 3, 0}, "a"},                      // broken in the middle: cut there, valid bytes after it too
        {{0, 10, -1, 2, 99}, "ab"},                  // ids outside the table add nothing
        {{0, 4, 2}, "a"},                            // E0 needs a second byte of at least A0
        {{0, 5, 2}, "a"},                            // ED A0: a surrogate
        {{0, 6, 2}, "a"},                            // F4 90: above U+10FFFF
        {{2, 7}, "b"},                               // runs past the end
        {{8, 9, 0}, "\xE2\x82\xAC\xF0\x9F\x98\x80" "a"},
    };
    // Entries for ids inside the table are joined and ids outside it are skipped. The result is
    // then cut at the first invalid or unfinished UTF-8 sequence, dropping everything after it,
    // even valid bytes.
    for (const auto &c : cases) EXPECT_EQ(runner_detok_decode(detok, c.ids), c.text);
}
