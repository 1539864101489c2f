#!/usr/bin/python3
"""Voice-activity (VAD) model files: a valid model loads and runs through the
library's VAD functions and through whisper-cli --vad -vm FILE; hostile files
are refused by both with the loader's reason on a line, without a signal,
within a memory cap.

    vad_tests.py --build BUILD_DIR
"""
import argparse
import os
import subprocess
import sys
import tempfile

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


def cut(at):
    return lambda data: data[:at(data)]


ENC = vad_model.HPARAMS["encoder"]
W0 = "_model.encoder.0.reparam_conv.weight"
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
    ("final convolution to 2", field("final_conv_out", 2), "final convolution 128 -> 2, the graph takes 128 -> 1"),
    ("a tensor with 64 dimensions", field("tensor 0 n_dims", 64),
     "tensor 0 has 64 dimensions, a name of 32 bytes and type 1"),
    ("tensor type -1", field("tensor 0 type", -1), "tensor 0 has 3 dimensions, a name of 32 bytes and type -1"),
    ("model type length 1 GiB", field("type length", 1 << 30),
     "the model type and version needs 1073741848 bytes, but the file has"),
    ("model type length -1", field("type length", -1), "a model type of -1 bytes"),
    ("tensor name length 1 GiB", field("tensor 3 name length", 1 << 30),
     "a tensor's dimensions and name needs 1073741836 bytes, but the file has"),
    ("tensor dimension 2^20", field("tensor 1 dim 0", 1 << 20),
     "tensor '%s' has shape [1048576, 129, 128, 1], expected [3, 129, 128, 1]" % W0),
    ("an F16 tensor marked F32", field("tensor 1 type", 0), "tensor '%s' has type f32, expected f16" % W0),
    ("a tensor twice, one left out", tensors(lambda p: p[:2] + [p[1]] + p[3:]), "tensor '%s' appears twice" % W0),
    ("an unknown tensor", tensors(lambda p: [p[0][:24] + b"X" + p[0][25:]] + p[1:]),  # the name's first byte
     "unknown tensor 'Xmodel.stft.forward_basis_buffer'"),
    ("cut inside the version", cut(lambda d: 20), "the model type and version needs 34 bytes, but the file has 12 left"),
    ("cut inside the encoder sizes", cut(lambda d: 60), "the encoder and LSTM sizes needs 64 bytes, but the file has 18 left"),
    ("cut inside a tensor", cut(lambda d: len(d) - 1000),
     "tensor '_model.decoder.rnn.bias_hh' is cut short: got 1404 bytes, expected 2048"),
    ("cut between tensors", tensors(lambda p: p[:-1]), "not all tensors loaded from the file: expected 15, got 14"),
    ("5 stray bytes at the end", lambda d: d + b"\1" * 5, "a tensor header needs 12 bytes, but the file has 5 left"),
]


def expected(path, reason):
    return "whisper_vad_init_sized: cannot load VAD model '%s': %s" % (path, reason)


# Refused after the context (a header value) and after its tensors (a tensor's name) were made.
LEAK_CHECKED = ("window of 0 samples", "an unknown tensor")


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
        r = subprocess.run([driver, model, raw] + extra, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=LIMIT)
        if feeder:
            feeder.wait(LIMIT)
        out = r.stdout.decode().split()
        check(r.returncode == 0 and out[:2] == ["probs", "32"] and out[7] == "1"
              and 0 <= float(out[3]) <= float(out[5]) <= 1,
              "library, the valid VAD model %s: loads and runs (%d: %s %s)"
              % (how, r.returncode, r.stdout.decode().strip(), r.stderr.decode()[-300:]))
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
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
