/*
 * Tests how audio is loaded. WAV files already at 16 kHz mono, in 16-bit or float, are read
 * directly; other inputs are converted by an ffmpeg child process; windowed reads cut a time range
 * by sample index. A ToolPath value puts logging wrappers for ffmpeg and ffprobe first on PATH, so
 * each test can count and inspect the ffmpeg argument lists it caused. write_wav and make_sine
 * produce the inputs. Later tests cover the route chosen by prepare_item_audio, WAVs whose header
 * disagrees with their length, and paths that are not regular files.
 */
#include "driver/audio.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "core/error.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using kyo::test::error_of;
using kyo::test::read_file;
using kyo::test::TempDir;
using kyo::test::write_file;

namespace {

// PATH holds wrappers that log their arguments (one per line, then "--")
// into the test folder and run the real programs.
class ToolPath {
public:
    // Creates d/bin and sets PATH to that folder alone, so only the wrappers written here can be
    // found. Passing false for a tool leaves it absent, which is how MissingFfmpeg and
    // WindowWithoutFfprobeEstimatesTheEnd make a program unavailable. The log path is always
    // d/ffmpeg.log.
    explicit ToolPath(const TempDir& d, bool ffmpeg = true, bool ffprobe = true) : log_(d / "ffmpeg.log") {
        const std::string bin = d / "bin";
        fs::create_directory(bin);
        if (ffmpeg) wrapper(bin + "/ffmpeg", "/usr/bin/ffmpeg");
        if (ffprobe) wrapper(bin + "/ffprobe", "/usr/bin/ffprobe");
        // The overwrite flag 1 replaces any existing PATH. The setting is process-wide and applies
        // to every later child process until the destructor runs.
        setenv("PATH", bin.c_str(), 1);
    }
    // Sets a fixed system PATH, not the value seen at construction. make_sine calls
    // /usr/bin/ffmpeg by absolute path, so it works with or without a ToolPath in scope.
    ~ToolPath() { setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1); }
    // The logged ffmpeg argument lists, each joined with spaces.
    std::vector<std::string> ffmpeg_calls() const {
        // Each wrapper run appends one line per argument, then a line "--". Lines are joined into
        // cur until "--" closes a call. For example, the log "-y\n-i\nfile:x\n--\n" yields the
        // single entry "-y -i file:x".
        std::vector<std::string> calls;
        std::string cur;
        std::string text = read_file(log_);
        size_t pos = 0;
        while (pos < text.size()) {
            // The wrapper ends every line, including the separator, with a newline, so each line
            // read here has one.
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl - pos);
            pos = nl + 1;
            // An argument that itself contains spaces cannot be told apart once joined. The tests
            // only compare prefixes and substrings.
            if (line == "--") {
                calls.push_back(cur);
                cur.clear();
            } else {
                cur += (cur.empty() ? "" : " ") + line;
            }
        }
        return calls;
    }

private:
    void wrapper(const std::string& path, const std::string& real) {
        // ffprobe arguments go to /dev/null, so the log holds only ffmpeg invocations and
        // ffmpeg_calls counts stay exact while ffprobe still runs.
        const std::string log = real.find("ffprobe") != std::string::npos ? "/dev/null" : log_;
        // The script prints each argument with printf '%s\n', appends the "--" separator, then
        // execs the real binary with the same arguments. The code under test therefore sees real
        // output and a real exit status.
        write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log +
                             "'\necho -- >> '" + log + "'\nexec " + real + " \"$@\"\n");
        // 0755 makes the script executable. Without it, the PATH lookup would behave like a
        // missing tool.
        chmod(path.c_str(), 0755);
    }
    std::string log_;
};

// Writes v through kyo::wav::Writer. In float mode each value is stored as a 32-bit float.
// Otherwise each value is truncated to int16 by static_cast, so values are given in integer sample
// units (16384 is half scale). The defaults, mono at 16000 Hz, are the format the direct-read
// route accepts.
void write_wav(const std::string& path, const std::vector<float>& v, bool is_float, std::uint16_t channels = 1,
               std::uint32_t rate = 16000) {
    kyo::wav::Spec s{channels, rate, static_cast<std::uint16_t>(is_float ? 32 : 16),
                     is_float ? kyo::wav::SampleFormat::Float : kyo::wav::SampleFormat::Int};
    auto w = kyo::wav::Writer::create(path, s);
    for (float x : v) {
        if (is_float) w.write_f32(x);
        else w.write_i16(static_cast<std::int16_t>(x));
    }
    w.finalize();
}

