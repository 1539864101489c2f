"""End-to-end tests of kyo-aligner's runner roads: the program run with fake
runner scripts of every family and with the real kha_omni_ctc_transcribe on a
generated tiny model.

    e2e.py CASE --aligner PATH [--runner PATH]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import engine_threads  # noqa: E402
import source_kinds  # noqa: E402

FAKE = os.path.join(HERE, "fake", "fake_runner.sh")
MODEL_TOOL = os.path.join(HERE, "..", "ctc-runner", "w2v2_model.py")
ALIGNER = None
RUNNER = None
SHIM = None
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


class Env:
    """A private temporary folder, TMPDIR inside it, and the fake runners."""

    def __init__(self, root):
        self.root = root
        self.tmp = os.path.join(root, "tmp")
        os.makedirs(self.tmp)
        self.bin = os.path.join(root, "bin")
        os.makedirs(self.bin)
        for name in ("kha_omni_ctc_transcribe", "kyo_align_onnx_ctc", "kyo_align_coreml_ctc"):
            shutil.copy(FAKE, os.path.join(self.bin, name))
        self.log = os.path.join(root, "runs.log")

    def p(self, *parts):
        return os.path.join(self.root, *parts)

    def base_env(self, fake=True):
        e = {k: v for k, v in os.environ.items() if not k.startswith(("KYO_ALIGNER_", "FAKE_", "KHA_OMNI_"))}
        e.update(engine_threads.inherited())
        e["TMPDIR"] = self.tmp
        e["KYO_ALIGNER_BUNDLE_CACHE_DIR"] = self.p("cache")
        if fake:
            e["KYO_ALIGNER_NATIVE_CTC_RUNNER"] = os.path.join(self.bin, "kha_omni_ctc_transcribe")
            e["KYO_ALIGNER_ONNX_CTC_RUNNER"] = os.path.join(self.bin, "kyo_align_onnx_ctc")
            e["KYO_ALIGNER_COREML_CTC_RUNNER"] = os.path.join(self.bin, "kyo_align_coreml_ctc")
            e["FAKE_LOG"] = self.log
        return e

    def runs(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def clear_runs(self):
        if os.path.exists(self.log):
            os.remove(self.log)

    def leftovers(self):
        return os.listdir(self.tmp)


def run(env, args, extra=None, fake=True, timeout=300, prefix=()):
    e = env.base_env(fake)
    for k, v in (extra or {}).items():
        if v is None:
            e.pop(k, None)
        else:
            e[k] = str(v)
    p = subprocess.run(list(prefix) + [ALIGNER] + [str(a) for a in args], capture_output=True, env=e, timeout=timeout)
    out, err = p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
    check(env.leftovers() == [], f"work folders left in TMPDIR after {args}: {env.leftovers()}")
    return p.returncode, out, err


def expect(env, args, status, extra=None, stdout_re=None, stderr_has=(), stderr_not=(), fake=True, label=""):
    rc, out, err = run(env, args, extra, fake)
    what = label or " ".join(str(a) for a in args[:1])
    check(rc == status, f"{what}: status {rc}, expected {status}\nstdout: {out}\nstderr: {err}")
    if stdout_re:
        check(re.search(stdout_re, out, re.M) is not None, f"{what}: stdout {out!r} does not match {stdout_re!r}")
    for s in stderr_has:
        check(s in err, f"{what}: stderr lacks {s!r}\nstderr: {err}")
    for s in stderr_not:
        check(s not in err, f"{what}: stderr holds {s!r}\nstderr: {err}")
    return out, err


def write_wav16(path, samples, rate=16000, channels=1):
    data = b"".join(struct.pack("<h", max(-32768, min(32767, int(round(s * 32767))))) for s in samples)
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * 2 * channels, 2 * channels, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def tone(n, rate=16000):
    import math
    return [0.3 * math.sin(2 * math.pi * 220 * i / rate) for i in range(n)]


def write_json(path, obj):
    with open(path, "w") as f:
        json.dump(obj, f, indent=2)


def read_json(path):
    with open(path) as f:
        return json.load(f)


def gguf_encoder(samples_per_frame=320):
    """An encoder GGUF file holding only the keys of one feature layer that
    makes a frame of every `samples_per_frame` samples."""
    keys = [("wav2vec2.feature_extractor.num_layers", 1),
            ("wav2vec2.feature_extractor.layers.0.kernel", samples_per_frame),
            ("wav2vec2.feature_extractor.layers.0.stride", samples_per_frame)]
    out = b"GGUF" + struct.pack("<IQQ", 3, 0, len(keys))
    for k, v in keys:
        out += struct.pack("<Q", len(k)) + k.encode() + struct.pack("<II", 4, v)
    return out


def fake_bundle(env, name, backend, runtime_backend=None, files=None, runner_path=None, alignment=None,
                model_id="tiny"):
    root = env.p(name)
    os.makedirs(root, exist_ok=True)
    for f in ("ctc_projection.gguf", "ctc_detok.bin", "model.onnx"):
        with open(os.path.join(root, f), "w") as fh:
            fh.write("x")
    # A 20 ms model, as the fake runner's tables.
    with open(os.path.join(root, "wav2vec2_encoder.gguf"), "wb") as fh:
        fh.write(gguf_encoder(320))
    os.makedirs(os.path.join(root, "model.mlpackage"), exist_ok=True)
    with open(os.path.join(root, "tokens.txt"), "w") as fh:
        fh.write("<blank>\na\nb\nc\nd\n|\n")
    acoustic = {"backend": backend}
    if runtime_backend:
        acoustic["runtime_backend"] = runtime_backend
    if runner_path:
        acoustic["runner_path"] = runner_path
    manifest = {
        "schema_version": "1", "model_id": model_id, "family": "wav2vec2", "runtime": "kyo-aligner",
        "task": "word_alignment", "sample_rate": 16000, "acoustic": acoustic,
        "tokenizer": {"tokenizer_type": "token_table", "token_table": "tokens.txt", "word_separator_token": "|"},
        "files": files or [],
    }
    if alignment:
        manifest["alignment"] = alignment
    write_json(os.path.join(root, "manifest.json"), manifest)
    return root


def single_args(env, bundle, out, transcript="ab cd"):
    audio = env.p("one.wav")
    if not os.path.exists(audio):
        write_wav16(audio, tone(16000))
    tpath = env.p("transcript.txt")
    with open(tpath, "w") as f:
        f.write(transcript)
    return ["align", "--bundle", bundle, "--audio", audio, "--transcript", tpath, "--out", env.p(out)]


SUMMARY = r"^kyo-aligner align ok: words=2 duration_sec=1\.000 rtf=\d+\.\d{4}$"

# The runner's refusal of a processor without AVX2, and what the user sees of it.
CPU_REFUSAL = ("no compute backend can be started: this processor lacks AVX2 FMA BMI2, which this program's CPU "
               "code needs")
PUBLIC_CPU_REFUSAL = ("kyo-aligner native CTC error: no compute backend can be started: this processor lacks AVX2 "
                      "FMA BMI2, which the runner's CPU code needs")
PUBLIC_SIGILL = ("kyo-aligner native CTC error: the runner was ended by signal 4 (SIGILL, illegal instruction): "
                 "this processor may lack an instruction set the runner needs")


BATCH_REFUSED = ("Error: native CTC batch runner failed for bundle tiny with status {}; the reason shown above would "
                 "stop each item alone the same way\n")


def write_refusal(env):
    with open(env.p("cpu.txt"), "w") as f:
        f.write(CPU_REFUSAL + "\n")
    return env.p("cpu.txt")


def case_fake_single(env):
    native = fake_bundle(env, "native", "gguf")
    # Fused road with the native runner.
    expect(env, single_args(env, native, "o1"), 0, {"FAKE_TABLE": "auto"}, stdout_re=SUMMARY)
    check(read_json(env.p("o1", "alignment.json"))["backend"] == "native-ctc-auto", "native label")
    runs = env.runs()
    check(len(runs) == 1 and "--align-only" in runs[0], f"one fused start: {runs}")
    # Fused run fails: a logits run follows; its failure shows the public texts only.
    env.clear_runs()
    with open(env.p("err.txt"), "w") as f:
        f.write("CUDA error: out of memory\nsecret runner detail /home/x\n")
    expect(env, single_args(env, native, "o2"), 1, {"FAKE_STATUS": "1", "FAKE_STDERR": env.p("err.txt")},
           stderr_has=["Error: native CTC runner failed for bundle tiny with status exit status: 1; errors: "
                       "kyo-aligner native CTC error: memory allocation failed\n"],
           stderr_not=["secret"], label="logits failure")
    check(len(env.runs()) == 2 and "--logits-out" in env.runs()[1], f"fused then logits: {env.runs()}")
    check(not os.path.exists(env.p("o2")), "no output folder after a failure")
    # A runner killed by a signal: work folders are still removed (checked by run()).
    expect(env, single_args(env, native, "o3"), 1, {"FAKE_SIGNAL": "KILL"},
           stderr_has=["with status signal: 9 (SIGKILL); errors: unclassified native runner failure"],
           label="killed runner")
    # A runner that refuses this processor, and one ended by SIGILL: the reason reaches the user.
    # The fused run's refusal would repeat in a logits run: that run is not started.
    env.clear_runs()
    expect(env, single_args(env, native, "o3"), 1, {"FAKE_STATUS": "2", "FAKE_STDERR": write_refusal(env)},
           stderr_has=["Error: native CTC runner failed for bundle tiny with status exit status: 2; errors: "
                       + PUBLIC_CPU_REFUSAL + "\n"], stderr_not=["this program's"], label="processor refused")
    check(len(env.runs()) == 1 and "--align-only" in env.runs()[0], f"one fused start: {env.runs()}")
    env.clear_runs()
    expect(env, single_args(env, native, "o3"), 1, {"FAKE_SIGNAL": "ILL"},
           stderr_has=["Error: native CTC runner failed for bundle tiny with status signal: 4 (SIGILL); errors: "
                       + PUBLIC_SIGILL + "\n"], label="runner ended by SIGILL")
    check(len(env.runs()) == 1, f"one start after SIGILL: {env.runs()}")
    # A model that will not load, as the runner says it: one start.
    env.clear_runs()
    with open(env.p("load.txt"), "w") as f:
        f.write("projection load failed\n")
    expect(env, single_args(env, native, "o3"), 1, {"FAKE_STATUS": "1", "FAKE_STDERR": env.p("load.txt")},
           stderr_has=["Error: native CTC runner failed for bundle tiny with status exit status: 1; errors: "
                       "kyo-aligner native CTC error: model load failed\n"], label="model load failed")
    check(len(env.runs()) == 1, f"one start after a model load failure: {env.runs()}")
    # Runner output logging shows public texts only.
    with open(env.p("out.txt"), "w") as f:
        f.write("omni ctc backend: CPU\nomni ctc loaded: load_ms=1\nprivate line\n")
    expect(env, single_args(env, native, "o4"), 0,
           {"FAKE_TABLE": "auto", "FAKE_STDOUT": env.p("out.txt"), "KYO_ALIGNER_LOG_CTC_RUNNER_OUTPUT": "yes"},
           stderr_has=["omni ctc backend: cpu\n", "kyo-aligner native CTC model loaded\n"],
           stderr_not=["private line"], label="native logging")

    # GPU proof: a PCI request that the runner attests.
    with open(env.p("proof.txt"), "w") as f:
        f.write("omni ctc backend: Vulkan0 (gpu)\nomni ctc physical device: Vulkan0 pci=0000:3B:00.0\n")
    gpu = {"FAKE_TABLE": "auto", "FAKE_STDOUT": env.p("proof.txt"), "KYO_ALIGNER_DEVICE_PCI_ID": "0:3b:0.0",
           "KYO_ALIGNER_RUNTIME_BACKEND": "Vulkan"}
    env.clear_runs()
    expect(env, single_args(env, native, "o5"), 0, gpu, stdout_re=SUMMARY, label="proven GPU")
    check("--backend gpu" in env.runs()[0] and "--device-pci-id 0000:3b:00.0" in env.runs()[0], f"{env.runs()}")
    check(read_json(env.p("o5", "alignment.json"))["backend"] == "native-ctc-vulkan", "vulkan label")
    expect(env, single_args(env, native, "o6"), 1, dict(gpu, KYO_ALIGNER_DEVICE_PCI_ID="0000:3c:00.0"),
           stderr_has=["Error: native CTC did not attest the requested physical Vulkan device\n"], label="wrong GPU")
    expect(env, single_args(env, native, "o7"), 1, dict(gpu, FAKE_STATUS="2"),
           stderr_has=["Error: requested physical Vulkan CTC device could not run alignment\n"], label="GPU fails")
    env.clear_runs()
    expect(env, single_args(env, native, "o8"), 1, dict(gpu, KYO_ALIGNER_RUNTIME_BACKEND="cpu"),
           stderr_has=["asks for a GPU, but the runtime backend request \"cpu\" selects the CPU"], label="PCI+CPU")
    check(env.runs() == [], "no runner start for PCI + CPU")
    expect(env, single_args(env, native, "o9"), 1, dict(gpu, KYO_ALIGNER_DEVICE_PCI_ID="0000:03:20.0"),
           stderr_has=["Error: invalid KYO_ALIGNER_DEVICE_PCI_ID=\"0000:03:20.0\"\n"], label="bad PCI")

    # ONNX Runtime and Core ML families.
    onnx = fake_bundle(env, "onnx", "ONNX", runtime_backend="gpu")
    env.clear_runs()
    expect(env, single_args(env, onnx, "p1"), 0, {"FAKE_TABLE": "auto"}, stdout_re=SUMMARY, label="onnx")
    check(read_json(env.p("p1", "alignment.json"))["backend"] == "onnxruntime-ctc-cuda", "onnx label")
    check(env.runs()[0].startswith("kyo_align_onnx_ctc --backend cuda --align-target-ids /"), f"{env.runs()}")
    with open(env.p("onnx-out.txt"), "w") as f:
        f.write("onnx says hello\n")
    expect(env, single_args(env, onnx, "p2"), 1, {"FAKE_STATUS": "2", "FAKE_STDOUT": env.p("onnx-out.txt"),
                                                   "KYO_ALIGNER_LOG_CTC_RUNNER_OUTPUT": "1"},
           stderr_has=["ONNX Runtime CTC runner stdout:\nonnx says hello\n",
                       "Error: ONNX Runtime acoustic backend requires fused CTC alignment; bundle tiny declares "
                       "backend onnx\n"], label="onnx fails")
    coreml = fake_bundle(env, "coreml", "coreml-ctc")
    expect(env, single_args(env, coreml, "q1"), 0, {"FAKE_TABLE": "auto"}, stdout_re=SUMMARY, label="coreml")
    check(read_json(env.p("q1", "alignment.json"))["backend"] == "coreml-ctc-all", "coreml label")
    expect(env, single_args(env, coreml, "q2"), 1, {"KYO_ALIGNER_COREML_CTC_FUSED_ALIGN": "false"},
           stderr_has=["Error: Core ML acoustic backend requires fused CTC alignment; bundle tiny declares backend "
                       "coreml-ctc\n"], label="coreml off")

    # A runner named by the bundle: relative, listed with its digest.
    with open(FAKE, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    root = env.p("own")
    os.makedirs(os.path.join(root, "tools"), exist_ok=True)
    shutil.copy(FAKE, os.path.join(root, "tools", "runner.sh"))
    own = fake_bundle(env, "own", "gguf", runner_path="tools/runner.sh",
                      files=[{"path": "tools/runner.sh", "sha256": digest, "required": True}])
    env.clear_runs()
    expect(env, single_args(env, own, "r1"), 0, {"FAKE_TABLE": "auto"}, stdout_re=SUMMARY, label="bundle runner")
    check(env.runs() and env.runs()[0].startswith("runner.sh "), f"bundle runner used: {env.runs()}")
    absolute = fake_bundle(env, "abs", "gguf", runner_path=os.path.join(env.bin, "kha_omni_ctc_transcribe"))
    expect(env, single_args(env, absolute, "r2"), 1, {"FAKE_TABLE": "auto"},
           stderr_has=["Error: resolve acoustic.runner_path /", "unsafe bundle path /"], label="absolute runner")


def batch_manifest(env, rows, name="batch.jsonl"):
    path = env.p(name)
    with open(path, "w") as f:
        for r in rows:
            f.write(json.dumps(r) + "\n")
    return path


def case_fake_batch(env):
    native = fake_bundle(env, "native", "gguf")
    write_wav16(env.p("a.wav"), tone(16000))
    write_wav16(env.p("b.wav"), tone(32000))
    write_wav16(env.p("c44.wav"), tone(44100), rate=44100)
    rows = [
        {"id": "a", "audio": env.p("a.wav"), "transcript_text": "ab cd"},
        {"id": "win", "audio": env.p("b.wav"), "transcript_text": "ab", "audio_start_sec": 0.5, "audio_end_sec": 1.5},
        {"id": "conv/1", "audio": env.p("c44.wav"), "transcript_text": "cd"},
    ]
    m = batch_manifest(env, rows)
    args = ["align-batch", "--bundle", native, "--manifest", m, "--out", env.p("out")]
    out, err = expect(env, args, 0, {"FAKE_TABLE_DIR": "auto", "FAKE_BATCH_LINES": "1"},
                      stdout_re=r"^kyo-aligner align-batch ok: items=3 words=4 duration_sec=3\.000 rtf=\d+\.\d{4}$",
                      stderr_has=["kyo-aligner native CTC batch progress: 3/3 items completed\n"], label="batch")
    runs = env.runs()
    check(len(runs) == 1 and "--batch-manifest" in runs[0], f"one runner start: {runs}")
    for d in ("a", "win", "conv_1"):
        check(os.path.exists(env.p("out", d, "words.json")), f"item folder {d}")
    check(read_json(env.p("out", "win", "alignment.json"))["warnings"][-1].startswith("audio window applied"),
          "window warning")
    # Rows: a ready WAV by path, a window of a ready WAV, converted samples.
    env.clear_runs()
    keep = env.p("keep")
    expect(env, args, 0, {"FAKE_TABLE_DIR": "auto", "FAKE_KEEP": keep}, label="batch inputs")
    with open(os.path.join(keep, "batch.tsv")) as f:
        rows_tsv = [l.split("\t") for l in f.read().splitlines()]
    check(rows_tsv[0][1] == env.p("a.wav") and rows_tsv[0][-1] == "wav", f"wav row {rows_tsv[0]}")
    check(rows_tsv[1][-2:] == ["wav-window", "8000"] and rows_tsv[1][2] == "16000", f"window row {rows_tsv[1]}")
    check(rows_tsv[2][1].endswith("/item-0002/audio.f32") and len(rows_tsv[2]) == 7, f"samples row {rows_tsv[2]}")

    # The batch runner fails: its exit line, then every item on its own.
    env.clear_runs()
    with open(env.p("err.txt"), "w") as f:
        f.write("noise\nbad batch manifest line 1: x\n")
    expect(env, args + ["--srt"], 0, {"FAKE_TABLE": "auto", "FAKE_STATUS_BATCH": "1", "FAKE_STDERR_BATCH": env.p("err.txt")},
           stderr_has=["kyo-aligner native CTC error: batch manifest was rejected\n",
                       "kyo-aligner native CTC batch runner exited unsuccessfully: exit status: 1; unclassified "
                       "stderr lines=1\n"], label="batch fallback")
    check(len(env.runs()) == 4, f"batch start then three single starts: {env.runs()}")
    check(os.path.exists(env.p("out", "a", "aligned.srt")), "srt written")
    # A batch runner that refuses this processor or is ended by SIGILL: the
    # reason as it happens, once; no item is started alone to meet it again.
    env.clear_runs()
    _, err = expect(env, args, 1, {"FAKE_STATUS": "2", "FAKE_STDERR": write_refusal(env)},
                    stderr_has=[PUBLIC_CPU_REFUSAL + "\n"
                                "kyo-aligner native CTC batch runner exited unsuccessfully: exit status: 2; "
                                "unclassified stderr lines=0\n" + BATCH_REFUSED.format("exit status: 2")],
                    stderr_not=["this program's"], label="batch processor refused")
    check(err.count("no compute backend") == 1, f"the reason once: {err}")
    check(len(env.runs()) == 1, f"the batch start only: {env.runs()}")
    env.clear_runs()
    _, err = expect(env, args, 1, {"FAKE_SIGNAL": "ILL"},
                    stderr_has=["kyo-aligner native CTC batch runner exited unsuccessfully: signal: 4 (SIGILL); "
                                "unclassified stderr lines=0\n" + PUBLIC_SIGILL + "\n"
                                + BATCH_REFUSED.format("signal: 4 (SIGILL)")], label="batch runner ended by SIGILL")
    check(err.count("SIGILL, illegal") == 1 and len(env.runs()) == 1, f"once, one start: {env.runs()} {err}")
    # With a PCI request the failure ends the batch.
    expect(env, args, 1, {"FAKE_STATUS_BATCH": "1", "KYO_ALIGNER_DEVICE_PCI_ID": "0000:03:00.0"},
           stderr_has=["Error: requested physical Vulkan CTC device could not run batch alignment\n"],
           label="batch PCI failure")

    # Colliding output folders are refused before anything runs or is written.
    env.clear_runs()
    m2 = batch_manifest(env, [rows[0], {"id": "a", "audio": env.p("a.wav"), "transcript_text": "cd"}], "dup.jsonl")
    expect(env, ["align-batch", "--bundle", native, "--manifest", m2, "--out", env.p("dup")], 1,
           stderr_has=["both write to output folder"], label="duplicate ids")
    check(env.runs() == [] and not os.path.exists(env.p("dup")), "nothing ran or was written")
    m3 = batch_manifest(env, [{"id": "..", "audio": env.p("a.wav"), "transcript_text": "cd"}], "dots.jsonl")
    # (the output root given with a trailing separator)
    expect(env, ["align-batch", "--bundle", native, "--manifest", m3, "--out", env.p("dots") + "/"], 0,
           {"FAKE_TABLE_DIR": "auto"}, label="dot id")
    check(os.listdir(env.p("dots")) == ["__"], f"dot id folder: {os.listdir(env.p('dots'))}")
    m4 = env.p("tab.jsonl")
    with open(m4, "w") as f:
        f.write(json.dumps({"id": "t", "audio": "a\tb.wav", "transcript_text": "cd"}) + "\n")
    expect(env, ["align-batch", "--bundle", native, "--manifest", m4, "--out", env.p("tab")], 1,
           stderr_has=["batch manifest line 1 has an audio path with a tab, line feed or carriage return"])

    # Parallel preparation: the failing item with the lowest index is reported.
    many = [{"id": f"i{k}", "audio": env.p("a.wav"), "transcript": env.p("t%d.txt" % k)} for k in range(6)]
    for k in range(6):
        if k not in (1, 5):
            with open(env.p("t%d.txt" % k), "w") as f:
                f.write("ab")
    m5 = batch_manifest(env, many, "many.jsonl")
    for jobs in ("2", "1", " +3 "):
        expect(env, ["align-batch", "--bundle", native, "--manifest", m5, "--out", env.p("many")], 1,
               {"KYO_ALIGNER_BATCH_PREP_JOBS": jobs},
               stderr_has=["Error: read transcript " + env.p("t1.txt") + "\n"], label="prep order " + jobs)

    # An item whose alignment matrix is known to pass the bundle's bound (1 s
    # gives at least 46 frames of 20 ms; "ab cd" 5 tokens, 11 states): refused
    # before any runner starts, alone and in a batch; at the bound it runs.
    for cells, status in ((505, 1), (506, 0)):
        small = fake_bundle(env, "small%d" % cells, "gguf", alignment={"max_alignment_cells": cells})
        too_large = ["Error: alignment matrix too large: at least 46 frames (1.000 s of audio at 20 ms a frame) x 11 "
                     "states = 506 cells; use chunked input or raise alignment.max_alignment_cells in the bundle\n"]
        env.clear_runs()
        expect(env, single_args(env, small, "m%d" % cells), status, {"FAKE_TABLE": "auto"},
               stderr_has=too_large if status else [], label="matrix bound %d, align" % cells)
        check(len(env.runs()) == (0 if status else 1), f"matrix bound {cells}, align: {env.runs()}")
        env.clear_runs()
        mb = batch_manifest(env, [{"id": "short", "audio": env.p("a.wav"), "transcript_text": "ab"},
                                  {"id": "long", "audio": env.p("a.wav"), "transcript_text": "ab cd"}], "m.jsonl")
        # In a batch the refusal names its item: its id and manifest line.
        item = ['Error: batch item "long" (manifest line 2)\n\nCaused by:\n    ' + too_large[0][len("Error: "):]]
        expect(env, ["align-batch", "--bundle", small, "--manifest", mb, "--out", env.p("mb%d" % cells)], status,
               {"FAKE_TABLE_DIR": "auto"}, stderr_has=item if status else [],
               label="matrix bound %d, align-batch" % cells)
        check(len(env.runs()) == (0 if status else 1), f"matrix bound {cells}, align-batch: {env.runs()}")

    # A frame shift that does not fit the model (10 or 40 ms for its 20 ms
    # frames) is refused with the run's own reason before any start, alone
    # and in a batch naming its item; 20 ms runs.
    for shift, frames_text in ((10, "50 CTC frames of 10 ms cover 0.500 s"), (40, "50 CTC frames of 40 ms cover 2.000 s"),
                               (20, None)):
        unfit = fake_bundle(env, "shift%d" % shift, "gguf", alignment={"frame_shift_ms": shift})
        reason = (frames_text + " but the audio lasts 1.000 s: alignment.frame_shift_ms of bundle tiny does not fit "
                  "its acoustic model\n") if frames_text else None
        mb = batch_manifest(env, [{"id": "short", "audio": env.p("a.wav"), "transcript_text": "ab"},
                                  {"id": "long", "audio": env.p("a.wav"), "transcript_text": "ab cd"}], "s.jsonl")
        for command, command_args, head in (
                ("align", single_args(env, unfit, "s%d" % shift), "Error: "),
                ("align-batch", ["align-batch", "--bundle", unfit, "--manifest", mb, "--out", env.p("sb%d" % shift)],
                 'Error: batch item "short" (manifest line 1)\n\nCaused by:\n    ')):
            env.clear_runs()
            rc, out, err = run(env, command_args, {"FAKE_TABLE": "auto", "FAKE_TABLE_DIR": "auto"})
            if reason:
                check(rc == 1 and err == head + reason, f"{shift} ms, {command}: status {rc}, stderr {err!r}")
                check(env.runs() == [], f"{shift} ms, {command}: runner started: {env.runs()}")
            else:
                check(rc == 0 and len(env.runs()) == 1, f"{shift} ms, {command}: {rc} {env.runs()} {err!r}")

    # Heartbeat lines while the runner works.
    out, err = expect(env, args, 0, {"FAKE_TABLE_DIR": "auto", "FAKE_SLEEP": "2.2", "KYO_ALIGNER_HEARTBEAT_MS": "1000"},
                      label="heartbeat")
    check(re.search(r"^kyo-aligner heartbeat: phase=acoustic items=0/3 work=\d+ elapsed_ms=\d+$", err, re.M) is not None,
          f"heartbeat line: {err}")



def case_runner_output(env):
    """Runners that write without bounds or repeat themselves: the aligner
    ends, says each reason once, and shows a bounded amount of what they
    wrote."""
    native = fake_bundle(env, "native", "gguf")
    manifest = batch_manifest(env, [{"id": "a", "audio": env.p("a.wav"), "transcript_text": "ab"},
                                    {"id": "b", "audio": env.p("a.wav"), "transcript_text": "cd"}])
    write_wav16(env.p("a.wav"), tone(16000))
    single = single_args(env, native, "o")
    batch = ["align-batch", "--bundle", native, "--manifest", manifest, "--out", env.p("ob")]
    refusal = {"FAKE_STATUS": "2", "FAKE_STDERR": write_refusal(env)}

    def once(args, extra, label, prefix=(), max_err=2000):
        env.clear_runs()
        try:
            rc, _, err = run(env, args, extra, timeout=120, prefix=prefix)
        except subprocess.TimeoutExpired:
            check(False, f"{label}: kyo-aligner did not end")
            return
        check(rc == 1, f"{label}: status {rc}\n{err[-2000:]}")
        check(err.count(PUBLIC_CPU_REFUSAL) == 1, f"{label}: the reason once\n{err[-2000:]}")
        check(len(err) < max_err, f"{label}: {len(err)} bytes on stderr")
        check(len(env.runs()) == 1, f"{label}: one start: {env.runs()}")

    # 200 MB on standard error, then the refusal, within 400 MB of address space.
    limit = ["prlimit", "--as=400000000", "--"]
    flood = dict(refusal, FAKE_FLOOD=200_000_000)
    once(single, flood, "align, 200 MB of stderr", limit)
    once(batch, flood, "align-batch, 200 MB of stderr", limit)
    # A standard output line longer than that address space.
    once(single, dict(refusal, FAKE_LONG_LINE=500_000_000), "align, a 500 MB line", limit)
    # The refusal said 1,000 times.
    repeated = dict(refusal, FAKE_REPEAT=1000)
    once(single, repeated, "align, a refusal 1000 times")
    once(batch, repeated, "align-batch, a refusal 1000 times")
    # The refusal after a progress bar redrawn 2,000 times with carriage returns.
    with open(env.p("cr.txt"), "w") as f:
        f.write("progress 50%\r" * 2000 + CPU_REFUSAL + "\n")
    cr = {"FAKE_STATUS": "2", "FAKE_STDERR": env.p("cr.txt")}
    once(single, cr, "align, a refusal after CR progress")
    once(batch, cr, "align-batch, a refusal after CR progress")
    # The refusal said 1,000 times after 70 other texts (device lines, each shown once).
    with open(env.p("devices.txt"), "w") as f:
        f.write("".join(f"ggml_vulkan: {i} = GPU {i} | x\n" for i in range(70)) + (CPU_REFUSAL + "\n") * 1000)
    after_others = {"FAKE_STATUS": "2", "FAKE_STDERR": env.p("devices.txt")}
    once(single, after_others, "align, a refusal 1000 times after 70 other texts")
    once(batch, after_others, "align-batch, a refusal 1000 times after 70 other texts", max_err=4000)

    # A line that is not UTF-8 on the batch runner's standard output, with more
    # output after it than a pipe holds: dropped, and the batch stands.
    with open(env.p("stray.txt"), "wb") as f:
        f.write(b"\xff\xfe stray\n" + b"".join(b"omni ctc progress: index=0 step=%d\n" % i for i in range(3000)))
    env.clear_runs()
    expect(env, batch, 0, {"FAKE_TABLE_DIR": "auto", "FAKE_BATCH_LINES": "1", "FAKE_STDOUT_BATCH": env.p("stray.txt")},
           stderr_has=["kyo-aligner native CTC batch progress: 2/2 items completed\n"], label="a stray stdout line")
    check(len(env.runs()) == 1, f"a stray stdout line: one start: {env.runs()}")

    # A line of 1,000,000 bytes is shown cut, and says so.
    onnx = fake_bundle(env, "onnx", "onnx")
    _, err = expect(env, single_args(env, onnx, "o"), 1,
                    {"FAKE_STATUS": "1", "FAKE_LONG_LINE": 1_000_000, "KYO_ALIGNER_LOG_CTC_RUNNER_OUTPUT": "1"},
                    stderr_has=["ONNX Runtime CTC runner stdout:\n" + "x" * 16384 + " [cut: 983616 more bytes]\n"],
                    label="a long line in the log")
    check(len(err) < 20000, f"{len(err)} bytes on stderr")


# ---- every kind of WAV, through align and align-batch ---------------------

def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True,
                   stdin=subprocess.DEVNULL)


def wav_kinds(env):
    """name -> path of each kind of WAV the program serves. The source is
    1.5 s of a tone; "cut" files say 5 s in their header and hold 1.3 s."""
    src = env.p("src.wav")
    write_wav16(src, tone(24000))
    kinds = {}

    def made(name, *args):
        kinds[name] = env.p(name + ".wav")
        ffmpeg("-i", src, *args, kinds[name])

    made("s16", "-c:a", "pcm_s16le")
    made("f32", "-c:a", "pcm_f32le")
    made("stereo", "-ac", "2", "-c:a", "pcm_s16le")
    made("44k", "-ar", "44100", "-c:a", "pcm_s16le")
    made("8k", "-ar", "8000", "-c:a", "pcm_s16le")
    made("s24", "-c:a", "pcm_s24le")
    made("u8", "-c:a", "pcm_u8")
    # Written through a pipe: the header's sizes are 0xFFFFFFFF.
    for name, codec in (("piped-s16", "pcm_s16le"), ("piped-f32", "pcm_f32le")):
        kinds[name] = env.p(name + ".wav")
        with open(kinds[name], "wb") as f:
            subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", src, "-f", "wav", "-ar", "16000",
                            "-c:a", codec, "pipe:1"], stdout=f, stdin=subprocess.DEVNULL, check=True)
    with open(kinds["piped-s16"], "rb") as f:
        head = f.read(4096)
    check(head[4:8] == b"\xff\xff\xff\xff" and b"data\xff\xff\xff\xff" in head, "piped WAV sizes")
    # Cut short: a 5 s file of which 1.3 s is held.
    for name, codec, width in (("cut-s16", "pcm_s16le", 2), ("cut-f32", "pcm_f32le", 4)):
        whole = env.p(name + "-whole.wav")
        write_wav16(env.p("five.wav"), tone(80000))
        ffmpeg("-i", env.p("five.wav"), "-c:a", codec, "-bitexact", whole)
        with open(whole, "rb") as f:
            data = f.read()
        start = data.index(b"data") + 8
        kinds[name] = env.p(name + ".wav")
        with open(kinds[name], "wb") as f:
            f.write(data[:start + 20800 * width])
    # Unfinished: the data size says 0 (a recorder that did not finish), the
    # samples follow, at 16 kHz mono and at 44.1 kHz.
    for name, source in (("unfinished-s16", "s16"), ("unfinished-44k", "44k")):
        with open(kinds[source], "rb") as f:
            data = bytearray(f.read())
        at = data.index(b"data") + 4
        data[at:at + 4] = b"\0\0\0\0"
        kinds[name] = env.p(name + ".wav")
        with open(kinds[name], "wb") as f:
            f.write(bytes(data))
    # 16-bit samples under the extensible format tag, after an odd-sized
    # chunk (padded to an even size) before the data.
    with open(src, "rb") as f:
        pcm = f.read()[44:]
    fmt = struct.pack("<HHIIHHHHI", 0xFFFE, 1, 16000, 32000, 2, 16, 22, 16, 4) + \
        b"\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"junk" + struct.pack("<I", 3) + b"abc\0" +
            b"data" + struct.pack("<I", len(pcm)) + pcm)
    kinds["extensible"] = env.p("extensible.wav")
    with open(kinds["extensible"], "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)
    # A chunk after the data: the header is right, the file holds more.
    with open(kinds["s16"], "rb") as f:
        data = f.read()
    tail = b"LIST" + struct.pack("<I", 10) + b"INFOISFT\0\0"
    kinds["trailing-chunk"] = env.p("trailing-chunk.wav")
    with open(kinds["trailing-chunk"], "wb") as f:
        f.write(data[:4] + struct.pack("<I", len(data) - 8 + len(tail)) + data[8:] + tail)
    # A link to a WAV, and other formats, which ffmpeg converts (G.722 is
    # told by its extension alone).
    kinds["link"] = env.p("link.wav")
    os.symlink(kinds["s16"], kinds["link"])
    for ext, args in (("flac", []), ("mp3", []), ("ogg", ["-c:a", "libvorbis"]), ("opus", []), ("aiff", []),
                      ("g722", ["-ar", "16000"])):
        kinds[ext] = env.p("other." + ext)
        ffmpeg("-i", src, *args, kinds[ext])
    return kinds


def runner_samples(keep, row=None):
    """The samples the runner was given, as float32 bytes: the audio.f32 it
    was handed, or the samples of the WAV its batch row names."""
    if row is None or row[-1] not in ("wav", "wav-window"):
        with open(os.path.join(keep, "audio.f32"), "rb") as f:
            return f.read()
    with open(row[1], "rb") as f:
        data = f.read()
    at = 12
    while data[at:at + 4] != b"data":
        size = struct.unpack("<I", data[at + 4:at + 8])[0]
        at += 8 + size + (size & 1)
    fmt_at = data.index(b"fmt ") + 8
    tag, bits = struct.unpack("<H", data[fmt_at:fmt_at + 2])[0], struct.unpack("<H", data[fmt_at + 14:fmt_at + 16])[0]
    if tag == 0xFFFE:  # extensible: the sub-format's tag
        tag = struct.unpack("<H", data[fmt_at + 24:fmt_at + 26])[0]
    width = bits // 8
    first = int(row[8]) if row[-2] == "wav-window" else 0
    body = data[at + 8 + first * width:at + 8 + (first + int(row[2])) * width]
    if tag == 3:
        return body
    values = struct.unpack("<%dh" % (len(body) // 2), body)
    return struct.pack("<%df" % len(values), *(v / 32768.0 for v in values))


def case_wav_kinds(env):
    """Every kind of WAV that align serves, and other formats, align-batch
    serves too, giving the runner the same samples in one start; a window is
    cut from what the file holds."""
    native = fake_bundle(env, "native", "gguf")
    kinds = wav_kinds(env)
    tpath = env.p("t.txt")
    with open(tpath, "w") as f:
        f.write("ab cd")
    summary = r"duration_sec=(\d+\.\d+) "
    for name, path in kinds.items():
        keep_a, keep_b = env.p("keep-a-" + name), env.p("keep-b-" + name)
        env.clear_runs()
        out_a, _ = expect(env, ["align", "--bundle", native, "--audio", path, "--transcript", tpath,
                                "--out", env.p("a-" + name)], 0, {"FAKE_TABLE": "auto", "FAKE_KEEP": keep_a},
                          label=f"{name}: align")
        m = batch_manifest(env, [{"id": name, "audio": path, "transcript_path": tpath}], name + ".jsonl")
        out_b, err_b = expect(env, ["align-batch", "--bundle", native, "--manifest", m, "--out", env.p("b-" + name)], 0,
                              {"FAKE_TABLE_DIR": "auto", "FAKE_KEEP": keep_b}, label=f"{name}: align-batch")
        check(len(env.runs()) == 2, f"{name}: one start each: {env.runs()}")
        da, db = re.search(summary, out_a), re.search(summary, out_b)
        check(da and db and da.group(1) == db.group(1), f"{name}: durations {out_a!r} {out_b!r}")
        want = "1.300" if name.startswith("cut") else "1.500"
        check(da and da.group(1) == want, f"{name}: align duration {out_a!r}, {want} expected")
        if not os.path.exists(os.path.join(keep_b, "batch.tsv")):
            continue
        with open(os.path.join(keep_b, "batch.tsv")) as f:
            row = f.read().splitlines()[0].split("\t")
        got_a = runner_samples(keep_a)
        got_b = runner_samples(os.path.join(keep_b, "item-0000"), row)
        check(got_a == got_b, f"{name}: the batch runner is given other samples than align's runner "
                              f"({len(got_a) // 4} and {len(got_b) // 4}; row {row})")
        check(read_json(env.p("a-" + name, "words.json")) == read_json(env.p("b-" + name, name, "words.json")),
              f"{name}: words differ")

    # Windows are cut from what the file holds.
    cut = kinds["cut-s16"]
    for label, start, end, status, has in (
            ("inside what is held", 0.25, 1.0, 0, r"duration_sec=0\.750 "),
            ("ending past what is held", 0.5, 4.0, 0, r"duration_sec=0\.800 "),
            ("starting past what is held", 2.0, 4.5, 1, None)):
        for switch in ("1", "0"):
            m = batch_manifest(env, [{"id": "w", "audio": cut, "transcript_text": "ab", "audio_start_sec": start,
                                      "audio_end_sec": end}], "w.jsonl")
            env.clear_runs()
            out, err = expect(env, ["align-batch", "--bundle", native, "--manifest", m, "--out", env.p("w")],
                              status, {"FAKE_TABLE_DIR": "auto", "KYO_ALIGNER_NATIVE_WAV_WINDOW_BATCH": switch},
                              stdout_re=has, label=f"window {label}, window batch {switch}")
            if status:
                check("Error: audio_start_sec 2.000 is outside " + cut + " (1.300s)\n" in err,
                      f"window {label}: {err!r}")
                check(env.runs() == [], f"window {label}: no start: {env.runs()}")
            else:
                check(len(env.runs()) == 1, f"window {label}: one start: {env.runs()}")
                words = read_json(env.p("w", "w", "words.json"))
                check(all(start <= w["start"] <= w["end"] <= min(end, 1.3) for w in words),
                      f"window {label}: {words}")


# ---- the audio a command is given -----------------------------------------

def audio_commands(env, bundle, audio, name):
    """`align` and `align-batch` of the same audio: (label, arguments)."""
    tpath = env.p("t.txt")
    with open(tpath, "w") as f:
        f.write("ab cd")
    m = batch_manifest(env, [{"id": "a", "audio": audio, "transcript_path": tpath}], name + ".jsonl")
    return [("align", ["align", "--bundle", bundle, "--audio", audio, "--transcript", tpath,
                       "--out", env.p("o-" + name)]),
            ("align-batch", ["align-batch", "--bundle", bundle, "--manifest", m, "--out", env.p("ob-" + name)])]


def run_bounded(env, args, extra=None, timeout=60):
    """run() that reports a program that did not end instead of raising."""
    try:
        return run(env, args, extra, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, "", f"no end within {timeout} s"


def case_audio_kinds(env):
    """One rule for the audio of `align` and `align-batch`: what can wait or
    never ends (a FIFO, a socket, a character device) and a folder are
    refused at once with what they are, before any runner starts; a
    missing file is named so; a regular file, a link to one and a block
    device holding a WAV are read."""
    import socket
    native = fake_bundle(env, "native", "gguf")
    write_wav16(env.p("a.wav"), tone(16000))
    os.mkfifo(env.p("fifo.wav"))
    os.symlink(env.p("fifo.wav"), env.p("link-to-fifo.wav"))
    os.makedirs(env.p("folder.wav"))
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(env.p("socket.wav"))
    refused = [("a FIFO", env.p("fifo.wav"), "a FIFO"),
               ("a link to a FIFO", env.p("link-to-fifo.wav"), "a FIFO"),
               ("a socket", env.p("socket.wav"), "a socket"),
               ("/dev/zero", "/dev/zero", "a character device"),
               ("a folder", env.p("folder.wav"), "a folder")]
    try:
        for label, path, kind in refused:
            for command, args in audio_commands(env, native, path, "refused"):
                env.clear_runs()
                rc, out, err = run_bounded(env, args, {"FAKE_TABLE": "auto", "FAKE_TABLE_DIR": "auto"})
                check(rc == 1 and err == "Error: audio file %s is not read: it is %s\n" % (path, kind),
                      f"{label}, {command}: status {rc}, stderr {err!r}")
                check(env.runs() == [], f"{label}, {command}: runner started: {env.runs()}")
        for command, args in audio_commands(env, native, env.p("none.wav"), "missing"):
            rc, _, err = run_bounded(env, args)
            check(rc == 1 and err == "Error: audio file does not exist: %s\n" % env.p("none.wav"),
                  f"missing, {command}: status {rc}, stderr {err!r}")
    finally:
        sock.close()

    # Read: a regular file, a link to it, and the same WAV on a loop device.
    os.symlink(env.p("a.wav"), env.p("link.wav"))
    readable = [("a regular file", env.p("a.wav")), ("a link to a regular file", env.p("link.wav"))]
    unavailable = None
    try:
        with source_kinds.loop_device(source_kinds.padded_copy(env.p("a.wav"), env.p("padded.wav"))) as device:
            for label, path in readable + [("a block device", device)]:
                for command, args in audio_commands(env, native, path, "read"):
                    rc, out, err = run_bounded(env, args, {"FAKE_TABLE": "auto", "FAKE_TABLE_DIR": "auto"})
                    check(rc == 0 and "duration_sec=1.000 " in out, f"{label}, {command}: status {rc}\n{out}{err}")
    except source_kinds.Unavailable as why:
        unavailable = str(why)
    if unavailable:
        print("block device rows skipped:", unavailable)
        for label, path in readable:
            for command, args in audio_commands(env, native, path, "read"):
                rc, out, err = run_bounded(env, args, {"FAKE_TABLE": "auto", "FAKE_TABLE_DIR": "auto"})
                check(rc == 0 and "duration_sec=1.000 " in out, f"{label}, {command}: status {rc}\n{out}{err}")

    # A FIFO put in the WAV's place right before the program opens it: the
    # look at what was opened refuses it. Put there right after the open:
    # `align` reads what it opened.
    if SHIM:
        os.makedirs(env.p("swap"))
        for plan, name, want in (("KYO_SHIM_SWAP_TO_FIFO", "before", "refused"),
                                 ("KYO_SHIM_SWAP_TO_FIFO_AFTER", "after", "read")):
            for command, _ in audio_commands(env, native, env.p("a.wav"), "swap"):
                if want == "read" and command == "align-batch":
                    continue  # the batch runner is handed the WAV by its name
                moved = env.p("swap", name + "-" + command + ".wav")
                shutil.copy(env.p("a.wav"), moved)
                args = dict(audio_commands(env, native, moved, "swap-" + name))[command]
                env.clear_runs()
                rc, out, err = run_bounded(env, args, {"LD_PRELOAD": SHIM, "KYO_SHIM_FOLDER": env.p("swap"),
                                                       plan: "1", "FAKE_TABLE": "auto", "FAKE_TABLE_DIR": "auto"})
                if want == "refused":
                    check(rc == 1 and err == "Error: audio file %s is not read: it is a FIFO\n" % moved,
                          f"FIFO {name} the open, {command}: status {rc}, stderr {err!r}")
                    check(env.runs() == [], f"FIFO {name} the open, {command}: runner started: {env.runs()}")
                else:
                    check(rc == 0 and "duration_sec=1.000 " in out,
                          f"FIFO {name} the open, {command}: status {rc}\n{out}{err}")
                    check(stat_is_fifo(moved), f"FIFO {name} the open, {command}: no FIFO was put in place")


def stat_is_fifo(path):
    import stat
    return os.path.exists(path) and stat.S_ISFIFO(os.stat(path).st_mode)


def case_libraries(env):
    """kyo-aligner needs no OpenMP runtime: libgomp is not among the
    libraries it names, and it starts and reads an encoder's keys where
    libgomp cannot be loaded (a broken libgomp.so.1 found first); and it runs
    on a bare x86-64."""
    needed = subprocess.run(["readelf", "-d", ALIGNER], capture_output=True, text=True, check=True).stdout
    names = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", needed)
    check(names and not any("omp" in n for n in names), f"NEEDED: {names}")
    broken = env.p("no-gomp")
    os.makedirs(broken)
    with open(os.path.join(broken, "libgomp.so.1"), "wb") as f:
        f.write(b"not a library")
    no_gomp = {"LD_LIBRARY_PATH": broken}
    # The trick bites: a program that does need libgomp does not start.
    if RUNNER:
        runner_needs = subprocess.run(["readelf", "-d", RUNNER], capture_output=True, text=True).stdout
        if "libgomp" in runner_needs:
            p = subprocess.run([RUNNER], capture_output=True, env=dict(os.environ, **no_gomp))
            check(p.returncode == 127 and b"libgomp.so.1" in p.stderr,
                  f"a broken libgomp.so.1 does not stop a program that needs it: {p.returncode} {p.stderr[:300]!r}")
    rc, out, err = run(env, ["--version"], no_gomp)
    check(rc == 0 and out == "kyo-aligner 0.1.0\n", f"--version without libgomp: {rc} {out!r} {err!r}")
    # The encoder's keys are read (a matrix past the bound is refused before any start).
    small = fake_bundle(env, "small", "gguf", alignment={"max_alignment_cells": 505})
    for prefix, label in (((), "without libgomp"), (("qemu-x86_64", "-cpu", "qemu64"), "on a bare x86-64")):
        if prefix and not shutil.which(prefix[0]):
            check(False, "qemu-x86_64 not found (Debian's qemu-user; scripts/setup installs it)")
            continue
        env.clear_runs()
        e = env.base_env()
        e.update(no_gomp)
        p = subprocess.run(list(prefix) + [ALIGNER] + single_args(env, small, "m"), capture_output=True, env=e,
                           timeout=300)
        err = p.stderr.decode("utf-8", "replace")
        check(p.returncode == 1 and err.startswith("Error: alignment matrix too large: at least 46 frames"),
              f"{label}: {p.returncode} {err!r}")
        check(env.runs() == [], f"{label}: runner started: {env.runs()}")


def raw_controls(text):
    """The control characters of `text` other than its line feeds."""
    return [c for c in text if (c < " " and c != "\n") or "\x7f" <= c <= "\x9f"]


def case_controls(env):
    """Paths and a bundle's texts with control characters are shown escaped
    wherever a message quotes them; no control character reaches the
    terminal raw."""
    native = fake_bundle(env, "native", "gguf")
    red = "\x1b[31m\x9b1m\a"
    shown = "\\u{1b}[31m\\u{9b}1m\\u{7}"
    write_wav16(env.p("a.wav"), tone(16000))
    with open(env.p("t.txt"), "w") as f:
        f.write("ab cd")
    with open(env.p("file"), "w") as f:
        f.write("x")
    single = ["align", "--bundle", native, "--audio", env.p("a.wav"), "--transcript", env.p("t.txt"),
              "--out", env.p("o")]

    def with_arg(name, value):
        args = list(single)
        args[args.index(name) + 1] = value
        return args

    def batch(rows, bundle=native):
        name = "c%d.jsonl" % len(os.listdir(env.root))
        return ["align-batch", "--bundle", bundle, "--manifest", batch_manifest(env, rows, name), "--out", env.p("ob")]

    runner_path = fake_bundle(env, "runner-path", "gguf", runner_path="tools/" + red + "runner")
    model_id = fake_bundle(env, "model-id", "gguf", model_id=red + "tiny")
    with open(env.p("load.txt"), "w") as f:
        f.write("encoder load failed\n")
    folder = env.p("t\nx")
    os.makedirs(folder)
    bs_cr_vt = env.p("x\b\r\vy.wav")
    with open(bs_cr_vt, "w") as f:
        f.write("not audio")
    cases = [
        ("--audio", with_arg("--audio", env.p(red + "a.wav")), {},
         "audio file does not exist: " + env.p(shown + "a.wav")),
        ("--transcript", with_arg("--transcript", env.p(red + "t.txt")), {},
         "read transcript " + env.p(shown + "t.txt")),
        ("--bundle", with_arg("--bundle", env.p(red + "b")), {}, env.p(shown + "b")),
        ("--out", with_arg("--out", env.p("file", red + "o")), {"FAKE_TABLE": "auto"},
         "create output dir " + env.p("file", shown + "o")),
        ("--manifest", ["align-batch", "--bundle", native, "--manifest", env.p(red + "m.jsonl"), "--out", env.p("ob")],
         {}, "read batch manifest " + env.p(shown + "m.jsonl")),
        ("a batch item's audio", batch([{"id": "a", "audio": env.p(red + "a.wav"), "transcript_text": "ab"}]), {},
         "audio file does not exist: " + env.p(shown + "a.wav")),
        ("acoustic.runner_path", with_arg("--bundle", runner_path), {"KYO_ALIGNER_NATIVE_CTC_RUNNER": None},
         "tools/" + shown + "runner"),
        ("model_id", with_arg("--bundle", model_id), {"FAKE_STATUS": "1", "FAKE_STDERR": env.p("load.txt")},
         "native CTC runner failed for bundle " + shown + "tiny"),
        ("model_id, batch", batch([{"id": "a", "audio": env.p("a.wav"), "transcript_text": "ab"}], bundle=model_id),
         {"FAKE_STATUS": "1", "FAKE_STDERR": env.p("load.txt")},
         "native CTC batch runner failed for bundle " + shown + "tiny"),
        ("the batch work folder", batch([{"id": "a", "audio": env.p("a.wav"), "transcript_text": "ab"}]),
         {"TMPDIR": folder}, "batch work folder " + env.p("t\\nx") + "/kyo-aligner-batch-"),
        ("an argument", ["align", red], {}, "unexpected argument '" + shown + "' found"),
        ("an unknown subcommand", ["x" + red], {}, "unrecognized subcommand 'x" + shown + "'"),
        ("an unknown option", ["align", "--x" + red], {}, "unexpected argument '--x" + shown + "' found"),
        ("a switch's value", ["align-batch", "--srt=" + red], {}, "unexpected value '" + shown + "' for '--srt'"),
        ("KYO_ALIGNER_HEARTBEAT_MS", with_arg("--audio", env.p("none.wav")), {"KYO_ALIGNER_HEARTBEAT_MS": "1" + red},
         'KYO_ALIGNER_HEARTBEAT_MS="1' + shown + '" is not a whole number'),
        # ffmpeg passes a path's backspaces, carriage returns and vertical tabs.
        ("ffmpeg's own lines", with_arg("--audio", bs_cr_vt), {}, "x\\u{8}\\r\\u{b}y.wav: Invalid data found"),
    ]
    for label, args, extra, want in cases:
        rc, _, err = run(env, args, extra)
        check(rc != 0, f"{label}: status {rc}")
        check(want in err, f"{label}: stderr lacks {want!r}\nstderr: {err!r}")
        check(raw_controls(err) == [], f"{label}: raw control characters {raw_controls(err)} in {err!r}")


def alive(pid):
    """Whether a process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def wait_for(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.005)
    return cond()


