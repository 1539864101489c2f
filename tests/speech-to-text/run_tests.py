#!/usr/bin/python3
"""Speech-to-text tests: whisper-cli's batch capability probe, and the decoder
random-generator reset seen through the library and through whisper-cli.

    run_tests.py --build BUILD_DIR probe|library|cli|cli-vulkan|layout|one-ggml|cut-models|
                                   hostile-models|consistent-models|exceptions|f32-model|
                                   input-not-a-file|input-formats [--release-cli PATH]

Each run works in its own temporary folder with a generated model (random
weights, whisper's full multilingual vocabulary) and generated speech.
"""
import argparse
import collections
import json
import os
import re
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
import ggml_folder  # noqa: E402
import source_kinds  # noqa: E402
import whisper_model  # noqa: E402
from whisper_mutation_campaign import MEMORY_CAP, cli_run, driver_run, run_capped, write_audio  # noqa: E402

PROBE = "--kyo-batch-capabilities"
TAG_LINE = b"kyo-whisper-batch-exact-v1\n"
FAILURES = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


class Fixture:
    """Model and audio in one temporary folder."""

    def __init__(self, build, tmp):
        self.build = build
        self.tmp = tmp
        self.cli = os.path.join(build, "speech-to-text", "whisper-cli")
        self.cli_noreset = os.path.join(build, "speech-to-text", "whisper-cli-noreset")
        self.driver = os.path.join(build, "tests", "speech-to-text", "stt_decode_driver")
        self.driver_noreset = os.path.join(build, "tests", "speech-to-text", "stt_decode_driver_noreset")
        self._model = None
        self._audio = {}

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    @property
    def model(self):
        if self._model is None:
            self._model = self.path("tiny-test.bin")
            whisper_model.write_model(self._model, "tiny-test", seed=7)
        return self._model

    def speech(self, name, text):
        """16 kHz mono 16-bit WAV of TEXT from espeak-ng and sox, plus raw f32."""
        if name not in self._audio:
            raw = self.path(name + "-22k.wav")
            wav = self.path(name + ".wav")
            subprocess.run(["espeak-ng", "-w", raw, text], check=True)
            subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav], check=True)
            with wave.open(wav) as w:
                pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
            f32 = self.path(name + ".f32")
            (pcm.astype(np.float32) / 32768.0).tofile(f32)
            self._audio[name] = (wav, f32)
        return self._audio[name]

    def inputs(self):
        a = self.speech("a", "The quick brown fox jumps over the lazy dog near the river bank.")
        b = self.speech("b", "Seven silver bells rang twice before the morning train left the station.")
        return a, b


# ---------------------------------------------------------------- probe

def probe_cases(fx):
    rsp = fx.path("args.txt")
    with open(rsp, "w") as f:
        f.write("-m\n%s\n%s\n-f\nmissing.wav\n" % (fx.path("no-model.bin"), PROBE))
    tag = ("tag", 0)
    # (name, arguments, expected: ("tag", status) or ("no tag", status, stderr text))
    return [
        ("probe alone", [PROBE], tag),
        ("after inputs that do not exist", ["missing-a.wav", "-", "missing-b.flac", PROBE], tag),
        ("before an unknown option", [PROBE, "--no-such-option"], tag),
        ("before -h", [PROBE, "-h"], tag),
        ("given twice", [PROBE, PROBE], tag),
        ("after a model that does not exist", ["-m", fx.path("no-model.bin"), PROBE], tag),
        ("in a response file", ["@" + rsp], tag),
        ("after -h", ["-h", PROBE], ("no tag", 0, "usage:")),
        ("after an unknown option", ["--no-such-option", PROBE],
         ("no tag", 0, "error: unknown argument: --no-such-option")),
        ("as the value of -m", ["-m", PROBE], ("no tag", 2, "error: no input files specified")),
        ("with =value", [PROBE + "=1"], ("no tag", 0, "error: unknown argument: " + PROBE + "=1")),
        ("with a single dash", [PROBE[1:]], ("no tag", 0, "error: unknown argument: " + PROBE[1:])),
        ("in upper case", [PROBE.upper()], ("no tag", 0, "error: unknown argument: " + PROBE.upper())),
        ("as a prefix", [PROBE[:-1]], ("no tag", 0, "error: unknown argument: " + PROBE[:-1])),
    ]


def test_probe(fx):
    # Vulkan is visible as it is in use: the probe must still write nothing else.
    env = dict(os.environ, GGML_VK_VISIBLE_DEVICES="0")
    for name, args, expected in probe_cases(fx):
        r = run([fx.cli] + args, cwd=fx.tmp, env=env)
        if expected[0] == "tag":
            check(r.returncode == 0 and r.stdout == TAG_LINE and r.stderr == b"",
                  "probe %s: status %d, stdout %r, stderr %r" % (name, r.returncode, r.stdout, r.stderr[:200]))
        else:
            _, status, text = expected
            check(r.returncode == status and TAG_LINE not in r.stdout and text.encode() in r.stderr,
                  "probe %s: status %d (want %d), no tag, stderr names %r" % (name, r.returncode, status, text))
    # A failed write is not reported: still status 0 and nothing on stderr.
    with open("/dev/full", "wb") as full:
        r = subprocess.run([fx.cli, PROBE], stdout=full, stderr=subprocess.PIPE, env=env)
    check(r.returncode == 0 and r.stderr == b"", "probe with a full standard output: status %d" % r.returncode)
    # The usage text does not list the option.
    r = run([fx.cli, "-h"])
    check(PROBE.encode() not in r.stdout + r.stderr and b"usage:" in r.stderr, "usage text does not list the probe")


# ---------------------------------------------------------------- library

def decode(driver, fx, args):
    r = run([driver, fx.model] + args)
    if r.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (driver, r.returncode, r.stderr.decode(errors="replace")))
    return r.stdout.decode().splitlines()


GREEDY_T05 = ["--strategy", "greedy", "--best-of", "1", "--temperature", "0.5", "--temperature-inc", "0"]
GREEDY_FALLBACK = ["--strategy", "greedy", "--best-of", "5", "--temperature", "0", "--temperature-inc", "0.2"]
GREEDY_FALLBACK_ONE = ["--strategy", "greedy", "--best-of", "1", "--temperature", "0", "--temperature-inc", "0.2"]
BEAM_T0 = ["--strategy", "beam", "--beam-size", "5", "--best-of", "5", "--temperature", "0", "--temperature-inc", "0"]
GREEDY_T0 = ["--strategy", "greedy", "--best-of", "5", "--temperature", "0", "--temperature-inc", "0"]
GREEDY_T0_ONE = ["--strategy", "greedy", "--best-of", "1", "--temperature", "0", "--temperature-inc", "0"]

# Whether the build without the reset must give a different result. With
# greedy best-of 5 the hypothesis kept is often one of decoders 1 to 4, which
# whisper.cpp reseeds on its own, so decoder 0's other draws need not show;
# with one decoder, or with beam search (every decoder proposes candidates
# for every beam), they do.
SHOWS = True
MAY_HIDE = False


