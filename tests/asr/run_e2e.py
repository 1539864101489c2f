"""End-to-end checks of libkyo-runtime-a against the numpy reference.

    run_e2e.py --harness PATH --probe PATH --device cpu|vulkan CASE

CASE: reference (log-mel, embeddings, texts, prompts, retry, chunking edges),
      broken (malformed artifacts give statuses, never crashes),
      changed_files (files changed after kha_create change nothing),
      devices (device choice and argument checks).
Each run works in its own temporary folder.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from asr_model import Model, test_audio, write_prompt  # noqa: E402
from gguf_writer import GGUFWriter  # noqa: E402
import unloadable_models  # noqa: E402

FAILS = []
# A guard against a hung call, not a speed goal: on llvmpipe one call takes
# about 30 s of processor time, many times that on a machine whose cores are
# all busy.
CALL_TIMEOUT = 900


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILS.append(what)


def run_harness(args, model_dir, audio, *opts, device=None, timeout=CALL_TIMEOUT):
    cmd = [args.harness, model_dir, device or args.device, audio, *opts]
    p = subprocess.run(cmd, capture_output=True, timeout=timeout)
    out = {}
    for line in p.stdout.decode().splitlines():
        for part in line.split():
            if "=" in part:
                k, v = part.split("=", 1)
                out[k] = v
    out["_rc"] = p.returncode
    out["_stderr"] = p.stderr.decode(errors="replace")
    out["_text"] = bytes.fromhex(out["text_hex"]) if "text_hex" in out else None
    return out


def stderr_lines_ok(r):
    """Every diagnostic is one line in the engine's forms."""
    lines = [l for l in r["_stderr"].splitlines() if l]
    return all(l.startswith("[kha] ") or l == "kv compute failed" for l in lines)


def write_audio(tmp, name, samples):
    path = os.path.join(tmp, name)
    np.asarray(samples, dtype="<f4").tofile(path)
    return path