def start(env, args, extra):
    e = env.base_env()
    e.update(extra)
    return subprocess.Popen([ALIGNER] + [str(a) for a in args], env=e, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)


def ended_by(p, sig, label):
    try:
        rc = p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        rc = p.wait()
    err = p.stderr.read().decode("utf-8", "replace")
    check(rc == -sig, f"{label}: status {rc}, expected death by signal {sig}\nstderr: {err}")


def case_signals(env):
    """kyo-aligner ended by a signal while its runner works or while it
    unpacks a bundle archive: no runner outlives it, and on SIGTERM, SIGINT
    and SIGHUP no work folder, cache lock or staging folder stays behind."""
    native = fake_bundle(env, "native", "gguf")
    # "INT to the group" is Ctrl-C in a terminal: the runner gets it too.
    for name in ("TERM", "INT", "HUP", "KILL", "INT to the group"):
        sig = getattr(signal, "SIG" + name.split()[0])
        pid_file = env.p(f"runner-{name.replace(' ', '-')}.pid")
        p = start(env, single_args(env, native, "s-" + name.replace(" ", "-")), {"FAKE_HANG": "60", "FAKE_PID": pid_file})
        if not wait_for(lambda: os.path.exists(pid_file), 30):
            p.kill()
            p.wait()
            check(False, f"SIG{name}: the runner did not start")
            continue
        runner = int(open(pid_file).read())
        check(any(n.startswith("kyo-aligner-ctc-") for n in env.leftovers()), f"SIG{name}: work folder in use")
        if name.endswith("group"):
            os.killpg(p.pid, sig)
        else:
            p.send_signal(sig)
        ended_by(p, sig, f"SIG{name} while the runner works")
        check(wait_for(lambda: not alive(runner), 10), f"SIG{name}: runner {runner} outlived kyo-aligner")
        if sig == signal.SIGKILL:
            for n in env.leftovers():
                shutil.rmtree(os.path.join(env.tmp, n))
        else:
            check(env.leftovers() == [], f"SIG{name}: left in TMPDIR: {env.leftovers()}")

    # An archive with many entries, so that unpacking it takes a while.
    archive = env.p("many.kyo")
    with tarfile.open(archive, "w", format=tarfile.USTAR_FORMAT) as t:
        t.add(native, arcname="bundle")
        pad = tarfile.TarInfo("bundle/pad")
        pad.type, pad.mode = tarfile.DIRTYPE, 0o755
        t.addfile(pad)
        for i in range(40000):
            t.addfile(tarfile.TarInfo(f"bundle/pad/{i}"))
    cache = env.p("cache")

    def unpacking(pid):
        names = os.listdir(cache) if os.path.isdir(cache) else []
        return any(n.endswith(".lock") for n in names) and any(n.endswith(f".{pid}.unpacking") for n in names)

    args = single_args(env, archive, "arch")
    # SIGTERM during the unpack (or, on a fast machine, just after it, while
    # the runner hangs): no lock and no staging folder stay.
    p = start(env, args, {"FAKE_HANG": "60", "FAKE_PID": env.p("arch.pid")})
    check(wait_for(lambda: unpacking(p.pid), 60), "no lock and staging folder seen during the unpack")
    p.send_signal(signal.SIGTERM)
    ended_by(p, signal.SIGTERM, "SIGTERM during the unpack")
    check(not [n for n in os.listdir(cache) if n.endswith((".lock", ".unpacking"))],
          f"left in the cache: {os.listdir(cache)}")
    check(env.leftovers() == [], f"left in TMPDIR: {env.leftovers()}")
    for n in os.listdir(cache):
        shutil.rmtree(os.path.join(cache, n))

    # The lock and staging folder of a process that died without cleaning up:
    # taken over and removed at once, not after 30 minutes.
    st = os.stat(archive)
    key = hashlib.sha256(os.path.realpath(archive).encode() + b"\0" + st.st_size.to_bytes(8, "little") + b"\0" +
                         str(st.st_mtime_ns).encode()).hexdigest()
    gone = subprocess.Popen(["true"])
    gone.wait()
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()
    os.makedirs(os.path.join(cache, key + ".lock"))
    with open(os.path.join(cache, key + ".lock", "holder"), "w") as f:
        f.write(f"{gone.pid}\n{boot}\n{os.readlink('/proc/self/ns/pid')}\n")
    os.makedirs(os.path.join(cache, f"{key}.{gone.pid}.unpacking", "bundle"))
    t0 = time.monotonic()
    expect(env, args, 0, {"FAKE_TABLE": "auto"}, stdout_re=SUMMARY, label="archive after a dead holder")
    check(time.monotonic() - t0 < 60, "no wait for the lock of a dead process")
    check(os.listdir(cache) == [key], f"cache: {os.listdir(cache)}")