def test_library(fx):
    (_, a), (_, b) = fx.inputs()
    # (name, decoding, extra arguments, the reset is visible)
    repeat_cases = [
        ("greedy at 0.5, one decoder", GREEDY_T05, [], SHOWS),
        ("greedy at 0.5, own state", GREEDY_T05, ["--own-state"], SHOWS),
        ("greedy best-of 1 with fallback", GREEDY_FALLBACK_ONE, [], SHOWS),
        ("greedy best-of 5 with fallback", GREEDY_FALLBACK, [], MAY_HIDE),
        ("beam search 5 at 0", BEAM_T0, [], SHOWS),
        ("beam search 5, whisper_full_parallel with 3 processors", BEAM_T0, ["--processors", "3"], SHOWS),
        ("greedy at 0.5, whisper_full_parallel with 3 processors", GREEDY_T05, ["--processors", "3"], SHOWS),
    ]
    for name, decoding, extra, shows in repeat_cases:
        with_reset = decode(fx.driver, fx, decoding + extra + ["--repeat", "2", a])
        without = decode(fx.driver_noreset, fx, decoding + extra + ["--repeat", "2", a])
        check(len(with_reset) == 2 and with_reset[0] == with_reset[1] and with_reset[0].strip() != "",
              "library, two calls in a row, %s: same tokens" % name)
        check(without[0] == with_reset[0], "library, %s: a new state's first call as without the reset" % name)
        if shows:
            check(without[0] != without[1], "library, %s: without the reset the second call differs" % name)

    sequence_cases = [
        ("greedy best-of 5 with fallback", GREEDY_FALLBACK, MAY_HIDE),
        ("greedy best-of 1 with fallback", GREEDY_FALLBACK_ONE, SHOWS),
        ("beam search 5 at 0", BEAM_T0, SHOWS),
    ]
    for name, decoding, shows in sequence_cases:
        alone = decode(fx.driver, fx, decoding + [b])
        both = decode(fx.driver, fx, decoding + [a, b])
        check(both[1] == alone[0], "library, A then B, %s: B as in a new process" % name)
        if shows:
            both_noreset = decode(fx.driver_noreset, fx, decoding + [a, b])
            check(both_noreset[1] != alone[0], "library, A then B, %s: without the reset B differs" % name)

    # No draws at temperature 0 without fallback: the reset changes nothing.
    t0 = decode(fx.driver, fx, GREEDY_T0 + [a, b])
    t0_noreset = decode(fx.driver_noreset, fx, GREEDY_T0 + [a, b])
    check(t0 == t0_noreset, "library, greedy at 0 without fallback: same with and without the reset")


# ---------------------------------------------------------------- whisper-cli

def cli_tokens(cli, fx, decoding, inputs, tag, env=None, gpu=False):
    """Runs one whisper-cli process over INPUTS; returns each input's token ids."""
    outs = [fx.path("%s-%d" % (tag, i)) for i in range(len(inputs))]
    cmd = [cli, "-m", fx.model, "-t", "2", "-np", "-ojf", "-l", "en"] + decoding
    if not gpu:
        cmd.append("-ng")
    for o in outs:
        cmd += ["-of", o]
    r = run(cmd + inputs, env=env)
    if r.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (cli, r.returncode, r.stderr.decode(errors="replace")))
    result = []
    for o in outs:
        with open(o + ".json") as f:
            doc = json.load(f)
        result.append([[t["id"] for t in seg["tokens"]] for seg in doc["transcription"]])
    return result


CLI_GREEDY_FALLBACK = ["-bs", "1", "-bo", "5", "-tp", "0", "-tpi", "0.2"]
CLI_GREEDY_FALLBACK_ONE = ["-bs", "1", "-bo", "1", "-tp", "0", "-tpi", "0.2"]
CLI_BEAM = ["-bs", "5", "-bo", "5"]
CLI_GREEDY_T05 = ["-bs", "1", "-bo", "1", "-tp", "0.5", "-nf"]


def test_cli(fx, gpu=False):
    (a, _), (b, _) = fx.inputs()
    env = dict(os.environ, GGML_VK_VISIBLE_DEVICES="0")
    where = "Vulkan" if gpu else "CPU"
    if gpu:
        # llvmpipe is slow: one decoder drawing at every step is enough there.
        cases = [("greedy at 0.5, one decoder", CLI_GREEDY_T05, SHOWS)]
    else:
        cases = [("beam search 5", CLI_BEAM, SHOWS),
                 ("greedy best-of 5 with fallback", CLI_GREEDY_FALLBACK, MAY_HIDE),
                 ("greedy best-of 1 with fallback", CLI_GREEDY_FALLBACK_ONE, SHOWS)]
    for name, decoding, shows in cases:
        alone = cli_tokens(fx.cli, fx, decoding, [b], "alone", env, gpu)
        both = cli_tokens(fx.cli, fx, decoding, [a, b], "both", env, gpu)
        check(alone[0] and both[1] == alone[0], "whisper-cli (%s), A then B, %s: B as alone" % (where, name))
        if shows and not gpu:
            both_noreset = cli_tokens(fx.cli_noreset, fx, decoding, [a, b], "noreset", env, gpu)
            check(both_noreset[0] == both[0], "whisper-cli, %s: A the same without the reset" % name)
            check(both_noreset[1] != alone[0], "whisper-cli, A then B, %s: without the reset B differs" % name)


# ---------------------------------------------------------------- inputs that are not files

