#!/usr/bin/python3
"""Voice-activity (VAD) model files: a valid model, laid out as whisper.cpp's
converter writes it, loads and runs through the library's VAD functions and
through whisper-cli --vad -vm FILE, as do the real converted Silero models
of the shared data folder (when it is there), which find the speech of a
spoken fixture where it begins; hostile files are refused by both with the
loader's reason on a line, without a signal, within a memory cap.

    vad_tests.py --build BUILD_DIR
"""
import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
import vad_model  # noqa: E402
import whisper_model  # noqa: E402
from whisper_mutation_campaign import MEMORY_CAP, write_audio  # noqa: E402
from whisper_vad_campaign import cli_run, cli_vad_command, driver_run, run_capped, set_value  # noqa: E402

FAILURES = []
LIMIT = 300  # seconds: only a hang reaches it


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def verdict():
    """The script's exit status: 1 when a check failed, with their count."""
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    return 0


def field(name, value):
    """The 32-bit header value NAME set to VALUE."""
    def change(data):
        fields, _ = vad_model.fields(data)
        return set_value(data, dict((n, at) for at, n in fields)[name], value)
    return change


def consistent(**changes):
    """A file whose header has CHANGES and whose tensors are built to match."""
    return lambda data: vad_model.model_bytes(vad_model.hparams(**changes))


def tensors(edit):
    """EDIT applied to the list of the file's tensors (their bytes)."""
    def change(data):
        _, first = vad_model.fields(data)
        parts = [data[a:b] for a, b in vad_model.tensor_spans(data, first)]
        return data[:first] + b"".join(edit(parts))
    return change


def no_dims(part):
    """A tensor's bytes written with no dimensions (its data as it is)."""
    n_dims, length, ttype = struct.unpack_from("<3i", part)
    return struct.pack("<3i", 0, length, ttype) + part[12 + 4 * n_dims:]


def renamed(part, name):
    """A tensor's bytes under another NAME."""
    n_dims, length, ttype = struct.unpack_from("<3i", part)
    dims = part[12:12 + 4 * n_dims]
    return struct.pack("<3i", n_dims, len(name), ttype) + dims + name + part[12 + 4 * n_dims + length:]


def cut(at):
    return lambda data: data[:at(data)]