# ---- the real runner -------------------------------------------------------

def make_real_bundle(env, name="bundle", size="tiny", runtime_backend="cpu", frame_shift_ms=None, broken=None,
                     max_cells=None):
    """`broken`: a model file cut to 100 bytes (its digest still listed)."""
    model = env.p("model-" + size)
    if not os.path.exists(model):
        subprocess.run(["/usr/bin/python3", MODEL_TOOL, "make", model, "--size", size], check=True)
    root = env.p(name)
    os.makedirs(root, exist_ok=True)
    for f in ("encoder.gguf", "projection.gguf", "detok.bin"):
        shutil.copy(os.path.join(model, f), os.path.join(root, f))
    if broken:
        os.truncate(os.path.join(root, broken), 100)
    acoustic = {"backend": "gguf", "encoder_path": "encoder.gguf", "projection_path": "projection.gguf",
                "detok_path": "detok.bin"}
    if runtime_backend:
        acoustic["runtime_backend"] = runtime_backend
    manifest = {
        "schema_version": "1", "model_id": "tiny-" + size, "family": "wav2vec2", "runtime": "kyo-aligner",
        "task": "word_alignment", "sample_rate": 16000, "acoustic": acoustic,
        "tokenizer": {"tokenizer_type": "ctc_detok", "token_table": "detok.bin", "blank_token": "<b>"},
        # tiny: 20 samples per frame; base: 320.
        "alignment": {"frame_shift_ms": frame_shift_ms or (1.25 if size == "tiny" else 20.0),
                      **({"max_alignment_cells": max_cells} if max_cells else {})},
        "files": [{"path": f, "sha256": hashlib.sha256(open(os.path.join(root, f), "rb").read()).hexdigest(),
                   "required": True} for f in ("encoder.gguf", "projection.gguf", "detok.bin")],
    }
    write_json(os.path.join(root, "manifest.json"), manifest)
    return root