def test_input_not_a_file(fx):
    """whisper-cli opens each input path without waiting and looks at what it
    opened: what can wait or never ends (a FIFO with or without a writer, a
    socket, a character device) and a folder are refused at once with the
    reason naming it, and an input that cannot be decoded counts the same:
    with no input read, the status is 2. A link to a WAV, the WAV on a loop
    device (a block device) and the WAV given beside an input that is not
    read are transcribed as the WAV is; the WAV on standard input with the
    form the refusal advises prints the same text. A name renamed between a
    FIFO and the WAV while whisper-cli starts is transcribed or refused,
    never waited on. The time limits are only the harness's guard against a
    wait for ever."""
    _, wav = write_audio(fx.tmp)
    wav = source_kinds.padded_copy(wav, wav)
    base = [fx.cli, "-m", fx.model, "-t", "2", "-ng", "-l", "en", "-bs", "1", "-bo", "1", "-nf"]

    def cli(inputs, stdin=subprocess.DEVNULL, extra=(), env=None):
        args = [a for i in inputs for a in ("-f", i)] + list(extra)
        try:
            r = subprocess.run(base + args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                               env=dict(os.environ, **(env or {})))
        except subprocess.TimeoutExpired:
            return None, b"", "timed out"
        return r.returncode, r.stdout, r.stderr.decode(errors="replace")

    def refusal(path, kind):
        return ("error: input file '%s' is not read: it is %s, not a regular file; "
                "give a stream on standard input with -f - -otxt" % (path, kind))

    status, alone, err = cli([wav])
    check(status == 0 and alone.strip(), "whisper-cli, the WAV: transcribed (%s)\n%s" % (status, err[-500:]))
    fifo, lonely, folder, sock = fx.path("fed.fifo"), fx.path("lonely.fifo"), fx.path("folder.wav"), fx.path("in.sock")
    os.mkfifo(fifo)
    os.mkfifo(lonely)
    os.mkdir(folder)
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(sock)
    listener.listen(1)
    cut = fx.path("cut.wav")
    with open(wav, "rb") as f, open(cut, "wb") as out:
        out.write(f.read(30))
    writer = subprocess.Popen(["dd", "if=" + wav, "of=" + fifo, "bs=64k", "status=none"])
    try:
        # Every input refused or missing at the look before the model loads:
        # each one's reason, then the end whisper.cpp gives missing inputs.
        missing = fx.path("missing.wav")
        for path, reason in ((fifo, refusal(fifo, "a FIFO")), (lonely, refusal(lonely, "a FIFO")),
                             (folder, refusal(folder, "a folder")), (sock, refusal(sock, "a socket")),
                             ("/dev/zero", refusal("/dev/zero", "a character device")),
                             (missing, "error: input file not found '%s'" % missing)):
            status, out, err = cli([path])
            lines = err.splitlines()
            check(status == 2 and reason in lines and "error: no input files specified" in lines
                  and lines.index(reason) < lines.index("error: no input files specified") and "usage:" in err,
                  "whisper-cli, %s: refused with the reason, then no input (%s)\n%s" % (path, status, err[-500:]))
        # (inputs, standard input, status, stdout: the WAV's text or none, a line of stderr)
        rows = [([cut], None, 2, False, "error: failed to read audio file '%s'" % cut),
                (["-"], b"", 2, False, "error: failed to read audio file '-'"),
                ([lonely, cut], None, 2, False, "error: no input file was read"),
                ([lonely, wav], None, 0, True, refusal(lonely, "a FIFO")),
                ([cut, wav], None, 0, True, "error: failed to read audio file '%s'" % cut)]
        for inputs, data, want, text, line in rows:
            with tempfile.TemporaryFile() as stdin:
                stdin.write(data or b"")
                stdin.seek(0)
                status, out, err = cli(inputs, stdin=stdin)
            check(status == want and (out == alone if text else not out.strip()) and line in err.splitlines(),
                  "whisper-cli, %s: status %d, %s (%s)\n%s"
                  % (" ".join(inputs), want, "the WAV transcribed" if text else "nothing read", status, err[-500:]))
    finally:
        writer.kill()
        writer.wait()
        listener.close()
    link = fx.path("link.wav")
    os.symlink(wav, link)
    status, out, err = cli([link])
    check(status == 0 and out == alone, "whisper-cli, a link to the WAV: as the WAV (%s)\n%s" % (status, err[-500:]))
    with open(wav, "rb") as f:
        status, out, err = cli(["-"], stdin=f)
    check(status == 0 and "processing '-' (16000 samples" in err and not out.strip(),
          "whisper-cli, the WAV on standard input: read whole, no output format asked (%s)\n%s"
          % (status, err[-500:]))
    # The form that the refusal advises prints the text.
    spoken = [line.split(b"]", 1)[1].strip() for line in alone.splitlines() if line.startswith(b"[")]
    with open(wav, "rb") as f:
        status, out, err = cli(["-"], stdin=f, extra=["-otxt"])
    check(status == 0 and [line.strip() for line in out.splitlines() if line.strip()] == spoken,
          "whisper-cli, the WAV on standard input with -otxt: the WAV's text (%s) %r %r\n%s"
          % (status, out, spoken, err[-500:]))
    unavailable = None
    try:
        with source_kinds.loop_device(wav) as device:
            status, out, err = cli([device])
            check(status == 0 and out == alone,
                  "whisper-cli, the WAV on %s: as the WAV (%s)\n%s" % (device, status, err[-500:]))
    except source_kinds.Unavailable as why:
        unavailable = str(why)

    # A FIFO put in place of the WAV right before the look before anything
    # runs, or right before the open that reads it: refused, never waited on.
    swap = fx.path("swap")
    os.mkdir(swap)
    moved = os.path.join(swap, "in.wav")
    for opens, line in ((1, "error: no input files specified"), (2, "error: no input file was read")):
        shutil.copy(wav, moved)
        status, out, err = cli([moved], env={"LD_PRELOAD": os.environ["KYO_FILE_CALL_SHIM"], "KYO_SHIM_FOLDER": swap,
                                             "KYO_SHIM_SWAP_TO_FIFO": str(opens)})
        check(status == 2 and stat.S_ISFIFO(os.lstat(moved).st_mode) and refusal(moved, "a FIFO") in err.splitlines()
              and line in err.splitlines(),
              "whisper-cli, a FIFO put in place of the WAV at open %d: refused (%s)\n%s" % (opens, status, err[-500:]))
        os.unlink(moved)
    # The look and the read are the only opens of the name: a FIFO put there
    # at a third open (stdio's fopen too, as a decoder opening the name does)
    # is never met.
    shutil.copy(wav, moved)
    status, out, err = cli([moved], env={"LD_PRELOAD": os.environ["KYO_FILE_CALL_SHIM"], "KYO_SHIM_FOLDER": swap,
                                         "KYO_SHIM_SWAP_TO_FIFO": "3"})
    check(status == 0 and out == alone and stat.S_ISREG(os.lstat(moved).st_mode),
          "whisper-cli, the WAV: opened twice by name, the look and the read (%s, %s)\n%s"
          % (status, "a regular file" if stat.S_ISREG(os.lstat(moved).st_mode) else "a FIFO", err[-500:]))
    os.unlink(moved)

    name = fx.path("swapped.wav")
    outcomes = collections.Counter()
    with source_kinds.RenameRace(name, wav):
        for _ in range(30):
            status, out, err = cli([name])
            if status == 0 and out == alone:
                outcomes["read"] += 1
            elif status == 2 and refusal(name, "a FIFO") in err.splitlines():
                outcomes["refused"] += 1
            else:
                outcomes["hung" if status is None else "other"] += 1
                print("renamed name: status %s\n%s" % (status, err[-500:]))
    check(outcomes["hung"] == 0 and outcomes["other"] == 0,
          "whisper-cli, a name renamed between a FIFO and the WAV: read or refused, never waited on %s"
          % dict(outcomes))
    if unavailable:
        print("loop device row skipped:", unavailable)
        return 77
    return 0


# ---------------------------------------------------------------- input formats

# (name, ffmpeg's output options, the release reads it, stereo): made from
# the spoken WAV; the file name's extension is part of the case, as the
# decoder tried first follows it.
FORMAT_KINDS = [
    ("s16.wav", ["-c:a", "pcm_s16le"], True, False),
    ("u8.wav", ["-c:a", "pcm_u8"], True, False),
    ("s24-extensible.wav", ["-c:a", "pcm_s24le"], True, False),
    ("s32-extensible.wav", ["-c:a", "pcm_s32le"], True, False),
    ("f32-extensible.wav", ["-c:a", "pcm_f32le"], True, False),
    ("f64-extensible.wav", ["-c:a", "pcm_f64le"], True, False),
    ("a-law.wav", ["-c:a", "pcm_alaw"], True, False),
    ("mu-law.wav", ["-c:a", "pcm_mulaw"], True, False),
    ("ms-adpcm.wav", ["-c:a", "adpcm_ms"], True, False),
    ("ima-adpcm.wav", ["-c:a", "adpcm_ima_wav"], True, False),
    ("s16-stereo-44k.wav", ["-ac", "2", "-ar", "44100", "-c:a", "pcm_s16le"], True, True),
    ("rf64.wav", ["-c:a", "pcm_s16le", "-rf64", "always"], True, False),
    ("sony-wave64.w64", ["-c:a", "pcm_s16le", "-f", "w64"], True, False),
    ("aiff.aiff", ["-c:a", "pcm_s16be", "-f", "aiff"], True, False),
    ("flac.flac", ["-c:a", "flac"], True, False),
    ("flac-stereo-44k.flac", ["-ac", "2", "-ar", "44100", "-c:a", "flac"], True, True),
    ("mp3.mp3", ["-c:a", "libmp3lame"], True, False),
    ("mp3-stereo-44k.mp3", ["-ac", "2", "-ar", "44100", "-c:a", "libmp3lame"], True, True),
    ("mp3-no-tags.mp3", ["-c:a", "libmp3lame", "-id3v2_version", "0", "-write_xing", "0"], True, False),
    ("vorbis.ogg", ["-c:a", "libvorbis"], True, False),
    ("vorbis-stereo-44k.ogg", ["-ac", "2", "-ar", "44100", "-c:a", "libvorbis"], True, True),
    ("vorbis-named.wav", ["-c:a", "libvorbis", "-f", "ogg"], True, False),
    ("vorbis-no-extension", ["-c:a", "libvorbis", "-f", "ogg"], True, False),
    ("VORBIS.OGG", ["-c:a", "libvorbis", "-f", "ogg"], True, False),
    ("opus.ogg", ["-c:a", "libopus"], False, False),
    ("ogg-flac.oga", ["-c:a", "flac", "-f", "ogg"], False, False),
]