// A sine made by ffmpeg's lavfi source with extra output options.
void make_sine(const std::string& out, double seconds, const std::string& options) {
    // Runs the real /usr/bin/ffmpeg directly, bypassing the PATH wrappers, so making inputs adds
    // no logged calls. Stdin from /dev/null keeps ffmpeg from reading the terminal. The source is
    // 44.1 kHz, so any output without -ar still needs resampling later.
    const std::string cmd = "/usr/bin/ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                            std::to_string(seconds) + " " + options + " " + kyo::test::shell_quote(out) + " </dev/null";
    // ASSERT inside a void helper only returns from the helper. The calling test goes on, but the
    // failure is recorded.
    ASSERT_EQ(kyo::test::run(cmd), 0) << cmd;
}

}  // namespace

// A 16 kHz mono 16-bit file is scaled by 1/32768: 16384 becomes 0.5, -32768 becomes -1.0, and
// 32767 stays just below 1. Float files pass through unchanged. Neither kind goes through ffmpeg.
TEST(Audio, ReadyWavIsReadWithoutFfmpeg) {
    TempDir d;
    ToolPath tools(d);
    write_wav(d / "a.wav", {0, 16384, -32768, 32767}, false);
    const auto a = kyo::preprocess_audio(d / "a.wav");
    EXPECT_EQ(a.samples, (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}));
    EXPECT_EQ(a.sample_rate, 16000u);
    // 4 samples at 16000 Hz last 0.00025 s.
    EXPECT_FLOAT_EQ(a.duration_sec, 4.0f / 16000.0f);
    write_wav(d / "f.wav", {0.25f, -0.5f}, true);
    EXPECT_EQ(kyo::preprocess_audio(d / "f.wav").samples, (std::vector<float>{0.25f, -0.5f}));
    EXPECT_TRUE(tools.ffmpeg_calls().empty());
}

// Each case differs from the ready format in one respect (channels, rate, bit depth or container)
// and so must be converted.
TEST(Audio, OtherFormatsGoThroughFfmpeg) {
    TempDir d;
    ToolPath tools(d);
    struct Case {
        std::string name, options;
    } cases[] = {
        {"stereo16k.wav", "-ac 2 -ar 16000 -c:a pcm_s16le"},
        {"44k.wav", "-ac 1 -c:a pcm_s16le"},
        {"24bit.wav", "-ac 1 -ar 16000 -c:a pcm_s24le"},
        {"tone.mp3", "-ac 1 -c:a libmp3lame"},
        // A name that ffmpeg would otherwise read as a protocol.
        {"http:tone.wav", "-ac 1 -c:a pcm_s16le"},
    };
    for (const Case& c : cases) {
        const std::string path = d / c.name;
        // 0.5 s at the target 16000 Hz is 8000 samples. The tolerance of 1200 allows for mp3
        // padding and for resampling at the edges.
        make_sine(path, 0.5, c.options);
        const auto a = kyo::preprocess_audio(path);
        EXPECT_NEAR(static_cast<double>(a.samples.size()), 8000.0, 1200.0) << c.name;
        EXPECT_FLOAT_EQ(a.duration_sec, static_cast<float>(a.samples.size()) / 16000.0f);
        const auto calls = tools.ffmpeg_calls();
        ASSERT_FALSE(calls.empty());
        const std::string& last = calls.back();
        // The converter asks for mono, 16 kHz, signed 16-bit output. It prefixes the input with
        // "file:", so a name like "http:tone.wav" is opened as a local file.
        const std::string want_prefix = "-hide_banner -loglevel error -y -i file:" + path +
                                        " -ac 1 -ar 16000 -sample_fmt s16 ";
        EXPECT_EQ(last.substr(0, want_prefix.size()), want_prefix) << c.name;
        // The output file is named audio-16k-mono.wav, inside a folder chosen by the code under
        // test.
        EXPECT_NE(last.find("/audio-16k-mono.wav"), std::string::npos);
    }
    // The log accumulates across iterations, so this total means exactly one ffmpeg call per case.
    EXPECT_EQ(tools.ffmpeg_calls().size(), std::size(cases));
}

TEST(Audio, NonFiniteFloatWavIsConverted) {
    TempDir d;
    ToolPath tools(d);
    // A float WAV holding infinity is not read directly. It is converted once by ffmpeg and keeps
    // its 3 samples.
    write_wav(d / "inf.wav", {0.1f, std::numeric_limits<float>::infinity(), 0.2f}, true);
    const auto a = kyo::preprocess_audio(d / "inf.wav");
    EXPECT_EQ(a.samples.size(), 3u);
    EXPECT_EQ(tools.ffmpeg_calls().size(), 1u);
}