def model_audio(env, name, n, seed=7, kind="wav16"):
    path = env.p(name)
    subprocess.run(["/usr/bin/python3", MODEL_TOOL, "audio", path, str(n), "--seed", str(seed), "--kind", kind],
                   check=True)
    return path


def runner_wrapper(env, sleep=None, cpu=None, empty_audio=False):
    """A logging wrapper around the real runner, so starts can be counted;
    with `cpu` the runner runs on that processor of qemu-user; with
    `empty_audio` the audio.f32 files it is given are emptied first, so that
    the runner rejects them."""
    path = os.path.join(env.bin, "real_runner")
    qemu = ""
    if cpu:
        qemu = shutil.which("qemu-x86_64")
        check(qemu is not None, "qemu-x86_64 is missing: scripts/setup installs Debian's qemu-user")
        qemu = f'"{qemu or "qemu-x86_64"}" -cpu {cpu} '
    with open(path, "w") as f:
        f.write("#!/bin/bash\n")
        f.write(f'echo "$(basename "$0") $*" >>"{env.log}"\n')
        if sleep:
            f.write(f"sleep {sleep}\n")
        if empty_audio:
            f.write('for a in "$@"; do case "$a" in\n'
                    '  */audio.f32) : >"$a" ;;\n'
                    '  */batch.tsv) for f in "$(dirname "$a")"/item-*/audio.f32; do [ -e "$f" ] && : >"$f"; done ;;\n'
                    'esac; done\n')
        f.write(f'exec {qemu}"{RUNNER}" "$@"\n')
    os.chmod(path, 0o755)
    return {"KYO_ALIGNER_NATIVE_CTC_RUNNER": path}