def wav_with_header(path, samples, tag, bits, extra_chunks=()):
    """A mono 16 kHz WAV of SAMPLES (floats) with a plain fmt chunk of format
    TAG (1 integer PCM, 3 float) and BITS, the EXTRA_CHUNKS (id, bytes)
    before the data, each padded to an even size."""
    if tag == 3:
        data = np.asarray(samples, dtype="<f4" if bits == 32 else "<f8").tobytes()
    else:
        scaled = np.round(np.asarray(samples) * (2 ** (bits - 1) - 1)).astype("<i4")
        data = b"".join(int(v).to_bytes(bits // 8, "little", signed=True) for v in scaled)
    block = bits // 8
    fmt = struct.pack("<HHIIHH", tag, 1, 16000, 16000 * block, block, bits) + (b"\0\0" if tag == 3 else b"")
    chunks = [(b"fmt ", fmt)] + list(extra_chunks) + [(b"data", data)]
    body = b"".join(cid + struct.pack("<I", len(c)) + c + (b"\0" if len(c) % 2 else b"") for cid, c in chunks)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body)


def make_format_kinds(fx, wav):
    """The table's files in fx's folder: [(name, path, the release reads it, stereo)]."""
    folder = fx.path("formats")
    os.makedirs(folder)
    kinds = []
    for name, options, read, stereo in FORMAT_KINDS:
        path = os.path.join(folder, name)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", wav] + options + [path], check=True)
        kinds.append((name, path, read, stereo))
    # A WAV written to a stream: its sizes say 0xFFFFFFFF.
    path = os.path.join(folder, "s16-piped.wav")
    with open(path, "wb") as out:
        subprocess.run(["ffmpeg", "-loglevel", "error", "-i", wav, "-c:a", "pcm_s16le", "-f", "wav", "pipe:1"],
                       stdout=out, check=True)
    kinds.append(("s16-piped.wav", path, True, False))
    # Headers ffmpeg does not write: 24-bit integers and floats without the
    # extensible header, and chunks of odd size before the data.
    with wave.open(wav) as w:
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2") / 32768.0
    for name, tag, bits, extra in (("s24-plain.wav", 1, 24, ()), ("f32-plain.wav", 3, 32, ()),
                                   ("s16-odd-chunks.wav", 1, 16, ((b"LIST", b"INFOISFT\x03\0\0\0ab\0"),
                                                                  (b"junk", b"x" * 7)))):
        path = os.path.join(folder, name)
        wav_with_header(path, samples, tag, bits, extra)
        kinds.append((name, path, True, False))
    text = os.path.join(folder, "not-audio.wav")
    with open(text, "w") as f:
        f.write("not audio\n" * 100)
    kinds.append(("not-audio.wav", text, False, False))
    return kinds


def read_samples_with(driver, how, path, stereo, out, stdin=None, env=None, fifo=None):
    """The samples that the release's reading or ours (HOW) gets from PATH:
    (status, bytes or None, stderr); status None when it did not end. When
    FIFO becomes a FIFO, a writer opens it and goes at once, so that a reader
    waiting there meets its end rather than waiting for ever."""
    args = [driver, how] + (["--stereo"] if stereo else []) + [path, out]
    if os.path.exists(out):
        os.unlink(out)
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(args, stdin=stdin or subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                env=dict(os.environ, **(env or {})))
        for _ in range(1200):
            try:
                proc.wait(timeout=0.05)
                break
            except subprocess.TimeoutExpired:
                pass
            if fifo and stat.S_ISFIFO(os.lstat(fifo).st_mode):
                try:
                    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass  # no reader yet
        else:
            proc.kill()
            proc.wait()
            return None, None, "timed out"
        err.seek(0)
        text = err.read().decode(errors="replace")
    data = None
    if proc.returncode == 0:
        with open(out, "rb") as f:
            data = f.read()
    return proc.returncode, data, text


def test_input_formats(fx, release_cli=None):
    """Every kind of file that whisper.cpp 1.8.6 reads by path (WAV of each
    sample format and header, MP3, FLAC, Ogg Vorbis, under any name) is read
    by whisper-cli with the same samples: by path, on a block device and on
    standard input. The release's side is its own read_audio_data (it opens
    the path by name), built from the same sources into the reading driver
    beside whisper-cli's reading; what the release does not read is read by
    neither. whisper-cli itself transcribes each kind by path, on a loop
    device and from `-f - -otxt`, from the samples the release reads there
    (on the device the file is padded to whole sectors, which a length
    counted from the data, as a piped WAV's or an MP3's without a header is,
    takes in), and by path and from the stream with the same text. A FIFO
    put in place of the file after the one open that reads it is never met:
    the name is not opened again to decode. With --release-cli (whisper.cpp
    1.8.6's whisper-cli as its own CMake builds it), that program runs each
    row too: the same samples and text."""
    driver = os.path.join(fx.build, "tests", "speech-to-text", "stt_audio_read_driver")
    (wav, _), _ = fx.inputs()
    kinds = make_format_kinds(fx, wav)
    shim = os.environ.get("KYO_FILE_CALL_SHIM")
    out = fx.path("samples.f32")
    options = ["-m", fx.model, "-t", "2", "-ng", "-l", "en", "-bs", "1", "-bo", "1", "-nf"]

    def cli(program, source, stdin=None, extra=()):
        """PROGRAM on SOURCE: (status, samples it processed or None, its text lines, stderr)."""
        try:
            r = subprocess.run([program] + options + ["-f", source] + list(extra), stdin=stdin or subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300, cwd=fx.tmp)
        except subprocess.TimeoutExpired:
            return None, None, [], "timed out"
        err = r.stderr.decode(errors="replace")
        m = re.search(r"processing '[^']*' \((\d+) samples", err)
        lines = [line.split(b"]", 1)[1].strip() if line.startswith(b"[") else line.strip()
                 for line in r.stdout.splitlines() if line.strip()]
        return r.returncode, int(m.group(1)) if m else None, lines, err

    def from_stdin(program, path):
        with open(path, "rb") as f:
            return cli(program, "-", stdin=f, extra=["-otxt"])

    def samples_of(how, source, stereo=False, stdin_of=None, env=None, fifo=None):
        if stdin_of is None:
            return read_samples_with(driver, how, source, stereo, out, env=env, fifo=fifo)
        with open(stdin_of, "rb") as f:
            return read_samples_with(driver, how, source, stereo, out, stdin=f, env=env)

    def count(result):
        return len(result[1]) // 4 if result[0] == 0 else None

    def shown(result):
        return "-" if result is None else "%s:%s" % (result[0], "none" if result[1] is None else result[1])

    table = []
    unavailable = None
    for name, path, release_reads, stereo in kinds:
        row = {"kind": name, "release reads": release_reads}
        # The samples, the release's reading and ours: by path (both channels
        # too, as -di reads them) and on standard input.
        for two in (False, True) if stereo else (False,):
            what = name + (", both channels," if two else "")
            rel, ours = samples_of("release", path, two), samples_of("ours", path, two)
            check((rel[0] == 0) == release_reads, "release, %s by path: %s" % (what, "read" if release_reads
                                                                                else "not read"))
            same = ours[:2] == rel[:2]
            check(same, "whisper-cli's reading, %s by path: the release's samples (%s)"
                  % (what, "yes" if same else "%s, %d bytes; release %s, %d bytes\n%s" % (
                      ours[0], len(ours[1] or b""), rel[0], len(rel[1] or b""), ours[2][-300:])))
            rel_in, ours_in = samples_of("release", "-", two, path), samples_of("ours", "-", two, path)
            check(ours_in[:2] == rel_in[:2], "whisper-cli's reading, %s on standard input: the release's samples"
                  % what)
            if not two:
                mono = rel
                row.update({"samples": count(rel), "path": same, "stdin": ours_in[:2] == rel_in[:2]})
        # Decoding does not open the name again: a FIFO put there at a second
        # open would be met.
        if shim:
            swap = fx.path("swap-" + name)
            os.mkdir(swap)
            moved = os.path.join(swap, name)
            shutil.copy(path, moved)
            got = samples_of("ours", moved, env={"LD_PRELOAD": shim, "KYO_SHIM_FOLDER": swap,
                                                 "KYO_SHIM_SWAP_TO_FIFO": "2"}, fifo=moved)
            regular = stat.S_ISREG(os.lstat(moved).st_mode)
            check(got[:2] == mono[:2] and regular, "whisper-cli's reading, %s: decoded without opening the name "
                  "again (%s, %s)%s" % (name, got[0], "a regular file" if regular else "a FIFO",
                                        "" if got[:2] == mono[:2] else "\n" + got[2][-300:]))
        # whisper-cli by path, from -f - -otxt and on a block device.
        results = {"cli path": cli(fx.cli, path), "cli stdin": from_stdin(fx.cli, path)}
        if release_cli:
            results.update({"release path": cli(release_cli, path), "release stdin": from_stdin(release_cli, path)})
        want = {"cli path": row["samples"], "cli stdin": row["samples"]}
        padded = source_kinds.padded_copy(path, fx.path("padded-" + name))
        try:
            with source_kinds.loop_device(padded) as device:
                rel_dev, ours_dev = samples_of("release", device), samples_of("ours", device)
                row["device"] = ours_dev[:2] == rel_dev[:2]
                check(row["device"] and (rel_dev[0] == 0) == release_reads,
                      "whisper-cli's reading, %s on a block device: the release's samples (%s; release %s)%s"
                      % (name, ours_dev[0], rel_dev[0], "" if row["device"] else "\n" + ours_dev[2][-300:]))
                results["cli device"] = cli(fx.cli, device)
                want["cli device"] = count(rel_dev)
                if release_cli:
                    results["release device"] = cli(release_cli, device)
        except source_kinds.Unavailable as why:
            unavailable = str(why)
        for where, (status, samples, text, err) in sorted(results.items()):
            if not where.startswith("cli"):
                continue
            if release_reads:
                # The text follows the samples: the same as by path where the samples are.
                same_text = text == results["cli path"][2] or want[where] != want["cli path"]
                ok = status == 0 and samples == want[where] and text and same_text
                check(ok, "whisper-cli, %s (%s): transcribed from the release's %s samples%s"
                      % (name, where[4:], want[where], "" if ok else ", not %s (status %s, %s)\n%s" % (
                          samples, status, "same text" if same_text else "another text", err[-400:])))
            else:
                ok = status == 2 and "error: no input file was read" in err.splitlines()
                check(ok, "whisper-cli, %s (%s): not read, status 2%s"
                      % (name, where[4:], "" if ok else " (%s)\n%s" % (status, err[-400:])))
        if release_cli:
            # The release ends with 0 when it read nothing; whisper-cli with 2.
            for where in ("path", "stdin", "device"):
                if "cli " + where in results:
                    ours, theirs = results["cli " + where], results["release " + where]
                    ok = ours[1:3] == theirs[1:3] and (ours[0] == theirs[0] or not release_reads)
                    check(ok, "%s (%s): the samples and text of the release's whisper-cli (%s, release %s%s)"
                          % (name, where, shown(ours[:2]), shown(theirs[:2]),
                             "" if ours[2] == theirs[2] else ", another text"))
        row.update(results)
        table.append(row)

    columns = ["cli path", "cli device", "cli stdin"]
    if release_cli:
        columns += ["release path", "release device", "release stdin"]
    print("\nthe release's samples, whisper-cli's reading beside them (same or DIFF); each program's status:samples")
    print("%-22s %7s %5s %6s %5s  %s" % ("kind", "samples", "path", "device", "stdin",
                                        " ".join("%-14s" % c for c in columns)))
    for row in table:
        print("%-22s %7s %5s %6s %5s  %s" % (
            row["kind"], row["samples"], *({True: "same", False: "DIFF", None: "-"}[row.get(c)]
                                            for c in ("path", "device", "stdin")),
            " ".join("%-14s" % shown(row[c][:2] if c in row else None) for c in columns)))
    if unavailable:
        print("block device rows skipped:", unavailable)
        return 77
    return 0


# ---------------------------------------------------------------- cut models

def test_cut_models(fx):
    """A model file cut short, as a broken download leaves it, fails to load:
    whisper_init returns no context (no exception leaves the library), and
    whisper-cli ends with the reason and an error status, not an abort."""
    (wav, f32), _ = fx.inputs()
    size = os.path.getsize(fx.model)
    with open(fx.model, "rb") as f:
        _, header = whisper_model.header_fields(f.read())
    cuts = [("first 100 bytes", 100, "the tensors the header describes needs"),
            ("header without tensors", header, "the tensors the header describes needs"),
            ("half", size // 2, "the tensors the header describes needs"),
            ("inside the last tensor", size - 1, "is cut short in model file")]
    for name, length, reason in cuts:
        cut = fx.path("cut.bin")
        with open(fx.model, "rb") as f, open(cut, "wb") as out:
            out.write(f.read(length))
        r = run([fx.driver, cut, f32])
        err = r.stderr.decode(errors="replace")
        check(r.returncode == 1 and "decode_driver: cannot load model" in err,
              "library, %s: no context (%d, %s)" % (name, r.returncode, err[-300:]))
        r = run([fx.cli, "-m", cut, "-f", wav, "-t", "2"])
        err = r.stderr.decode(errors="replace")
        check(r.returncode > 0 and reason in err and "terminate called" not in err,
              "whisper-cli, %s: an error, not an abort (%d, %s)" % (name, r.returncode, err[-300:]))


# ---------------------------------------------------------------- hostile models

def set_value(name, value):
    """A change to the model file: the 32-bit header value NAME set to VALUE."""
    def change(data):
        fields, _ = whisper_model.header_fields(data)
        off = dict((n, o) for o, n in fields)[name]
        b = bytearray(data)
        b[off:off + 4] = (value & 0xFFFFFFFF).to_bytes(4, "little")
        return bytes(b)
    return change


def set_byte(at, value):
    def change(data):
        b = bytearray(data)
        b[at] = value
        return bytes(b)
    return change


def repeat_tensor(name, instead_of):
    """A change to the model file: tensor NAME (its whole record) written
    again in place of the tensor INSTEAD_OF of the same shape, which is
    then missing."""
    def change(data):
        spans = dict((n, (a, b)) for n, a, b in whisper_model.tensor_records(data))
        (a, b), (c, d) = spans[name], spans[instead_of]
        return data[:c] + data[a:b] + data[d:]
    return change


def rewritten(**changes):
    """The test model written again with CHANGES to its header, its tensors
    matching them (whisper_model.write_model)."""
    def change(_):
        with tempfile.NamedTemporaryFile() as f:
            whisper_model.write_model(f.name, "tiny-test", seed=7, **changes)
            return f.read()
    return change


HOSTILE = [
    # (file, change, start of the reason line after "whisper_model_load: ")
    ("n_audio_head 0", set_value("n_audio_head", 0), "invalid model header: n_audio_head 0 does not divide"),
    ("n_audio_head 3", set_value("n_audio_head", 3), "invalid model header: n_audio_head 3 does not divide"),
    ("n_text_head 3", set_value("n_text_head", 3), "invalid model header: n_text_head 3 does not divide"),
    ("ftype -1", set_value("ftype", -1), "invalid model header: unknown ftype -1"),
    ("n_text_layer 2^20", set_value("n_text_layer", 1 << 20), "invalid model: the tensors the header describes needs"),
    ("mel n_mel 0", set_value("mel n_mel", 0), "invalid model: mel filters 0 x 201, expected 80 x 201"),
    ("first tensor ttype -1", set_value("first tensor ttype", -1), "invalid model: tensor 0 has 2 dimensions, a name"),
    ("first tensor n_dims 2^30", set_value("first tensor n_dims", 1 << 30), "invalid model: tensor 0 has 1073741824 dim"),
    ("byte 31 set to 110", set_byte(31, 110), "invalid model header: n_audio_state 64 and n_text_state"),
    ("token 0 length 2^32-16", set_value("token 0 length", -16), "invalid model: token 0 needs 4294967280 bytes"),
    # without the check, one tensor is left as the allocator gave it
    ("a tensor repeated, another left out",
     repeat_tensor("encoder.blocks.0.attn.query.weight", "encoder.blocks.0.attn.key.weight"),
     "tensor 'encoder.blocks.0.attn.query.weight' appears twice in model file"),
    # a token id at n_vocab has no row in the embeddings or the logits
    ("the vocabulary lists n_vocab + 1 tokens", rewritten(tokens=whisper_model.N_VOCAB + 1),
     "invalid model: the vocabulary lists 51866 tokens, n_vocab is 51865"),
    # self-consistent files: their tensors match the header
    ("n_text_ctx 2", rewritten(n_text_ctx=2), "invalid model header: n_text_ctx 2 cannot hold the start sequence"),
    ("n_text_ctx 9", rewritten(n_text_ctx=9), "invalid model header: n_text_ctx 9 cannot hold the start sequence"),
    ("n_text_ctx 20000", rewritten(n_text_ctx=20000),
     "invalid model header: n_text_ctx 20000 is more than the 1500 tokens a 30 s window can use"),
    ("n_audio_ctx 20000", rewritten(n_audio_ctx=20000),
     "invalid model header: n_audio_ctx 20000 is more than the 1500 positions of a 30 s window"),
    ("n_text_layer 0", rewritten(n_text_layer=0),
     "invalid model header: n_text_layer 0: the decoder needs at least one layer"),
]


def test_hostile_models(fx):
    """A file that differs from the good model in one header value: both the
    library host and whisper-cli refuse it with the loader's reason on a line,
    no signal, within a memory cap that a runaway allocation would hit."""
    raw, wav = write_audio(fx.tmp)
    with open(fx.model, "rb") as f:
        good = f.read()
    for name, change, reason in HOSTILE:
        path = fx.path("hostile.bin")
        with open(path, "wb") as f:
            f.write(change(good))
        lib = driver_run(fx.driver, path, raw, 300, MEMORY_CAP)
        check(lib[0] == "refused" and lib[1].startswith("whisper_model_load: " + reason),
              "library, %s: refused with the reason (%s: %s)" % (name, lib[0], lib[1][:200]))
        cli = cli_run(fx.cli, path, wav, 300, MEMORY_CAP, lib[1])
        check(cli[0] == "refused" and reason in cli[1], "whisper-cli, %s: refused with the reason (%s: %s)"
              % (name, cli[0], cli[1][:200]))
    # The good model through a pipe (its size unknown until read) still loads.
    fifo = fx.path("model.fifo")
    os.mkfifo(fifo)
    feeder = subprocess.Popen(["dd", "if=" + fx.model, "of=" + fifo, "bs=1M", "status=none"])
    lib = driver_run(fx.driver, fifo, raw, 300, MEMORY_CAP)
    try:
        feeder.wait(10)
    except subprocess.TimeoutExpired:
        feeder.kill()
        feeder.wait()
    check(lib[0] == "loaded" and feeder.returncode == 0, "library, the model through a FIFO loads (%s: %s)" % lib)


# ---------------------------------------------------------------- consistent models, options

# A model with whisper tiny's decoder shape (4 text layers of 6 heads), so
# that its DTW preset's alignment heads exist.
TINY_HEADS = dict(n_audio_state=96, n_text_state=96, n_audio_head=6, n_text_head=6, n_audio_layer=4, n_text_layer=4)
LONG_PROMPT = "one two three four five six seven"


def dtw_times(lines):
    """The DTW times of every token the library host printed ("id@t")."""
    return [int(t.split("@")[1]) for line in lines for t in line.split() if "@" in t]


# (case, model changes, library host options, whisper-cli options, check of
# the host's output lines, text whisper-cli must show). Each run must end
# with status 0: a transcription, not a signal.
CONSISTENT = [
    ("n_text_ctx 10, a prompt longer than its budget", dict(n_text_ctx=10),
     ["--prompt", LONG_PROMPT], ["--prompt", LONG_PROMPT],
     None, "initial prompt is too long (6 tokens), will use only the last 4 tokens"),
    ("n_text_ctx 10, the prompt carried with a text context of 1",
     dict(n_text_ctx=10), ["--prompt", LONG_PROMPT, "--carry-prompt", "--max-text-ctx", "1"],
     ["--prompt", LONG_PROMPT, "--carry-initial-prompt", "-mc", "1"], None, "will use only the last 1 tokens"),
    ("n_audio_ctx 8, DTW timestamps", dict(TINY_HEADS, n_audio_ctx=8),
     ["--dtw", "tiny"], ["-dtw", "tiny", "-nfa"],
     lambda lines: dtw_times(lines) and all(0 <= t <= 16 for t in dtw_times(lines)), None),
    ("n_audio_ctx 8, DTW timestamps, no prints", dict(TINY_HEADS, n_audio_ctx=8),
     ["--dtw", "top-4"], ["-dtw", "tiny", "-nfa", "-np"], None, None),
    # its norms' and biases' tensors hold one value each, written with no
    # dimensions as a converter that squeezes its tensors writes them
    ("state width 1, one-value tensors with no dimensions",
     dict(n_audio_state=1, n_text_state=1, n_audio_head=1, n_text_head=1, squeeze_one_values=True),
     [], [], None, None),
    ("audio context 3 asked for, DTW timestamps", TINY_HEADS,
     ["--dtw", "tiny", "--audio-ctx", "3"], ["-dtw", "tiny", "-nfa", "-ac", "3"],
     lambda lines: dtw_times(lines) and all(t == -1 for t in dtw_times(lines)),
     "3 audio positions are too few to align tokens"),
]


# (case, model changes, library host options, whisper-cli options, the reason
# line): refused when the state is made, with the line and a failure status.
CONSISTENT_REFUSED = [
    ("DTW heads of whisper tiny in a one-layer model", {}, ["--dtw", "tiny"], ["-dtw", "tiny", "-nfa"],
     "aheads_masks_init: tried to set alignment head on text layer 3, but model only has 1 text layers"),
    ("DTW heads of the 2 top layers in a one-layer model", {}, ["--dtw", "top-2"], None,
     "aheads_masks_init: dtw_n_top must be between 1 and 1 for this model."),
]


def test_consistent_models(fx):
    """Models whose tensors match odd header values, with the options that
    size buffers from them (prompts, audio context, DTW timestamps): each
    transcribes, through the library host and whisper-cli, under the memory
    cap; what cannot be used whole is cut with a line."""
    raw, wav = write_audio(fx.tmp)
    capped = ["prlimit", "--as=%d" % MEMORY_CAP, "--"]
    for name, changes, host_options, cli_options, host_check, cli_line in CONSISTENT:
        path = fx.path("consistent.bin")
        with open(path, "wb") as f:
            f.write(rewritten(**changes)(None))
        r = run(capped + [fx.driver, path, "--strategy", "greedy", "--best-of", "1", "--temperature-inc", "0"]
                + host_options + [raw], timeout=300)
        lines = r.stdout.decode().splitlines()
        check(r.returncode == 0 and (host_check is None or host_check(lines)),
              "library, %s: transcribed (status %d, %s %s)"
              % (name, r.returncode, lines[:1], r.stderr.decode(errors="replace")[-200:]))
        r = run(capped + [fx.cli, "-m", path, "-f", wav, "-t", "2", "-ng", "-l", "en", "-bs", "1", "-bo", "1", "-nf"]
                + cli_options, timeout=300)
        err = r.stderr.decode(errors="replace")
        check(r.returncode == 0 and (cli_line is None or cli_line in err),
              "whisper-cli, %s: transcribed (status %d, %s)" % (name, r.returncode, err[-200:]))
    for name, changes, host_options, cli_options, reason in CONSISTENT_REFUSED:
        path = fx.path("consistent.bin")
        with open(path, "wb") as f:
            f.write(rewritten(**changes)(None))
        outcome, line = driver_run(fx.driver, path, raw, 300, MEMORY_CAP, host_options)
        check(outcome == "refused" and line == reason, "library, %s: refused with the reason (%s: %s)"
              % (name, outcome, line[:200]))
        if cli_options is not None:
            outcome, line = cli_run(fx.cli, path, wav, 300, MEMORY_CAP, reason, cli_options)
            check(outcome == "refused" and line == reason, "whisper-cli, %s: refused with the reason (%s: %s)"
                  % (name, outcome, line[:200]))


# ---------------------------------------------------------------- exceptions

def test_exceptions(fx):
    """What the code below the library's entry points throws is their
    failure, never the host's end: n_vocab with more language tokens than
    whisper names makes the loader throw std::logic_error, and an invalid
    suppression pattern throws std::regex_error while decoding."""
    raw, wav = write_audio(fx.tmp)
    path = fx.path("languages.bin")
    with open(fx.model, "rb") as f, open(path, "wb") as out:
        out.write(set_value("n_vocab", 51900)(f.read()))
    reason = "whisper_lang_str: unknown language id 100"
    for program, run_one in (("library", lambda: driver_run(fx.driver, path, raw, 300, MEMORY_CAP)),
                             ("whisper-cli", lambda: cli_run(fx.cli, path, wav, 300, MEMORY_CAP, reason))):
        outcome, line = run_one()
        check(outcome == "refused" and line == reason,
              "%s, an exception while loading: a failed load (%s: %s)" % (program, outcome, line))
    regex = ["--suppress-regex", "("]
    for name, extra in (("whisper_full", []), ("whisper_full_with_state", ["--own-state"]),
                        ("whisper_full_parallel", ["--processors", "2"])):
        outcome, status, lines = run_capped([fx.driver, fx.model] + extra + regex + [raw], 300, MEMORY_CAP)
        check(status == 1 and any("transcription failed" in line for line in lines)
              and any(line.endswith("failed with -10") for line in lines),
              "library, %s with an invalid suppression pattern: an error status (%s: %s)"
              % (name, outcome, lines[-2:]))
    outcome, status, lines = run_capped([fx.cli, "-m", fx.model, "-f", wav, "-t", "2", "-ng", "-nf",
                                         "--suppress-regex", "("], 300, MEMORY_CAP)
    check(status == 10 and any("transcription failed" in line for line in lines),
          "whisper-cli with an invalid suppression pattern: status 10, not an abort (%s: %s)" % (outcome, lines[-2:]))


# ---------------------------------------------------------------- f32 model

def test_f32_model(fx):
    """A model with F32 weights (its convolutions F32 too) transcribes, and
    gives the tokens of the F16 model that holds the same weights. Greedy at
    temperature 0: no draws, so only the arithmetic could set them apart."""
    (a_wav, a_raw), (b_wav, b_raw) = fx.inputs()
    models = {}
    for ftype in (1, 0):
        models[ftype] = fx.path("ftype%d.bin" % ftype)
        whisper_model.write_model(models[ftype], "tiny-test", seed=7, ftype=ftype)

    def library(model):
        r = run([fx.driver, model] + GREEDY_T0_ONE + [a_raw, b_raw])
        return r.returncode, r.stdout.decode().splitlines(), r.stderr

    def cli(model):
        outs = [fx.path("cli-%s-%d" % (os.path.basename(model), i)) for i in range(2)]
        r = run([fx.cli, "-m", model, "-t", "2", "-ng", "-np", "-ojf", "-l", "en", "-bs", "1", "-bo", "1", "-nf",
                 "-of", outs[0], "-of", outs[1], a_wav, b_wav])
        tokens = []
        for o in outs:
            if os.path.exists(o + ".json"):
                with open(o + ".json") as f:
                    doc = json.load(f)
                tokens.append([[t["id"] for t in seg["tokens"]] for seg in doc["transcription"]])
        return r.returncode, tokens, r.stderr

    for program, transcribe in (("library", library), ("whisper-cli", cli)):
        status16, tokens16, _ = transcribe(models[1])
        status32, tokens32, err = transcribe(models[0])
        check(status16 == 0 and len(tokens16) == 2 and all(tokens16), "%s: the F16 model transcribes" % program)
        check(status32 == 0 and tokens32 == tokens16,
              "%s: the F32 model gives the F16 model's tokens (status %d, %s)"
              % (program, status32, err.decode(errors="replace")[-300:]))


# ---------------------------------------------------------------- layout

def test_layout(fx):
    """The loader finds libkyo-runtime-b.so.1 beside whisper-cli or in
    ../../lib, and libggml and libggml-base beside the library; ggml finds its
    back ends beside libggml wherever the program lies and whatever the
    working folder."""
    folder = os.path.join(fx.build, "speech-to-text")
    lib = os.path.join(folder, "libkyo-runtime-b.so.1")
    r = run(["readelf", "-d", lib])
    check(b"Library soname: [libkyo-runtime-b.so.1]" in r.stdout, "library soname is libkyo-runtime-b.so.1")
    (wav, _), _ = fx.inputs()
    work = fx.path("work")
    os.makedirs(work)
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    for where, lib_folder in (("beside", None), (os.path.join("prefix", "libexec", "kyo"), fx.path("prefix", "lib"))):
        cli, = ggml_folder.lay_out(fx.path(where), folder, ["whisper-cli"], libraries_in=lib_folder)
        lib_folder = lib_folder or fx.path(where)
        shown = "whisper-cli in %s, libraries in %s" % (where, os.path.relpath(lib_folder, fx.tmp))
        r = run([cli, PROBE], env=env, cwd=work)
        check(r.returncode == 0 and r.stdout == TAG_LINE, "%s: the probe answers" % shown)
        r = run([cli, "-m", fx.model, "-f", wav, "-t", "2", "-ng", "-l", "en", "-bs", "1", "-bo", "1", "-nf"],
                env=env, cwd=work)
        err = r.stderr.decode(errors="replace")
        cpu = ggml_folder.loaded_backends(err).get("CPU", "")
        check(r.returncode == 0 and os.path.dirname(cpu) == os.path.realpath(lib_folder),
              "%s: transcribes on the CPU back end beside libggml (%d, %r)%s" % (
                  shown, r.returncode, cpu, "" if r.returncode == 0 else "\n" + err[-1500:]))
    # No CPU back end beside libggml: the context is refused with the reason, the program not ended.
    cli, = ggml_folder.lay_out(fx.path("no-cpu"), folder, ["whisper-cli"], cpu=[])
    r = run([cli, "-m", fx.model, "-f", wav, "-t", "2", "-ng"], env=env, cwd=work)
    err = r.stderr.decode(errors="replace")
    check(r.returncode > 0 and "no CPU back end of ggml was found" in err,
          "whisper-cli without a CPU back end: refused with the reason (%d, %s)" % (r.returncode, err[-300:]))


def defined_symbols(path, dynamic):
    r = run(["nm", "--defined-only"] + (["-D"] if dynamic else []) + [path])
    return [line.split()[-1] for line in r.stdout.decode().splitlines() if line.strip()]


def cpu_variant_loads(ld_debug):
    """How often each CPU variant was mapped, from LD_DEBUG=files lines:
    {file name: count}."""
    loads = {}
    for path in re.findall(r"file=(\S*/" + ggml_folder.CPU_PREFIX + r"[\w-]+\.so) \[0\];\s+generating link map",
                           ld_debug):
        name = os.path.basename(path)
        loads[name] = loads.get(name, 0) + 1
    return loads


def check_scanned_once(shown, r):
    """A whisper-cli run scanned ggml's back ends once: each CPU variant was
    mapped once to score it, the one registered once more at most."""
    err = r.stderr.decode(errors="replace")
    chosen = os.path.basename(ggml_folder.loaded_backends(err).get("CPU", ""))
    loads = cpu_variant_loads(err)
    twice = {name: n for name, n in loads.items() if n > (2 if name == chosen else 1)}
    check(r.returncode == 0 and chosen in loads and len(loads) > 1 and not twice,
          "%s: each CPU variant opened once to score it (%d, registered %r, %s)" % (
              shown, r.returncode, chosen, twice or loads))


def test_one_ggml(fx):
    """One ggml per process: the library exports whisper.cpp's C interface
    alone and neither it nor whisper-cli carries ggml's code; a run loads one
    libggml-base, registers each back end once and meets each device once.
    ggml's back ends are scanned once per process, also when the folder of
    libggml is the program's folder and the working folder too."""
    folder = os.path.join(fx.build, "speech-to-text")
    lib = os.path.join(folder, "libkyo-runtime-b.so.1")
    exported = defined_symbols(lib, True)
    stray = [n for n in exported if not n.startswith("whisper_")]
    check("whisper_full_with_state" in exported and not stray,
          "library exports whisper_ functions only (stray: %s)" % stray[:5])
    for path in (lib, fx.cli):
        ggml = [n for n in defined_symbols(path, False) if n.startswith(("ggml_", "gguf_"))]
        check(not ggml, "%s carries none of ggml's code (defines %s)" % (os.path.basename(path), ggml[:5]))
    (wav, _), _ = fx.inputs()
    env = dict(os.environ, GGML_VK_VISIBLE_DEVICES="0", LD_DEBUG="files")
    r = run([fx.cli, "-m", fx.model, "-f", wav, "-t", "2", "-l", "en", "-bs", "1", "-bo", "1", "-nf"],
            env=env, cwd=fx.tmp)
    err = r.stderr.decode(errors="replace")
    bases = re.findall(r"file=\S*libggml-base\.so\S*\s+\[0\];\s+generating link map", err)
    check(r.returncode == 0 and len(bases) == 1,
          "whisper-cli (Vulkan visible): one libggml-base mapped (%d, %d)" % (r.returncode, len(bases)))
    loaded = re.findall(r"load_backend: loaded (\S+) backend", err)
    check(sorted(loaded) == ["CPU", "Vulkan"], "each back end registered once: %s" % loaded)
    devices = re.findall(r"whisper_init\w*: devices\s*=\s*(\d+)", err)
    check(devices == ["2"], "whisper meets two devices, the CPU and the one Vulkan device: %s" % devices)
    check_scanned_once("whisper-cli beside libggml", r)
    one = fx.path("one-folder")
    cli, = ggml_folder.lay_out(one, folder, ["whisper-cli"])
    r = run([cli, "-m", fx.model, "-f", wav, "-t", "2", "-ng", "-l", "en", "-bs", "1", "-bo", "1", "-nf"],
            env=env, cwd=one)
    check_scanned_once("whisper-cli run in its own folder, beside libggml", r)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("what", choices=["probe", "library", "cli", "cli-vulkan", "layout", "one-ggml", "cut-models",
                                     "hostile-models", "consistent-models", "exceptions", "f32-model",
                                     "input-not-a-file", "input-formats"])
    ap.add_argument("--release-cli", help="whisper.cpp 1.8.6's own whisper-cli, run beside ours (input-formats)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="kyo-stt-") as tmp:
        fx = Fixture(os.path.abspath(args.build), tmp)
        # A test returns 77 when a part of it cannot run here (it says why).
        status = {"probe": test_probe,
         "library": test_library,
         "cli": test_cli,
         "cli-vulkan": lambda f: test_cli(f, gpu=True),
         "layout": test_layout,
         "one-ggml": test_one_ggml,
         "cut-models": test_cut_models,
         "hostile-models": test_hostile_models,
         "consistent-models": test_consistent_models,
         "exceptions": test_exceptions,
         "f32-model": test_f32_model,
         "input-not-a-file": test_input_not_a_file,
         "input-formats": lambda f: test_input_formats(f, args.release_cli)}[args.what](fx)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    return 77 if status == 77 else 0


if __name__ == "__main__":
    sys.exit(main())