ENC = vad_model.HPARAMS["encoder"]
W0 = "_model.encoder.0.reparam_conv.weight"
FINAL_W, FINAL_B = "_model.decoder.decoder.2.weight", "_model.decoder.decoder.2.bias"
HOSTILE = [
    # (file, change, the reason after "cannot load VAD model 'PATH': ")
    ("window of 0 samples", field("n_window", 0),
     "window of 0 samples, the four STFT frames the encoder reads take 512 to 639"),
    ("window of 2^20 samples", field("n_window", 1 << 20),
     "window of 1048576 samples, the four STFT frames the encoder reads take 512 to 639"),
    ("3 encoder layers, tensors to match", consistent(encoder=ENC[:3]), "3 encoder layers, the graph runs 4"),
    ("2^30 encoder layers", field("n_encoder_layers", 1 << 30), "1073741824 encoder layers, the graph runs 4"),
    ("encoder output width 64, tensors to match", consistent(encoder=ENC[:3] + [(64, 64, 3)]),
     "encoder layer 3 has 64 -> 64 channels, the graph takes 64 -> 128"),
    ("encoder kernel 7, tensors to match", consistent(encoder=[(129, 128, 7)] + ENC[1:]),
     "encoder layer 0 has kernel size 7, its input of 4 steps takes 1 to 6"),
    ("encoder kernel 0", field("encoder 2 kernel", 0), "encoder layer 2 has kernel size 0, its input of 2 steps"),
    ("last encoder kernel 1, tensors to match", consistent(encoder=ENC[:3] + [(64, 128, 1)]),
     "encoder kernels 3, 3, 3, 1 leave 3 steps, the LSTM takes 1"),
    ("LSTM input 0", field("lstm_input", 0), "LSTM input 0 and hidden size 128 must be the encoder's output width 128"),
    ("LSTM of 64, tensors to match", consistent(lstm_input=64, lstm_hidden=64, final_conv_in=64),
     "LSTM input 64 and hidden size 64 must be the encoder's output width 128"),
    ("final convolution from 64", field("final_conv_in", 64),
     "final convolution input 64, the graph gives it the LSTM's 128"),
    # the graph makes one output: two are refused by the tensors' shapes
    ("final convolution to 2, tensors to match", consistent(final_conv_out=2),
     "tensor '%s' has shape [128, 2, 1, 1], expected [128, 1, 1, 1]" % FINAL_W),
    ("a tensor with 64 dimensions", field("tensor 0 n_dims", 64),
     "tensor 0 has 64 dimensions, a name of 36 bytes and type 1"),
    ("a tensor with -1 dimensions", field("tensor 13 n_dims", -1),
     "tensor 13 has -1 dimensions, a name of 29 bytes and type 0"),
    # a tensor of no dimensions is one value, not the 128 the weight has
    ("the final weight with no dimensions", tensors(lambda p: p[:12] + [no_dims(p[12])] + p[13:]),
     "tensor '%s' has shape [1, 1, 1, 1], expected [128, 1, 1, 1]" % FINAL_W),
    ("tensor type -1", field("tensor 0 type", -1), "tensor 0 has 3 dimensions, a name of 36 bytes and type -1"),
    ("model type length 1 GiB", field("type length", 1 << 30),
     "the model type and version needs 1073741848 bytes, but the file has"),
    ("model type length -1", field("type length", -1), "a model type of -1 bytes"),
    ("tensor name length 1 GiB", field("tensor 2 name length", 1 << 30),
     "a tensor's dimensions and name needs 1073741836 bytes, but the file has"),
    ("tensor dimension 2^20", field("tensor 0 dim 0", 1 << 20),
     "tensor '%s' has shape [1048576, 129, 128, 1], expected [3, 129, 128, 1]" % W0),
    ("an F16 tensor marked F32", field("tensor 0 type", 0), "tensor '%s' has type f32, expected f16" % W0),
    ("a tensor twice, one left out", tensors(lambda p: p[:1] + [p[0]] + p[2:]), "tensor '%s' appears twice" % W0),
    ("an unknown tensor", tensors(lambda p: [p[0][:24] + b"X" + p[0][25:]] + p[1:]),  # the name's first byte
     "unknown tensor 'Xmodel.encoder.0.reparam_conv.weight'"),
    # a reason line of more than 1 KiB is written whole
    ("an unknown tensor of a 4000-byte name", tensors(lambda p: [renamed(p[0], b"x" * 4000)] + p[1:]),
     "unknown tensor '%s'" % ("x" * 4000)),
    ("cut inside the version", cut(lambda d: 20), "the model type and version needs 34 bytes, but the file has 12 left"),
    ("cut inside the encoder sizes", cut(lambda d: 60), "the encoder and LSTM sizes needs 64 bytes, but the file has 18 left"),
    ("cut inside a tensor", cut(lambda d: len(d) - 1000),
     "tensor '_model.stft.forward_basis_buffer' is cut short: got 131096 bytes, expected 132096"),
    ("cut between tensors", tensors(lambda p: p[:-1]), "not all tensors loaded from the file: expected 15, got 14"),
    ("cut inside the last tensor's header", tensors(lambda p: p[:-1] + [p[-1][:7]]),
     "not all tensors loaded from the file: expected 15, got 14"),
]


def unsqueezed(data):
    """The final convolution written unsqueezed: the weight (128, 1), the bias (1)."""
    _, first = vad_model.fields(data)
    parts = [data[a:b] for a, b in vad_model.tensor_spans(data, first)]
    out = []
    for p in parts:
        n_dims, length, ttype = struct.unpack_from("<3i", p)
        dims = list(struct.unpack_from("<%di" % n_dims, p, 12))
        name = p[12 + 4 * n_dims:12 + 4 * n_dims + length]
        if name in (FINAL_W.encode(), FINAL_B.encode()):
            dims = dims + [1] if dims else [1]
        out.append(struct.pack("<3i", len(dims), length, ttype) + struct.pack("<%di" % len(dims), *dims)
                   + p[12 + 4 * n_dims:])
    return data[:first] + b"".join(out)


# Files that load and run as the valid model does: what no graph reads is left alone.
ACCEPTED = [
    ("the final convolution unsqueezed (weight 128 x 1, bias of 1)", unsqueezed),
    ("final convolution output width 2 in the header (not read)", field("final_conv_out", 2)),
    ("5 stray bytes after the last tensor", lambda d: d + b"\1" * 5),
]


def expected(path, reason):
    return "whisper_vad_init_sized: cannot load VAD model '%s': %s" % (path, reason)


# Refused after the context (a header value) and after its tensors (a tensor's name) were made.
LEAK_CHECKED = ("window of 0 samples", "an unknown tensor")