def word_times(path):
    return [(w["word"], w["start"], w["end"]) for w in read_json(path)["words"]] if "words" in read_json(path) \
        else read_json(path)


def same_words(a, b, label):
    wa, wb = read_json(a), read_json(b)
    check(wa == wb, f"{label}: {a} and {b} differ\n{wa}\n{wb}")


def case_real_single(env):
    bundle = make_real_bundle(env)
    audio = model_audio(env, "a.wav", 24000)
    tpath = env.p("t.txt")
    with open(tpath, "w") as f:
        f.write("abc de fig")
    base = ["align", "--bundle", bundle, "--audio", audio, "--transcript", tpath]
    wrap = runner_wrapper(env)
    summary = r"^kyo-aligner align ok: words=3 duration_sec=1\.500 rtf=\d+\.\d{4}$"
    expect(env, base + ["--out", env.p("fused"), "--srt", "--vtt"], 0, wrap, stdout_re=summary, fake=False,
           label="fused")
    check(len(env.runs()) == 1 and "--align-only" in env.runs()[0], f"fused start: {env.runs()}")
    env.clear_runs()
    expect(env, base + ["--out", env.p("logits"), "--srt", "--vtt"], 0,
           dict(wrap, KYO_ALIGNER_NATIVE_CTC_FUSED_ALIGN="false"), stdout_re=summary, fake=False, label="logits")
    check(len(env.runs()) == 1 and "--logits-out" in env.runs()[0], f"logits start: {env.runs()}")
    fused, logits = read_json(env.p("fused", "alignment.json")), read_json(env.p("logits", "alignment.json"))
    check(fused["backend"] == "native-ctc-cpu" and logits["backend"] == "native-ctc-cpu", "labels")
    fw, lw = fused["words"], logits["words"]
    check(len(fw) == 3 and [(w["word"], w["start"], w["end"]) for w in fw] ==
          [(w["word"], w["start"], w["end"]) for w in lw], f"fused and logits roads agree:\n{fw}\n{lw}")
    for a, b in zip(fw, lw):
        check(abs(a["confidence"] - b["confidence"]) < 1e-4, f"confidence {a} {b}")
    for f in ("aligned.srt", "aligned.vtt"):
        check(open(env.p("fused", f)).read() == open(env.p("logits", f)).read(), f"{f} agree")

    # The runner's own table as a handoff: no runner start, same timings.
    pcm = env.p("a.f32")
    subprocess.run(["/usr/bin/python3", MODEL_TOOL, "audio", pcm, "24000", "--kind", "f32"], check=True)
    ids = env.p("ids.i32")
    tokens = ["<b>", "a", "b", "c", " ", "d", "e", "\u00e9", "f", "g", "i", "h"]
    target = [tokens.index(c) for c in "abc de fig"]
    with open(ids, "wb") as f:
        f.write(struct.pack("<%di" % len(target), *target))
    table = env.p("handoff.tsv")
    subprocess.run([RUNNER, "--backend", "cpu", "--align-target-ids", ids, "--align-out", table, "--align-only",
                    os.path.join(bundle, "encoder.gguf"), os.path.join(bundle, "projection.gguf"),
                    os.path.join(bundle, "detok.bin"), pcm, "24000", env.p("x.txt")], check=True, capture_output=True)
    env.clear_runs()
    expect(env, base + ["--ctc-alignment", table, "--out", env.p("handoff")], 0, wrap, stdout_re=summary, fake=False,
           label="handoff")
    check(env.runs() == [], "no runner start with a handoff table")
    hand = read_json(env.p("handoff", "alignment.json"))
    check(hand["backend"] == "zorva-ctc-handoff", "handoff label")
    check([(w["start"], w["end"]) for w in hand["words"]] == [(w["start"], w["end"]) for w in fw],
          "handoff agrees with the fused run")
    check(hand["warnings"] == ["CTC alignment handoff supplied; acoustic model inference was skipped"],
          f"handoff warnings: {hand['warnings']}")

    # A frame shift that does not fit the model (20 ms for 1.25 ms frames): both
    # runner roads are refused with the figures before any start, a handoff
    # table gets a warning.
    wrong = make_real_bundle(env, "wrong", frame_shift_ms=20)
    unfit = ("Error: 1199 CTC frames of 20 ms cover 23.980 s but the audio lasts 1.500 s: "
             "alignment.frame_shift_ms of bundle tiny-tiny does not fit its acoustic model\n")
    wrong_args = ["align", "--bundle", wrong, "--audio", audio, "--transcript", tpath]
    for road, extra in (("fused", {}), ("logits", {"KYO_ALIGNER_NATIVE_CTC_FUSED_ALIGN": "false"})):
        env.clear_runs()
        _, err = expect(env, wrong_args + ["--out", env.p("wrong-" + road)], 1, dict(wrap, **extra), fake=False,
                        label="unfit frame shift, " + road)
        check(err == unfit, f"{road}: {err!r}")
        check(not os.path.exists(env.p("wrong-" + road)), f"{road}: nothing written")
        check(env.runs() == [], f"unfit frame shift, {road}: no start: {env.runs()}")
    manifest = batch_manifest(env, [{"id": "a", "audio": audio, "transcript_path": tpath}], "wrong.jsonl")
    env.clear_runs()
    _, err = expect(env, ["align-batch", "--bundle", wrong, "--manifest", manifest, "--out", env.p("wrong-batch")], 1,
                    wrap, fake=False, label="unfit frame shift, batch")
    check(err == 'Error: batch item "a" (manifest line 1)\n\nCaused by:\n    ' + unfit[len("Error: "):],
          f"batch: {err!r}")
    check(env.runs() == [], f"unfit frame shift, batch: no start: {env.runs()}")
    # A frame shift smaller than the model's (0.5 ms for 1.25 ms frames) and a
    # bound that the frames it makes one assume pass: the frame shift does not
    # fit, said before any start; "too large" would send the user to the bound. With
    # the model's own shift the same bound is refused before any start, in
    # a batch naming the item.
    for shift, status in ((0.5, "unfit"), (1.25, "too large")):
        bounded = make_real_bundle(env, "bounded-%s" % shift, frame_shift_ms=shift, max_cells=20000)
        manifest = batch_manifest(env, [{"id": "a", "audio": audio, "transcript_path": tpath}], "bounded.jsonl")
        for command in ("align", "align-batch"):
            args = (["align", "--bundle", bounded, "--audio", audio, "--transcript", tpath] if command == "align" else
                    ["align-batch", "--bundle", bounded, "--manifest", manifest])
            env.clear_runs()
            _, err = expect(env, args + ["--out", env.p("bounded")], 1, wrap, fake=False,
                            label=f"{shift} ms frames, a small bound, {command}")
            if status == "unfit":
                head = "Error: " if command == "align" else \
                    'Error: batch item "a" (manifest line 1)\n\nCaused by:\n    '
                check(err == head + "1199 CTC frames of 0.5 ms cover 0.600 s but the audio lasts 1.500 s: "
                      "alignment.frame_shift_ms of bundle tiny-tiny does not fit its acoustic model\n",
                      f"{shift} ms, {command}: {err!r}")
                check("too large" not in err, f"{shift} ms, {command}: {err!r}")
                check(env.runs() == [], f"{shift} ms, {command}: no start: {env.runs()}")
            else:
                head = "Error: " if command == "align" else \
                    'Error: batch item "a" (manifest line 1)\n\nCaused by:\n    '
                check(err.startswith(head + "alignment matrix too large: at least "), f"{command}: {err!r}")
                check(env.runs() == [], f"{shift} ms, {command}: no start: {env.runs()}")
    expect(env, wrong_args + ["--ctc-alignment", table, "--out", env.p("wrong-handoff")], 0, wrap, fake=False,
           label="unfit frame shift, handoff")
    check(read_json(env.p("wrong-handoff", "alignment.json"))["warnings"] == [
        "1199 CTC frames of 20 ms cover 23.980 s but the audio lasts 1.500 s; alignment.frame_shift_ms may not "
        "fit the acoustic model; output timings may be wrong",
        "CTC alignment handoff supplied; acoustic model inference was skipped"], "handoff warning")