def case_reference(args, tmp):
    m = Model(seed=1)
    art = os.path.join(tmp, "art")
    m.write_artifact(art)
    audio = test_audio(70000)  # one full chunk and a padded 6000-sample piece
    apath = write_audio(tmp, "a.f32", audio)

    # log-mel and embeddings
    mel_out, emb_out = os.path.join(tmp, "mel.f32"), os.path.join(tmp, "emb.f32")
    p = subprocess.run([args.probe, art, args.device, apath, mel_out, emb_out], capture_output=True, timeout=CALL_TIMEOUT)
    check(p.returncode == 0, "probe runs: " + p.stderr.decode(errors="replace")[-300:])
    if p.returncode == 0:
        mel = np.fromfile(mel_out, dtype="<f4").reshape(128, -1)
        ref_mel = m.log_mel(audio[:64000])
        check(mel.shape == ref_mel.shape and np.abs(mel - ref_mel).max() < 1e-4,
              f"log-mel matches numpy (max diff {np.abs(mel - ref_mel).max() if mel.shape == ref_mel.shape else 'shape'})")
        emb = np.fromfile(emb_out, dtype="<f4").reshape(-1, m.Hd)
        ref_emb = m.audio_embeds(audio)
        check(emb.shape == ref_emb.shape, f"embeddings: {emb.shape} frames x width, expected {ref_emb.shape} (50 + 13)")
        if emb.shape == ref_emb.shape:
            err = np.abs(emb - ref_emb).max() / max(1e-6, np.abs(ref_emb).max())
            tol = 2e-3 if args.device == "cpu" else 2e-2
            check(err < tol, f"embeddings match numpy (relative max diff {err:.2e} < {tol})")

    scenarios = [
        ("default prompt", [], dict(max_new=10)),
        ("language de", ["--language", "de"], dict(language="de", max_new=10)),
        ("empty language means default", ["--language", ""], dict(max_new=10)),
        ("max_new 0 means 256", ["--max-new", "0"], dict(max_new=256)),
    ]
    for name, opts, ref_kw in scenarios:
        text, margin, _, _ = m.transcribe(audio, **ref_kw)
        mn = [] if "--max-new" in opts else ["--max-new", str(ref_kw["max_new"])]
        r = run_harness(args, art, apath, *opts, *mn)
        # the long run's smallest margin is smaller; it still leaves room for float differences
        check(margin > (0.005 if ref_kw["max_new"] > 10 else 0.05), f"{name}: greedy margin {margin:.3f} is clear")
        check(r.get("create") == "KHA_OK" and r.get("transcribe") == "KHA_OK", f"{name}: statuses {r.get('create')} {r.get('transcribe')}")
        check(r.get("size_query") == "KHA_BUFFER_TOO_SMALL" and r.get("needed") == str(len(text) + 1)
              and r.get("small_buffer") == "KHA_BUFFER_TOO_SMALL" and r.get("nul") == "1",
              f"{name}: size query, short buffer and exact buffer")
        check(r["_text"] == text, f"{name}: text {r['_text']!r} == reference {text!r}")
        check("EOS-suppressed retry" not in r["_stderr"], f"{name}: no retry")

    r = run_harness(args, art, apath, "--language", "xx")
    check(r.get("size_query") == "KHA_INVALID_ARGUMENT" and r.get("needed") == "0"
          and "[kha] missing prompt.xx.bin in native artifact" in r["_stderr"], "unknown language: INVALID_ARGUMENT and its line")
    if args.device == "vulkan":
        check(r.get("backend") == "Vulkan0" and r.get("device") == "3", "runs on Vulkan0")

    # Blank first result: the end id is what greedy picks first -> one retry.
    first = m.transcribe(audio, max_new=10)[3][0]
    blank = os.path.join(tmp, "blank")
    shutil.copytree(art, blank)
    before, after, aid, _ = m.prompts["default"]
    write_prompt(os.path.join(blank, "prompt.bin"), before, after, aid, [first])
    os.remove(os.path.join(blank, "prompt.de.bin"))
    text, margin, retried, _ = m.transcribe(audio, max_new=20, eos=[first])
    r = run_harness(args, blank, apath, "--max-new", "20")
    check(retried and len(text) >= 12 and margin > 0.05, f"reference retries ({text!r})")
    check(r["_text"] == text and r["_stderr"].count("EOS-suppressed retry") == 3,
          f"blank result: retried once per call, text {r['_text']!r} == {text!r}")
    check(f"[kha] empty transcript from greedy decode; EOS-suppressed retry -> {len(text)} bytes" in r["_stderr"],
          "retry line names the new size")
    short = write_audio(tmp, "short.f32", audio[:8000])
    r = run_harness(args, blank, short, "--max-new", "20")
    check(r.get("transcribe") == "KHA_OK" and r["_text"] == b"" and "retry" not in r["_stderr"],
          "blank result under 16000 samples is returned without retry")

    # Chunking edges: 1599 samples give no chunk (prompt alone); 1600 pad to one;
    # 65000 drop their last 1000; 128000 make exactly two chunks.
    long_audio = test_audio(128000)
    for n in (1599, 1600, 16000, 65000, 128000):
        clip = long_audio[:n] if n > len(audio) else audio[:n]
        path = write_audio(tmp, f"n{n}.f32", clip)
        text = m.transcribe(clip, max_new=6)[0]
        r = run_harness(args, art, path, "--max-new", "6")
        check(r["_text"] == text, f"{n} samples: text {r['_text']!r} == {text!r}")


def gguf_variant(m, path, tensors, u32, f32=None, drop=(), override=None):
    m.write_gguf(path, tensors, u32, f32 or {}, drop=drop, override=override)


