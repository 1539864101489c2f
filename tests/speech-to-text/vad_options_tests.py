#!/usr/bin/python3
"""Voice-activity options: every whisper_vad_params value outside its range
(negative, NaN, infinite, absurdly large) is refused with a line naming it,
by whisper-cli (its --vad-* option, a failure status, before any model is
loaded) and by the library (whisper_vad_segments_from_samples and
whisper_vad_segments_from_probs give no segments, whisper_full a failure
status, each with a log line naming the member), and the values at the
edges of each range run to the end, a subnormal threshold and a whole
number of milliseconds written with a point among them. Every
run goes through a real Silero model on speech of five segments, some
shorter than a second, under AddressSanitizer (preloaded), so that a value
that writes past a buffer fails its row even when the write lands where
glibc does not notice.

    vad_options_tests.py --build BUILD_DIR [--real-dir DIR]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
import whisper_model  # noqa: E402
from vad_tests import REAL_DIR, REAL_MODELS, check, verdict  # noqa: E402

LIMIT = 300  # seconds: only a hang reaches it
FLT_MAX = "3.40282347e+38"
MAX_MS = 134217727  # INT_MAX samples at 16 samples per millisecond

# Five utterances, short words among them, with 1.2 s of silence between.
UTTERANCES = ["Yes.", "Seven silver bells rang twice before the morning train left the station.", "No.",
              "Open the door.", "Go."]

# (member of whisper_vad_params, whisper-cli's option, values refused, values accepted)
OPTIONS = [
    ("threshold", "--vad-threshold", ["-0.1", "1.5", "nan", "inf"], ["0", "1e-45", "1"]),
    ("min_speech_duration_ms", "--vad-min-speech-duration-ms", ["-1", str(MAX_MS + 1), "-2147483648"],
     ["0", "134218", str(MAX_MS)]),
    ("min_silence_duration_ms", "--vad-min-silence-duration-ms", ["-1", "2147483647"], ["0", str(MAX_MS)]),
    ("max_speech_duration_s", "--vad-max-speech-duration-s", ["-1", "nan", "inf", "-inf"], ["0", "1", FLT_MAX]),
    ("speech_pad_ms", "--vad-speech-pad-ms", ["-500", "-1", "-2147483648", str(MAX_MS + 1)],
     ["0", "250.0", "134218", str(MAX_MS)]),
    ("samples_overlap", "--vad-samples-overlap", ["-1", "-5", "-0.01", "nan", "inf", "-inf", "1e10", "30.5"],
     ["0", "30"]),
]


def covering(segments, duration):
    """Padding longer than the audio: the segments cover it, each meeting the next."""
    return (segments and segments[0][0] == 0 and abs(segments[-1][1] - duration) < 0.05
            and all(a[1] == b[0] for a, b in zip(segments, segments[1:])))


# What accepted values far above the audio's length give (their sample
# counts pass 2^31 in a 32-bit product from 134,218 ms on).
EXPECTED = {
    ("min_speech_duration_ms", "134218"): ("no segment", lambda seg, d: seg == []),
    ("min_speech_duration_ms", str(MAX_MS)): ("no segment", lambda seg, d: seg == []),
    ("min_silence_duration_ms", str(MAX_MS)): ("one segment, to the end",
                                               lambda seg, d: len(seg) == 1 and abs(seg[0][1] - d) < 0.05),
    ("speech_pad_ms", "134218"): ("segments covering the audio", covering),
    ("speech_pad_ms", str(MAX_MS)): ("segments covering the audio", covering),
}
CLI_SEGMENT = re.compile(r"whisper_vad_segments_from_probs: VAD segment \d+: start = ([\d.]+), end = ([\d.]+)")

# whisper-cli only: text that is not a number of the option's kind, or one
# that its type cannot hold (a float nearer 0 than the smallest would be read
# as 0), with the reason the line gives
CLI_UNREADABLE = [("--vad-speech-pad-ms", "1e10", "out of range"), ("--vad-speech-pad-ms", "250.5", "not a whole"),
                  ("--vad-speech-pad-ms", "0x10", "not a whole"), ("--vad-samples-overlap", "0.1s", "not a number"),
                  ("--vad-threshold", "", "not a number"), ("--vad-max-speech-duration-s", "1e39", "out of range"),
                  ("--vad-threshold", "1e-50", "too near 0"), ("--vad-samples-overlap", "-1e-50", "too near 0")]
SHORT = {"--vad-samples-overlap": "-vo", "--vad-speech-pad-ms": "-vp"}


def speech_audio(tmp):
    """The utterances with 1 s of silence before, 1.2 s between and 1 s
    after, 16 kHz mono: the WAV and its raw f32 samples (the WAV's, as
    whisper-cli reads them)."""
    silence = lambda s: np.zeros(int(s * 16000), dtype="<i2")
    pieces = [silence(1.0)]
    for i, text in enumerate(UTTERANCES):
        spoken, wav16 = os.path.join(tmp, "u%d.wav" % i), os.path.join(tmp, "u%d-16k.wav" % i)
        subprocess.run(["espeak-ng", "-w", spoken, text], check=True, timeout=LIMIT)
        subprocess.run(["sox", spoken, "-D", "-r", "16000", "-c", "1", "-b", "16", wav16], check=True, timeout=LIMIT)
        with wave.open(wav16) as w:
            pieces += [np.frombuffer(w.readframes(w.getnframes()), dtype="<i2"), silence(1.2 if i < 4 else 1.0)]
    x = np.concatenate(pieces)
    wav, raw = os.path.join(tmp, "five.wav"), os.path.join(tmp, "five.f32")
    with wave.open(wav, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(x.tobytes())
    (x.astype(np.float32) / 32768.0).tofile(raw)
    return wav, raw


def asan_env():
    """AddressSanitizer's runtime preloaded into an uninstrumented program:
    its heap allocations get red zones and memcpy/memset are checked. The
    VAD graph runs hundreds of small computations, each ending in a wait for
    ggml's OpenMP team: its threads sleep there rather than spin, so that a
    run takes a second and not minutes when every core is busy."""
    return dict(os.environ, LD_PRELOAD="libasan.so.8", ASAN_OPTIONS="detect_leaks=0", GGML_VK_VISIBLE_DEVICES="",
                OMP_WAIT_POLICY="passive")


def asan_active(program):
    """PROGRAM starts with AddressSanitizer's runtime in it (it describes its
    shadow memory when asked to be verbose)."""
    env = dict(asan_env(), ASAN_OPTIONS="detect_leaks=0:verbosity=1")
    p = subprocess.run([program], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, timeout=LIMIT)
    return "HighShadow" in p.stderr.decode(errors="replace")


def run(cmd):
    """(status, stdout, stderr) of CMD under AddressSanitizer."""
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=asan_env(), timeout=LIMIT)
    except subprocess.TimeoutExpired:
        return "hang", "", ""
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def clean(status, err):
    """Neither a signal nor a report of AddressSanitizer or glibc's heap checks."""
    return (status != "hang" and status >= 0 and "AddressSanitizer" not in err and "malloc()" not in err
            and "free()" not in err and "terminate called" not in err)


