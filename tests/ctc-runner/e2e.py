"""End-to-end tests of kha_omni_ctc_transcribe against generated tiny models.

    e2e.py CASE --runner PATH [--pci-runner PATH]

Each case makes its own temporary folder, generates the model files it needs
(w2v2_model.py), runs the real program and checks files, lines and statuses
against the numpy reference of the same network.
"""
import argparse
import itertools
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import w2v2_model as wm  # noqa: E402
import unloadable_models  # noqa: E402  (tests/tools, on the path through w2v2_model)

RUNNER = None
PCI_RUNNER = None
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)


def run(args, env=None, runner=None, timeout=300):
    e = dict(os.environ)
    e.pop("KHA_OMNI_PROGRESS", None)
    e.setdefault("GGML_VK_VISIBLE_DEVICES", "")
    if env:
        e.update(env)
    p = subprocess.run([runner or RUNNER] + [str(a) for a in args], capture_output=True, env=e, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def expect(args, status, stderr=None, stdout_re=None, env=None, runner=None, label=None, timeout=300):
    rc, out, err = run(args, env, runner, timeout)
    label = label or " ".join(str(a) for a in args)[:160]
    check(rc == status, f"{label}: status {rc} != {status} (stderr {err!r})")
    if stderr is not None:
        check(err == stderr, f"{label}: stderr {err!r} != {stderr!r}")
    if stdout_re is not None:
        check(re.search(stdout_re, out, re.M) is not None, f"{label}: stdout {out!r} !~ {stdout_re!r}")
    return rc, out, err


class Model:
    def __init__(self, root, name, cfg=None, conv="f16", seed=1, skip=(), mutate=None, matrix_type="f32",
                 proj_vocab_key=None, keys=True, types=None):
        self.dir = os.path.join(root, name)
        self.cfg = dict(cfg or wm.TINY)
        self.w = wm.make_weights(self.cfg, seed)
        if mutate:
            mutate(self.w)
        wm.write_model(self.dir, self.cfg, self.w, conv=conv, skip=set(skip), matrix_type=matrix_type, keys=keys,
                       types=types)
        if proj_vocab_key is not None:
            pw = wm.GgufWriter()
            pw.add_u32("ctc.target_vocab_size", proj_vocab_key)
            pw.add_tensor("final_proj.weight", self.w["final_proj.weight"])
            pw.add_tensor("final_proj.bias", self.w["final_proj.bias"])
            pw.write(self.proj)
        self.graph_conv = conv == "f16"

    enc = property(lambda s: os.path.join(s.dir, "encoder.gguf"))
    proj = property(lambda s: os.path.join(s.dir, "projection.gguf"))
    detok = property(lambda s: os.path.join(s.dir, "detok.bin"))

    def files(self):
        return [self.enc, self.proj, self.detok]

    def reference(self, samples):
        return wm.reference_logits(self.cfg, self.w, samples, self.graph_conv)

    def table(self):
        t = wm.DETOK + [b"t%d" % i for i in range(len(wm.DETOK), self.cfg["vocab"])]
        return t


def audio(root, name, n, seed=7):
    s = wm.test_audio(n, seed)
    path = os.path.join(root, name)
    s.astype("<f4").tofile(path)
    return path, s


# ------------------------------------------------------------ references

def greedy(logits, blank, bias=0.0, eps=0.0):
    ids, prev = [], -1
    for row in logits.astype(np.float32):
        best, best_id = np.float32(-3.4028235e38), 0
        for v, x in enumerate(row):
            s = np.float32(x + np.float32(bias)) if v == blank else x
            if s > np.float32(best + np.float32(eps)):
                best, best_id = s, v
        if best_id != blank and best_id != prev:
            ids.append(best_id)
        prev = best_id
    return ids


def frame_ids(logits, blank, bias=0.0, eps=0.0):
    out = []
    for row in logits.astype(np.float32):
        best = np.float32(row[0] + np.float32(bias)) if blank == 0 else row[0]
        best_id = 0
        for v in range(1, len(row)):
            s = np.float32(row[v] + np.float32(bias)) if v == blank else row[v]
            if s > np.float32(best + np.float32(eps)):
                best, best_id = s, v
        out.append(best_id)
    return out


def decode_text(table, ids):
    b = b"".join(table[i] for i in ids if 0 <= i < len(table))
    # longest well-formed UTF-8 prefix
    for cut in range(len(b), -1, -1):
        try:
            return b[:cut].decode("utf-8").encode("utf-8")
        except UnicodeDecodeError:
            continue
    return b""


def brute_force_viterbi(logits, blank, targets):
    """Best CTC path by enumerating every path (tiny inputs only)."""
    T = logits.shape[0]
    S = 2 * len(targets) + 1
    label = [blank if s % 2 == 0 else targets[s // 2] for s in range(S)]
    best, best_path = -math.inf, None
    for start in (0, 1):
        for steps in itertools.product((0, 1, 2), repeat=T - 1):
            s, path, ok = start, [start], True
            for d in steps:
                n = s + d
                if n >= S or (d == 2 and (label[n] == blank or label[n] == label[s])):
                    ok = False
                    break
                s = n
                path.append(s)
            if not ok or s < S - 2:
                continue
            score = sum(float(logits[t, label[path[t]]]) for t in range(T))
            if score > best:
                best, best_path = score, path
    return best_path


def table_from_path(logits, targets, blank, path):
    lg = logits.astype(np.float64)
    m = lg.max(1, keepdims=True)
    lp = lg - (m + np.log(np.exp(lg - m).sum(1, keepdims=True)))
    label = [blank if s % 2 == 0 else targets[s // 2] for s in range(2 * len(targets) + 1)]
    mean = np.mean([lp[t, label[s]] for t, s in enumerate(path)])
    spans = []
    for j, tok in enumerate(targets):
        fr = [t for t, s in enumerate(path) if s == 2 * j + 1]
        ml = np.mean([lp[t, tok] for t in fr])
        spans.append((j, tok, fr[0], fr[-1] + 1, min(1.0, math.exp(ml)), ml))
    return mean, spans


def parse_table(path):
    lines = open(path, "rb").read().decode().split("\n")
    check(lines[-1] == "", "table ends with a line feed")
    head = lines[0].split("\t")
    check(head[0] == "kyo_align_ctc_v1" and head[1] == "frames" and head[3] == "states"
          and head[5] == "path_mean_log_prob", f"table header {lines[0]!r}")
    check(lines[1] == "token_index\ttoken_id\tstart_frame\tend_frame\tconfidence\tmean_log_prob", "column line")
    rows = [r.split("\t") for r in lines[2:-1]]
    return int(head[2]), int(head[4]), float(head[6]), [
        (int(r[0]), int(r[1]), int(r[2]), int(r[3]), float(r[4]), float(r[5])) for r in rows]


def read_f32(path, vocab):
    return np.fromfile(path, dtype="<f4").reshape(-1, vocab)


def read_i32(path):
    return list(np.fromfile(path, dtype="<i4"))


TAIL = (r"samples=(\d+) frames=(\d+) vocab=(\d+) ids=(\d+) bytes=(\d+) ctc_blank_bias=(-?[\d.]+) "
        r"ctc_argmax_tie_eps=([\d.]+) total_ms=[\d.]+ normalize_ms=[\d.]+ feature_ms=[\d.]+ frontend_ms=[\d.]+ "
        r"pos_ms=[\d.]+ encoder_ctc_ms=[\d.]+ decode_ms=[\d.]+ -> (.*)$")


# ------------------------------------------------------------ cases

def case_cli(tmp):
    usage = "usage: kha_omni_ctc_transcribe [--backend cpu|gpu|auto]"
    rc, out, err = expect([], 0)
    check(out.startswith(usage) and out.count("\n") == 2 and out.splitlines()[1].startswith("batch manifest: id,"),
          "usage text")
    expect(["--backend", "gpu"], 0, stdout_re="^usage: ")
    expect(["a", "b", "c", "d", "e"], 1, stdout_re="^usage: ")
    expect(["a", "b", "c", "d", "e", "f", "--ids-out"], 1, stdout_re="^usage: ")
    expect(["--batch-manifest", "m.tsv", "a", "b"], 1, stdout_re="^usage: ")
    expect(["--list-physical-gpus", "a"], 1, stdout_re="^usage: ")
    expect(["--list-physical-gpus"], 0, stderr="")
    expect(["--backend", "tpu"], 1, stderr="unknown backend tpu\n")
    expect(["--ctc-argmax-tie-eps=-1", "a"], 1, stderr="bad CTC argmax tie eps\n")
    expect(["--align-max-cells", "0", "a"], 1, stderr="bad align max cells\n")
    expect(["--align-max-cells=many", "a"], 1, stderr="bad align max cells\n")
    expect(["--device-index", "x"], 1, stderr="bad device index\n")
    expect(["--ctc-blank-bias", "b"], 1, stderr="bad CTC blank bias\n")
    six = ["enc", "proj", "detok", "pcm", "10", "out"]
    expect(["--device-pci-id", "0000:01:00.0"] + six, 1, stderr="--device-pci-id requires --backend gpu\n")
    expect(["--backend", "cpu", "--device-pci-id", "0000:01:00.0"] + six, 1,
           stderr="--device-pci-id requires --backend gpu\n")
    expect(["--backend", "gpu", "--device-pci-id", "0000:01:20.0"] + six, 2,
           stderr="requested Vulkan PCI device is unavailable or ambiguous\n")
    expect(["--backend", "gpu", "--device-pci-id=0000:01:00.0"] + six, 2,
           stderr="requested Vulkan PCI device is unavailable or ambiguous\n")
    expect(["--align-out", "a.tsv"] + six, 1, stderr="--align-target-ids and --align-out must be used together\n")
    expect(["--align-target-ids", "t"] + six, 1, stderr="--align-target-ids and --align-out must be used together\n")
    expect(["--batch-manifest", "m", "--align-target-ids", "t", "--align-out", "o", "e", "p", "d"], 1,
           stderr="single-item native forced alignment options cannot be used with --batch-manifest\n")
    expect(["--align-only"] + six, 1, stderr="--align-only requires --align-target-ids and --align-out\n")
    expect(["--align-only", "--align-target-ids", "t", "--align-out", "o", "--ids-out", "i"] + six, 1,
           stderr="--align-only cannot be used with --ids-out\n")
    expect(["--batch-manifest", "m", "--align-only", "--ids-out", "i", "e", "p", "d"], 1,
           stderr="--align-only cannot be used with --ids-out\n")

    # Failures that need model files, in the order of the run.
    m = Model(tmp, "m")
    pcm, _ = audio(tmp, "a.f32", 800)
    out = os.path.join(tmp, "out.txt")
    good = m.files() + [pcm, 800, out]
    missing = os.path.join(tmp, "missing")
    nodir = os.path.join(tmp, "no", "such")
    for v, note in (("YES", True), ("true", True), ("on", False), ("Yes", False)):
        expect(good, 0, stderr="omni ctc cpu accel: GGML_USE_BLAS is not available in this build\n" if note else "",
               env={"KHA_OMNI_CPU_BLAS": v}, label=f"KHA_OMNI_CPU_BLAS={v}")
    no_file = f"cannot load model file {missing}: cannot open: No such file or directory\n"
    expect([missing, m.proj, m.detok, pcm, 800, out], 1, stderr=no_file + "encoder load failed\n")
    expect([m.enc, missing, m.detok, pcm, 800, out], 1, stderr=no_file + "projection load failed\n")
    expect([m.enc, m.proj, missing, pcm, 800, out], 1,
           stderr=f"cannot read {missing}: cannot open: No such file or directory\ndetok load failed\n")
    # Model files that are not whole regular files fail at load, at once: a
    # FIFO that nothing writes, a device, a file cut inside its last tensor.
    fifo = os.path.join(tmp, "fifo.gguf")
    os.mkfifo(fifo)
    for name, path in (("encoder", m.enc), ("projection", m.proj)):
        cut = os.path.join(tmp, "cut-" + name + ".gguf")
        with open(path, "rb") as f:
            data = f.read()
        with open(cut, "wb") as f:
            f.write(data[:-40])
        for bad, reason in ((fifo, "not a regular file\n"), ("/dev/zero", "not a regular file\n"),
                            (cut, "short read of tensor ")):
            files = [bad, m.proj] if name == "encoder" else [m.enc, bad]
            _, _, err = expect(files + [m.detok, pcm, 800, out], 1, timeout=30, label=f"{name} {bad}")
            check(err.startswith(f"cannot load model file {bad}: {reason}") and err.endswith(f"\n{name} load failed\n")
                  and err.count("\n") == 2, f"{name} {bad}: stderr {err!r}")
    for bad in ("0", "-4", "12x", "", "2147483648"):
        expect(m.files() + [pcm, bad, out], 1, stderr="bad sample count\n")
    # The audio file is checked before the model loads (a missing encoder is not reached).
    fifo = os.path.join(tmp, "fifo.f32")
    os.mkfifo(fifo)
    for files in (m.files(), [missing, m.proj, m.detok]):
        expect(files + [pcm, 801, out], 1, stderr=f"bad pcm: {pcm} holds 800 float32 samples, 801 asked\n")
        expect(files + [missing, 10, out], 1, stderr=f"bad pcm: cannot open {missing}: No such file or directory\n")
        expect(files + [fifo, 10, out], 1, stderr=f"bad pcm: {fifo} is not a regular file\n")
    # An audio path with control characters is shown escaped: each line stays one line.
    odd = os.path.join(tmp, "pcm\nomni ctc loaded: forged\x1b")
    os.mkdir(odd)
    odd_pcm = os.path.join(odd, "a\r.f32")
    shutil.copy(pcm, odd_pcm)
    shown = lambda path: path.replace("\n", "\\n").replace("\r", "\\r").replace("\x1b", "\\x1b")  # noqa: E731
    expect(m.files() + [odd_pcm, 801, out], 1, stderr=f"bad pcm: {shown(odd_pcm)} holds 800 float32 samples, 801 asked\n")
    expect(m.files() + [odd_pcm + "\t", 10, out], 1,
           stderr=f"bad pcm: cannot open {shown(odd_pcm)}\\t: No such file or directory\n")
    expect(m.files() + [odd, 10, out], 1, stderr=f"bad pcm: {shown(odd)} is not a regular file\n")
    expect(m.files() + [pcm, 800, nodir], 1, stderr="bad output\n")
    expect(["--logits-out", nodir] + good, 1, stderr="bad logits output\n")
    expect(["--frame-ids-out", nodir] + good, 1, stderr="bad frame ids output\n")
    expect(["--ids-out", nodir] + good, 1, stderr="bad ids output\n")
    ids6 = os.path.join(tmp, "six.i32")
    open(ids6, "wb").write(b"\0" * 6)
    empty = os.path.join(tmp, "empty.i32")
    open(empty, "wb").close()
    big = os.path.join(tmp, "big.i32")
    np.array([m.cfg["vocab"]], dtype="<i4").tofile(big)
    ok_ids = os.path.join(tmp, "ok.i32")
    np.array([1, 2], dtype="<i4").tofile(ok_ids)
    al = os.path.join(tmp, "al.tsv")
    expect(["--align-target-ids", ids6, "--align-out", al] + good, 1, stderr="bad alignment target ids\n")
    expect(["--align-target-ids", missing, "--align-out", al] + good, 1, stderr="bad alignment target ids\n")
    expect(["--align-target-ids", empty, "--align-out", al] + good, 1,
           stderr="native CTC alignment failed: empty CTC target\n")
    expect(["--align-target-ids", big, "--align-out", al] + good, 1,
           stderr="native CTC alignment failed: target id outside vocab\n")
    expect(["--align-target-ids", ok_ids, "--align-out", al, "--align-max-cells", "5"] + good, 1,
           stderr="native CTC alignment failed: CTC alignment matrix too large\n")
    expect(["--align-target-ids", ok_ids, "--align-out", nodir] + good, 1, stderr="bad alignment output\n")
    check(not os.path.exists(al), "no table after a failed alignment")
    # Audio too short for the feature extractor: an input error, not a model fault.
    expect(m.files() + [pcm, 9, out], 1, stderr="audio too short: feature layer 0 gets 9 frames but needs at least 10\n")
    expect(m.files() + [pcm, 10, out], 1, stderr="audio too short: feature layer 1 gets 1 frames but needs at least 3\n")
    # A manifest that cannot be opened, and a bad row.
    expect(["--batch-manifest", missing] + m.files(), 1, stderr="bad batch manifest\n")
    man = os.path.join(tmp, "bad.tsv")
    open(man, "w").write("a\tb\t1\n")
    expect(["--batch-manifest", man] + m.files(), 1,
           stderr="bad batch manifest line 1: expected 5, 6, 7, 8, or 9 tab-separated fields\nbad batch manifest\n")
    # A manifest past its bounds is refused once they are reached, read no
    # further: a line that never ends (a device), a file of more than 64 MiB,
    # more than 1048576 rows. A line of 1 MiB and 1048576 rows are taken.
    MiB = 1 << 20
    big = os.path.join(tmp, "big.tsv")
    too_long = "bad batch manifest line {}: longer than 1048576 bytes\nbad batch manifest\n"
    for label, content, status, stderr in (
            ("/dev/zero", None, 1, too_long.format(1)),
            ("second line of 1 MiB and a byte", "#\n#" + "x" * MiB, 1, too_long.format(2)),
            ("line of 1 MiB", "#" + "x" * (MiB - 1) + "\n", 0, ""),
            ("64 MiB", ("#" + "x" * 1022 + "\n") * (64 * 1024), 0, ""),
            ("64 MiB and a byte", ("#" + "x" * 1022 + "\n") * (64 * 1024) + "#", 1,
             "bad batch manifest: longer than 67108864 bytes\nbad batch manifest\n"),
            ("1048577 rows", "a\tb\t1\t-\t-\n" * (MiB + 1), 1,
             "bad batch manifest line 1048577: more than 1048576 rows\nbad batch manifest\n")):
        path = "/dev/zero" if content is None else big
        if content is not None:
            with open(big, "w") as f:
                f.write(content)
        expect(["--batch-manifest", path] + m.files(), status, stderr=stderr, label=f"manifest: {label}")


def case_model_faults(tmp):
    pcm, _ = audio(tmp, "a.f32", 800)
    out = os.path.join(tmp, "o.txt")

    def go(model, status, stderr=None, starts=None, label=None):
        rc, so, err = run(model.files() + [pcm, 800, out])
        check(rc == status, f"{label}: status {rc} != {status} ({err!r})")
        if stderr is not None:
            check(err == stderr, f"{label}: stderr {err!r} != {stderr!r}")
        if starts is not None:
            check(err.startswith(starts), f"{label}: stderr {err!r} does not start with {starts!r}")
        check("Traceback" not in err and "GGML_ASSERT" not in err, f"{label}: no assert")

    tiny = wm.TINY
    go(Model(tmp, "miss", skip=["encoder.layers.1.ffn.inner_proj.bias"]), 2,
       "missing tensor: encoder.layers.1.ffn.inner_proj.bias\n", label="missing tensor")
    go(Model(tmp, "missfe", skip=["encoder_frontend.feature_extractor.layers.2.conv.bias"]), 2,
       "missing tensor: encoder_frontend.feature_extractor.layers.2.conv.bias\n", label="missing feature tensor")
    go(Model(tmp, "vocab", proj_vocab_key=11), 1,
       "bad CTC projection shapes: weight=[24,12] bias=[12] vocab=11\nprojection load failed\n", label="vocab key")
    # An epsilon ggml would assert on (or that gives no number): refused at load.
    for eps in (float("nan"), -1e-5, float("inf")):
        go(Model(tmp, "eps" + str(eps), cfg=dict(tiny, layer_norm_eps=eps)), 2,
           "bad layer norm eps: wav2vec2.feature_extractor.layer_norm_eps=%g\n" % eps, label=f"eps {eps}")
    heads = dict(tiny, num_attn_heads=5)
    go(Model(tmp, "heads", cfg=heads), 2, "bad attention shape: model_dim=24 num_heads=5\n", label="heads")
    # model_dim 24 in 5 groups (the tensors are those of 4 groups)
    m = Model(tmp, "groups")
    m.cfg = dict(m.cfg, num_pos_conv_groups=5)
    wm.write_model(m.dir, m.cfg, m.w, conv="f16")
    go(m, 2, "bad positional conv shape: frames=39 model_dim=24 groups=5 kernel=8\n", label="pos groups")

    def bad_v(w):
        w["encoder_frontend.pos_encoder.conv.weight_v"] = w["encoder_frontend.pos_encoder.conv.weight_v"][:, :, :7]
    go(Model(tmp, "posv", mutate=bad_v), 2,
       "bad positional conv tensors: g=[8,1,1] v=[7,6,24] bias=[24] expected kernel=8 in_per_group=6 model_dim=24\n",
       label="pos tensors")

    def bad_fe(w):
        k = "encoder_frontend.feature_extractor.layers.1.conv.weight"
        w[k] = w[k][:, :, :2]
    go(Model(tmp, "fe", mutate=bad_fe), 2,
       "bad feature layer tensors: layer=1 weight=[2,16,16] bias=[16] ln=[16,16] expected kernel=3 in_dim=16 "
       "out_dim=16\n", label="feature tensors")

    def bad_attn(w):
        k = "encoder.layers.0.self_attn.k_proj.weight"
        w[k] = w[k][:20]
    go(Model(tmp, "attn", mutate=bad_attn), 2,
       "bad encoder tensor shape: encoder.layers.0.self_attn.k_proj.weight=[24,20,1,1] expected [24,24]\n",
       label="attention tensor")
    # A last feature layer wider than feature_dim: the width message and status 1, in both forms.
    wide = dict(tiny, feature_layers=[(16, 10, 5), (16, 3, 2), (20, 2, 2)])
    for conv in ("f32", "f16"):
        go(Model(tmp, "wide" + conv, cfg=wide, conv=conv), 1, "feature dim 20 does not match encoder dim 16\n",
           label="wide " + conv)

    # A CPU-read tensor of another type than F32/F16.
    m = Model(tmp, "i32", conv="f32")
    enc = wm.GgufWriter()
    for k in ("model_dim", "feature_dim", "num_layers", "num_attn_heads", "ffn_inner_dim", "pos_conv_kernel_size",
              "num_pos_conv_groups"):
        enc.add_u32("wav2vec2." + k, m.cfg[k])
    enc.add_u32("wav2vec2.feature_extractor.num_layers", 3)
    for i, (dim, k, s) in enumerate(m.cfg["feature_layers"]):
        enc.add_u32(f"wav2vec2.feature_extractor.layers.{i}.dim", dim)
        enc.add_u32(f"wav2vec2.feature_extractor.layers.{i}.kernel", k)
        enc.add_u32(f"wav2vec2.feature_extractor.layers.{i}.stride", s)
    for name, a in m.w.items():
        if name.startswith("final_proj"):
            continue
        if name == "encoder_frontend.pos_encoder.conv.bias":
            enc.add_tensor(name, a.astype(np.int32), "i32")
        else:
            enc.add_tensor(name, a)
    enc.write(m.enc)
    go(m, 2, "unsupported tensor type for f32 readback: 26\n", label="i32 tensor")
    # Integer matrices cannot be multiplied: refused before any graph, not a crash.
    for name in ("encoder.layers.1.self_attn.q_proj.weight", "encoder.layers.0.ffn.output_proj.weight",
                 "encoder_frontend.model_dim_proj.weight", "final_proj.weight"):
        go(Model(tmp, "imat", types={name: "i32"}), 2, f"bad encoder tensor type: {name} type=26\n",
           label="i32 matrix " + name)
    # A key of the wrong type is a load failure.
    m = Model(tmp, "keytype")
    enc = wm.GgufWriter()
    enc.add_f32("wav2vec2.model_dim", 24.0)
    for name, a in m.w.items():
        if not name.startswith("final_proj"):
            enc.add_tensor(name, a)
    enc.write(m.enc)
    go(m, 1, f"cannot load model file {m.enc}: key wav2vec2.model_dim is not a u32 of at most 2147483647\n"
             "encoder load failed\n", label="key type")
    # Projection width unlike the encoder's.
    m = Model(tmp, "pdim")
    pw = wm.GgufWriter()
    pw.add_tensor("final_proj.weight", np.zeros((12, 20), np.float32))
    pw.add_tensor("final_proj.bias", np.zeros(12, np.float32))
    pw.write(m.proj)
    go(m, 1, "projection dim 20 does not match encoder dim 24\n", label="projection dim")
    pw = wm.GgufWriter()
    pw.add_tensor("final_proj.weight", np.zeros((12, 24), np.float32))
    pw.write(m.proj)
    go(m, 2, "missing tensor: final_proj.bias\n", label="projection bias missing")

    # A model file that cannot be loaded at all: its reason on a line of its
    # own, then the file's line; never a signal. The projection file once.
    m = Model(tmp, "unloadable")
    cases = [(label, make, reason, m.enc, "encoder") for label, make, reason in unloadable_models.CASES]
    cases.append(("projection FIFO", os.mkfifo, unloadable_models.NOT_REGULAR, m.proj, "projection"))
    for label, make, reason, path, which in cases:
        kept = path + ".kept"
        os.rename(path, kept)
        make(path)
        rc, _, err = run(m.files() + [pcm, 800, out])
        lines = err.splitlines()
        check(rc == 1 and len(lines) == 2 and lines[0].startswith(f"cannot load model file {path}: {reason}")
              and lines[1] == f"{which} load failed",
              f"unloadable {which} ({label}): status {rc}, stderr {err!r}")
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        else:
            os.remove(path)
        os.rename(kept, path)

    # A FIFO as the token table is refused at once, with its reason.
    m = Model(tmp, "detokfifo")
    os.remove(m.detok)
    os.mkfifo(m.detok)
    go(m, 1, f"cannot read {m.detok}: not a regular file\ndetok load failed\n", label="token table FIFO")

    # A name read from a file cannot start a line of its own: a projection
    # tensor whose name holds a line break is shown with the break escaped.
    m = Model(tmp, "forged")
    pw = wm.GgufWriter()
    pw.add_tensor("final_proj.weight", m.w["final_proj.weight"])
    pw.add_tensor("final_proj.bias", m.w["final_proj.bias"])
    pw.add_tensor("z\nomni ctc transcribe ok: forged", np.zeros((0, 4), np.float32))
    pw.write(m.proj)
    rc, _, err = run(m.files() + [pcm, 800, out])
    check(rc == 1 and err == f"cannot load model file {m.proj}: tensor z\\nomni ctc transcribe ok: forged has no "
          "elements\nprojection load failed\n", f"forged name: status {rc}, stderr {err!r}")
    check(not any(l.startswith("omni ctc") for l in err.splitlines()), f"forged name: no forged line in {err!r}")
    # The same for a path: every line of the run stays one line.
    nl_dir = os.path.join(tmp, "nl\nomni ctc transcribe ok: forged")
    os.mkdir(nl_dir)
    shutil.copy(m.enc, nl_dir)
    rc, _, err = run([os.path.join(nl_dir, "encoder.gguf"), os.path.join(nl_dir, "none.gguf"), m.detok, pcm, 800, out])
    check(rc == 1 and err.splitlines()[0].endswith("nl\\nomni ctc transcribe ok: forged/none.gguf: cannot open: "
                                                   "No such file or directory")
          and not any(l.startswith("omni ctc") for l in err.splitlines()), f"path with a line break: {err!r}")

    # A blank id at or past the vocabulary (12 ids) cannot be decoded.
    for blank in (12, 1000, 2147483647):
        m = Model(tmp, f"blank{blank}")
        pw = wm.GgufWriter()
        pw.add_u32("ctc.blank_idx", blank)
        pw.add_tensor("final_proj.weight", m.w["final_proj.weight"])
        pw.add_tensor("final_proj.bias", m.w["final_proj.bias"])
        pw.write(m.proj)
        go(m, 1, f"bad CTC blank index: ctc.blank_idx={blank} vocab=12\nprojection load failed\n",
           label=f"blank {blank}")


def check_single(tmp, m, n, extra=(), env=None, bias=0.0, eps=0.0, label=""):
    pcm, samples = audio(tmp, f"a{n}.f32", n)
    p = lambda x: os.path.join(tmp, x)  # noqa: E731
    args = ["--logits-out", p("l.f32"), "--ids-out", p("ids.bin"), "--frame-ids-out", p("fid.bin"),
            "--ctc-blank-bias", bias, "--ctc-argmax-tie-eps", eps] + list(extra) + m.files() + [pcm, n, p("out.txt")]
    rc, out, err = run(args, env)
    check(rc == 0, f"{label} single run: {rc} {err!r}")
    if rc:
        return None
    V, blank = m.cfg["vocab"], m.cfg["blank"]
    logits = read_f32(p("l.f32"), V)
    ref = m.reference(samples)
    check(logits.shape == ref.shape, f"{label} logits shape {logits.shape} vs {ref.shape}")
    err_max = float(np.abs(logits - ref).max())
    tol = 5e-3 * max(1.0, float(np.abs(ref).max()))
    check(err_max < tol, f"{label} logits differ from the reference by {err_max} (tol {tol})")
    ids = read_i32(p("ids.bin"))
    g = greedy(logits, blank, bias, eps)
    check(ids == g, f"{label} ids {ids[:20]} != greedy {g[:20]}")
    check(read_i32(p("fid.bin")) == frame_ids(logits, blank, bias, eps), f"{label} frame ids")
    text = open(p("out.txt"), "rb").read()
    check(text == decode_text(m.table(), ids), f"{label} text {text[:40]!r}")
    # The reference's own per-frame choice agrees wherever its margin is clear of the tolerance.
    if bias == 0.0 and eps == 0.0:
        srt = np.sort(ref, axis=1)
        clear = (srt[:, -1] - srt[:, -2]) > 2 * tol
        got, want = np.array(frame_ids(logits, blank)), np.array(frame_ids(ref, blank))
        check(clear.sum() > len(clear) // 2, f"{label} most frames have a clear best id ({clear.sum()}/{len(clear)})")
        check(bool((got[clear] == want[clear]).all()), f"{label} per-frame ids vs the reference's")
    mt = re.search(r"^omni ctc transcribe ok: " + TAIL, out, re.M)
    check(mt is not None, f"{label} transcribe ok line in {out!r}")
    if mt:
        check(mt.group(1) == str(n) and int(mt.group(2)) == logits.shape[0] and mt.group(3) == str(V)
              and int(mt.group(4)) == len(ids) and int(mt.group(5)) == len(text)
              and mt.group(8) == p("out.txt"), f"{label} tail fields {mt.groups()}")
    lines = out.splitlines()
    check(lines[0].startswith("omni ctc backend: ") and lines[1].startswith("omni ctc loaded: load_ms="),
          f"{label} line order {lines[:2]}")
    return logits, out


def case_reference(tmp):
    for conv in ("f16", "f32"):
        m = Model(tmp, "m" + conv, conv=conv, seed=3)
        check_single(tmp, m, 4000, label=conv)
        check_single(tmp, m, 3000, bias=0.7, eps=0.3, label=conv + " bias/eps")
    # Matrices stored as F16 are used as stored.
    m = Model(tmp, "mx16", matrix_type="f16", seed=4)
    check_single(tmp, m, 2000, label="f16 matrices")
    # One frame only (30 samples), and a positional tap whose weight_v slice is all zero (its norm counts as 1).
    check_single(tmp, Model(tmp, "one", seed=12), 30, label="one frame")

    def zero_tap(w):
        w["encoder_frontend.pos_encoder.conv.weight_v"][:, :, 3] = 0.0
    check_single(tmp, Model(tmp, "zerotap", seed=13, mutate=zero_tap), 1500, label="zero tap")
    # The file's layer-norm eps is used by every layer normalisation (feature layers, front end, blocks,
    # final norm), in both extractor forms.
    for conv in ("f16", "f32"):
        check_single(tmp, Model(tmp, "eps" + conv, cfg=dict(wm.TINY, layer_norm_eps=0.25), conv=conv, seed=14),
                     2500, label="eps " + conv)


def case_align(tmp):
    m = Model(tmp, "m", seed=5)
    rng = np.random.default_rng(11)
    p = lambda x: os.path.join(tmp, x)  # noqa: E731
    for n, targets in ((240, [3, 5]), (300, [1, 1, 4]), (200, [7]), (260, [2, 9, 2])):
        pcm, samples = audio(tmp, f"s{n}.f32", n, seed=int(rng.integers(100)))
        np.array(targets, dtype="<i4").tofile(p("t.i32"))
        rc, out, err = run(["--logits-out", p("l.f32"), "--align-target-ids", p("t.i32"), "--align-out", p("a.tsv")]
                           + m.files() + [pcm, n, p("o.txt")])
        check(rc == 0, f"align {n}: {rc} {err!r}")
        if rc:
            continue
        logits = read_f32(p("l.f32"), m.cfg["vocab"])
        frames, states, mean, rows = parse_table(p("a.tsv"))
        check(frames == logits.shape[0] and states == 2 * len(targets) + 1, f"align {n}: header {frames} {states}")
        path = brute_force_viterbi(logits, 0, targets)
        check(path is not None, f"align {n}: some path exists")
        if path is None:
            continue
        rmean, spans = table_from_path(logits, targets, 0, path)
        check(abs(mean - rmean) < 1e-4, f"align {n}: path mean {mean} vs {rmean}")
        for got, want in zip(rows, spans):
            check(got[:4] == want[:4], f"align {n}: span {got} vs {want}")
            check(abs(got[4] - want[4]) < 1e-4 and abs(got[5] - want[5]) < 1e-4, f"align {n}: span numbers {got}")
    # --align-only: logits and table, empty text, no ids; tail shows ids=0 bytes=0.
    pcm, _ = audio(tmp, "ao.f32", 400)
    np.array([3, 5], dtype="<i4").tofile(p("t.i32"))
    rc, out, err = run(["--align-only", "--align-target-ids", p("t.i32"), "--align-out", p("ao.tsv")] + m.files()
                       + [pcm, 400, p("ao.txt")])
    check(rc == 0 and os.path.getsize(p("ao.txt")) == 0 and os.path.exists(p("ao.tsv")), f"align-only: {rc} {err!r}")
    check(re.search(r" ids=0 bytes=0 ", out) is not None, "align-only tail ids=0 bytes=0")


def write_wav(path, samples, kind):
    wm.write_wav(path, samples, kind)


def case_batch(tmp):
    m = Model(tmp, "m", seed=6)
    p = lambda x: os.path.join(tmp, x)  # noqa: E731
    s1 = wm.test_audio(3000, 21)
    s1.astype("<f4").tofile(p("a.f32"))
    np.concatenate([s1, np.ones(50, np.float32)]).astype("<f4").tofile(p("long.f32"))
    write_wav(p("i16.wav"), s1, "wav16")
    write_wav(p("f32.wav"), s1, "wavf32")
    write_wav(p("ext.wav"), s1, "wavext")
    big = wm.test_audio(6000, 22)
    write_wav(p("big.wav"), big, "wavf32")
    np.array([3, 5], dtype="<i4").tofile(p("t.i32"))
    rows = [
        ["f32", p("a.f32"), 3000, p("o0.txt"), p("i0.bin")],
        ["raw", p("long.f32"), 3000, "-", p("i1.bin"), "raw-f32"],
        ["w16", p("i16.wav"), 3000, "", "-", "wav"],
        ["wf", p("f32.wav"), 3000, p("o3.txt"), "-", p("t.i32"), p("al3.tsv"), "wav"],
        ["ext", p("ext.wav"), 3000, p("o4.txt"), "-", "-", "-", "wav", 0],
        ["win dow", p("big.wav"), 3000, p("o5.txt"), p("i5.bin"), p("t.i32"), p("al5.tsv"), "wav-window", 2000],
        ["seven", p("a.f32"), 3000, p("o6.txt"), "-", p("t.i32"), p("al6.tsv")],
    ]
    man = p("m.tsv")
    with open(man, "w") as f:
        f.write("# rows of every form\n\n")
        for r in rows:
            f.write("\t".join(str(x) for x in r) + "\n")
    rc, out, err = run(["--batch-manifest", man, "--ids-out", p("ignored.bin"), "--logits-out", p("ignored.f32")]
                       + m.files())
    check(rc == 0, f"batch: {rc} {err!r}")
    check(not os.path.exists(p("ignored.bin")) and not os.path.exists(p("ignored.f32")),
          "batch writes no single-item outputs")
    items = re.findall(r"^omni ctc batch item: index=(\d+) id=(.*?) " + TAIL, out, re.M)
    check(len(items) == len(rows), f"batch item lines: {out!r}")
    check(out.rstrip("\n").splitlines()[-1] == f"omni ctc batch ok: items={len(rows)}", "batch done line")
    check("id=win dow  samples=3000" in out, "id with a blank and two blanks before samples=")
    # Each row against a single-mode run of the same samples.
    ref_ids = {}
    for key, samples in (("a", s1), ("i16", np.fromfile(p("a.f32"), "<f4")),
                         ("win", big[2000:5000])):
        if key == "i16":
            samples = np.clip(np.round(s1 * 32767), -32768, 32767).astype(np.int16).astype(np.float32) / 32768
        samples.astype("<f4").tofile(p(key + ".single.f32"))
        rc1, _, err1 = run(["--ids-out", p(key + ".ids")] + m.files() + [p(key + ".single.f32"), 3000, p(key + ".txt")])
        check(rc1 == 0, f"single {key}: {err1!r}")
        ref_ids[key] = (read_i32(p(key + ".ids")), open(p(key + ".txt"), "rb").read())
    check(read_i32(p("i0.bin")) == ref_ids["a"][0] and open(p("o0.txt"), "rb").read() == ref_ids["a"][1], "row f32")
    check(read_i32(p("i1.bin")) == ref_ids["a"][0], "row raw-f32 uses the first n samples")
    check(open(p("o3.txt"), "rb").read() == ref_ids["a"][1], "row float wav")
    check(open(p("o4.txt"), "rb").read() == ref_ids["a"][1], "row extensible wav")
    check(read_i32(p("i5.bin")) == ref_ids["win"][0], "row wav-window reads samples 2000..4999")
    for i, it in enumerate(items):
        check(it[0] == str(i) and it[9] == str(rows[i][3]), f"item line {i}: {it}")
    check(items[2][9] == "" if len(items) > 2 else False, "empty out_path printed empty")
    check(os.path.exists(p("al3.tsv")) and os.path.exists(p("al5.tsv")) and os.path.exists(p("al6.tsv")),
          "alignment tables of the rows")
    # Files of the three text-less rows: none written for "-" and "".
    check(not os.path.exists(os.path.join(tmp, "-")), "no file named -")

    # The third row fails: rows 0 and 1 complete, nothing after.
    with open(p("m2.tsv"), "w") as f:
        f.write(f"a\t{p('a.f32')}\t3000\t{p('x0.txt')}\t-\n")
        f.write(f"b\t{p('a.f32')}\t3000\t{p('x1.txt')}\t-\n")
        f.write(f"c\t{p('missing.f32')}\t3000\t{p('x2.txt')}\t-\n")
        f.write(f"d\t{p('a.f32')}\t3000\t{p('x3.txt')}\t-\n")
    rc, out, err = run(["--batch-manifest", p("m2.tsv")] + m.files())
    check(rc == 1 and err == "bad pcm for batch item 2 (c)\n", f"failing row: {rc} {err!r}")
    check(os.path.exists(p("x0.txt")) and os.path.exists(p("x1.txt")) and not os.path.exists(p("x3.txt")),
          "rows before the failure keep their files")
    check(len(re.findall("^omni ctc batch item:", out, re.M)) == 2 and "batch ok" not in out, "two item lines")
    # A whole-WAV row whose file holds one sample more than n_samples.
    with open(p("m3.tsv"), "w") as f:
        f.write(f"w\t{p('i16.wav')}\t2999\t-\t-\twav\n")
    expect(["--batch-manifest", p("m3.tsv")] + m.files(), 1, stderr="bad pcm for batch item 0 (w)\n")
    # Row failures of each output.
    nodir = p("no/dir")
    for row, msg in ((f"o\t{p('a.f32')}\t3000\t{nodir}\t-\n", "bad output for batch item 0 (o)\n"),
                     (f"i\t{p('a.f32')}\t3000\t-\t{nodir}\n", "bad ids output for batch item 0 (i)\n"),
                     (f"t\t{p('a.f32')}\t3000\t-\t-\t{nodir}\t{p('x.tsv')}\n",
                      "bad alignment target ids for batch item 0 (t)\n"),
                     (f"t\t{p('a.f32')}\t3000\t-\t-\t{p('t.i32')}\t{nodir}\n",
                      "bad alignment output for batch item 0 (t)\n")):
        open(p("m4.tsv"), "w").write(row)
        expect(["--batch-manifest", p("m4.tsv")] + m.files(), 1, stderr=msg)
    # Ids with control characters are shown escaped, in the failure lines and
    # in the item lines.
    for row, msg in ((f"c\x0b[forged]\x1b\t{p('missing.f32')}\t3000\t-\t-\n",
                      "bad pcm for batch item 0 (c\\x0b[forged]\\x1b)\n"),
                     (f"\ro\t{p('a.f32')}\t3000\t{nodir}\t-\n", "bad output for batch item 0 (\\ro)\n"),
                     (f"ok\x7f\t{p('a.f32')}\t3000\t-\t-\nb\x01\t{p('a.f32')}\t3000\t-\t{nodir}\n",
                      "bad ids output for batch item 1 (b\\x01)\n")):
        open(p("m4.tsv"), "w").write(row)
        _, out, _ = expect(["--batch-manifest", p("m4.tsv")] + m.files(), 1, stderr=msg)
    check(re.search(r"^omni ctc batch item: index=0 id=ok\\x7f +samples=3000 ", out, re.M) is not None,
          f"escaped id in the item line: {out!r}")
    np.array([3, 3, 3, 3, 3, 3, 3, 3] * 40, dtype="<i4").tofile(p("many.i32"))
    open(p("m5.tsv"), "w").write(f"z\t{p('a.f32')}\t3000\t-\t-\t{p('many.i32')}\t{p('z.tsv')}\n")
    expect(["--batch-manifest", p("m5.tsv")] + m.files(), 1,
           stderr="native CTC alignment failed for batch item 0 (z): CTC alignment failed\n")
    # --align-only: every row needs an alignment output; texts and ids files are still written, empty.
    open(p("m6.tsv"), "w").write(f"a\t{p('a.f32')}\t3000\t{p('ao.txt')}\t{p('ao.ids')}\t{p('t.i32')}\t{p('ao.tsv')}\n"
                                 f"b\t{p('a.f32')}\t3000\t-\t-\n")
    rc, out, err = run(["--batch-manifest", p("m6.tsv"), "--align-only"] + m.files())
    check(rc == 1 and err == "--align-only batch item 1 (b) has no alignment output\n", f"align-only batch {err!r}")
    check(os.path.getsize(p("ao.txt")) == 0 and os.path.getsize(p("ao.ids")) == 0 and os.path.exists(p("ao.tsv")),
          "align-only row writes empty text and ids")
    # A manifest of comments only.
    open(p("m7.tsv"), "w").write("# nothing\n\n#")
    rc, out, err = run(["--batch-manifest", p("m7.tsv")] + m.files())
    check(rc == 0 and out.splitlines()[-1] == "omni ctc batch ok: items=0", f"empty batch {out!r}")


def case_vulkan(tmp):
    env = {"GGML_VK_VISIBLE_DEVICES": "0"}
    rc, out, err = run(["--list-physical-gpus"], env)
    check(rc == 0 and re.fullmatch(r"physical GPU 0: Vulkan0 \| pci=unavailable \| .+\n", out) is not None,
          f"gpu list {out!r}")
    m = Model(tmp, "m", seed=8)
    pcm, samples = audio(tmp, "a.f32", 4000)
    p = lambda x: os.path.join(tmp, x)  # noqa: E731
    rc, out, err = run(["--logits-out", p("cpu.f32")] + m.files() + [pcm, 4000, p("c.txt")])
    check(rc == 0, f"cpu run {err!r}")
    for extra, penv in (([], {}), (["--device-index", "0"], {}), ([], {"KHA_OMNI_PROGRESS": "1"})):
        rc, out, err = run(["--backend", "gpu", "--logits-out", p("gpu.f32")] + extra + m.files()
                           + [pcm, 4000, p("g.txt")], dict(env, **penv))
        check(rc == 0 and out.startswith("omni ctc backend: Vulkan0 (gpu)\n"), f"gpu run {extra} {penv}: {out!r} {err!r}")
        if rc == 0:
            a, b = read_f32(p("cpu.f32"), 12), read_f32(p("gpu.f32"), 12)
            ref = m.reference(samples)
            # llvmpipe's matrix products round through F16, hence a wider tolerance than the CPU's
            tol = 1e-2 * max(1.0, float(np.abs(ref).max()))
            check(a.shape == b.shape and float(np.abs(a - b).max()) < tol, f"gpu logits vs cpu {np.abs(a - b).max()}")
            check(float(np.abs(b - ref).max()) < tol, f"gpu logits vs reference {np.abs(b - ref).max()}")
    # auto also means: try a GPU; an ordinal that does not exist gives way to the CPU.
    expect(["--backend", "auto"] + m.files() + [pcm, 4000, p("g.txt")], 0, stdout_re="^omni ctc backend: Vulkan0 \\(gpu\\)$",
           env=env)
    expect(["--backend", "gpu", "--device-index", "5"] + m.files() + [pcm, 4000, p("g.txt")], 0,
           stdout_re="^omni ctc backend: CPU$", env=env)
    expect(["--backend", "gpu"] + m.files() + [pcm, 4000, p("g.txt")], 0, stdout_re="^omni ctc backend: CPU$",
           env={"GGML_VK_VISIBLE_DEVICES": ""})
    # llvmpipe reports no PCI id: a PCI request fails with status 2.
    expect(["--backend", "gpu", "--device-pci-id", "0000:00:00.0"] + m.files() + [pcm, 4000, p("g.txt")], 2,
           stderr="requested Vulkan PCI device is unavailable or ambiguous\n", env=env)


DET_CFG = dict(model_dim=256, feature_dim=128, num_layers=1, num_attn_heads=4, ffn_inner_dim=256,
               pos_conv_kernel_size=64, num_pos_conv_groups=16,
               feature_layers=[(128, 10, 5), (128, 3, 2), (128, 2, 2)], vocab=12, blank=0)


def case_threads(tmp):
    """The CPU extractor and the positional convolution give bit-identical results for any thread count
    and layout (they are built without floating-point contraction)."""
    m = Model(tmp, "m", cfg=DET_CFG, conv="f32", seed=9)
    pcm, _ = audio(tmp, "a.f32", 16000)
    p = lambda x: os.path.join(tmp, x)  # noqa: E731
    base = {"KHA_OMNI_CPU_BACKEND_THREADS": "2"}
    results = []
    for i, env in enumerate(({"KHA_OMNI_FEATURE_THREADS": "1", "KHA_OMNI_POS_THREADS": "1"},
                             {"KHA_OMNI_FEATURE_THREADS": "3", "KHA_OMNI_POS_THREADS": "5"},
                             {"KHA_OMNI_FEATURE_THREADS": "8", "KHA_OMNI_POS_THREADS": "8",
                              "KHA_OMNI_POS_CHANNEL_MAJOR": "NO"},
                             {"KHA_OMNI_POS_CHANNEL_MAJOR": "No", "KHA_OMNI_POS_CACHE": "0"},
                             {"KHA_OMNI_FEATURE_THREADS": "500", "KHA_OMNI_POS_THREADS": "4x"})):
        rc, out, err = run(["--logits-out", p(f"l{i}.f32")] + m.files() + [pcm, 16000, p("o.txt")], dict(base, **env))
        check(rc == 0, f"threads {env}: {err!r}")
        results.append(open(p(f"l{i}.f32"), "rb").read() if rc == 0 else b"")
    check(all(r == results[0] and r for r in results), "logits identical for every thread count and layout")
    # and they match the reference
    ref = m.reference(wm.test_audio(16000, 7))
    got = np.frombuffer(results[0], "<f4").reshape(ref.shape)
    check(float(np.abs(got - ref).max()) < 1e-2, f"det model vs reference {np.abs(got - ref).max()}")
    # The graph extractor and the CPU extractor agree up to rounding.
    m16 = Model(tmp, "m16", cfg=DET_CFG, conv="f16", seed=9)
    rc, _, err = run(["--logits-out", p("g.f32")] + m16.files() + [pcm, 16000, p("o.txt")], base)
    rc2, _, err2 = run(["--logits-out", p("c.f32")] + m16.files() + [pcm, 16000, p("o.txt")],
                       dict(base, KHA_OMNI_FEATURE_CPU_F32="1"))
    check(rc == 0 and rc2 == 0, f"graph/cpu extractor runs {err!r} {err2!r}")
    if rc == 0 and rc2 == 0:
        d = np.abs(read_f32(p("g.f32"), 12) - read_f32(p("c.f32"), 12)).max()
        check(float(d) < 5e-2, f"graph vs CPU extractor {d}")


def case_progress(tmp):
    m = Model(tmp, "m", cfg=DET_CFG, conv="f32", seed=9)
    pcm, _ = audio(tmp, "a.f32", 16000)
    p = lambda x: os.path.join(tmp, x)  # noqa: E731
    slow = {"KHA_OMNI_CPU_BACKEND_THREADS": "1", "KHA_OMNI_FEATURE_THREADS": "1", "KHA_OMNI_POS_THREADS": "1"}
    for v in ("true", "yes", "0"):
        rc, out, _ = run(m.files() + [pcm, 16000, p("o.txt")], dict(slow, KHA_OMNI_PROGRESS=v))
        check(rc == 0 and "omni ctc progress:" not in out, f"KHA_OMNI_PROGRESS={v}: no progress lines")
    # A batch of several rows with progress on: whatever lines appear carry growing steps and a row index.
    rows = 16
    with open(p("m.tsv"), "w") as f:
        for i in range(rows):
            f.write(f"r{i}\t{pcm}\t16000\t-\t-\n")
    started = time.monotonic()
    rc, out, err = run(["--batch-manifest", p("m.tsv")] + m.files(), dict(slow, KHA_OMNI_PROGRESS="1"))
    elapsed = time.monotonic() - started
    check(rc == 0, f"progress batch {err!r}")
    steps = [(int(a), int(b)) for a, b in re.findall(r"^omni ctc progress: index=(\d+) step=(\d+)$", out, re.M)]
    check(all(s2 > s1 and i2 >= i1 for (i1, s1), (i2, s2) in zip(steps, steps[1:])), f"steps grow {steps}")
    check(all(0 <= i < rows for i, _ in steps), f"indexes {steps}")
    # At most one line a second, the first no earlier than a second after set-up.
    check(len(steps) <= elapsed + 1, f"{len(steps)} progress lines in {elapsed:.1f} s")
    if elapsed > 2.5:
        check(len(steps) >= 1, f"no progress line in a run of {elapsed:.1f} s")
    check(all(l.startswith("omni ctc ") for l in out.splitlines()), "only status lines on standard output")


def case_pci(tmp):
    """The positive PCI path through the test-only back end that registers GPUs with PCI ids."""
    m = Model(tmp, "m", seed=10)
    pcm, samples = audio(tmp, "a.f32", 2000)
    p = lambda x: os.path.join(tmp, x)  # noqa: E731
    args = ["--backend", "gpu", "--logits-out", p("l.f32")]
    tail = m.files() + [pcm, 2000, p("o.txt")]
    one = {"KYO_TEST_FAKE_GPUS": "0000:0A:00.0"}
    rc, out, err = run(["--list-physical-gpus"], one, PCI_RUNNER)
    check(rc == 0 and out == "physical GPU 0: Vulkan0 | pci=0000:0A:00.0 | test GPU 0\n", f"fake list {out!r} {err!r}")
    # match, written in another case and without leading zeros
    for req in ("0000:0a:00.0", "0:a:0.0", "00000000:0A:00.0"):
        rc, out, err = run(args + ["--device-pci-id", req] + tail, one, PCI_RUNNER)
        check(rc == 0 and out.startswith("omni ctc backend: Vulkan0 (gpu)\nomni ctc physical device: Vulkan0 "
                                         "pci=0000:0A:00.0\n"), f"pci match {req}: {out!r} {err!r}")
    if rc == 0:
        ref = m.reference(samples)
        check(float(np.abs(read_f32(p("l.f32"), 12) - ref).max()) < 1e-2, "fake GPU logits vs reference")
        # With progress on, a GPU runs its graphs in chunks at the layer boundaries: same logits.
        whole = open(p("l.f32"), "rb").read()
        rc, out, err = run(args + tail, dict(one, KHA_OMNI_PROGRESS="1"), PCI_RUNNER)
        check(rc == 0 and open(p("l.f32"), "rb").read() == whole, f"chunked run on the fake GPU: {err!r}")
    # mismatch and missing
    expect(args + ["--device-pci-id", "0000:0b:00.0"] + tail, 2,
           stderr="requested Vulkan PCI device is unavailable or ambiguous\n", env=one, runner=PCI_RUNNER)
    expect(args + ["--device-pci-id", "0000:0a:00.0"] + tail, 2,
           stderr="requested Vulkan PCI device is unavailable or ambiguous\n", env={"KYO_TEST_FAKE_GPUS": ""},
           runner=PCI_RUNNER)
    # duplicate
    expect(args + ["--device-pci-id", "0000:0a:00.0"] + tail, 2,
           stderr="requested Vulkan PCI device is unavailable or ambiguous\n",
           env={"KYO_TEST_FAKE_GPUS": "0000:0a:00.0,0000:0A:00.0"}, runner=PCI_RUNNER)
    # two GPUs: the second one chosen by address replaces --device-index
    two = {"KYO_TEST_FAKE_GPUS": "0000:01:00.0,0000:02:00.0"}
    rc, out, err = run(args + ["--device-index", "0", "--device-pci-id", "0:2:0.0"] + tail, two, PCI_RUNNER)
    check(rc == 0 and "omni ctc backend: Vulkan1 (gpu)\nomni ctc physical device: Vulkan1 pci=0000:02:00.0\n" in out,
          f"second GPU by address: {out!r} {err!r}")
    # a GPU without a PCI id is listed as unavailable and never matched
    rc, out, _ = run(["--list-physical-gpus"], {"KYO_TEST_FAKE_GPUS": "-,0000:03:00.0"}, PCI_RUNNER)
    check(out == "physical GPU 0: Vulkan0 | pci=unavailable | test GPU 0\n"
                 "physical GPU 1: Vulkan1 | pci=0000:03:00.0 | test GPU 1\n", f"list with no id {out!r}")
    # a device that will not start (or throws while starting): status 2, no fallback to the CPU
    for how in ("1", "throw"):
        expect(args + ["--device-pci-id", "0000:0a:00.0"] + tail, 2,
               stderr="requested Vulkan PCI device could not be initialized\n",
               env={"KYO_TEST_FAKE_GPUS": "0000:0a:00.0", "KYO_TEST_FAKE_GPU_FAIL_INIT": how}, runner=PCI_RUNNER)
    # the id changes during start
    expect(args + ["--device-pci-id", "0000:0a:00.0"] + tail, 2,
           stderr="Vulkan PCI device changed during initialization\n",
           env={"KYO_TEST_FAKE_GPUS": "0000:0a:00.0", "KYO_TEST_FAKE_GPU_CHANGE_ON_INIT": "0000:0b:00.0"},
           runner=PCI_RUNNER)
    # a back end that fails by throwing: the load or the graph fails, status 1 with the usual line
    expect(args + tail, 1, stderr=f"cannot load model file {tail[0]}: cannot allocate the tensor buffer: "
                                  "out of device memory\nencoder load failed\n",
           env={"KYO_TEST_FAKE_GPUS": "0000:0a:00.0", "KYO_TEST_FAKE_GPU_THROW": "alloc"}, runner=PCI_RUNNER)
    expect(args + tail, 1, stderr="feature extractor compute failed\n",
           env={"KYO_TEST_FAKE_GPUS": "0000:0a:00.0", "KYO_TEST_FAKE_GPU_THROW": "compute"}, runner=PCI_RUNNER)
    # a GPU without a PCI request that fails to start gives way to the CPU
    for how in ("1", "throw"):
        expect(["--backend", "gpu"] + tail, 0, stdout_re="^omni ctc backend: CPU$",
               env={"KYO_TEST_FAKE_GPUS": "0000:0a:00.0", "KYO_TEST_FAKE_GPU_FAIL_INIT": how}, runner=PCI_RUNNER)


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}


def main():
    global RUNNER, PCI_RUNNER
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--runner", required=True)
    ap.add_argument("--pci-runner")
    args = ap.parse_args()
    RUNNER, PCI_RUNNER = args.runner, args.pci_runner
    tmp = tempfile.mkdtemp(prefix=f"ctc-runner-{args.case}-")
    try:
        CASES[args.case](tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)")
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