TEST(Audio, WindowArgumentsForFfmpeg) {
    TempDir d;
    make_sine(d / "t.mp3", 3.0, "-ac 1 -c:a libmp3lame");
    ToolPath tools(d);
    // With an end given, the window becomes "-t" plus end minus start (2.5 here). Without an end,
    // only "-ss start" is passed and ffmpeg reads to the end of the file.
    const auto w1 = kyo::preprocess_audio_window(d / "t.mp3", true, 0.0f, 2.5f);
    const auto w2 = kyo::preprocess_audio_window(d / "t.mp3", false, 1.25f, 0.0f);
    const auto calls = tools.ffmpeg_calls();
    ASSERT_EQ(calls.size(), 2u);
    // Only the first 80 characters of each side are compared.
    EXPECT_EQ(calls[0].substr(0, 80), ("-hide_banner -loglevel error -y -i file:" + d / "t.mp3" + " -t 2.500000 -ac 1").substr(0, 80));
    // A start of 0 produces no -ss at all.
    EXPECT_EQ(calls[0].find("-ss"), std::string::npos);
    EXPECT_NE(calls[0].find(" -t 2.500000 -ac 1 -ar 16000 -sample_fmt s16 "), std::string::npos);
    // -ss comes before -i, so ffmpeg seeks in the input instead of trimming the output.
    EXPECT_NE(calls[1].find("-y -ss 1.250000 -i file:"), std::string::npos);
    EXPECT_EQ(calls[1].find(" -t "), std::string::npos);
    EXPECT_NEAR(w1.audio.duration_sec, 2.5f, 0.05f);
    EXPECT_EQ(w1.source_start_sec, 0.0f);
    // source_end_sec is the end of the source file (3 s, found by ffprobe), not the start plus the
    // 2.5 s requested.
    EXPECT_NEAR(w1.source_end_sec, 3.0f, 0.1f);  // from ffprobe
    EXPECT_EQ(w2.source_start_sec, 1.25f);
    // 3 s minus a 1.25 s start leaves about 1.75 s.
    EXPECT_NEAR(w2.audio.duration_sec, 1.75f, 0.1f);
}

TEST(Audio, WindowWithoutFfprobeEstimatesTheEnd) {
    TempDir d;
    make_sine(d / "t.mp3", 2.0, "-ac 1 -c:a libmp3lame");
    ToolPath tools(d, true, false);
    // Without ffprobe the file length is unknown. With an end given, the requested end 9 s is
    // reported even though the file lasts 2 s. Without an end, start plus the decoded duration is
    // reported.
    const auto w = kyo::preprocess_audio_window(d / "t.mp3", true, 0.5f, 9.0f);
    EXPECT_EQ(w.source_end_sec, 9.0f);  // the end is larger than start + duration
    const auto w2 = kyo::preprocess_audio_window(d / "t.mp3", false, 0.5f, 0.0f);
    EXPECT_EQ(w2.source_end_sec, 0.5f + w2.audio.duration_sec);
}