def tail(err, n=400):
    return err[-n:].replace("\n", " | ")


def cli_command(cli, whisper, model, wav, option, value):
    return [cli, "-m", whisper, "-f", wav, "--vad", "-vm", model, option, value, "-t", "2", "-ng", "-nt",
            "-l", "en", "-bs", "1", "-bo", "1", "-nf"]


def parse_segments(line):
    """[(t0, t1), ...] from the driver's "segments N T0 T1 ..." line, or None."""
    out = line.split()
    if len(out) < 2 or out[0] != "segments" or not out[1].isdigit():
        return None
    return [(float(out[2 + 2 * i]), float(out[3 + 2 * i])) for i in range(int(out[1]))]


def library_refuses(driver, whisper, model, raw, name, member, value):
    status, out, err = run([driver, whisper, model, raw, member, value])
    lines = out.split("\n")
    full = re.match(r"full (-?\d+)", lines[2]) if len(lines) > 2 else None
    named = "vad_params.%s is " % member
    check(status == 0 and clean(status, err) and lines[0] == "segments refused" and lines[1] == "probs refused"
          and ("whisper_vad_segments_from_samples: cannot detect speech segments: " + named) in err
          and ("whisper_vad_segments_from_probs: cannot detect speech segments: " + named) in err
          and full and full.group(1) != "0" and ("whisper_vad: cannot detect speech: " + named) in err,
          "library %s, %s = %s: no segments from samples or probabilities and whisper_full fails, each with a "
          "line naming it (%s: %s %s)"
          % (name, member, value, status, out.strip(), tail(err)))