def case_real_batch(env):
    bundle = make_real_bundle(env)
    a = model_audio(env, "a.wav", 24000, seed=3)
    b = model_audio(env, "b.wav", 40000, seed=4)
    c = env.p("c.flac")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=330:duration=1.2:sample_rate=44100", "-ac", "2", c], check=True)
    rows = [
        {"id": "wav", "audio": a, "transcript_text": "abc de"},
        {"id": "window", "audio": b, "transcript_text": "fig", "audio_start_sec": 0.5, "audio_end_sec": 1.75},
        {"id": "converted", "audio": c, "transcript_text": "hi fe"},
    ]
    m = batch_manifest(env, rows)
    wrap = runner_wrapper(env)
    out, err = expect(env, ["align-batch", "--bundle", bundle, "--manifest", m, "--out", env.p("out")], 0, wrap,
                      stdout_re=r"^kyo-aligner align-batch ok: items=3 words=5 duration_sec=3\.950 rtf=\d+\.\d{4}$",
                      stderr_has=["kyo-aligner native CTC batch progress: 3/3 items completed\n",
                                  "omni ctc backend: cpu\n", "kyo-aligner native CTC model loaded\n"],
                      fake=False, label="batch")
    runs = env.runs()
    check(len(runs) == 1 and "--batch-manifest" in runs[0], f"one runner start: {runs}")
    # Every item folder equals a single run of the same item (the window starts at 0.5 s).
    for item in rows:
        if "audio_start_sec" in item:
            continue
        t = env.p(item["id"] + ".txt")
        with open(t, "w") as f:
            f.write(item["transcript_text"])
        expect(env, ["align", "--bundle", bundle, "--audio", item["audio"], "--transcript", t, "--out",
                     env.p("single", item["id"])], 0, wrap, fake=False, label="single " + item["id"])
        for f in ("words.json", "alignment.json"):
            same_words(env.p("out", item["id"], f), env.p("single", item["id"], f), item["id"])
    win = read_json(env.p("out", "window", "alignment.json"))
    check(all(0.5 <= w["start"] <= w["end"] <= 2.5 for w in win["words"]), f"window offsets: {win['words']}")

    # Heartbeat lines with a slow runner start.
    out, err = expect(env, ["align-batch", "--bundle", bundle, "--manifest", m, "--out", env.p("hb")], 0,
                      dict(runner_wrapper(env, sleep=2.2), KYO_ALIGNER_HEARTBEAT_MS="1000"), fake=False,
                      label="heartbeat")
    check(re.search(r"^kyo-aligner heartbeat: phase=acoustic items=0/3 work=\d+ elapsed_ms=\d+$", err, re.M)
          is not None, f"heartbeat line: {err}")