TEST(Audio, ReadyWavWindows) {
    TempDir d;
    ToolPath tools(d);
    std::vector<float> ten(160000);
    // A 10 s ready WAV (160000 samples) whose values repeat every 2000 samples, so windows are cut
    // by sample index without ffmpeg.
    for (size_t i = 0; i < ten.size(); ++i) ten[i] = static_cast<float>(static_cast<int>(i % 2000) - 1000);
    const std::string p = d / "ten.wav";
    write_wav(p, ten, false);

    const auto info = kyo::runtime_ready_wav_window_info(p, true, 8.0f, 20.0f);
    ASSERT_TRUE(info);
    // 8 s × 16000 = 128000. The requested end of 20 s is clipped to the 10 s file end, leaving 2
    // s, which is 32000 samples.
    EXPECT_EQ(info->start_sample, 128000u);
    EXPECT_EQ(info->sample_count, 32000u);
    EXPECT_EQ(info->duration_sec, 2.0f);
    EXPECT_EQ(info->source_start_sec, 8.0f);
    EXPECT_EQ(info->source_end_sec, 10.0f);

    const auto w = kyo::preprocess_audio_window(p, true, 8.0f, 20.0f);
    ASSERT_EQ(w.audio.samples.size(), 32000u);
    // The first windowed sample is source sample 128000, scaled by 1/32768.
    EXPECT_EQ(w.audio.samples[0], ten[128000] / 32768.0f);
    EXPECT_EQ(w.source_end_sec, 10.0f);

    fs::path window_dir;
    {
        // Materializing writes the window to its own temporary folder. That folder is removed when
        // m is destroyed at the end of this block.
        auto m = kyo::materialize_runtime_ready_wav_window(p, true, 8.0f, 20.0f);
        ASSERT_TRUE(m);
        window_dir = m->window.temp_dir.path();
        EXPECT_EQ(m->window.path.filename(), "audio-window-16k-mono.wav");
        EXPECT_EQ(kyo::preprocess_audio(m->window.path.string()).samples, w.audio.samples);
    }
    EXPECT_FALSE(fs::exists(window_dir));
    EXPECT_TRUE(tools.ffmpeg_calls().empty());

    // Each case gives the exact message both window functions must throw; an empty string means no
    // error. 1.00001..1.00002 rounds to the same sample, 16000, and so is empty. A start equal to
    // the end, or an infinite end, is invalid. 1e16 s times 16000 exceeds 64 bits. -0.0 counts as
    // zero and is accepted.
    struct Case {
        bool end_given;
        float start, end;
        std::string error;
    } cases[] = {
        {false, 12.0f, 0.0f, "audio_start_sec 12.000 is outside " + p + " (10.000s)"},
        {true, 1.00001f, 1.00002f, "audio window 1.000..1.000 is empty for " + p},
        {false, -0.001f, 0.0f, "invalid audio_start_sec"},
        {false, NAN, 0.0f, "invalid audio_start_sec"},
        {true, 2.0f, 2.0f, "invalid audio_end_sec"},
        {true, 2.0f, INFINITY, "invalid audio_end_sec"},
        {false, 1e16f, 0.0f, "audio window timestamp is too large"},
        {false, -0.0f, 0.0f, ""},
    };
    for (const Case& c : cases) {
        // Streaming c.start labels the case when a comparison fails.
        EXPECT_EQ(error_of([&] { kyo::preprocess_audio_window(p, c.end_given, c.start, c.end); }), c.error) << c.start;
        EXPECT_EQ(error_of([&] { kyo::runtime_ready_wav_window_info(p, c.end_given, c.start, c.end); }), c.error);
    }
    EXPECT_EQ(error_of([&] { kyo::preprocess_audio_window(d / "none.wav", false, 0.0f, 0.0f); }),
              "audio file does not exist: " + d / "none.wav");
}

TEST(Audio, TimestampToSample) {
    // Samples are seconds × 16000, rounded to nearest. 1.00001 s gives 16000.16, which rounds to
    // 16000. 1/32000 s gives exactly 0.5, which rounds to 1. 2^64/16000 s maps to 2^64, which
    // saturates at UINT64_MAX.
    EXPECT_EQ(kyo::timestamp_to_sample(0.0f), 0u);
    EXPECT_EQ(kyo::timestamp_to_sample(1.0f), 16000u);
    EXPECT_EQ(kyo::timestamp_to_sample(1.00001f), 16000u);
    EXPECT_EQ(kyo::timestamp_to_sample(1.0f / 32000.0f), 1u);  // half rounds away from zero
    EXPECT_EQ(kyo::timestamp_to_sample(18446744073709551616.0f / 16000.0f), UINT64_MAX);
}

TEST(Audio, RuntimeReadyInfoAndPcm16Messages) {
    TempDir d;
    write_wav(d / "s.wav", {0, 0, 0, 0}, false, 2);
    write_wav(d / "r.wav", {0, 0}, false, 1, 8000);
    write_file(d / "x.wav", "not a wav file at all");
    write_wav(d / "f.wav", {0.5f}, true);
    make_sine(d / "24.wav", 0.1, "-ac 1 -ar 16000 -c:a pcm_s24le");
    // Each malformed input yields a message naming what was found: stereo, 24-bit, a non-RIFF
    // file, 8 kHz, or float where 16-bit PCM is required. runtime_ready_wav_info accepts a float
    // file; read_mono_pcm16_wav does not.
    EXPECT_EQ(error_of([&] { kyo::runtime_ready_wav_info(d / "s.wav"); }),
              "wav is not runtime-ready 16 kHz mono, got 16000 Hz / 2 channels");
    EXPECT_EQ(error_of([&] { kyo::runtime_ready_wav_info(d / "24.wav"); }),
              "runtime-ready wav must be signed 16-bit PCM or 32-bit float, got Int / 24 bits");
    EXPECT_EQ(error_of([&] { kyo::runtime_ready_wav_info(d / "x.wav"); }), "open wav " + d / "x.wav" + ": no RIFF tag found");
    EXPECT_EQ(kyo::runtime_ready_wav_info(d / "f.wav").sample_count, 1u);
    EXPECT_EQ(error_of([&] { kyo::read_mono_pcm16_wav(d / "r.wav"); }),
              "wav must be 16 kHz mono after preprocessing, got 8000 Hz / 1 channels");
    EXPECT_EQ(error_of([&] { kyo::read_mono_pcm16_wav(d / "f.wav"); }), "wav must be signed 16-bit PCM after preprocessing");
    // A float sample cut short by the end of the file.
    write_wav(d / "cut.wav", {0.5f, 0.25f}, true);
    std::string bytes = read_file(d / "cut.wav");
    // Dropping the last 2 bytes leaves the second 4-byte float half present, so reading it fails
    // with the reader's short-read message.
    write_file(d / "cut.wav", bytes.substr(0, bytes.size() - 2));
    auto r = kyo::wav::Reader::open(d / "cut.wav");
    // UINT64_MAX as the limit means no cap, so reading reaches the cut sample.
    EXPECT_EQ(error_of([&] { kyo::read_f32_samples_limit(r, UINT64_MAX); }),
              "read wav sample: Failed to read enough bytes.");
}