def test_library(driver, whisper, model, raw, duration, name):
    """The segments of each accepted value (member, value) -> [(t0, t1), ...]."""
    status, out, err = run([driver, whisper, model, raw])
    segments = parse_segments(out.split("\n")[0])
    check(status == 0 and clean(status, err) and segments and len(segments) >= 2
          and re.search(r"^full 0 ", out, re.M),
          "library %s, default values: two or more speech segments, transcribed (%s: %s %s)"
          % (name, status, out.strip(), tail(err)))
    found = {}
    for member, _, bad, good in OPTIONS:
        for value in bad:
            library_refuses(driver, whisper, model, raw, name, member, value)
        for value in good:
            status, out, err = run([driver, whisper, model, raw, member, value])
            lines = out.split("\n")
            segments = parse_segments(lines[0])
            what, fits = EXPECTED.get((member, value), ("segments", lambda seg, d: True))
            check(status == 0 and clean(status, err) and segments is not None and fits(segments, duration)
                  and len(lines) > 1 and parse_segments(lines[1].replace("probs", "segments", 1)) == segments
                  and re.search(r"^full 0 ", out, re.M),
                  "library %s, %s = %s: %s, the same from the probabilities, and whisper_full transcribes (%s: %s %s)"
                  % (name, member, value, what, status, out.strip(), tail(err)))
            found[(member, value)] = segments
    return found


def test_cli(cli, whisper, model, wav, name, library):
    refused = [(option, v, "") for _, option, bad, _ in OPTIONS for v in bad] + CLI_UNREADABLE
    refused += [(SHORT[o], v, "") for o, v in (("--vad-samples-overlap", "-1"), ("--vad-speech-pad-ms", "-500"))]
    for option, value, reason in refused:
        status, _, err = run(cli_command(cli, whisper, model, wav, option, value))
        long_name = next((o for o, s in SHORT.items() if s == option), None)
        named = option if long_name is None else "%s (%s)" % (option, long_name)
        line = next((l for l in err.splitlines() if l.startswith("error: %s '%s': " % (named, value))), "")
        check(status == 1 and clean(status, err) and (": %s" % reason) in line and " it takes " in line
              and "whisper_init" not in err,
              "whisper-cli %s, %s %s: refused before loading, status 1, the line names the option (%s: %s)"
              % (name, option, value, status, line or tail(err)))
    for member, option, _, good in OPTIONS:
        for value in good:
            status, _, err = run(cli_command(cli, whisper, model, wav, option, value))
            found = [(float(m.group(1)), float(m.group(2))) for m in map(CLI_SEGMENT.search, err.splitlines()) if m]
            check(status == 0 and clean(status, err) and "whisper_vad_segments_from_probs" in err
                  and found == library.get((member, value)),
                  "whisper-cli %s, %s %s: runs to the end with the library's segments (%s: %s; library %s)"
                  % (name, option, value, status, found or tail(err), library.get((member, value))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--real-dir", default=REAL_DIR, help="the folder of the real converted Silero models")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    driver = os.path.join(build, "tests", "speech-to-text", "stt_vad_params_driver")
    cli = os.path.join(build, "speech-to-text", "whisper-cli")
    models = [(n, os.path.join(args.real_dir, n)) for n, _ in REAL_MODELS]
    models = [(n, p) for n, p in models if os.path.isfile(p)]
    if not models:
        print("skip: no real VAD model in %s (the shared data folder beside the clone)" % args.real_dir, flush=True)
        return 0
    for program in (driver, cli):
        check(asan_active(program), "%s runs with AddressSanitizer preloaded" % program)
    with tempfile.TemporaryDirectory(prefix="kyo-vad-options-") as tmp:
        whisper = os.path.join(tmp, "tiny.bin")
        whisper_model.write_model(whisper, "tiny-test", seed=7)
        wav, raw = speech_audio(tmp)
        duration = os.path.getsize(raw) / 4 / 16000.0
        # one model through every row; the other through the rows of the fault
        # that was found (a negative overlap or padding)
        for i, (name, path) in enumerate(models):
            if i == 0:
                library = test_library(driver, whisper, path, raw, duration, name)
                test_cli(cli, whisper, path, wav, name, library)
                continue
            for member, option, value in (("samples_overlap", "--vad-samples-overlap", "-1"),
                                          ("speech_pad_ms", "--vad-speech-pad-ms", "-500")):
                library_refuses(driver, whisper, path, raw, name, member, value)
                status, _, err = run(cli_command(cli, whisper, path, wav, option, value))
                check(status == 1 and clean(status, err) and ("error: %s '%s': " % (option, value)) in err,
                      "whisper-cli %s, %s %s: refused (%s: %s)" % (name, option, value, status, tail(err)))
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
