/*
 * Turns an input audio file into 16 kHz mono audio for the acoustic run, either by reading a
 * runtime-ready WAV directly or by converting it through an ffmpeg child process, optionally cut
 * to a window. prepare_item_audio picks the route: with no window, the header check of
 * runtime_ready_wav_info for direct batch WAVs, else preprocess_audio; with a window, a
 * header-only sample range, a temporary window WAV, or samples from preprocess_audio_window.
 * Window bounds come from timestamp_to_sample and validate_sample_window, measured on the samples
 * the file actually holds. Direct routes return none or throw Error, and the caller then falls
 * back to conversion. samples_from_prepared turns any of the four PreparedAudio forms back into
 * samples by reading the file again.
 */
#include "driver/audio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/termination.hpp"
#include "driver/audio_file.hpp"
#include "driver/child_process.hpp"
#include "driver/env_text.hpp"

namespace kyo {

namespace fs = std::filesystem;

namespace {

// Three decimals for error messages, so 1.5 is shown as "1.500".
std::string fmt3(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(v));
    return buf;
}

// Six decimals for ffmpeg's -ss and -t arguments, so 2.5 is passed as "2.500000".
std::string fmt6(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(v));
    return buf;
}

// Divides by the fixed 16 kHz rate: 24000 samples give 1.5 s.
float duration_of(std::uint64_t samples) { return static_cast<float>(samples) / 16000.0f; }

// Runtime-ready means mono at kAudioSampleRate with either 16-bit integer or 32-bit float samples;
// any other width or layout goes through ffmpeg.
bool is_ready(const wav::Spec& s) {
    return s.channels == 1 && s.sample_rate == kAudioSampleRate &&
           ((s.sample_format == wav::SampleFormat::Int && s.bits_per_sample == 16) ||
            (s.sample_format == wav::SampleFormat::Float && s.bits_per_sample == 32));
}

// The input argument for ffmpeg/ffprobe: "file:" and the absolute path, so a
// file name is never taken for a protocol.
std::string media_input(const std::string& path) { return "file:" + fs::absolute(path).string(); }

// Starts `argv` through PATH with standard input from /dev/null. Output and
// error go to `out_fd`/`err_fd` when not -1, else they are inherited.
// Returns the child's pid; throws the system error when it cannot start.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    return spawn_process(argv, nullptr, true, out_fd, err_fd);
}

int wait_child(pid_t pid) { return termination::reap_child(pid); }

// A negative status from wait_child counts as failure, as does death by a signal or a nonzero exit
// code.
bool exited_ok(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Passes what `fd` gives to standard error line by line, each line through
// escape_controls (ffmpeg leaves a path's backspaces, carriage returns and
// vertical tabs raw); a line longer than 16 KiB is passed in pieces.
void relay_escaped_lines(int fd) {
    // Caps pending, so a stream without newlines is emitted in pieces instead of growing without
    // bound.
    constexpr size_t kPiece = 16384;
    std::string pending;
    auto emit = [](std::string_view line) {
        const std::string shown = escape_controls(line) + "\n";
        write_all_fd(2, shown.data(), shown.size());
    };
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried; end of stream or any other error stops the
        // relay.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t from = 0;
        // Each complete line is emitted without its newline; from ends just past the last newline
        // found.
        for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
            emit(std::string_view(pending).substr(from, nl - from));
        // Only the unfinished tail stays for the next read.
        pending.erase(0, from);
        // For example, 40000 bytes with no newline emit two 16384-byte pieces and keep 7232.
        while (pending.size() >= kPiece) {
            emit(std::string_view(pending).substr(0, kPiece));
            pending.erase(0, kPiece);
        }
    }
    // A last line that has no newline is still emitted when the stream ends.
    if (!pending.empty()) emit(pending);
}

// Runs ffmpeg with the terminal's output stream, its error lines passed on
// escaped; true when it exited successfully. Start failures are thrown under
// `start_context`.
bool run_ffmpeg(const std::vector<std::string>& args, const std::string& start_context) {
    std::vector<std::string> argv{"ffmpeg"};
    argv.insert(argv.end(), args.begin(), args.end());
    int fds[2];
    // Only the write end is handed to the child, as its error stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(start_context, os_error(errno));
    pid_t pid = -1;
    try {
        pid = with_context(start_context, [&] { return spawn(argv, -1, fds[1]); });
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        // If the child cannot start, both pipe ends are closed before the error goes on.
        throw;
    }
    ::close(fds[1]);
    relay_escaped_lines(fds[0]);
    ::close(fds[0]);
    // The child is reaped only after its error stream is drained, so a child blocked on a full
    // pipe cannot stall the wait.
    return exited_ok(wait_child(pid));
}