// The extensible format block (tag 65534) counts as ready when its
// sub-format is integer PCM or IEEE float; any other sub-format does not.
TEST(Audio, ExtensibleWavIsReady) {
    TempDir d;
    ToolPath tools(d);
    // Writes three WAVs that use the extensible format block. They differ only in sub-format code,
    // bit depth and data: pcm.wav holds three 16-bit samples, float.wav two floats, and alaw.wav
    // four zero bytes. The 22 is the length of the extension that follows the basic fields.
    kyo::test::python(R"PY(
import struct, sys
out = sys.argv[1]
def wav(name, code, bits, data):
    fmt = struct.pack("<HHIIHHHHI", 0xFFFE, 1, 16000, 16000 * bits // 8, bits // 8, bits, 22, bits, 4)
    fmt += struct.pack("<H", code) + bytes.fromhex("000000001000800000aa00389b71")
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(out + "/" + name, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)
wav("pcm.wav", 1, 16, struct.pack("<3h", 16384, -16384, 0))
wav("float.wav", 3, 32, struct.pack("<2f", 0.25, -0.75))
wav("alaw.wav", 6, 8, bytes(4))
)PY",
                      {d.path()});
    EXPECT_EQ(kyo::runtime_ready_wav_info(d / "pcm.wav").sample_count, 3u);
    // 16384 and -16384 scale to ±0.5.
    EXPECT_EQ(kyo::preprocess_audio(d / "pcm.wav").samples, (std::vector<float>{0.5f, -0.5f, 0.0f}));
    EXPECT_EQ(kyo::runtime_ready_wav_info(d / "float.wav").sample_count, 2u);
    EXPECT_EQ(kyo::preprocess_audio(d / "float.wav").samples, (std::vector<float>{0.25f, -0.75f}));
    EXPECT_TRUE(tools.ffmpeg_calls().empty());
    // The error reports the sub-format code as the tag. Window info returns an empty result
    // instead of throwing, so a caller can fall back to conversion.
    EXPECT_EQ(error_of([&] { kyo::runtime_ready_wav_info(d / "alaw.wav"); }),
              "open wav " + d / "alaw.wav" + ": unsupported wav format tag 6");
    EXPECT_FALSE(kyo::runtime_ready_wav_window_info(d / "alaw.wav", false, 0.0f, 0.0f));
}

// A header that contradicts itself (16-bit mono samples in 4-byte blocks)
// is not read directly: the file goes to ffmpeg, which reads 16-bit samples.
TEST(Audio, ContradictoryBlockAlignmentGoesThroughFfmpeg) {
    TempDir d;
    ToolPath tools(d);
    const std::vector<float> values = {1000, -2000, 3000, -4000, 5000, -6000};
    write_wav(d / "b.wav", values, false);
    std::string bytes = read_file(d / "b.wav");
    // Byte 32 is the low byte of the block-align field in the 44-byte header that write_wav
    // produces. The value 4 contradicts 16-bit mono, whose block is 2 bytes.
    bytes[32] = 4;  // block alignment
    write_file(d / "b.wav", bytes);
    EXPECT_EQ(error_of([&] { kyo::runtime_ready_wav_info(d / "b.wav"); }),
              "open wav " + d / "b.wav" + ": invalid wav block alignment");
    // Direct reading refuses the file and no ffmpeg call happens yet. preprocess_audio then
    // converts it once and recovers the original values.
    EXPECT_FALSE(kyo::runtime_ready_wav_window_info(d / "b.wav", false, 0.0f, 0.0f));
    EXPECT_TRUE(tools.ffmpeg_calls().empty());
    const auto a = kyo::preprocess_audio(d / "b.wav");
    EXPECT_EQ(tools.ffmpeg_calls().size(), 1u);
    std::vector<float> want;
    for (float v : values) want.push_back(v / 32768.0f);
    EXPECT_EQ(a.samples, want);
}