def case_broken(args, tmp):
    m = Model(seed=1)
    art = os.path.join(tmp, "art")
    m.write_artifact(art)
    apath = write_audio(tmp, "a.f32", test_audio(70000))
    first_ids = m.transcribe(test_audio(70000), max_new=10)[3]

    def variant(name, mutate, want_create, want_run=None, timeout=CALL_TIMEOUT, opts=(), refused=None):
        """refused: the model file ("encoder", "projector", "decoder") that
        kha_create names on its last line."""
        d = os.path.join(tmp, name.replace(" ", "_"))
        shutil.copytree(art, d)
        mutate(d)
        r = run_harness(args, d, apath, "--max-new", "10", *opts, timeout=timeout)
        ok = r["_rc"] == 0 and r.get("create") == want_create and stderr_lines_ok(r)
        if want_run:
            ok = ok and r.get("size_query") == want_run and r.get("needed") == "0"
        if refused:
            ok = ok and r["_stderr"].splitlines()[-1:] == [f"[kha] failed to load {refused}: {d}/{refused}.gguf"]
        check(ok, f"broken: {name} -> {want_create} {want_run or ''} (got {r.get('create')} {r.get('size_query')}, "
                  f"rc {r['_rc']}) {r['_stderr'].strip().splitlines()[-2:]}")
        return r

    enc_p, dec_p = "encoder.gguf", "decoder.gguf"

    def enc(d, **kw):
        gguf_variant(m, os.path.join(d, enc_p), m.enc, kw.pop("u32", m.enc_keys), **kw)

    def dec(d, tensors=None, u32=None, **kw):
        gguf_variant(m, os.path.join(d, dec_p), tensors or m.dec, u32 or m.dec_keys, **kw)

    def as_type(dtype):
        return lambda w, name, a: w.add_tensor(name, a, dtype)

    def wrong_key_type(d):
        w = GGUFWriter()
        w.add_f32("encoder.d_model", 32.0)
        for k, a in m.enc.items():
            w.add_tensor(k, a, "f16" if k in m.f16_names else "f32")
        w.write(os.path.join(d, enc_p))

    def truncate(name, keep):
        def f(d):
            p = os.path.join(d, name)
            with open(p, "rb") as fh:
                b = fh.read()
            with open(p, "wb") as fh:
                fh.write(b[:keep(len(b))])
        return f

    def write_bytes(name, data):
        def f(d):
            with open(os.path.join(d, name), "wb") as fh:
                fh.write(data)
        return f

    r = variant("key of wrong type", wrong_key_type, "KHA_LOAD_FAILED")
    path = os.path.join(tmp, "key_of_wrong_type", enc_p)
    check(r["_stderr"].splitlines()[-2:] == [
        f"[kha] cannot load model file {path}: key encoder.d_model is not a u32 of at most 2147483647",
        f"[kha] failed to load encoder: {path}"], f"key of wrong type: named {r['_stderr']!r}")
    variant("truncated decoder", truncate(dec_p, lambda n: n - 100), "KHA_LOAD_FAILED")
    variant("decoder header only", truncate(dec_p, lambda n: 40), "KHA_LOAD_FAILED")
    variant("not a gguf file", write_bytes("projector.gguf", b"hello world, not gguf" * 10), "KHA_LOAD_FAILED")
    variant("detok count past the end", write_bytes("detok.bin", b"\xff\xff\xff\x7f\x01\x00a"), "KHA_LOAD_FAILED")
    variant("detok shorter than its count", write_bytes("detok.bin", b"\x01\x00"), "KHA_LOAD_FAILED")
    variant("prompt table cut", write_bytes("prompt.bin", b"\x05\x00\x00\x00\x01\x00\x00\x00"), "KHA_LOAD_FAILED")
    r = variant("mel filters too short", write_bytes("mel_filters.f32", b"\0" * 1000), "KHA_LOAD_FAILED")
    mel = os.path.join(tmp, "mel_filters_too_short", "mel_filters.f32")
    check(r["_stderr"].splitlines()[-1:] == [f"[kha] {mel} holds 250 floats, the mel filter bank needs 25728"],
          f"short mel filters: named {r['_stderr']!r}")
    r = variant("missing mel filters", lambda d: os.remove(os.path.join(d, "mel_filters.f32")), "KHA_LOAD_FAILED")
    mel = os.path.join(tmp, "missing_mel_filters", "mel_filters.f32")
    check(r["_stderr"].splitlines()[-1:] == [f"[kha] cannot read {mel}: cannot open: No such file or directory"],
          f"missing mel filters: named {r['_stderr']!r}")
    variant("missing detok", lambda d: os.remove(os.path.join(d, "detok.bin")), "KHA_LOAD_FAILED")

    # A FIFO (or a folder) in place of a file that kha_create reads is
    # refused at once, never waited on; an optional prompt table of that kind
    # is skipped. The time-out only guards against a hang.
    def fifo(name):
        return lambda d: (os.remove(os.path.join(d, name)), os.mkfifo(os.path.join(d, name)))

    for name, last in (("detok.bin", "[kha] failed to load detokenizer: {d}/detok.bin"),
                       ("prompt.bin", "[kha] failed to load prompts from: {d}"),
                       ("mel_filters.f32", "[kha] cannot read {d}/mel_filters.f32: not a regular file")):
        label = f"FIFO as {name}"
        r = variant(label, fifo(name), "KHA_LOAD_FAILED", timeout=120)
        d = os.path.join(tmp, label.replace(" ", "_"))
        check(f"[kha] cannot read {d}/{name}: not a regular file" in r["_stderr"].splitlines()
              and r["_stderr"].splitlines()[-1] == last.format(d=d), f"{label}: {r['_stderr']!r}")
    # An optional prompt table that cannot be read is left out with a line
    # at kha_create; asking for its key names the reason.
    cut_de = write_bytes("prompt.de.bin", b"\x05\x00\x00\x00\x01\x00\x00\x00")
    for label, mutate, reason in (
            ("FIFO as prompt.de.bin", fifo("prompt.de.bin"), "not a regular file"),
            ("folder as prompt.de.bin",
             lambda d: (os.remove(os.path.join(d, "prompt.de.bin")), os.mkdir(os.path.join(d, "prompt.de.bin"))),
             "not a regular file"),
            ("cut prompt.de.bin", cut_de, "the table ends before the last field its counts announce")):
        r = variant(label, mutate, "KHA_OK", "KHA_INVALID_ARGUMENT", timeout=120, opts=("--language", "de"))
        d = os.path.join(tmp, label.replace(" ", "_"))
        lines = r["_stderr"].splitlines()
        check(f"[kha] cannot read {d}/prompt.de.bin: {reason}; prompt key de is left out" in lines
              and f"[kha] prompt.de.bin in native artifact could not be read: {reason}" in lines
              and "out of memory" not in r["_stderr"], f"{label}: {r['_stderr']!r}")

    # An encoder that cannot run is refused by kha_create, naming the first
    # tensor it lacks: a layer count past the file's layers (nothing is sized
    # from it), a file without any encoder tensor.
    def keys_only(d):
        w = GGUFWriter()
        for k, v in m.enc_keys.items():
            w.add_u32(k, v)
        w.write(os.path.join(d, enc_p))

    for label, mutate, missing in (
            ("encoder.n_layers 3", lambda d: enc(d, u32={**m.enc_keys, "encoder.n_layers": 3}),
             "audio_tower.layers.2.self_attn_layer_norm.weight"),
            ("encoder.n_layers 2147483647", lambda d: enc(d, u32={**m.enc_keys, "encoder.n_layers": 2147483647}),
             "audio_tower.layers.2.self_attn_layer_norm.weight"),
            ("encoder without tensors", keys_only, "audio_tower.conv1.weight"),
            ("decoder as encoder", lambda d: shutil.copyfile(os.path.join(d, dec_p), os.path.join(d, enc_p)),
             "audio_tower.conv1.weight")):
        r = variant(label, mutate, "KHA_LOAD_FAILED", refused="encoder")
        check(r["_stderr"].splitlines()[-2:-1] == [f"[kha] missing tensor: {missing}"],
              f"{label}: first missing tensor named, {r['_stderr']!r}")

    # Control characters of a path are shown escaped: each diagnostic stays one line.
    nl = os.path.join(tmp, "nl\n[kha] forged")
    r = run_harness(args, nl, apath)
    check(r.get("create") == "KHA_LOAD_FAILED" and stderr_lines_ok(r)
          and r["_stderr"].splitlines()[-1] == f"[kha] failed to load encoder: {tmp}/nl\\n[kha] forged/encoder.gguf",
          f"path with a line break: {r['_stderr']!r}")

    # Every value ggml asserts on is refused at load, in one line naming it.
    nan, inf = float("nan"), float("inf")
    # A rotary base that is no finite number above 0 gives no positions.
    rows = [("encoder.layer_norm_eps", nan), ("encoder.layer_norm_eps", -1e-5), ("encoder.layer_norm_eps", inf),
            ("decoder.rms_eps", nan), ("decoder.rms_eps", -1e-6)]
    rows += [("decoder.rope_theta", v) for v in (nan, inf, -inf, 0.0, -1.0)]
    for key, value in rows:
        if key.startswith("encoder"):
            change = lambda d, v=value: enc(d, f32={"encoder.layer_norm_eps": v})
        else:
            change = lambda d, k=key, v=value: dec(d, f32={"decoder.rope_theta": m.theta,
                                                           "decoder.rms_eps": m.rms_eps, k: v})
        r = variant(f"{key} {value}", change, "KHA_LOAD_FAILED")
        named = [l for l in r["_stderr"].splitlines() if key in l]
        check(len(named) == 1 and named[0].startswith("[kha] "), f"one line names {key}: {r['_stderr']!r}")

    # A model file that cannot be loaded at all: "[kha] " and its reason on a
    # line of its own, then the file's line; the host lives on.
    def replace_by(name, make):
        def f(d):
            os.remove(os.path.join(d, name))
            make(os.path.join(d, name))
        return f

    unloadable = [(enc_p, "encoder", label, make, reason) for label, make, reason in unloadable_models.CASES]
    unloadable += [("projector.gguf", "projector", "FIFO", os.mkfifo, unloadable_models.NOT_REGULAR),
                   (dec_p, "decoder", "link loop", *unloadable_models.CASES[2][1:])]
    for fname, which, label, make, reason in unloadable:
        name = f"unloadable {which} {label}"
        r = variant(name, replace_by(fname, make), "KHA_LOAD_FAILED")
        path = os.path.join(tmp, name.replace(" ", "_"), fname)
        lines = r["_stderr"].splitlines()
        check(len(lines) >= 2 and lines[-2].startswith(f"[kha] cannot load model file {path}: {reason}")
              and lines[-1] == f"[kha] failed to load {which}: {path}", f"{name}: reason line {lines[-2:]}")

    # Tensors that are missing or do not fit: refused by kha_create, naming
    # the file.
    variant("missing decoder tensor", lambda d: dec(d, drop={"layers.1.mlp.down_proj.weight"}), "KHA_LOAD_FAILED",
            refused="decoder")
    variant("missing encoder tensor", lambda d: enc(d, drop={"audio_tower.layers.1.fc2.bias"}), "KHA_LOAD_FAILED",
            refused="encoder")
    variant("embed_tokens in f32", lambda d: dec(d, override={"embed_tokens.weight": as_type("f32")}),
            "KHA_LOAD_FAILED", refused="decoder")
    variant("q_norm of wrong type", lambda d: dec(d, override={"layers.0.self_attn.q_norm.weight": as_type("i32")}),
            "KHA_LOAD_FAILED", refused="decoder")
    variant("fc2 of wrong shape",
            lambda d: enc(d, override={"audio_tower.layers.0.fc2.weight":
                                       lambda w, n, a: w.add_tensor(n, a.T.copy(), "f32")}),
            "KHA_LOAD_FAILED", refused="encoder")
    variant("k_proj of wrong shape",
            lambda d: dec(d, override={"layers.0.self_attn.k_proj.weight":
                                       lambda w, n, a: w.add_tensor(n, np.zeros((m.Hq * m.hd, m.Hd)), "f32")}),
            "KHA_LOAD_FAILED", refused="decoder")
    variant("lm_head rows differ from decoder.vocab", lambda d: dec(d, u32={**m.dec_keys, "decoder.vocab": 60}),
            "KHA_LOAD_FAILED", refused="decoder")
    variant("decoder.n_layers past the tensors", lambda d: dec(d, u32={**m.dec_keys, "decoder.n_layers": 1000}),
            "KHA_LOAD_FAILED", refused="decoder")
    variant("n_kv_heads not dividing n_heads", lambda d: dec(d, u32={**m.dec_keys, "decoder.n_kv_heads": 3}),
            "KHA_LOAD_FAILED", refused="decoder")
    variant("n_heads not dividing d_model", lambda d: enc(d, u32={**m.enc_keys, "encoder.n_heads": 5}),
            "KHA_LOAD_FAILED", refused="encoder")
    # How many positions a chunk needs depends on its length: checked per chunk.
    variant("positional table too short",
            lambda d: enc(d, override={"audio_tower.embed_positions.weight":
                                       lambda w, n, a: w.add_tensor(n, a[:100], "f32")}),
            "KHA_OK", "KHA_RUNTIME_ERROR")
    def narrow_projector(d):
        tensors = dict(m.proj)
        tensors["audio_encoder_proj.linear2.weight"] = tensors["audio_encoder_proj.linear2.weight"][:16]
        tensors["audio_encoder_proj.linear2.bias"] = tensors["audio_encoder_proj.linear2.bias"][:16]
        gguf_variant(m, os.path.join(d, "projector.gguf"), tensors, {})

    variant("projector width differs from decoder hidden", narrow_projector, "KHA_LOAD_FAILED", refused="projector")
    variant("prompt id past the embedding rows",
            lambda d: write_prompt(os.path.join(d, "prompt.bin"), [1, 2, m.V + 5], [4, 5], 6, [m.V - 1]),
            "KHA_OK", "KHA_RUNTIME_ERROR")
    variant("negative prompt id",
            lambda d: write_prompt(os.path.join(d, "prompt.bin"), [-3], [4, 5], 6, [m.V - 1]),
            "KHA_OK", "KHA_RUNTIME_ERROR")
    rows = max(max(p[0] + p[1]) for p in m.prompts.values()) + 1
    assert first_ids[0] >= rows, "the first generated id must lie past the cut embedding table"
    variant("generated id past the embedding rows",
            lambda d: dec(d, override={"embed_tokens.weight": lambda w, n, a: w.add_tensor(n, a[:rows], "f16")}),
            "KHA_OK", "KHA_RUNTIME_ERROR")