# Real Silero models written by whisper.cpp's converter, in the shared data
# folder that sits beside the clone: (file, SHA-256).
REAL_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "..", "shared", "data", "vad-real"))
REAL_MODELS = [
    ("ggml-silero-v5.1.2.bin", "29940d98d42b91fbd05ce489f3ecf7c72f0a42f027e4875919a28fb4c04ea2cf"),
    ("ggml-silero-v6.2.0.bin", "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987"),
]
WINDOW_S = 512 / 16000.0
SPEECH_TEXT = "Seven silver bells rang twice before the morning train left the station."
CLI_SEGMENT = re.compile(r"VAD segment (\d+): start = ([\d.]+), end = ([\d.]+)")


def layout(data):
    """What a VAD file's layout is made of, its tensors' values and its
    version aside: the model type, every header and tensor header value,
    the tensor names in order."""
    fields, first = vad_model.fields(data)
    (type_len,) = struct.unpack_from("<i", data, 4)
    values = [(name, data[at:at + 4]) for at, name in fields if not name.startswith("version")]
    names = []
    for a, _ in vad_model.tensor_spans(data, first):
        n_dims, length, _ = struct.unpack_from("<3i", data, a)
        names.append(data[a + 12 + 4 * n_dims:a + 12 + 4 * n_dims + length])
    return data[8:8 + type_len], values, names


def speech_audio(tmp):
    """1.5 s of silence, then espeak-ng speech, then 1 s of silence, 16 kHz
    mono: the WAV, the raw f32 samples (the WAV's, as whisper-cli reads them)
    and the time in seconds where the speech's energy begins (the first
    sample above 5% of the peak)."""
    spoken, wav, raw = (os.path.join(tmp, n) for n in ("spoken.wav", "speech.wav", "speech.f32"))
    subprocess.run(["espeak-ng", "-w", spoken, SPEECH_TEXT], check=True, timeout=LIMIT)
    subprocess.run(["sox", spoken, "-D", "-r", "16000", "-c", "1", "-b", "16", wav, "pad", "1.5", "1.0"],
                   check=True, timeout=LIMIT)
    with wave.open(wav) as w:
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
    x.tofile(raw)
    onset = int(np.argmax(np.abs(x) > 0.05 * np.abs(x).max()))
    return wav, raw, onset / 16000.0