// The source length reported by ffprobe, or none in every failing case.
std::optional<float> probe_duration(const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // If /dev/null cannot be opened, null_fd is -1 and ffprobe's error stream is inherited
    // instead.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = -1;
    try {
        pid = spawn({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                     "default=noprint_wrappers=1:nokey=1", media_input(path)},
                    fds[1], null_fd);
    } catch (const Error&) {
    }
    ::close(fds[1]);
    if (null_fd >= 0) ::close(null_fd);
    std::string out;
    // Output is read only when the child started; the child is reaped afterwards.
    if (pid > 0) read_all_fd(fds[0], out);
    ::close(fds[0]);
    if (pid <= 0 || !exited_ok(wait_child(pid))) return std::nullopt;
    // Surrounding whitespace is trimmed; output made only of whitespace gives none.
    const size_t b = out.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return std::nullopt;
    const std::string t = out.substr(b, out.find_last_not_of(" \t\r\n\v\f") - b + 1);
    // Any x or X is refused, so hexadecimal forms that strtof would accept, such as 0x10, are not
    // taken.
    if (t.find_first_of("xX") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(t.c_str(), &end);
    // The whole trimmed text must parse and be finite, so "12.5 s" or "nan" gives none.
    if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Start must be finite and at least 0; an end, when given, must be finite and strictly after the
// start, so a window of 2.0..2.0 is refused.
void front_checks(const std::string& path, bool end_given, float start, float end) {
    check_audio_file(path);
    if (!std::isfinite(start) || start < 0.0f) throw Error("invalid audio_start_sec");
    if (end_given && (!std::isfinite(end) || !(end > start))) throw Error("invalid audio_end_sec");
}

wav::Reader open_wav(const std::string& path) {
    return with_context("open wav " + path, [&] { return wav::Reader::open(path); });
}

// Throws "{what}, got {rate} Hz / {channels} channels" unless `s` is 16 kHz mono.
void require_mono_16k(const wav::Spec& s, const std::string& what) {
    if (s.channels != 1 || s.sample_rate != kAudioSampleRate)
        throw Error(what + ", got " + std::to_string(s.sample_rate) + " Hz / " + std::to_string(s.channels) +
                    " channels");
}

[[noreturn]] void wrong_width(const wav::Spec& s) {
    throw Error(std::string("runtime-ready wav must be signed 16-bit PCM or 32-bit float, got ") +
                wav::format_name(s.sample_format) + " / " + std::to_string(s.bits_per_sample) + " bits");
}

struct WindowBounds {
    std::uint64_t source_samples;
    std::uint64_t start_sample;
    std::uint64_t end_sample;
};

// The window's bounds on what the file holds: a data chunk that claims more
// (a WAV written through a pipe, or cut short) ends where the file ends.
WindowBounds window_bounds(const std::string& path, const wav::Reader& r, bool end_given, float start, float end) {
    // Bounds use held_frames, the samples actually present, not the count in the header.
    WindowBounds w;
    w.source_samples = r.held_frames();
    w.start_sample = timestamp_to_sample(start);
    w.end_sample = w.source_samples;
    if (end_given) {
        const std::uint64_t e = timestamp_to_sample(end);
        // An end past the file is clamped: an end of 30 s on a 20 s file gives an end_sample of
        // 320000.
        if (e < w.end_sample) w.end_sample = e;
    }
    validate_sample_window(path, end_given, w.start_sample, w.end_sample, w.source_samples, start, end);
    return w;
}

void seek_wav(wav::Reader& r, const std::string& path, std::uint64_t frame) {
    with_context("seek wav " + path, [&] { r.seek(frame); });
}

struct ReadyWindow {
    wav::Reader reader;
    WindowBounds bounds;
};

// The checked window of a runtime-ready WAV at `path`; none when the file is
// not a WAV or not runtime-ready. Throws for a missing file or a bad window.
std::optional<ReadyWindow> open_ready_window(const std::string& path, bool end_given, float audio_start_sec,
                                             float audio_end_sec) {
    // front_checks runs before any WAV test, so bad timestamps or a missing file are errors even
    // on routes that would otherwise fall back.
    front_checks(path, end_given, audio_start_sec, audio_end_sec);
    std::optional<wav::Reader> r = wav::Reader::open_if_wav(path);
    // A file that is not a WAV, or is not runtime-ready, gives none so the caller converts it.
    if (!r || !is_ready(r->spec())) return std::nullopt;
    const WindowBounds w = window_bounds(path, *r, end_given, audio_start_sec, audio_end_sec);
    return ReadyWindow{std::move(*r), w};
}

}  // namespace

std::uint64_t timestamp_to_sample(float t) {
    // Rounds half away from zero: t = 1.25 gives 20000, and t = 0.00003125 (0.5 sample) gives 1.
    const float x = std::round(16000.0f * t);
    // 2^64 is exactly representable as a float; exactly 2^64 saturates below, anything larger
    // throws, so the cast is reached only for values under 2^64.
    if (x > 18446744073709551616.0f) throw Error("audio window timestamp is too large");
    if (!(x > 0.0f)) return 0;  // negative and NaN saturate at 0
    if (x >= 18446744073709551616.0f) return UINT64_MAX;
    return static_cast<std::uint64_t>(x);
}

// Reads until limit samples are taken or the reader reports no more; 16-bit values are scaled by
// 1/32768 into [-1, 1), so -32768 becomes -1.0.
std::vector<float> read_i16_samples_limit(wav::Reader& reader, std::uint64_t limit) {
    std::vector<float> out;
    std::int16_t v;
    while (out.size() < limit) {
        const bool got = with_context("read wav sample", [&] { return reader.read_i16(v); });
        if (!got) break;
        out.push_back(static_cast<float>(v) / 32768.0f);
    }
    return out;
}

std::vector<float> read_f32_samples_limit(wav::Reader& reader, std::uint64_t limit) {
    std::vector<float> out;
    float v;
    while (out.size() < limit) {
        const bool got = with_context("read wav sample", [&] { return reader.read_f32(v); });
        if (!got) break;
        // A non-finite float sample throws instead of reaching the model.
        if (!std::isfinite(v)) throw Error("wav sample is not finite");
        out.push_back(v);
    }
    return out;
}

// Used for ffmpeg's output, which must be exactly 16 kHz mono signed 16-bit; every sample is read.
AudioSamples read_mono_pcm16_wav(const std::string& path) {
    wav::Reader r = open_wav(path);
    const wav::Spec& s = r.spec();
    require_mono_16k(s, "wav must be 16 kHz mono after preprocessing");
    if (s.sample_format != wav::SampleFormat::Int || s.bits_per_sample != 16)
        throw Error("wav must be signed 16-bit PCM after preprocessing");
    AudioSamples a;
    a.samples = read_i16_samples_limit(r, UINT64_MAX);
    a.duration_sec = duration_of(a.samples.size());
    return a;
}

AudioSamples preprocess_audio(const std::string& path) {
    // What is refused, or cannot be opened, ends here; a file that is not a
    // ready WAV, or cannot be read as one, is converted.
    if (std::optional<wav::Reader> r = wav::Reader::open_if_wav(path); r && is_ready(r->spec())) {
        // Errors while reading the samples are swallowed, and the partial result is dropped so the
        // file is converted instead.
        try {
            AudioSamples a;
            a.samples = r->spec().sample_format == wav::SampleFormat::Int ? read_i16_samples_limit(*r, UINT64_MAX)
                                                                          : read_f32_samples_limit(*r, UINT64_MAX);
            a.duration_sec = duration_of(a.samples.size());
            return a;
        } catch (const Error&) {
        }
    }
    // The converted file lives in a fresh temporary directory and is read back as samples before
    // returning.
    TempDir dir = with_context("create temporary audio directory", [] { return TempDir("kyo-aligner-audio-"); });
    const std::string out = (dir.path() / "audio-16k-mono.wav").string();
    // Forces one channel, 16000 Hz and signed 16-bit samples, exactly what read_mono_pcm16_wav
    // requires.
    if (!run_ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-i", media_input(path), "-ac", "1", "-ar", "16000",
                     "-sample_fmt", "s16", out},
                    "run ffmpeg for 16 kHz mono preprocessing"))
        throw Error("ffmpeg failed while preprocessing " + path);
    return read_mono_pcm16_wav(out);
}