def case_real_negative(env):
    bundle = make_real_bundle(env, runtime_backend=None)
    audio = model_audio(env, "a.wav", 16000)
    tpath = env.p("t.txt")
    with open(tpath, "w") as f:
        f.write("abc")
    args = ["align", "--bundle", bundle, "--audio", audio, "--transcript", tpath, "--out", env.p("o")]
    # A GPU by PCI address that this machine does not have.
    expect(env, args, 1, dict(runner_wrapper(env), KYO_ALIGNER_DEVICE_PCI_ID="0000:7f:1f.7",
                              KYO_ALIGNER_RUNTIME_BACKEND="vulkan", GGML_VK_VISIBLE_DEVICES="0"),
           stderr_has=["Error: requested physical Vulkan CTC device could not run alignment\n"], fake=False,
           label="missing GPU")
    check(len(env.runs()) == 1, f"no second start after a failed PCI run: {env.runs()}")
    check(not os.path.exists(env.p("o")), "nothing written")
    rc, out, err = run(env, [], fake=False)
    check(rc == 2 and out == "" and "align-batch" in err, f"no arguments: {rc} {out!r} {err!r}")

    # On a processor with AVX but without AVX2 (qemu's Sandy Bridge) the
    # runner refuses to start; the user reads its reason, for one item and
    # for a batch, and nothing of the runner's own lines.
    sandy = runner_wrapper(env, cpu="SandyBridge")
    refused = ("native CTC runner failed for bundle tiny-tiny with status exit status: 2; errors: kyo-aligner "
               "native CTC error: no compute backend can be started: this processor lacks AVX2 FMA F16C BMI2, "
               "which the runner's CPU code needs\n")
    env.clear_runs()
    expect(env, args, 1, sandy, stderr_has=["Error: " + refused], stderr_not=["this program's", "qemu"], fake=False,
           label="align on Sandy Bridge")
    check(len(env.runs()) == 1, f"the fused start only (a logits run would be refused the same way): {env.runs()}")
    m = batch_manifest(env, [{"id": "a", "audio": audio, "transcript_text": "abc"},
                             {"id": "b", "audio": audio, "transcript_text": "ab"}])
    env.clear_runs()
    _, err = expect(env, ["align-batch", "--bundle", bundle, "--manifest", m, "--out", env.p("ob")], 1, sandy,
                    stderr_has=[refused.split("errors: ")[1],
                                "kyo-aligner native CTC batch runner exited unsuccessfully: exit status: 2; ",
                                "Error: native CTC batch runner failed for bundle tiny-tiny with status exit status: "
                                "2; the reason shown above would stop each item alone the same way\n"],
                    stderr_not=["this program's"], fake=False, label="align-batch on Sandy Bridge")
    check(err.count("no compute backend") == 1 and len(env.runs()) == 1, f"once, one start: {env.runs()} {err}")
    check(not os.path.exists(env.p("ob")), "nothing written")

    # A bundle whose encoder will not load, in folders whose names hold the
    # words of other reasons: the runner quotes the path, and only its own
    # message gives the reason.
    broken = make_real_bundle(env, name=os.path.join("Out of Memory", "Bad Audio Project"), broken="encoder.gguf")
    args_broken = ["align", "--bundle", broken, "--audio", audio, "--transcript", tpath, "--out", env.p("o")]
    env.clear_runs()
    _, err = expect(env, args_broken, 1, runner_wrapper(env), fake=False,
                    stderr_has=["errors: kyo-aligner native CTC error: model load failed\n"],
                    stderr_not=["audio input was rejected", "memory allocation failed"], label="encoder in a named folder")
    check(len(env.runs()) == 1, f"one start: {env.runs()}")

    # Audio the runner rejects, in a work folder whose name is not UTF-8 and
    # holds the words of another reason: the runner's own words give the reason.
    odd_tmp = os.path.join(os.fsencode(env.root), b"t\xff failed to allocate")
    os.makedirs(odd_tmp)
    rejected = dict(runner_wrapper(env, empty_audio=True), TMPDIR=os.fsdecode(odd_tmp))
    _, err = expect(env, args, 1, rejected, fake=False,
                    stderr_has=["errors: kyo-aligner native CTC error: audio input was rejected\n"],
                    stderr_not=["memory allocation failed"], label="audio rejected, odd work folder")
    check(os.listdir(odd_tmp) == [], f"left in the odd work folder: {os.listdir(odd_tmp)}")
    # Batch ids that read like reasons never hide the runner's words.
    write_wav16(env.p("a44.wav"), tone(44100, 44100), rate=44100)
    for item_id in ("bad pcm", "encoder load failed", "a"):
        m = batch_manifest(env, [{"id": item_id, "audio": env.p("a44.wav"), "transcript_text": "abc"}], "ids.jsonl")
        env.clear_runs()
        _, err = expect(env, ["align-batch", "--bundle", bundle, "--manifest", m, "--out", env.p("oi")], 1,
                        runner_wrapper(env, empty_audio=True), fake=False,
                        stderr_has=["kyo-aligner native CTC error: audio input was rejected\n",
                                    "exit status: 1; unclassified stderr lines=0\n",
                                    "errors: kyo-aligner native CTC error: audio input was rejected\n"],
                        stderr_not=["model load failed"], label=f"batch id {item_id!r}, audio rejected")


def main():
    global ALIGNER, RUNNER, SHIM
    ap = argparse.ArgumentParser()
    ap.add_argument("case")
    ap.add_argument("--aligner", required=True)
    ap.add_argument("--runner")
    ap.add_argument("--shim", help="the file-call shim (tests/tools/file_call_shim.cpp)")
    a = ap.parse_args()
    ALIGNER, RUNNER, SHIM = a.aligner, a.runner, a.shim
    with tempfile.TemporaryDirectory(prefix="kyo-aligner-e2e-") as root:
        env = Env(root)
        globals()["case_" + a.case](env)
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