TEST(Audio, MissingFfmpeg) {
    TempDir d;
    ToolPath tools(d, false, false);
    make_sine(d / "t.mp3", 0.2, "-ac 1 -c:a libmp3lame");
    // With neither tool on PATH, launching fails with the errno text.
    EXPECT_EQ(error_of([&] { kyo::preprocess_audio(d / "t.mp3"); }),
              "run ffmpeg for 16 kHz mono preprocessing: No such file or directory");
    EXPECT_EQ(error_of([&] { kyo::preprocess_audio_window(d / "t.mp3", false, 0.1f, 0.0f); }),
              "run ffmpeg for 16 kHz mono window preprocessing: No such file or directory");
    write_file(d / "junk.bin", "junk");
    // A second ToolPath puts ffmpeg back, so an unreadable file now yields ffmpeg's failure
    // message instead.
    ToolPath real(d);
    EXPECT_EQ(error_of([&] { kyo::preprocess_audio(d / "junk.bin"); }), "ffmpeg failed while preprocessing " + d / "junk.bin");
}

TEST(Audio, RouteChoice) {
    TempDir d;
    ToolPath tools(d);
    std::vector<float> two(32000, 100.0f);
    const std::string p = d / "two.wav";
    write_wav(p, two, false);
    make_sine(d / "t.mp3", 1.0, "-ac 1 -c:a libmp3lame");
    const std::string mp3 = d / "t.mp3";
    const kyo::AudioWindow none{};
    // 0.5..1.5 s covers samples 8000..24000, which is 16000 samples.
    const kyo::AudioWindow win{0.5f, 1.5f};

    // With the third argument true and no window, a ready WAV is passed on by path; false decodes
    // it to samples. With a window, true/true gives a sample-range view, true/false writes a
    // materialized window file, and false/false gives samples.
    auto r1 = kyo::prepare_item_audio(p, none, true, false);
    ASSERT_TRUE(std::holds_alternative<kyo::RuntimeReadyWav>(r1.audio));
    EXPECT_EQ(r1.source_end_sec, 2.0f);
    EXPECT_EQ(kyo::samples_from_prepared(r1.audio).samples.size(), 32000u);

    auto r2 = kyo::prepare_item_audio(p, none, false, false);
    EXPECT_TRUE(std::holds_alternative<kyo::AudioSamples>(r2.audio));
    EXPECT_EQ(r2.source_start_sec, 0.0f);
    EXPECT_EQ(r2.source_end_sec, 2.0f);

    auto r3 = kyo::prepare_item_audio(p, win, true, true);
    ASSERT_TRUE(std::holds_alternative<kyo::RuntimeReadyWavWindow>(r3.audio));
    EXPECT_EQ(std::get<kyo::RuntimeReadyWavWindow>(r3.audio).start_sample, 8000u);
    EXPECT_EQ(kyo::samples_from_prepared(r3.audio).samples.size(), 16000u);

    auto r4 = kyo::prepare_item_audio(p, win, true, false);
    ASSERT_TRUE(std::holds_alternative<kyo::MaterializedWindow>(r4.audio));
    EXPECT_EQ(r4.source_start_sec, 0.5f);
    // For the materialized window, source_end_sec is the file end 2.0, not the window end 1.5.
    EXPECT_EQ(r4.source_end_sec, 2.0f);
    EXPECT_EQ(kyo::samples_from_prepared(r4.audio).samples.size(), 16000u);

    auto r5 = kyo::prepare_item_audio(p, win, false, false);
    EXPECT_TRUE(std::holds_alternative<kyo::AudioSamples>(r5.audio));
    // A 1 s window gives a duration of 1.0.
    EXPECT_EQ(kyo::prepared_duration_sec(r5.audio), 1.0f);

    EXPECT_TRUE(tools.ffmpeg_calls().empty());
    // Not ready: every route falls back to ffmpeg samples.
    for (bool window_flag : {true, false}) {
        auto r = kyo::prepare_item_audio(mp3, win, true, window_flag);
        EXPECT_TRUE(std::holds_alternative<kyo::AudioSamples>(r.audio));
    }
    auto r6 = kyo::prepare_item_audio(mp3, none, true, false);
    EXPECT_TRUE(std::holds_alternative<kyo::AudioSamples>(r6.audio));
    // Three calls, one per mp3 item, because no route can use an mp3 directly.
    EXPECT_EQ(tools.ffmpeg_calls().size(), 3u);
    // A window outside a ready WAV fails the item.
    EXPECT_EQ(error_of([&] { kyo::prepare_item_audio(p, kyo::AudioWindow{5.0f, std::nullopt}, true, true); }),
              "audio_start_sec 5.000 is outside " + p + " (2.000s)");
}