RuntimeReadyWav runtime_ready_wav_info(const std::string& path) {
    wav::Reader r = open_wav(path);
    const wav::Spec& s = r.spec();
    require_mono_16k(s, "wav is not runtime-ready 16 kHz mono");
    // require_mono_16k runs first, so a wrong rate or channel count gets its own message; only a
    // wrong sample width reaches wrong_width.
    if (!is_ready(s)) wrong_width(s);
    // Such a file is read whole as `align` reads it; its header cannot be
    // handed on.
    if (r.header_misstates_data())
        throw Error("wav data chunk claims " + std::to_string(r.declared_frames()) + " samples but the file holds " +
                    std::to_string(r.held_frames()));
    // The path is handed on unread; only the header's counts are kept.
    RuntimeReadyWav w;
    w.path = path;
    w.sample_count = r.frames();
    w.duration_sec = duration_of(w.sample_count);
    return w;
}

void validate_sample_window(const std::string& path, bool end_given, std::uint64_t start_sample,
                            std::uint64_t end_sample, std::uint64_t source_samples, float audio_start_sec,
                            float audio_end_sec) {
    // For example, a start of 25 s on a 20 s file gives 400000 ≥ 320000 and throws
    // "audio_start_sec 25.000 is outside … (20.000s)".
    if (start_sample >= source_samples)
        throw Error("audio_start_sec " + fmt3(audio_start_sec) + " is outside " + path + " (" +
                    fmt3(static_cast<float>(source_samples) / 16000.0f) + "s)");
    // An end that rounds to or before the start sample throws, and the message names "end" when no
    // end was given.
    if (end_sample <= start_sample)
        throw Error("audio window " + fmt3(audio_start_sec) + ".." + (end_given ? fmt3(audio_end_sec) : "end") +
                    " is empty for " + path);
}