def host(driver, model, raw, extra=()):
    """The library's VAD host on MODEL and the samples RAW."""
    return subprocess.run([driver, model, raw] + list(extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=LIMIT)


def runs(r):
    """The host loaded the model and gave a probability for each of the 32
    windows of the one-second input, each within 0 to 1."""
    out = r.stdout.decode().split()
    return (r.returncode == 0 and out[:2] == ["probs", "32"] and out[6:8] == ["finite", "1"]
            and 0 <= float(out[3]) <= float(out[5]) <= 1)


def shown(r):
    return "%d: %s %s" % (r.returncode, r.stdout.decode().strip(), r.stderr.decode()[-300:])


def driver_segments(stdout):
    """[(start, end), ...] in seconds from the VAD host's line."""
    out = stdout.split()
    n = int(out[9])
    return [(float(out[10 + 2 * i]), float(out[11 + 2 * i])) for i in range(n)]


def test_real_models(driver, cli, whisper, tmp, fixture):
    """Each real model loads through the library (from its file and through
    a caller's loader) and through whisper-cli --vad -vm, and finds the
    speech within one window of where it begins; both loaders and
    whisper-cli give the same segments."""
    wav, raw, onset = speech_audio(tmp)
    for name, sha in REAL_MODELS:
        path = os.path.join(REAL_DIR, name)
        if not os.path.isfile(path):
            print("skip real VAD model %s: not found at %s (the shared data folder beside the clone)" % (name, path),
                  flush=True)
            continue
        with open(path, "rb") as f:
            data = f.read()
        got = hashlib.sha256(data).hexdigest()
        check(got == sha, "%s: SHA-256 %s (expected %s)" % (name, got, sha))
        check(layout(fixture) == layout(data),
              "%s: the fixture writer lays its file out as the converter did (type, header and tensor "
              "headers, names and order)" % name)
        segments = {}
        for how, extra in (("from its file", []), ("through a caller's loader", ["--loader"])):
            r = host(driver, path, raw, extra)
            segments[how] = driver_segments(r.stdout.decode()) if r.returncode == 0 else []
            check(r.returncode == 0 and segments[how] and abs(segments[how][0][0] - onset) <= WINDOW_S,
                  "library, %s %s: loads and finds the speech that begins at %.3f s within one window (%s)"
                  % (name, how, onset, shown(r)))
        check(segments["from its file"] == segments["through a caller's loader"],
              "library, %s: the same segments through both loaders (%s)" % (name, segments))
        outcome, status, lines = run_capped(cli_vad_command(cli, whisper, path, wav), LIMIT, MEMORY_CAP)
        found = [(float(m.group(2)), float(m.group(3))) for m in map(CLI_SEGMENT.search, lines) if m]
        check(outcome == "loaded" and found and found == segments["from its file"],
              "whisper-cli --vad -vm %s: loads and finds the library's segments (%s: %s; library %s)"
              % (name, outcome, found or lines[-3:], segments["from its file"]))


def run_tests(build, tmp):
    driver = os.path.join(build, "tests", "speech-to-text", "stt_vad_driver")
    cli = os.path.join(build, "speech-to-text", "whisper-cli")
    whisper = os.path.join(tmp, "tiny.bin")
    whisper_model.write_model(whisper, "tiny-test", seed=7)
    raw, wav = write_audio(tmp)
    good = vad_model.model_bytes()
    path = os.path.join(tmp, "vad.bin")
    with open(path, "wb") as f:
        f.write(good)

    # A valid model loads and runs: one probability per 512-sample window of
    # the second of audio, each a probability, from a file, through a
    # caller's loader and through a FIFO (both read whole first).
    fifo = os.path.join(tmp, "vad.fifo")
    os.mkfifo(fifo)
    for how, model, extra in (("from its file", path, []), ("through a caller's loader", path, ["--loader"]),
                              ("through a FIFO", fifo, [])):
        feeder = subprocess.Popen(["dd", "if=" + path, "of=" + fifo, "bs=64k", "status=none"]) if model == fifo else None
        r = host(driver, model, raw, extra)
        if feeder:
            feeder.wait(LIMIT)
        check(runs(r), "library, the valid VAD model %s: loads and runs (%s)" % (how, shown(r)))
    feeder = subprocess.Popen("head -c 70M /dev/zero > " + fifo, shell=True, stderr=subprocess.DEVNULL)
    outcome, line = driver_run(driver, fifo, raw, LIMIT, MEMORY_CAP)
    feeder.wait(LIMIT)
    check(outcome == "refused" and line.endswith("cannot load VAD model '%s': a stream of more than 67108864 bytes"
                                                 % fifo),
          "library, 70 MiB through a FIFO: refused once 64 MiB are read (%s: %s)" % (outcome, line))
    outcome, status, lines = run_capped(cli_vad_command(cli, whisper, path, wav), LIMIT, MEMORY_CAP)
    check(outcome == "loaded" and any(line.endswith("detecting speech timestamps using 32 probabilities")
                                      for line in lines),
          "whisper-cli --vad -vm, the valid VAD model: runs and transcribes (%s: %s)" % (outcome, lines[-3:]))

    for name, change in ACCEPTED:
        ok = os.path.join(tmp, "accepted.bin")
        with open(ok, "wb") as f:
            f.write(change(good))
        r = host(driver, ok, raw)
        check(runs(r), "library, %s: loads and runs (%s)" % (name, shown(r)))
        out = cli_run(cli, whisper, ok, wav, LIMIT, MEMORY_CAP)
        check(out[0] == "loaded", "whisper-cli, %s: loads and runs (%s: %s)" % (name, out[0], out[1][:300]))

    test_real_models(driver, cli, whisper, tmp, good)

    for name, change, reason in HOSTILE:
        bad = os.path.join(tmp, "hostile.bin")
        with open(bad, "wb") as f:
            f.write(change(good))
        want = expected(bad, reason)
        lib = driver_run(driver, bad, raw, LIMIT, MEMORY_CAP)
        check(lib[0] == "refused" and lib[1].startswith(want),
              "library, %s: refused with the reason (%s: %s)" % (name, lib[0], lib[1][:300]))
        out = cli_run(cli, whisper, bad, wav, LIMIT, MEMORY_CAP, lib[1])
        check(out[0] == "refused" and out[1].startswith(want),
              "whisper-cli, %s: refused with the reason (%s: %s)" % (name, out[0], out[1][:300]))
        if name in LEAK_CHECKED:
            # LeakSanitizer reports what is still allocated at exit: a
            # refused load frees what it made
            env = dict(os.environ, LD_PRELOAD="liblsan.so.0", GGML_VK_VISIBLE_DEVICES="")
            r = subprocess.run([driver, bad, raw], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               timeout=LIMIT)
            err = r.stderr.decode(errors="replace")
            check(r.returncode == 1 and want in err and "LeakSanitizer" not in err,
                  "library, %s: a refused load leaves nothing allocated (%d: %s)" % (name, r.returncode, err[-600:]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="kyo-vad-") as tmp:
        run_tests(os.path.abspath(args.build), tmp)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