// A WAV whose data chunk claims more than the file holds (written through a
// pipe: sizes 0xFFFFFFFF; or cut short) is counted by what it holds: whole,
// it is read as `align` reads it (converted), never handed on by its
// header; a window is cut from the samples held.
TEST(Audio, AWavIsCountedByWhatItHolds) {
    TempDir d;
    ToolPath tools(d);
    // The same tone backs every file. Each case records the frame count the header declares and
    // the count the bytes actually hold.
    std::vector<float> tone(32000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>((i * 37) % 2000) - 1000.0f;
    write_wav(d / "whole.wav", tone, false);
    const std::string whole = read_file(d / "whole.wav");
    // Piped: both sizes 0xFFFFFFFF. Cut: the header says 2 s, 1.25 s (and a
    // stray byte) are held. Unfinished: the data size says 0 (a recorder
    // that did not finish), 2 s follow. Ends at the data header: the header
    // says 2 s, nothing follows.
    std::string piped = whole;
    // Offset 4 is the RIFF size and offset 40 the data size in the 44-byte header. A data size of
    // all ones at 2 bytes per frame declares 2147483647 frames, rounded down.
    piped.replace(4, 4, "\xff\xff\xff\xff");
    piped.replace(40, 4, "\xff\xff\xff\xff");
    write_file(d / "piped.wav", piped);
    // 44 header bytes, plus 20000 frames of 2 bytes, plus one stray byte. 20000 frames are held;
    // the odd byte does not make a frame.
    write_file(d / "cut.wav", whole.substr(0, 44 + 2 * 20000 + 1));
    std::string unfinished = whole;
    // A RIFF size of 36 describes a header with an empty data chunk.
    unfinished.replace(4, 4, std::string("\x24\0\0\0", 4));
    unfinished.replace(40, 4, std::string(4, '\0'));
    write_file(d / "unfinished.wav", unfinished);
    write_file(d / "at-header.wav", whole.substr(0, 44));
    struct Case {
        const char* name;
        std::uint64_t declared, held;
    } cases[] = {{"whole.wav", 32000, 32000},
                 {"piped.wav", 2147483647, 32000},
                 {"cut.wav", 32000, 20000},
                 {"unfinished.wav", 0, 32000},
                 {"at-header.wav", 32000, 0}};
    // Reference samples from the intact file. Every case must yield a prefix of them.
    const std::vector<float> all = kyo::preprocess_audio(d / "whole.wav").samples;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = d / c.name;
        auto r = kyo::wav::Reader::open(p);
        EXPECT_EQ(r.declared_frames(), c.declared);
        EXPECT_EQ(r.held_frames(), c.held);
        // claims_more_than_held means declared > held. header_misstates_data means any mismatch,
        // so unfinished.wav (0 declared, 32000 held) misstates without overclaiming.
        EXPECT_EQ(r.claims_more_than_held(), c.declared > c.held);
        EXPECT_EQ(r.header_misstates_data(), c.declared != c.held);
        // Whole: the samples `align` reads, whichever route.
        const auto single = kyo::preprocess_audio(p);
        ASSERT_EQ(single.samples.size(), c.held);
        EXPECT_EQ(single.samples, std::vector<float>(all.begin(), all.begin() + c.held));
        auto item = kyo::prepare_item_audio(p, kyo::AudioWindow{}, true, true);
        // Handed on by path only when the header tells what the file holds.
        EXPECT_EQ(std::holds_alternative<kyo::RuntimeReadyWav>(item.audio), c.declared == c.held);
        EXPECT_EQ(kyo::prepared_sample_count(item.audio), c.held);
        EXPECT_EQ(kyo::samples_from_prepared(item.audio).samples, single.samples);
        EXPECT_FLOAT_EQ(item.source_end_sec, static_cast<float>(c.held) / 16000.0f);
        // With nothing held, the file lasts 0 s, so a window starting at 0.25 s is outside it on
        // both routes.
        if (c.held == 0) {
            for (bool window_batch : {true, false})
                EXPECT_EQ(error_of([&] { kyo::prepare_item_audio(p, kyo::AudioWindow{0.25f, 1.0f}, true, window_batch); }),
                          "audio_start_sec 0.250 is outside " + p + " (0.000s)");
            continue;
        }
        // Windows: inside what is held, ending past it, starting past it. The
        // batch runner, which counts by the header, is handed a window only
        // when the header does not say less than is held.
        for (bool window_batch : {true, false}) {
            auto in = kyo::prepare_item_audio(p, kyo::AudioWindow{0.25f, 1.0f}, true, window_batch);
            // 0.25..1.0 s covers samples 4000..16000, which is 12000 samples.
            EXPECT_EQ(kyo::prepared_sample_count(in.audio), 12000u);
            EXPECT_EQ(std::holds_alternative<kyo::RuntimeReadyWavWindow>(in.audio),
                      window_batch && c.declared >= c.held);
            const auto got = kyo::samples_from_prepared(in.audio).samples;
            EXPECT_EQ(got, std::vector<float>(single.samples.begin() + 4000, single.samples.begin() + 16000));
            auto past_end = kyo::prepare_item_audio(p, kyo::AudioWindow{0.5f, 3.0f}, true, window_batch);
            // A window from 0.5 s that ends past the held data is cut at what is held, giving held
            // − 8000 samples, e.g. 12000 for cut.wav.
            EXPECT_EQ(kyo::prepared_sample_count(past_end.audio), c.held - 8000);
            EXPECT_FLOAT_EQ(past_end.source_end_sec, static_cast<float>(c.held) / 16000.0f);
            EXPECT_EQ(kyo::samples_from_prepared(past_end.audio).samples.size(), c.held - 8000);
        }
        const auto past_end = kyo::preprocess_audio_window(p, true, 0.5f, 3.0f);
        EXPECT_EQ(past_end.audio.samples.size(), c.held - 8000);
        // 1.5 s is sample 24000. That lies inside every held length except cut.wav's 20000 samples
        // (1.25 s).
        EXPECT_EQ(error_of([&] { kyo::prepare_item_audio(p, kyo::AudioWindow{1.5f, 1.9f}, true, true); }),
                  c.held == 20000 ? "audio_start_sec 1.500 is outside " + p + " (1.250s)" : "");
        EXPECT_EQ(error_of([&] { kyo::preprocess_audio_window(p, true, 1.5f, 1.9f); }),
                  c.held == 20000 ? "audio_start_sec 1.500 is outside " + p + " (1.250s)" : "");
    }
}