std::optional<ReadyWindowInfo> runtime_ready_wav_window_info(const std::string& path, bool end_given,
                                                             float audio_start_sec, float audio_end_sec) {
    std::optional<ReadyWindow> ready = open_ready_window(path, end_given, audio_start_sec, audio_end_sec);
    if (!ready) return std::nullopt;
    // The runner counts the samples by the header: one that says fewer than
    // the file holds (0, unfinished) is not handed on.
    if (ready->reader.declared_frames() < ready->reader.held_frames()) return std::nullopt;
    const WindowBounds& w = ready->bounds;
    ReadyWindowInfo info;
    info.source_samples = w.source_samples;
    info.start_sample = w.start_sample;
    // With a start of 1 s and an end of 3 s on a 20 s file, sample_count is 32000, while
    // source_end_sec is the whole file's 20 s, not the window end.
    info.sample_count = w.end_sample - w.start_sample;
    info.duration_sec = duration_of(info.sample_count);
    info.source_start_sec = static_cast<float>(w.start_sample) / 16000.0f;
    info.source_end_sec = static_cast<float>(w.source_samples) / 16000.0f;
    return info;
}

void write_wav_window(wav::Reader& reader, const wav::Spec& format, std::uint64_t count, const std::string& out_path) {
    // Only these two widths can be copied; any other throws before the output file is created.
    const bool i16 = format.sample_format == wav::SampleFormat::Int && format.bits_per_sample == 16;
    const bool f32 = format.sample_format == wav::SampleFormat::Float && format.bits_per_sample == 32;
    if (!i16 && !f32) wrong_width(format);
    wav::Writer w = with_context("create wav " + out_path, [&] { return wav::Writer::create(out_path, format); });
    // Copies at most count samples in the source's own format; a short file stops early and the
    // window is simply shorter.
    for (std::uint64_t n = 0; n < count; ++n) {
        if (i16) {
            std::int16_t v;
            if (!with_context("read wav sample", [&] { return reader.read_i16(v); })) break;
            with_context("write wav sample", [&] { w.write_i16(v); });
        } else {
            float v;
            if (!with_context("read wav sample", [&] { return reader.read_f32(v); })) break;
            if (!std::isfinite(v)) throw Error("wav sample is not finite");
            with_context("write wav sample", [&] { w.write_f32(v); });
        }
    }
    // Finalization is explicit and must follow the last write.
    with_context("finalize wav window", [&] { w.finalize(); });
}