def case_changed_files(args, tmp):
    """The context keeps its own weights: model files cut or overwritten in
    place after kha_create change neither the text nor the host's life."""
    m, other = Model(seed=1), Model(seed=2)
    art, art2 = os.path.join(tmp, "art"), os.path.join(tmp, "art2")
    m.write_artifact(art)
    other.write_artifact(art2)
    apath = write_audio(tmp, "a.f32", test_audio(70000))
    names = ("encoder.gguf", "projector.gguf", "decoder.gguf")
    for n in names:
        assert os.path.getsize(os.path.join(art, n)) == os.path.getsize(os.path.join(art2, n)), n
    want = run_harness(args, art, apath, "--max-new", "10")["_text"]
    theirs = run_harness(args, art2, apath, "--max-new", "10")["_text"]
    check(want and theirs and want != theirs, f"the two artifacts give two texts: {want!r} {theirs!r}")

    def cut(d, keep):
        return "; ".join(f"truncate -s {keep(os.path.getsize(os.path.join(art, n)))} {os.path.join(d, n)}"
                         for n in names)

    for label, command in (("cut to nothing", lambda d: cut(d, lambda n: 0)),
                           ("cut in half", lambda d: cut(d, lambda n: n // 2)),
                           ("overwritten by another artifact's files",
                            lambda d: "; ".join(f"cp {os.path.join(art2, n)} {os.path.join(d, n)}" for n in names))):
        d = os.path.join(tmp, label.replace(" ", "_").replace("'", ""))
        shutil.copytree(art, d)
        r = run_harness(args, d, apath, "--max-new", "10", "--after-create", command(d))
        check(r["_rc"] == 0 and r.get("after_create") == "0" and r.get("transcribe") == "KHA_OK"
              and r["_text"] == want, f"changed files ({label}): rc {r['_rc']} {r.get('transcribe')} "
              f"{r['_text']!r} == {want!r} {r['_stderr'].strip().splitlines()[-1:]}")


def case_devices(args, tmp):
    m = Model(seed=1)
    art = os.path.join(tmp, "art")
    m.write_artifact(art)
    apath = write_audio(tmp, "a.f32", test_audio(20000))
    r = run_harness(args, art, apath, "--index", "5", device="vulkan")
    check(r.get("create") == "KHA_RUNTIME_ERROR" and r.get("null") == "1"
          and "[kha] requested compute device unavailable (device=3 index=5); refusing CPU fallback" in r["_stderr"]
          and "[kha] backend: CPU (requested device=3 index=5)" in r["_stderr"], "GPU index 5 refused, no CPU fallback")
    r = run_harness(args, art, apath, "--create-only", device="1")
    check(r.get("create") == "KHA_OK" and r.get("device") == "3" and r.get("index") == "0",
          "a CUDA request runs on the Vulkan device")
    r = run_harness(args, art, apath, "--max-new", "3", device="cpu")
    check(r.get("device") == "0" and r.get("index") == "-1" and r.get("backend") == "CPU", "CPU context queries")
    r = run_harness(args, art, apath, "--rate", "44100", device="cpu")
    check(r.get("size_query") == "KHA_INVALID_ARGUMENT" and r.get("needed") == "0", "sample rate 44100 refused")
    r = run_harness(args, art, apath, "--samples", str(2**31), device="cpu")
    check(r.get("size_query") == "KHA_INVALID_ARGUMENT", "num_samples past 32 bits refused")
    r = run_harness(args, os.path.join(tmp, "nowhere"), apath, device="cpu")
    check(r.get("create") == "KHA_LOAD_FAILED" and
          f"[kha] failed to load encoder: {os.path.join(tmp, 'nowhere')}/encoder.gguf" in r["_stderr"],
          "missing folder: encoder line")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--device", default="cpu")
    ap.add_argument("case", choices=["reference", "broken", "changed_files", "devices"])
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix=f"asr-{args.case}-")
    try:
        globals()["case_" + args.case](args, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if FAILS:
        print(f"{len(FAILS)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