// What can wait or never ends, and a folder, is refused at once with what it
// is on every route, and a missing file is named so; nothing waits on a
// FIFO's writer.
TEST(Audio, WhatCanWaitOrNeverEndsIsRefused) {
    TempDir d;
    ToolPath tools(d);
    // Creates one path of each non-regular kind: a FIFO, a symlink to it, a folder, a dangling
    // symlink and a bound Unix socket. /dev/zero supplies a character device.
    ASSERT_EQ(mkfifo((d / "fifo.wav").c_str(), 0600), 0);
    ASSERT_EQ(symlink((d / "fifo.wav").c_str(), (d / "link.wav").c_str()), 0);
    fs::create_directory(d / "folder.wav");
    ASSERT_EQ(symlink((d / "gone.wav").c_str(), (d / "dangling.wav").c_str()), 0);
    const std::string sock = d / "socket.wav";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is fixed-size. The path, plus the terminating NUL left by zeroing addr, must fit.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size());
    // bind creates the socket file at sock; it exists as a socket without listen.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // link.wav is reported as the FIFO it resolves to, while dangling.wav is reported as missing.
    struct Case {
        std::string path, error;
    } cases[] = {
        {d / "fifo.wav", "audio file " + d / "fifo.wav" + " is not read: it is a FIFO"},
        {d / "link.wav", "audio file " + d / "link.wav" + " is not read: it is a FIFO"},
        {sock, "audio file " + sock + " is not read: it is a socket"},
        {"/dev/zero", "audio file /dev/zero is not read: it is a character device"},
        {d / "folder.wav", "audio file " + d / "folder.wav" + " is not read: it is a folder"},
        {d / "none.wav", "audio file does not exist: " + d / "none.wav"},
        {d / "dangling.wav", "audio file does not exist: " + d / "dangling.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(error_of([&] { kyo::preprocess_audio(c.path); }), c.error);
        EXPECT_EQ(error_of([&] { kyo::preprocess_audio_window(c.path, true, 0.0f, 1.0f); }), c.error);
        // Every combination of direct flag, window and window_batch must fail with the same
        // message.
        for (bool direct : {true, false})
            for (const kyo::AudioWindow& w : {kyo::AudioWindow{}, kyo::AudioWindow{0.5f, 1.0f}})
                for (bool window_batch : {true, false})
                    EXPECT_EQ(error_of([&] { kyo::prepare_item_audio(c.path, w, direct, window_batch); }), c.error);
        EXPECT_EQ(error_of([&] { kyo::wav::Reader::open(c.path); }), c.error);
    }
    ::close(s);
    // None of the refusals reaches ffmpeg.
    EXPECT_TRUE(tools.ffmpeg_calls().empty());
}