std::optional<MaterializedWindowResult> materialize_runtime_ready_wav_window(const std::string& path, bool end_given,
                                                                             float audio_start_sec,
                                                                             float audio_end_sec) {
    std::optional<ReadyWindow> ready = open_ready_window(path, end_given, audio_start_sec, audio_end_sec);
    if (!ready) return std::nullopt;
    const WindowBounds& w = ready->bounds;
    wav::Reader& r = ready->reader;
    // The reader is moved to the window start before copying, so write_wav_window reads from
    // there.
    seek_wav(r, path, w.start_sample);
    TempDir dir = with_context("create temporary audio window wav directory",
                               [] { return TempDir("kyo-aligner-window-"); });
    const fs::path out = dir.path() / "audio-window-16k-mono.wav";
    const std::uint64_t count = w.end_sample - w.start_sample;
    write_wav_window(r, r.spec(), count, out.string());
    // The TempDir is moved into the result, which ties the window file to the returned
    // MaterializedWindow.
    MaterializedWindowResult res{MaterializedWindow{out, std::move(dir), count, kAudioSampleRate, duration_of(count)},
                                 static_cast<float>(w.start_sample) / 16000.0f,
                                 static_cast<float>(w.source_samples) / 16000.0f};
    return res;
}

WindowSamples preprocess_audio_window(const std::string& path, bool end_given, float audio_start_sec,
                                      float audio_end_sec) {
    front_checks(path, end_given, audio_start_sec, audio_end_sec);
    if (std::optional<wav::Reader> ready = wav::Reader::open_if_wav(path); ready && is_ready(ready->spec())) {
        wav::Reader& r = *ready;
        const wav::Spec& s = r.spec();
        require_mono_16k(s, "wav is not runtime-ready 16 kHz mono");
        const WindowBounds w = window_bounds(path, r, end_given, audio_start_sec, audio_end_sec);
        seek_wav(r, path, w.start_sample);
        // limit caps reading at the window; a file holding fewer samples yields fewer.
        const std::uint64_t limit = w.end_sample - w.start_sample;
        WindowSamples out;
        if (s.sample_format == wav::SampleFormat::Int && s.bits_per_sample == 16)
            out.audio.samples = read_i16_samples_limit(r, limit);
        else if (s.sample_format == wav::SampleFormat::Float && s.bits_per_sample == 32)
            out.audio.samples = read_f32_samples_limit(r, limit);
        else
            wrong_width(s);
        out.audio.duration_sec = duration_of(out.audio.samples.size());
        out.source_start_sec = static_cast<float>(w.start_sample) / 16000.0f;
        out.source_end_sec = static_cast<float>(w.source_samples) / 16000.0f;
        return out;
    }

    TempDir dir =
        with_context("create temporary audio window directory", [] { return TempDir("kyo-aligner-audio-window-"); });
    const std::string out_path = (dir.path() / "audio-window-16k-mono.wav").string();
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y"};
    // -ss is placed before -i, so ffmpeg seeks in the input. -t is the window length: a window of
    // 2.5..4.0 passes -ss 2.500000 and -t 1.500000.
    if (audio_start_sec > 0.0f) {
        args.push_back("-ss");
        args.push_back(fmt6(audio_start_sec));
    }
    args.push_back("-i");
    args.push_back(media_input(path));
    if (end_given) {
        args.push_back("-t");
        args.push_back(fmt6(audio_end_sec - audio_start_sec));
    }
    for (const char* a : {"-ac", "1", "-ar", "16000", "-sample_fmt", "s16"}) args.push_back(a);
    args.push_back(out_path);
    if (!run_ffmpeg(args, "run ffmpeg for 16 kHz mono window preprocessing"))
        throw Error("ffmpeg failed while preprocessing audio window " + path);
    WindowSamples out;
    out.audio = read_mono_pcm16_wav(out_path);
    // A window that ffmpeg leaves empty throws here, because no sample bounds were checked on this
    // route.
    if (out.audio.samples.empty()) throw Error("audio window is empty for " + path);
    // The source end comes from ffprobe when it succeeds. Otherwise it is the start plus the
    // converted length, raised to the requested end if that is larger: a start of 10 s, 4 s
    // converted and an end of 20 s give 20 s.
    const auto probed = probe_duration(path);
    if (probed) {
        out.source_end_sec = *probed;
    } else {
        out.source_end_sec = audio_start_sec + out.audio.duration_sec;
        if (end_given && audio_end_sec > out.source_end_sec) out.source_end_sec = audio_end_sec;
    }
    out.source_start_sec = audio_start_sec;
    return out;
}

PreparedItemAudio prepare_item_audio(const std::string& path, const AudioWindow& window, bool direct_wav,
                                     bool direct_wav_window) {
    // A window exists when the start is positive or an end is given; a start of 0 with no end
    // means the whole file.
    const bool has_window = window.start_sec > 0.0f || window.end_sec.has_value();
    const bool end_given = window.end_sec.has_value();
    const float end = window.end_sec.value_or(0.0f);
    PreparedItemAudio out;
    if (!has_window) {
        if (direct_wav) {
            // A direct WAV that fails any check throws here and is then converted instead.
            try {
                RuntimeReadyWav w = runtime_ready_wav_info(path);
                out.source_end_sec = w.duration_sec;
                out.audio = std::move(w);
                return out;
            } catch (const Error&) {
            }
        }
        AudioSamples a = preprocess_audio(path);
        out.source_end_sec = a.duration_sec;
        out.audio = std::move(a);
        return out;
    }
    // With both switches, the file is handed on as a header-checked sample range; with only
    // direct_wav, the window is copied to a temporary WAV. Either route returns none to fall
    // through to conversion, but a bad window throws.
    if (direct_wav && direct_wav_window) {
        if (auto info = runtime_ready_wav_window_info(path, end_given, window.start_sec, end)) {
            out.audio = RuntimeReadyWavWindow{path, info->start_sample, info->sample_count, info->sample_rate,
                                              info->duration_sec};
            out.source_start_sec = info->source_start_sec;
            out.source_end_sec = info->source_end_sec;
            return out;
        }
    } else if (direct_wav) {
        if (auto m = materialize_runtime_ready_wav_window(path, end_given, window.start_sec, end)) {
            out.source_start_sec = m->source_start_sec;
            out.source_end_sec = m->source_end_sec;
            out.audio = std::move(m->window);
            return out;
        }
    }
    WindowSamples w = preprocess_audio_window(path, end_given, window.start_sec, end);
    out.source_start_sec = w.source_start_sec;
    out.source_end_sec = w.source_end_sec;
    out.audio = std::move(w.audio);
    return out;
}

AudioSamples samples_from_prepared(const PreparedAudio& audio) {
    // AudioSamples are copied; every file form is read again from disk.
    if (const auto* s = std::get_if<AudioSamples>(&audio)) return *s;
    if (const auto* w = std::get_if<RuntimeReadyWav>(&audio)) return preprocess_audio(w->path.string());
    if (const auto* m = std::get_if<MaterializedWindow>(&audio)) return preprocess_audio(m->path.string());
    const auto& rw = std::get<RuntimeReadyWavWindow>(audio);
    const float rate = static_cast<float>(rw.sample_rate);
    const float start = static_cast<float>(rw.start_sample) / rate;
    // A header-only window is turned back into seconds and rounded again by
    // preprocess_audio_window: a start_sample of 16000 with 32000 samples gives 1.0..3.0 s.
    const float end = static_cast<float>(rw.start_sample + rw.sample_count) / rate;
    return preprocess_audio_window(rw.path.string(), true, start, end).audio;
}

float prepared_duration_sec(const PreparedAudio& audio) {
    // Every alternative has a duration_sec, so one generic lambda serves all four.
    return std::visit([](const auto& a) { return a.duration_sec; }, audio);
}

std::uint64_t prepared_sample_count(const PreparedAudio& audio) {
    return std::visit(
        [](const auto& a) -> std::uint64_t {
            // Only AudioSamples keeps its samples in memory; the other forms carry a sample_count.
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, AudioSamples>)
                return a.samples.size();
            else
                return a.sample_count;
        },
        audio);
}

}  // namespace kyo
