#!/usr/bin/python3
"""End-to-end runs of kyo-unmix-worker: unmix_e2e.py CASE.

Each case builds its own fixtures (runtime envelope with copies of the real
ONNX Runtime, tiny separation models, test audio) in a fresh temporary folder
and runs the worker with real ffmpeg or a fake ffmpeg script."""
import collections
import contextlib
import errno
import fcntl
import json
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import wave

import numpy as np
import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
import source_kinds  # noqa: E402
import unmix_fixtures as fx  # noqa: E402
import unmix_reference as ref  # noqa: E402

WORKER = os.environ["KYO_UNMIX_WORKER"]
ORT_LIB_DIR = os.environ["KYO_ORT_LIBRARY_DIR"]
# ONNX Runtime's core through a stand-in whose sessions' threads sleep when
# they wait: the runs beside other tests on busy cores do not spin.
SLEEPING_CORE = os.environ["KYO_ORT_SLEEPING_CORE"]
FFMPEG = "/usr/bin/ffmpeg"
AUDIO16 = {"sample_rate": 16000, "n_fft": 512, "hop_length": 128}
SHORT_CHUNKS = {"chunk_seconds": 0.5, "hop_seconds": 0.25}


class Case:
    def __init__(self, tmp):
        self.tmp = tmp
        self.ws = os.path.join(tmp, "ws")
        os.makedirs(self.ws, exist_ok=True)
        self.env_dir = None

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def envelope(self, name="env", runtime_id="test-runtime", provider="cuda"):
        folder = self.path("roots", name)
        lib = os.path.join(folder, "lib")
        os.makedirs(lib, exist_ok=True)
        fx.copy_onnxruntime(lib, ORT_LIB_DIR, SLEEPING_CORE)
        for stub in ("libonnxruntime_providers_cuda.so", "libcudnn.so.9", "libcublas.so.12", "libcudart.so.12"):
            open(os.path.join(lib, stub), "wb").close()
        with open(os.path.join(folder, "runtime-manifest.json"), "w") as f:
            json.dump({"runtime_id": runtime_id, "provider": provider, "library_paths": ["lib"]}, f)
        self.env_dir = folder
        return folder

    def bundle(self, kind="identity", audio=AUDIO16, name="bundle", chunking=None, **model):
        folder = self.path(name)
        os.makedirs(folder, exist_ok=True)
        if "bins" not in model:
            model["bins"] = audio.get("n_fft", 2048) // 2 + 1
        onnx.save(fx.build_model(kind, **model), os.path.join(folder, "model.onnx"))
        runtime = {"audio": audio}
        if chunking:
            runtime["chunking"] = chunking
        with open(os.path.join(folder, "runtime.json"), "w") as f:
            json.dump(runtime, f)
        with open(os.path.join(folder, "bundle.json"), "w") as f:
            json.dump({"name": "test"}, f)
        return folder

    def wav(self, name="in.wav", seconds=2.0, rate=16000, channels=1, seed=1):
        out = self.path(name)
        fx.write_wav(out, fx.test_signal(seconds, rate, channels, seed), rate, channels)
        return out

    def script(self, name, body):
        p = self.path(name)
        with open(p, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(p, stat.S_IRWXU)
        return p

    def request(self, **fields):
        req = {"result": self.path("result.json"), "runtime_dir": self.env_dir or self.envelope(),
               "source": self.path("in.wav"), "bundle": self.path("bundle"), "workspace": self.ws,
               "ffmpeg": FFMPEG, "device": "cpu", "runtime_config": dict(SHORT_CHUNKS)}
        req.update(fields)
        return req

    def run(self, request, env=None, args=None, raw=None, timeout=150, cwd=None):
        req_path = self.path("request.json")
        with open(req_path, "w" if raw is None or isinstance(raw, str) else "wb") as f:
            if raw is not None:
                f.write(raw)
            else:
                json.dump(request, f)
        full_env = dict(os.environ)
        full_env.pop("KYO_UNMIX_RUNTIME_ROOT", None)
        full_env.update(env or {})
        cmd = [WORKER] + (args if args is not None else [req_path])
        p = subprocess.run(cmd, capture_output=True, env=full_env, timeout=timeout, cwd=cwd)
        result = None
        if request and os.path.exists(request.get("result", "")):
            with open(request["result"], "rb") as f:
                result = f.read()
        return p.returncode, p.stdout.decode(), p.stderr.decode(), result


def result_of(raw):
    return json.loads(raw)


def read_wav(path):
    with wave.open(path) as w:
        assert w.getsampwidth() == 2
        data = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.int64)
        return data, w.getframerate(), w.getnchannels()


def expect(cond, message):
    if not cond:
        raise AssertionError(message)


def expect_in(needle, hay, what="output"):
    expect(needle in hay, f"{what} lacks {needle!r}:\n{hay}")


def expect_success(c, rc, out, err, res, provider="CPUExecutionProvider"):
    expect(rc == 0, f"exit {rc}\n{err}")
    r = result_of(res)
    expect(r == {"cancelled": False, "error": "", "provider": provider,
                 "vocals": os.path.join(c.ws, "unmix-vocals-16k.wav")}, f"result {r}")
    expect(out.count(f"kyo-unmix-worker provider {provider}\n") == 1, out)
    expect(sorted(os.listdir(c.ws)) == ["unmix-vocals-16k.wav"], os.listdir(c.ws))
    return r


def expect_failure(rc, res, error, startswith=False, provider=None):
    expect(rc == 1, f"exit {rc}")
    r = result_of(res)
    if startswith:
        expect(r["error"].startswith(error), f"error {r['error']!r} does not start with {error!r}")
    else:
        expect(r["error"] == error, f"error {r['error']!r} != {error!r}")
    expect(r["vocals"] == "" and r["cancelled"] is False, r)
    if provider is not None:
        expect(r["provider"] == provider, r)
    return r


def compare_lsb(got, want, limit=1):
    expect(len(got) == len(want), f"length {len(got)} != {len(want)}")
    diff = np.abs(got - want)
    expect(diff.max() <= limit, f"max difference {diff.max()} LSB at {int(diff.argmax())}")


# --- cases -----------------------------------------------------------------

def case_usage(c):
    marker = c.path("untouched")
    p = subprocess.run([WORKER], capture_output=True)
    expect(p.returncode == 2 and p.stderr == b"usage: kyo-unmix-worker <request.json>\n" and p.stdout == b"", p)
    expect(not os.path.exists(marker), "file touched")


def case_unreadable_requests(c):
    for raw in ["[]", "{}", "{not json", '{"source":"x"}', '{"result":""}', '{"result":null}']:
        rc, out, err, _ = c.run(None, raw=raw)
        expect(rc == 2 and err == "separation worker: unreadable request\n" and out == "", (raw, rc, err))
    rc, out, err, _ = c.run(None, args=[c.path("missing.json")])
    expect(rc == 2 and err == "separation worker: unreadable request\n", err)
    expect(os.listdir(c.ws) == [], "workspace touched")


def case_no_runtime(c):
    req = {"result": c.path("result.json")}
    rc, out, err, res = c.run(req, args=[c.path("request.json"), "ignored", "too"])
    expect(res == b'{"cancelled":false,"error":"no separation GPU runtime in ","provider":"","vocals":""}', res)
    expect(rc == 1 and out == "", (rc, out))


def case_result_folder_missing(c):
    req = {"result": c.path("no", "such", "result.json")}
    rc, out, err, res = c.run(req)
    expect(rc == 2 and err.endswith(f"unmix: cannot write the result file {req['result']}: No such file or directory\n"
                                    "separation worker: cannot write the result\n"), (rc, err))
    # An earlier result file is replaced whole.
    with open(c.path("result.json"), "w") as f:
        f.write("x" * 500)
    rc, out, err, res = c.run({"result": c.path("result.json"), "runtime_dir": c.path("nowhere")})
    expect(res == b'{"cancelled":false,"error":"no separation GPU runtime in ' + c.path("nowhere").encode() +
           b'","provider":"","vocals":""}', res)


def case_loader_failures(c):
    cases = [
        ("not-a-library", None, "could not load the runtime's ONNX Runtime: "),
        ("no-symbol", os.environ["KYO_FAKE_ORT_NO_SYMBOL"],
         "the runtime's ONNX Runtime (unknown) does not offer API 20"),
        ("null-api", os.environ["KYO_FAKE_ORT_NULL_API"],
         "the runtime's ONNX Runtime 0.0.1-standin does not offer API 20"),
    ]
    for name, library, text in cases:
        env_dir = c.envelope(name)
        core = os.path.join(env_dir, "lib", "libonnxruntime.so.1.20.1")
        os.remove(core)
        if library is None:
            with open(os.path.join(env_dir, "lib", "libonnxruntime.so.1"), "w") as f:
                f.write("this is not a shared library\n")
        else:
            shutil.copyfile(library, os.path.join(env_dir, "lib", "libonnxruntime.so.1"))
        rc, out, err, res = c.run({"result": c.path("result.json"), "runtime_dir": env_dir})
        r = expect_failure(rc, res, text, startswith=True)
        if library is None:
            expect_in("libonnxruntime.so.1", r["error"], "error")
    # Two core names: the shorter one is loaded, through its link.
    env_dir = c.envelope("links")
    lib = os.path.join(env_dir, "lib")
    os.rename(os.path.join(lib, "libonnxruntime.so.1.20.1"), os.path.join(lib, "real-core.so"))
    os.symlink("real-core.so", os.path.join(lib, "libonnxruntime.so.1"))
    shutil.copyfile(os.environ["KYO_FAKE_ORT_NULL_API"], os.path.join(lib, "libonnxruntime.so.1.20.1"))
    c.bundle()
    c.wav()
    rc, out, err, res = c.run(c.request(runtime_dir=env_dir))
    expect_success(c, rc, out, err, res)
    expect_in(f"unmix: loaded ONNX Runtime 1.20.1 from the runtime ({os.path.join(lib, 'real-core.so')})", err)


def case_unusable_envelope(c):
    env_dir = c.envelope("e", provider="webgpu")
    rc, out, err, res = c.run({"result": c.path("result.json"), "runtime_dir": c.path("roots")})
    expect_failure(rc, res, "the separation GPU runtime is not usable: test-runtime: provider 'webgpu' has no "
                   "in-process execution provider")
    env2 = c.envelope("f")
    os.remove(os.path.join(env2, "lib", "libcublas.so.12"))
    rc, out, err, res = c.run({"result": c.path("result.json"), "runtime_dir": c.path("roots")})
    expect_failure(rc, res, "the separation GPU runtime is not usable: test-runtime: provider 'webgpu' has no "
                   "in-process execution provider; test-runtime: missing libcublas.so.*")
    expect_in(f"unmix: skipping runtime envelope {env2} - missing libcublas.so.*", err)


def run_and_compare(c, kind, expected, limit=1, source_seconds=2.0, request=None, **model):
    c.bundle(kind, **model)
    src = c.wav(seconds=source_seconds)
    rc, out, err, res = c.run(request or c.request())
    expect_success(c, rc, out, err, res)
    got, rate, channels = read_wav(os.path.join(c.ws, "unmix-vocals-16k.wav"))
    expect(rate == 16000 and channels == 1, (rate, channels))
    source, _, _ = read_wav(src)
    compare_lsb(got, expected(source), limit)
    return out, err


def case_identity_exact(c):
    out, err = run_and_compare(c, "identity", lambda s: s, unused_initializer=True)
    # ONNX Runtime's own warnings come through the worker's log.
    expect_in("unmix: onnxruntime: ", err)
    expect_in("kyo_unused", err)
    expect_in("unmix: separating on the processor: the route asked for the processor", err)
    expect_in("unmix: model input [?,?,257,?,2] fp32, output [?,1,?,257,?,2]", err)
    expect_in("unmix: 8 chunks of 0.5s (hop 0.25s), batch 13, fp32, profile balanced, CPUExecutionProvider", err)
    expect(out.splitlines() == ["kyo-unmix-worker provider CPUExecutionProvider", "kyo-unmix-worker progress 1.0000"], out)


def case_halves_and_fp16(c):
    run_and_compare(c, "halves", lambda s: s)
    shutil.rmtree(c.path("bundle"))
    os.remove(os.path.join(c.ws, "unmix-vocals-16k.wav"))
    out, err = run_and_compare(c, "identity", lambda s: s, fp16=True)
    expect_in("unmix: model input [?,?,257,?,2] fp16, output [?,1,?,257,?,2]", err)
    expect_in("batch 13, fp16, profile balanced", err)
    # Half masks in float16 output: 0.5 is exact in half precision.
    shutil.rmtree(c.path("bundle"))
    os.remove(os.path.join(c.ws, "unmix-vocals-16k.wav"))
    run_and_compare(c, "halves", lambda s: s, fp16=True)


def case_zero_mask(c):
    run_and_compare(c, "zero", lambda s: np.zeros_like(s), limit=0)


def case_fixed_batch_and_frames(c):
    out, err = run_and_compare(c, "identity", lambda s: s, batch=2, frames=40)
    # T = 40 frames (L = 4992 samples) whatever chunk_seconds says; step 4000.
    expect_in("unmix: model input [2,?,257,40,2] fp32", err)
    expect_in("unmix: 8 chunks of 0.5s (hop 0.25s), batch 2,", err)
    expect([line for line in out.splitlines() if "progress" in line] ==
           [f"kyo-unmix-worker progress {v:.4f}" for v in (0.25, 0.5, 0.75, 1.0)], out)


def reference_expected(kind_masks, n_fft=512, hop=128, chunk=0.5, hop_s=0.25, rate=16000, normalised=True):
    def expected(source):
        x = source.astype(np.float64) / 32768.0
        y = ref.separate(x, kind_masks(len(x)), n_fft, hop, chunk, hop_s, rate, normalised)
        return np.clip(np.round(y * 32768.0), -32768, 32767).astype(np.int64)
    return expected


def case_lowpass_numpy(c):
    frames = ref.geometry(32000, 0.5, 0.25, 16000, 128)[0]

    def masks(_n):
        m = np.zeros((1, 257, frames), dtype=np.complex128)
        m[0, :40, :] = 1
        return m
    run_and_compare(c, "lowpass", reference_expected(masks), cutoff=40)


def case_batches_streamed_numpy(c):
    """Five segments in batches of two: each batch reads only its stretch of
    the decoded signal and the vocals are written a stretch at a time."""
    frames = ref.geometry(28000, 0.5, 0.4, 16000, 128)[0]

    def masks(_n):
        m = np.zeros((1, 257, frames), dtype=np.complex128)
        m[0, :40, :] = 1
        return m
    out, err = run_and_compare(c, "lowpass", reference_expected(masks, hop_s=0.4), cutoff=40, batch=2,
                               source_seconds=1.75,
                               request=c.request(runtime_config={"chunk_seconds": 0.5, "hop_seconds": 0.4}))
    expect_in("unmix: 5 chunks of 0.5s (hop 0.4s), batch 2,", err)
    expect([line for line in out.splitlines() if "progress" in line] ==
           [f"kyo-unmix-worker progress {v:.4f}" for v in (0.4, 0.8, 1.0)], out)


def case_complex_mask_numpy(c):
    frames = ref.geometry(32000, 0.5, 0.25, 16000, 128)[0]
    audio = dict(AUDIO16, spectrogram_normalized=False)
    run_and_compare(c, "rotate",
                    reference_expected(lambda _n: np.full((1, 257, frames), 0.6 + 0.8j), normalised=False),
                    audio=audio)


def case_stereo_44k(c):
    src = c.wav(seconds=3.0, rate=44100, channels=2)
    c.bundle("identity", audio={})
    rc, out, err, res = c.run(c.request(runtime_config={}))
    expect_success(c, rc, out, err, res)
    expect_in("unmix: 1 chunks of 6s (hop 2s), batch 13, fp32, profile balanced", err)
    expect_in("unmix: model input [?,?,1025,?,2]", err)
    got, rate, channels = read_wav(os.path.join(c.ws, "unmix-vocals-16k.wav"))
    # The identity mask gives back the decoded signal: the same as ffmpeg's
    # own decode to 44.1 kHz mono float followed by the 16 kHz encode.
    decoded = c.path("decoded.f32")
    twostep = c.path("twostep.wav")
    subprocess.run([FFMPEG, "-v", "error", "-i", src, "-af", "aresample=min_comp=0.05:first_pts=0", "-ac", "1",
                    "-ar", "44100", "-f", "f32le", decoded], check=True)
    subprocess.run([FFMPEG, "-v", "error", "-f", "f32le", "-ar", "44100", "-ac", "1", "-i", decoded, "-ar", "16000",
                    "-ac", "1", "-c:a", "pcm_s16le", twostep], check=True)
    want, _, _ = read_wav(twostep)
    expect(rate == 16000 and channels == 1, (rate, channels))
    compare_lsb(got, want)


def case_stream_index(c):
    a = c.wav("a.wav", seed=1)
    b = c.wav("b.wav", seed=2)
    mkv = c.path("two.mkv")
    subprocess.run([FFMPEG, "-v", "error", "-i", a, "-i", b, "-map", "0:a", "-map", "1:a", "-c:a", "pcm_s16le", mkv],
                   check=True)
    c.bundle("identity")
    for index, source in ((1, b), ("0", a), (None, a)):
        fields = {"source": mkv}
        if index is not None:
            fields["audio_stream_index"] = index
        rc, out, err, res = c.run(c.request(**fields))
        expect_success(c, rc, out, err, res)
        got, _, _ = read_wav(os.path.join(c.ws, "unmix-vocals-16k.wav"))
        want, _, _ = read_wav(source)
        compare_lsb(got, want)
        os.remove(os.path.join(c.ws, "unmix-vocals-16k.wav"))


def case_progress_lines(c):
    c.bundle("identity")
    c.wav(seconds=111936 / 16000)
    rc, out, err, res = c.run(c.request())
    expect_success(c, rc, out, err, res)
    expect_in("unmix: 27 chunks of 0.5s (hop 0.25s), batch 13", err)
    expect(out.splitlines() == ["kyo-unmix-worker provider CPUExecutionProvider",
                                "kyo-unmix-worker progress 0.4815",
                                "kyo-unmix-worker progress 0.9630",
                                "kyo-unmix-worker progress 1.0000"], out)


def case_model_checks(c):
    c.wav()
    checks = [
        (dict(kind="identity", rank4=True), "unexpected model input rank 4"),
        (dict(kind="identity", bins=513, audio={"n_fft": 2048}), "model freq bins 513 != runtime.json 1025"),
        (dict(kind="identity", channels=2), "model input has 2 channels; only one-channel models are supported"),
        (dict(kind="rank5mask"), "unexpected mask rank 5"),
        (dict(kind="shortmask"), "unexpected mask shape [13,1,1,256,63,2], expected [13,S,1,257,63,2]"),
        # One byte per value: reading it as 32-bit floats would run past the output.
        (dict(kind="identity", mask_elem=onnx.TensorProto.UINT8), "unexpected mask element type 2"),
        (dict(kind="identity", mask_elem=onnx.TensorProto.BFLOAT16), "unexpected mask element type 16"),
    ]
    for i, (model, error) in enumerate(checks):
        name = f"bundle{i}"
        audio = model.pop("audio", AUDIO16)
        c.bundle(name=name, audio=audio, **model)
        rc, out, err, res = c.run(c.request(bundle=c.path(name)))
        expect_failure(rc, res, error, provider="CPUExecutionProvider")
        expect_in("unmix: " + error, err)
    # A model that does not load: no provider line.
    c.bundle(name="broken")
    with open(c.path("broken", "model.onnx"), "wb") as f:
        f.write(b"not a model")
    rc, out, err, res = c.run(c.request(bundle=c.path("broken")))
    expect_failure(rc, res, "cannot load model: ", startswith=True, provider="CPUExecutionProvider")
    expect(out == "", out)
    os.remove(c.path("broken", "runtime.json"))
    rc, out, err, res = c.run(c.request(bundle=c.path("broken")))
    expect_failure(rc, res, "bundle has no runtime.json", provider="")
    rc, out, err, res = c.run(c.request(bundle=c.path("nothing")))
    expect_failure(rc, res, "separation bundle not found: " + c.path("nothing"))


def case_bad_audio_settings(c):
    c.wav()
    for i, (audio, config, error) in enumerate([
        ({"n_fft": 1000}, {}, "runtime.json audio n_fft 1000 is not a power of two of at least 2"),
        ({"n_fft": 512, "hop_length": -4}, {}, "runtime.json audio hop_length -4 is not positive"),
        ({"n_fft": 512, "sample_rate": 0}, {}, "runtime.json audio sample_rate 0 is not positive"),
        (AUDIO16, {"chunk_seconds": "inf"}, "chunk_seconds inf and hop_seconds 2 must be positive and finite"),
        # Shorter than one frame hop: one frame per segment cannot be resynthesised.
        (AUDIO16, {"chunk_seconds": 0.001}, "segments of 1 frames are too short to separate"),
        # Far beyond what a batch can hold.
        (AUDIO16, {"chunk_seconds": 1e300}, "segments of 72057594037927936 frames are too long to separate"),
        # A fixed frame count whose segment length in samples leaves the 64-bit range.
        (dict(AUDIO16, hop_length=2 ** 30, frames=2 ** 40), {},
         "segments of 1099511627776 frames are too long to separate"),
    ]):
        audio = dict(audio)
        frames = audio.pop("frames", None)
        c.bundle(name=f"b{i}", audio=audio, bins=None, frames=frames)
        rc, out, err, res = c.run(c.request(bundle=c.path(f"b{i}"), runtime_config=config))
        expect_failure(rc, res, error)
        expect(not os.path.exists(os.path.join(c.ws, "unmix-in.f32")), "decoded before the checks")


def case_cuda_without_root(c):
    c.bundle()
    c.wav()
    rc, out, err, res = c.run(c.request(device="cuda"))
    expect_success(c, rc, out, err, res)
    expect_in("unmix: separating on the processor: no GPU runtime envelope is installed", err)
    rc, out, err, res = c.run(c.request(device="cuda"), env={"KYO_UNMIX_RUNTIME_ROOT": "   "})
    expect_success(c, rc, out, err, res)


def case_cuda_provider_load_failure(c):
    c.bundle()
    c.wav()
    env_dir = c.envelope()
    rc, out, err, res = c.run(c.request(device="cuda", runtime_config=dict(SHORT_CHUNKS, runtime_id="test-runtime")),
                              env={"KYO_UNMIX_RUNTIME_ROOT": c.path("roots")})
    expect_success(c, rc, out, err, res)
    expect_in("unmix: separating on the processor: CUDAExecutionProvider could not start (", err)
    # The processor route of a GPU request plans with the processor's default profile.
    expect_in("profile balanced, CPUExecutionProvider", err)
    # A second envelope copy under the root is a foreign ONNX Runtime.
    other = c.envelope("other", runtime_id="other-runtime")
    rc, out, err, res = c.run(c.request(device="cuda", runtime_dir=env_dir,
                                        runtime_config=dict(SHORT_CHUNKS, runtime_id="other-runtime")),
                              env={"KYO_UNMIX_RUNTIME_ROOT": c.path("roots")})
    expect_success(c, rc, out, err, res)
    real = os.path.realpath(os.path.join(env_dir, "lib", "libonnxruntime.so.1.20.1"))
    expect_in("unmix: separating on the processor: the separation GPU provider must run in the separation worker "
              f"with the runtime's own ONNX Runtime (this process uses {real})", err)
    del other


def case_require_gpu_failures(c):
    c.bundle()
    c.wav()
    env_dir = c.envelope()
    rc, out, err, res = c.run(c.request(device="cuda", require_gpu=True),
                              env={"KYO_UNMIX_RUNTIME_ROOT": c.path("roots")})
    r = expect_failure(rc, res, "local separation GPU provider could not initialize: ", startswith=True, provider="")
    expect(out == "", out)
    rc, out, err, res = c.run(c.request(device=" CPU ", require_gpu="yes"))
    expect_failure(rc, res, "local separation was routed to CPU on a GPU-equipped device")
    rc, out, err, res = c.run(c.request(device="cuda", require_gpu=1,
                                        runtime_config={"runtime_id": "abc"}))
    expect_failure(rc, res, "local separation GPU runtime envelope is not installed (searched: no runtime roots "
                   "(required runtime_id=abc))")
    del r, env_dir


def case_cuda_graph_without_runtime(c):
    c.bundle()
    c.wav()
    c.envelope()
    rc, out, err, res = c.run(c.request(device="cuda", runtime_config=dict(SHORT_CHUNKS, cuda_graph=True)),
                              env={"KYO_UNMIX_RUNTIME_ROOT": c.path("roots")})
    expect_success(c, rc, out, err, res)
    expect_in("unmix: CUDA Graph requested but persistent device I/O could not be initialized; using ordinary CUDA", err)
    expect_in("unmix: separating on the processor: CUDAExecutionProvider could not start (", err)
    expect("cuda-graph" not in err, err)


def case_architecture_retry(c):
    c.bundle("identity", fail_name="no kernel image")
    c.wav()
    rc, out, err, res = c.run(c.request(device="cuda"))
    r = expect_failure(rc, res, "inference failed: ", startswith=True, provider="CPUExecutionProvider")
    expect_in("no kernel image", r["error"], "error")
    expect(err.count("unmix: CUDA runtime has no kernel for this GPU; retrying isolation on CPU") == 1, err)
    expect_in("unmix: separating on the processor: no GPU runtime envelope is installed", err)
    expect_in("unmix: separating on the processor: the route asked for the processor", err)
    expect(out.count("kyo-unmix-worker provider CPUExecutionProvider\n") == 2, out)
    # The rule reads only the text: a processor request is retried once as well.
    rc, out, err, res = c.run(c.request(device="cpu"))
    expect("retrying isolation on CPU" in err, err)


def case_cuda_graph_retry(c):
    c.bundle("identity", fail_name="The ort_value must contain a constructed tensor or sparse tensor")
    c.wav()
    rc, out, err, res = c.run(c.request(device="cuda", runtime_config=dict(SHORT_CHUNKS, cuda_graph=True,
                                                                            runtime_id="rt-1")))
    expect_failure(rc, res, "local separation GPU runtime envelope is not installed (searched: no runtime roots "
                   "(required runtime_id=rt-1))", provider="")
    expect(err.count("unmix: CUDA Graph output binding was invalid; rebuilding the same GPU session without graph "
                     "capture (runtime=rt-1, device=0)") == 1, err)


def case_ffmpeg_failures(c):
    c.bundle()
    c.wav()
    cases = [
        (c.script("ff-exit", "echo 'Invalid data found when processing input' >&2\nexit 1\n"),
         "ffmpeg failed: Invalid data found when processing input\n"),
        (c.script("ff-signal", "echo 'about to crash' >&2\nkill -SEGV $$\n"), "ffmpeg failed: about to crash\n"),
        (c.path("no-ffmpeg-here"), "ffmpeg did not start"),
    ]
    for program, error in cases:
        rc, out, err, res = c.run(c.request(ffmpeg=program))
        expect_failure(rc, res, error, provider="CPUExecutionProvider")
        expect_in("unmix: " + error.rstrip("\n"), err)
    # The real ffmpeg's reasons name the source by its path, as when it opens
    # it by that path, never the descriptor it reads.
    junk = c.path("junk.mp3")
    with open(junk, "wb") as f:
        f.write(bytes(range(256)) * 20)
    for source, reason in ((junk, "Invalid argument"), (c.path("junk"), "Invalid data found when processing input")):
        if source != junk:
            shutil.copy(junk, source)
        rc, out, err, res = c.run(c.request(source=source))
        error = result_of(res)["error"]
        expect(rc == 1 and error.startswith("ffmpeg failed: ") and error.endswith(f"file:{source}: {reason}\n")
               and "/proc/" not in error, (source, error))


def case_mpeg_null_video_retry(c):
    c.bundle()
    src = c.wav()
    ts = c.path("in.ts")
    subprocess.run([FFMPEG, "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-i", src,
                    "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts", ts], check=True)
    log = c.path("ff.log")
    fake = c.script("ff-mpeg", f"""echo "$*" >> {log}
for last; do :; done
if [ "$last" = "-" ]; then echo 'video stream broke' >&2; exit 1; fi
exec {FFMPEG} "$@"
""")
    rc, out, err, res = c.run(c.request(source=ts, ffmpeg=fake))
    expect_success(c, rc, out, err, res)
    runs = open(log).read().splitlines()
    expect(len(runs) == 4, runs)
    # ffmpeg is asked which format the name and the first bytes make, from
    # its standard input, then told that format for the descriptor.
    expect(runs[0].endswith(" -format_whitelist kyo-probe-only -i pipe:source.ts"), runs[0])
    decoded = runs[1].split(" -map 0:v:0?")[0].split()[-1]
    expect(decoded.startswith("file:/proc/self/fd/") and runs[1].endswith(" -map 0:v:0? -c copy -f null -"), runs[1])
    source = re.compile(r" -f mpegts -i file:/proc/self/fd/[0-9]+ ")
    expect(source.search(runs[1]), runs[1])
    expect(runs[2].endswith(" f32le " + decoded) and source.search(runs[2]), runs[2])
    expect("pcm_s16le -f wav file:/proc/self/fd/" in runs[3], runs[3])
    # A plain WAV gets no null video output.
    os.remove(log)
    os.remove(os.path.join(c.ws, "unmix-vocals-16k.wav"))
    rc, out, err, res = c.run(c.request(ffmpeg=fake))
    expect_success(c, rc, out, err, res)
    runs = open(log).read().splitlines()
    expect(len(runs) == 3 and " -f wav -i file:/proc/self/fd/" in runs[1] and not runs[1].endswith(" -"), runs)
    # When the second decode fails too, its text is reported.
    always = c.script("ff-always", "echo \"run $#\" >&2\nexit 1\n")
    rc, out, err, res = c.run(c.request(source=ts, ffmpeg=always))
    expect_failure(rc, res, "ffmpeg failed: run 16\n")


def case_encode_failure(c):
    """An encode that fails, or encoded vocals that cannot be synced to their
    storage, fail the run and leave nothing in the workspace, with unnamed
    files or without."""
    c.bundle()
    c.wav()
    fake = c.script("ff-enc", f"""case "$*" in *pcm_s16le*) echo 'encoder broke' >&2; exit 1;; esac
exec {FFMPEG} "$@"
""")
    wav = os.path.join(c.ws, "unmix-vocals-16k.wav")
    rows = [("encoder", {"ffmpeg": fake}, {}, "ffmpeg failed: encoder broke\n"),
            ("sync", {}, {"LD_PRELOAD": os.environ["KYO_FILE_CALL_SHIM"], "KYO_SHIM_FAIL_SYNC_OF": "RIFF"},
             f"cannot write {wav}: Input/output error")]
    for what, fields, env, error in rows:
        for fs, fs_env in (("unnamed files", {}), ("no O_TMPFILE", no_tmpfile())):
            rc, out, err, res = c.run(c.request(**fields), env={**fs_env, **env})
            expect_failure(rc, res, error, provider="CPUExecutionProvider")
            expect(os.listdir(c.ws) == [], (what, fs, os.listdir(c.ws)))
            expect("progress 1.0000" in out, out)


def case_decode_too_short(c):
    c.bundle()
    c.wav()
    fake = c.script("ff-short", "for last; do :; done\nprintf 'abcdefgh' > \"${last#file:}\"\n")
    rc, out, err, res = c.run(c.request(ffmpeg=fake))
    expect_failure(rc, res, "decoded audio is empty or too short")
    expect(os.listdir(c.ws) == [], os.listdir(c.ws))


HIDDEN = re.compile(r"\.kyo-unmix-[0-9a-f]{16}")


def no_tmpfile():
    """The environment of a run on a file system without unnamed files (as
    NFS, CIFS or vfat): the file-call shim refuses O_TMPFILE."""
    return {"LD_PRELOAD": os.environ["KYO_FILE_CALL_SHIM"], "KYO_SHIM_NO_TMPFILE": "1"}


def case_worker_killed(c):
    """Ended by a signal while ffmpeg decodes or encodes, the worker leaves no
    file in the workspace, the temporary folder or the current folder and no
    result file, dies by that signal, and its ffmpeg (at niceness 10) ends
    with it. Without unnamed files the same holds, except that a signal the
    worker cannot or does not catch (SIGKILL, SIGQUIT, SIGUSR1) may leave the
    hidden name of the vocals being encoded: the next run in that workspace
    removes it, and only names that no living run holds."""
    c.bundle()
    c.wav()
    pid_file = c.path("ff.pid")
    tmp = c.path("tmp")
    here = c.path("here")
    os.makedirs(tmp)
    os.makedirs(here)
    # The stage's ffmpeg writes part of its output, then hangs.
    stages = {"decode": "aresample", "encode": "pcm_s16le"}
    handled = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
    left_by_signals = set()  # each run removes what the one before left
    for fs, env in (("unnamed files", {}), ("no O_TMPFILE", no_tmpfile())):
        for stage, marker in stages.items():
            fake = c.script(f"ff-hang-{stage}", f"""for last; do :; done
case "$*" in *{marker}*)
  head -c 100000 /dev/zero > "${{last#file:}}"; echo $$ > {pid_file}; exec sleep 60;;
esac
exec {FFMPEG} "$@"
""")
            req = c.request(ffmpeg=fake)
            with open(c.path("request.json"), "w") as f:
                json.dump(req, f)
            for sig in handled + (signal.SIGKILL, signal.SIGQUIT, signal.SIGUSR1):
                what = (fs, stage, sig.name)
                if os.path.exists(pid_file):
                    os.remove(pid_file)
                with started_worker(c, {**env, "TMPDIR": tmp}, cwd=here) as p:
                    child = wait_for_pid_file(p, pid_file)
                    nice = int(open(f"/proc/{child}/stat").read().rsplit(")", 1)[1].split()[16])
                    expect(nice == 10, (what, f"niceness {nice}"))
                    p.send_signal(sig)
                    p.wait(timeout=30)
                    expect(p.returncode == -sig, (what, p.returncode, p.stderr.read().decode()))
                expect(not os.path.exists(req["result"]), (what, "result file written by a killed worker"))
                expect(wait_until_ended(child, 10), (what, f"ffmpeg {child} outlived the worker"))
                expect(os.listdir(tmp) == [] and os.listdir(here) == [], (what, os.listdir(tmp), os.listdir(here)))
                left = os.listdir(c.ws)
                if env and sig not in handled and stage == "encode":
                    expect(len(left) <= 1 and all(HIDDEN.fullmatch(n) for n in left), (what, left))
                    left_by_signals.update(left)
                else:
                    expect(left == [], (what, left))
    expect(left_by_signals, "no hidden name was left by a signal without unnamed files: the fallback did not run")
    stale = set(os.listdir(c.ws))
    # Beside the stale names: a hidden name whose file a living run holds (its
    # lock), and names that are not the worker's.
    held = os.path.join(c.ws, ".kyo-unmix-00000000000000ff")
    others = [".kyo-unmix-unpacked", ".kyo-unmix-0123456789ABCDEF", "kyo-unmix-0123456789abcdef"]
    for name in others:
        open(os.path.join(c.ws, name), "w").close()
    with open(held, "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        rc, out, err, res = c.run(c.request(), env=no_tmpfile())
    expect(rc == 0 and result_of(res)["error"] == "", (rc, res, err))
    expect(sorted(os.listdir(c.ws)) == sorted(others + [os.path.basename(held), "unmix-vocals-16k.wav"]),
           os.listdir(c.ws))
    for name in stale:
        expect_in(f"unmix: removed {os.path.join(c.ws, name)}, left by an earlier run that was ended", err)


@contextlib.contextmanager
def started_worker(c, env=None, cwd=None):
    """The worker started on request.json; ended when the block leaves it
    running (a failed check or a time-out), so a test ends what it started.
    It dumps no core (SIGQUIT)."""
    p = subprocess.Popen([WORKER, c.path("request.json")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env={**os.environ, **(env or {})}, cwd=cwd,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
    try:
        yield p
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
        p.stdout.close()
        p.stderr.close()


def wait_for_pid_file(p, pid_file):
    """The pid that the worker's fake ffmpeg wrote once that runs."""
    deadline = time.time() + 60
    while not os.path.exists(pid_file) or not open(pid_file).read().strip():
        expect(time.time() < deadline and p.poll() is None, "fake ffmpeg never started")
        time.sleep(0.05)
    return int(open(pid_file).read())


def wait_until_ended(pid, seconds):
    """True once the process is gone or a zombie; kills it after `seconds`."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    return False


def case_ffmpeg_paths(c):
    """Every path reaches ffmpeg absolute with the file: prefix, so a
    workspace named like an option works; a path with a NUL is refused."""
    c.bundle()
    c.wav()
    log = c.path("ff.log")
    fake = c.script("ff-log", f"""printf '%s\\n' "$@" >> {log}
exec {FFMPEG} "$@"
""")
    os.makedirs(c.path("-ws"))
    req = c.request(ffmpeg=fake, workspace="-ws")
    with open(c.path("request.json"), "w") as f:
        json.dump(req, f)
    p = subprocess.run([WORKER, c.path("request.json")], capture_output=True, cwd=c.tmp, timeout=150)
    res = result_of(open(req["result"], "rb").read())
    expect(p.returncode == 0 and res["error"] == "", (p.returncode, res, p.stderr.decode()))
    args = open(log).read().splitlines()
    paths = [a for a in args if "/proc/self/fd/" in a or a.endswith("in.wav")]
    expect(len(paths) == 4 and all(a.startswith("file:/") for a in paths), paths)
    expect(args.count("pipe:source.wav") == 1, args)
    expect(os.path.exists(c.path("-ws", "unmix-vocals-16k.wav")), os.listdir(c.path("-ws")))
    os.remove(log)
    for field in ("runtime_dir", "source", "bundle", "workspace", "ffmpeg"):
        req = c.request(ffmpeg=fake)
        req[field] = req[field] + "\u0000/elsewhere"
        rc, out, err, res = c.run(req)
        expect_failure(rc, res, f"request field {field} holds a NUL character")
    expect(not os.path.exists(log), "ffmpeg ran for a request with a NUL in a path")
    rc, out, err, res = c.run(None, raw=json.dumps(c.request(result=c.path("r\u0000.json"))))
    expect(rc == 2 and err == "separation worker: unreadable request\n", (rc, err))
    expect(not os.path.exists(c.path("r")), "result written at a path cut short")


def case_workspace_not_a_folder(c):
    """A workspace that is not an existing folder is named in the result and
    on standard error, also when the result file was to go into it."""
    c.bundle()
    c.wav()
    missing = c.path("gone")
    plain = c.path("plain")
    open(plain, "w").close()
    for ws, error in [(missing, f"workspace folder {missing} does not exist"),
                      (plain, f"workspace {plain} is not a folder"),
                      ("", "the request names no workspace folder")]:
        rc, out, err, res = c.run(c.request(workspace=ws))
        expect_failure(rc, res, error, provider="CPUExecutionProvider")
        expect_in(f"unmix: {error}\n", err)
    rc, out, err, res = c.run(c.request(workspace=missing, result=os.path.join(missing, "result.json")))
    expect(rc == 2 and err.endswith(f"unmix: workspace folder {missing} does not exist\n"
                                    f"unmix: cannot write the result file {missing}/result.json: "
                                    "No such file or directory\n"
                                    "separation worker: cannot write the result\n"), (rc, err))
    expect(not os.path.exists(missing), "workspace created")


def case_source_not_a_file(c):
    """The source is opened without waiting and looked at as opened: what
    can wait or never ends (a FIFO with or without a writer, a socket, a
    character device) and a folder are refused at once with the reason
    naming it, and ffmpeg never starts on them; a link to a WAV and the WAV
    on a loop device (a block device) are read as the WAV is. A name renamed
    between a FIFO and the WAV while the worker starts, or a FIFO put in
    place of the source once the worker opened it, is read or refused, never
    waited on: ffmpeg reads the file that was looked at. The time limits are
    only the harness's guard against a wait for ever."""
    c.bundle()
    wav = source_kinds.padded_copy(c.wav(), c.path("in.wav"))
    log = c.path("ff.log")
    fake = c.script("ff-log", f"""echo "$*" >> {log}
exec {FFMPEG} "$@"
""")
    fifo = c.path("fed.fifo")
    os.mkfifo(fifo)
    lonely = c.path("lonely.fifo")
    os.mkfifo(lonely)
    os.makedirs(c.path("folder.wav"))
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(c.path("in.sock"))
    listener.listen(1)
    link = c.path("link.wav")
    os.symlink(wav, link)
    writer = subprocess.Popen(["dd", "if=" + wav, "of=" + fifo, "bs=64k", "status=none"])
    try:
        for source, error in [(fifo, "it is a FIFO"), (lonely, "it is a FIFO"), (c.path("folder.wav"), "it is a folder"),
                              (c.path("in.sock"), "it is a socket"), ("/dev/zero", "it is a character device"),
                              (c.path("gone.wav"), None)]:
            rc, out, err, res = c.run(c.request(source=source, ffmpeg=fake), timeout=60)
            error = (f"source {source} is not a regular file: {error}" if error
                     else f"cannot open source {source}: No such file or directory")
            expect_failure(rc, res, error, provider="CPUExecutionProvider")
            expect_in(f"unmix: {error}\n", err)
            expect(not os.path.exists(log), f"ffmpeg started on {source}")
            expect(os.listdir(c.ws) == [], os.listdir(c.ws))
    finally:
        writer.kill()
        writer.wait()
        listener.close()
    vocals = os.path.join(c.ws, "unmix-vocals-16k.wav")
    rc, out, err, res = c.run(c.request(source=wav), timeout=60)
    expect_success(c, rc, out, err, res)
    with open(vocals, "rb") as f:
        want = f.read()
    os.remove(vocals)
    rc, out, err, res = c.run(c.request(source=link, ffmpeg=fake), timeout=60)
    expect_success(c, rc, out, err, res)
    os.remove(vocals)
    # A raw format that ffmpeg tells by the name's extension alone: ffmpeg is
    # told the format it takes the name for, and reads the descriptor.
    g722 = c.path("in.g722")
    subprocess.run([FFMPEG, "-v", "error", "-i", wav, "-ar", "16000", "-ac", "1", g722], check=True)
    tmp = c.path("tmp")
    os.makedirs(tmp)
    rc, out, err, res = c.run(c.request(source=g722, ffmpeg=fake), timeout=60, env={"TMPDIR": tmp})
    expect_success(c, rc, out, err, res)
    os.remove(vocals)
    expect(any(re.search(r" -f g722 -i file:/proc/self/fd/[0-9]+ ", line) for line in open(log)), open(log).read())
    expect(os.listdir(tmp) == [], os.listdir(tmp))
    unavailable = None
    try:
        with source_kinds.loop_device(wav) as device:
            rc, out, err, res = c.run(c.request(source=device), timeout=60)
            expect_success(c, rc, out, err, res)
            with open(vocals, "rb") as f:
                expect(f.read() == want, f"the vocals of {device} differ from the WAV's")
            os.remove(vocals)
    except source_kinds.Unavailable as why:
        unavailable = str(why)

    # A FIFO put in place of the WAV right before the worker opens it: the
    # look at what was opened refuses it.
    os.makedirs(c.path("swap"))
    moved = c.path("swap", "in.wav")
    shutil.copy(wav, moved)
    os.remove(log)
    rc, out, err, res = c.run(c.request(source=moved, ffmpeg=fake), timeout=60,
                              env={"LD_PRELOAD": os.environ["KYO_FILE_CALL_SHIM"], "KYO_SHIM_FOLDER": c.path("swap"),
                                   "KYO_SHIM_SWAP_TO_FIFO": "1"})
    expect_failure(rc, res, f"source {moved} is not a regular file: it is a FIFO")
    expect(stat.S_ISFIFO(os.lstat(moved).st_mode), "no FIFO was put in place of the WAV")
    expect(not os.path.exists(log), f"ffmpeg started on {moved}")
    # ... and right after the worker opened it: ffmpeg, asked for the format
    # and then decoding, never opens the name again (it would wait for ever).
    os.makedirs(c.path("swap-after"))
    opened = c.path("swap-after", "in.g722")
    shutil.copy(g722, opened)
    rc, out, err, res = c.run(c.request(source=opened, ffmpeg=fake), timeout=60,
                              env={"LD_PRELOAD": os.environ["KYO_FILE_CALL_SHIM"],
                                   "KYO_SHIM_FOLDER": c.path("swap-after"), "KYO_SHIM_SWAP_TO_FIFO_AFTER": "1"})
    expect_success(c, rc, out, err, res)
    os.remove(vocals)
    expect(stat.S_ISFIFO(os.lstat(opened).st_mode), "no FIFO was put in place of the source once opened")
    expect(len(open(log).read().splitlines()) == 3, open(log).read())

    name = c.path("swapped.wav")
    outcomes = collections.Counter()
    with source_kinds.RenameRace(name, wav):
        for _ in range(12):
            try:
                rc, out, err, res = c.run(c.request(source=name), timeout=60)
            except subprocess.TimeoutExpired:
                outcomes["hung"] += 1
                continue
            if rc == 0:
                expect_success(c, rc, out, err, res)
                os.remove(vocals)
                outcomes["read"] += 1
            else:
                expect_failure(rc, res, f"source {name} is not a regular file: it is a FIFO")
                outcomes["refused"] += 1
    print("renamed between a FIFO and the WAV:", dict(outcomes))
    expect(outcomes["hung"] == 0, dict(outcomes))
    if unavailable:
        print("loop device row skipped:", unavailable)
        sys.exit(77)


def case_source_temporary_folder(c):
    """Nothing of a run goes into the temporary folder or the current folder:
    ffmpeg reads the source through the worker's descriptor, told the format
    the name's extension gives it. With TMPDIR on a file system that follows
    no links (nosymfollow), on a read-only one, missing or empty, a raw
    .g722 (told by its extension alone) and a WAV decode as they do with a
    usable TMPDIR, and both folders stay empty while ffmpeg runs and after."""
    c.bundle()
    wav = c.wav()
    g722 = c.path("in.g722")
    subprocess.run([FFMPEG, "-v", "error", "-i", wav, "-ar", "16000", "-ac", "1", g722], check=True)
    here = c.path("here")
    os.makedirs(here)
    seen = c.path("seen")
    # Each ffmpeg run notes what the two folders hold while it runs.
    fake = c.script("ff-look", f"""echo run >> {seen}
ls -A "$PWD" >> {seen}
if [ -n "$TMPDIR" ] && [ -d "$TMPDIR" ]; then ls -A "$TMPDIR" >> {seen}; fi
exec {FFMPEG} "$@"
""")
    vocals = os.path.join(c.ws, "unmix-vocals-16k.wav")
    usable = c.path("usable")
    os.makedirs(usable)
    want = {}
    for source in (g722, wav):
        rc, out, err, res = c.run(c.request(source=source, ffmpeg=fake), env={"TMPDIR": usable}, cwd=here)
        expect_success(c, rc, out, err, res)
        with open(vocals, "rb") as f:
            want[source] = f.read()
        os.remove(vocals)
    expect(want[g722] != want[wav], "the G.722 source decoded as the WAV")
    unavailable = []
    with contextlib.ExitStack() as mounts:
        folders = {"missing": c.path("missing"), "empty": ""}
        for what, options in (("nosymfollow", ["nosymfollow"]), ("read-only", ["ro"])):
            point = c.path(what)
            os.makedirs(point)
            try:
                folders[what] = mounts.enter_context(source_kinds.tmpfs(point, options))
            except source_kinds.Unavailable as why:
                unavailable.append(f"{what}: {why}")
        for what, tmp in folders.items():
            for source in (g722, wav):
                row = (what, os.path.basename(source))
                with contextlib.suppress(FileNotFoundError):
                    os.remove(seen)
                rc, out, err, res = c.run(c.request(source=source, ffmpeg=fake), env={"TMPDIR": tmp}, cwd=here)
                expect_success(c, rc, out, err, res)
                with open(vocals, "rb") as f:
                    expect(f.read() == want[source], (row, "vocals differ from those with a usable TMPDIR"))
                os.remove(vocals)
                # Three runs (the look at the format, the decode, the encode).
                expect(open(seen).read() == "run\n" * 3, (row, open(seen).read()))
                expect(os.listdir(here) == [], (row, os.listdir(here)))
                if os.path.isdir(tmp):
                    expect(os.listdir(tmp) == [], (row, os.listdir(tmp)))
    if unavailable:
        print("rows skipped:", "; ".join(unavailable))
        sys.exit(77)


def case_source_playlist(c):
    """A playlist (HLS, a DASH manifest, or an ffconcat list) names other
    files, which ffmpeg would open by name: the worker refuses it with the
    reason, whether its name tells its kind or not, and no file it names is
    read - neither beside it, nor one planted in the temporary or the current
    folder, nor a FIFO it names by its full path (a read would wait for
    ever)."""
    c.bundle()
    wav = c.wav()
    media = c.path("media")
    tmp = c.path("tmp")
    here = c.path("here")
    for folder in (media, tmp, here):
        os.makedirs(folder)
        subprocess.run([FFMPEG, "-v", "error", "-i", wav, "-c:a", "mp2", "-f", "mpegts", os.path.join(folder, "seg0.ts")],
                       check=True)
    fifo = c.path("waits.ts")
    os.mkfifo(fifo)
    log = c.path("ff.log")
    fake = c.script("ff-log", f"""echo "$*" >> {log}
exec {FFMPEG} "$@"
""")

    def playlist(name, entry):
        path = os.path.join(media, name)
        with open(path, "w") as f:
            f.write(f"#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:2.0,\n{entry}\n#EXT-X-ENDLIST\n")
        return path

    def manifest(name, entry):
        path = os.path.join(media, name)
        with open(path, "w") as f:
            f.write(f"""<?xml version="1.0" encoding="utf-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011" type="static"
     mediaPresentationDuration="PT2S" minBufferTime="PT2S">
 <Period><AdaptationSet mimeType="audio/mp2t"><Representation id="a" bandwidth="128000">
  <BaseURL>{entry}</BaseURL>
 </Representation></AdaptationSet></Period>
</MPD>
""")
        return path

    concat = os.path.join(media, "list.txt")
    with open(concat, "w") as f:
        f.write("ffconcat version 1.0\nfile seg0.ts\n")
    rows = [(playlist("list.m3u8", "seg0.ts"), "hls"),
            (playlist("list", "seg0.ts"), "hls"),
            (playlist("far.m3u8", fifo), "hls"),
            # ffmpeg -i PATH decodes seg0.ts through either name.
            (manifest("list.mpd", "seg0.ts"), "dash"),
            (manifest("manifest", "seg0.ts"), "dash"),
            (manifest("far.mpd", os.path.join(media, "seg0.ts")), "dash"),
            (concat, "concat")]
    for source, format in rows:
        with contextlib.suppress(FileNotFoundError):
            os.remove(log)
        rc, out, err, res = c.run(c.request(source=source, ffmpeg=fake), env={"TMPDIR": tmp}, cwd=here, timeout=60)
        error = f"source {source} is a playlist ({format}): the worker reads the source alone, never the files a " \
                "playlist names"
        expect_failure(rc, res, error, provider="CPUExecutionProvider")
        expect_in(f"unmix: {error}\n", err)
        runs = open(log).read().splitlines()
        expect(len(runs) == 1 and "-format_whitelist kyo-probe-only -i pipe:source" in runs[0], runs)
        expect(os.listdir(c.ws) == [], os.listdir(c.ws))
        expect(sorted(os.listdir(tmp)) == ["seg0.ts"] and sorted(os.listdir(here)) == ["seg0.ts"],
               (os.listdir(tmp), os.listdir(here)))


# The formats ffmpeg decodes (options of the encode that makes the file):
# the common ones, raw ones that ffmpeg tells by the name's extension alone,
# names that the content contradicts, and names without an extension.
SOURCE_FORMATS = [
    ("a.wav", []), ("a.mp3", []), ("a.m4a", ["-c:a", "aac"]), ("a.mp4", ["-c:a", "aac"]),
    ("a.mov", ["-c:a", "aac"]), ("a.mkv", ["-c:a", "libvorbis"]), ("a.webm", ["-c:a", "libopus"]),
    ("a.ogg", ["-c:a", "libvorbis"]), ("a.opus", []), ("a.flac", []), ("a.aac", []), ("a.ac3", []),
    ("a.avi", ["-c:a", "mp3"]), ("a.wma", []), ("a.wv", []), ("a.aiff", []), ("a.caf", []),
    ("a.mka", ["-c:a", "flac"]), ("a.mp2", []), ("a.ts", ["-c:a", "mp2"]), ("a.mpg", ["-c:a", "mp2", "-f", "mpeg"]),
    ("a.flv", ["-c:a", "aac"]), ("a.au", []), ("a.w64", []), ("a.eac3", []), ("a.tta", []),
    ("a.g722", ["-ar", "16000", "-ac", "1"]), ("a.722", ["-ar", "16000", "-ac", "1", "-f", "g722"]),
    ("a.al", ["-ar", "8000", "-ac", "1", "-f", "alaw"]), ("a.ul", ["-ar", "8000", "-ac", "1", "-f", "mulaw"]),
    ("a.sw", ["-f", "s16le"]), ("a.ub", ["-f", "u8"]), ("a.sln", ["-ar", "8000", "-ac", "1", "-f", "s16le"]),
    ("a.sbc", ["-ar", "16000", "-ac", "1"]), ("a.rso", ["-ar", "8000", "-ac", "1", "-f", "rso"]),
    ("wav-named.g722", ["-f", "wav"]), ("mp3-named.wav", ["-f", "mp3"]), ("g722-named.mp3", ["-f", "g722"]),
    ("wav-no-extension", ["-f", "wav"]), ("g722-no-extension", ["-f", "g722"]),
]


def case_source_formats(c):
    """Every source decodes as ffmpeg decodes it by its path: the same
    samples, or the same failure with the reason naming the source's path
    (never the descriptor's). The worker's decode is captured by an ffmpeg
    that keeps a copy of what it wrote and then stops the run, and it is
    redone by path."""
    c.bundle()
    src = c.wav(seconds=1.0, channels=2, rate=44100)
    media = c.path("media")
    os.makedirs(media)
    captured = c.path("captured.f32")
    log = c.path("ff.log")
    fake = c.script("ff-keep", f"""case "$*" in *aresample*) ;; *) exec {FFMPEG} "$@";; esac
echo "$*" > {log}
{FFMPEG} "$@" || exit $?
for a; do case "$a" in file:/proc/self/fd/*) out="${{a#file:}}";; esac; done
cat "$out" > {captured}
echo kept >&2
exit 1
""")
    junk = os.path.join(media, "junk.mp3")
    with open(junk, "wb") as f:
        f.write(bytes(range(256)) * 20)
    shutil.copy(junk, os.path.join(media, "junk"))
    rows = [(os.path.join(media, name), options) for name, options in SOURCE_FORMATS]
    rows += [(junk, None), (os.path.join(media, "junk"), None)]
    pointer = re.compile(r" @ 0x[0-9a-f]+\]")
    for source, options in rows:
        what = os.path.basename(source)
        if options is not None:
            r = subprocess.run([FFMPEG, "-v", "error", "-y", "-i", src] + options + [source], capture_output=True)
            expect(r.returncode == 0, (what, r.stderr.decode()))
        for stale in (log, captured):
            with contextlib.suppress(FileNotFoundError):
                os.remove(stale)
        rc, out, err, res = c.run(c.request(source=source, ffmpeg=fake), timeout=60)
        error = result_of(res)["error"]
        args = open(log).read().split()
        decode = args[args.index("-i") + 2:]
        expect(args[args.index("-i") + 1].startswith("file:/proc/self/fd/"), (what, args))
        # The same decode by path.
        by_path = c.path("by-path.f32")
        output = next(i for i in reversed(range(len(decode))) if decode[i].startswith("file:/proc/self/fd/"))
        decode[output] = "file:" + by_path
        r = subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-i", "file:" + source] + decode,
                           capture_output=True)
        if r.returncode == 0:
            expect(rc == 1 and error == "ffmpeg failed: kept\n", (what, rc, error))
            with open(captured, "rb") as got, open(by_path, "rb") as want:
                expect(got.read() == want.read(), (what, "decoded samples differ from the decode by path"))
        else:
            expect(rc == 1 and "/proc/self/fd/" not in error and f"file:{source}: " in error, (what, rc, error))
            expect(pointer.sub("]", error) == pointer.sub("]", "ffmpeg failed: " + r.stderr.decode()[:400]),
                   (what, error, r.stderr.decode()))
        print(what, "decoded" if r.returncode == 0 else "failed", "as by path")


def make_tar(path, files, prefix="sep/"):
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tar:
        for name, source in files:
            tar.add(source, arcname=prefix + name)


def case_bundle_archive(c):
    folder = c.bundle()
    c.wav()
    archive = c.path("store", "sep.tar")
    os.makedirs(c.path("store"))
    make_tar(archive, [(n, os.path.join(folder, n)) for n in ("model.onnx", "runtime.json", "bundle.json")] +
             [("README", os.path.join(folder, "bundle.json"))])
    rc, out, err, res = c.run(c.request(bundle=archive))
    expect_success(c, rc, out, err, res)
    unpacked = c.path("store", "unpacked")
    expect(sorted(os.listdir(unpacked)) == [".kyo-unmix-unpacked", "bundle.json", "model.onnx", "runtime.json"],
           os.listdir(unpacked))
    stamp = os.stat(os.path.join(unpacked, "model.onnx")).st_mtime_ns
    os.remove(os.path.join(c.ws, "unmix-vocals-16k.wav"))
    rc, out, err, res = c.run(c.request(bundle=archive))
    expect_success(c, rc, out, err, res)
    expect(os.stat(os.path.join(unpacked, "model.onnx")).st_mtime_ns == stamp, "unpacked again")
    # A replaced archive (a zero mask now) is unpacked again.
    zero = c.bundle("zero", name="zero")
    time.sleep(0.01)
    make_tar(archive, [(n, os.path.join(zero, n)) for n in ("model.onnx", "runtime.json", "bundle.json")])
    os.remove(os.path.join(c.ws, "unmix-vocals-16k.wav"))
    rc, out, err, res = c.run(c.request(bundle=archive))
    expect_success(c, rc, out, err, res)
    got, _, _ = read_wav(os.path.join(c.ws, "unmix-vocals-16k.wav"))
    expect(np.all(got == 0), "the old model was used")


def case_bundle_archive_readonly_folder(c):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("needs root and unshare for a read-only bind mount; skipped")
        sys.exit(77)
    folder = c.bundle()
    c.wav()
    store = c.path("store")
    os.makedirs(store)
    archive = os.path.join(store, "sep.tar")
    make_tar(archive, [(n, os.path.join(folder, n)) for n in ("model.onnx", "runtime.json", "bundle.json")])
    req = c.request(bundle=archive)
    with open(c.path("request.json"), "w") as f:
        json.dump(req, f)
    script = (f"mount --bind {store} {store} && mount -o remount,bind,ro {store} {store} && "
              f"exec {WORKER} {c.path('request.json')}")
    env = dict(os.environ)
    env.pop("KYO_UNMIX_RUNTIME_ROOT", None)
    p = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, env=env, timeout=150)
    expect(p.returncode == 0, p.stderr.decode())
    expect(not os.path.exists(os.path.join(store, "unpacked")), "unpacked beside a read-only archive")
    expect(sorted(os.listdir(c.ws)) == ["unmix-bundle", "unmix-vocals-16k.wav"], os.listdir(c.ws))
    expect(not os.path.exists(os.path.join(c.ws, "unmix-bundle", ".kyo-unmix-unpacked")), "marker in fallback")


@contextlib.contextmanager
def small_tmpfs(c, name, size):
    """A tmpfs of `size` bytes at c.path(name), unmounted afterwards; the case
    is skipped (77) only when no tmpfs can be mounted here."""
    point = c.path(name)
    os.makedirs(point)
    try:
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", point],
                           capture_output=True)
    except FileNotFoundError:
        p = None
    if p is None or p.returncode != 0:
        print("cannot mount a tmpfs here (needs root and mount); skipped:",
              p.stderr.decode().strip() if p else "no mount program")
        sys.exit(77)
    try:
        yield point
    finally:
        subprocess.run(["umount", "-l", point], check=False)


def fill(folder):
    """Fills the file system of folder to its last byte."""
    fd = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError as e:
        expect(e.errno == errno.ENOSPC, e)
    finally:
        os.close(fd)


def case_result_on_full_fs(c):
    """A result file that its file system has no room for: status 2, the
    reason on the line before the fixed one, and no new file at the path (an
    earlier result file stays whole)."""
    c.bundle()
    c.wav()
    with small_tmpfs(c, "full", 64 * 1024) as full:
        earlier = os.path.join(full, "earlier.json")
        with open(earlier, "w") as f:
            f.write("earlier")
        fill(full)
        rows = [("runtime not loaded", {"result": os.path.join(full, "result.json")}),
                ("vocals separated", c.request(result=os.path.join(full, "result.json"))),
                ("earlier result file", c.request(result=earlier))]
        for what, req in rows:
            rc, out, err, res = c.run(req)
            expect(rc == 2, (what, rc, err))
            expect(err.endswith(f"unmix: cannot write the result file {req['result']}: No space left on device\n"
                                "separation worker: cannot write the result\n"), (what, err))
            expect(sorted(os.listdir(full)) == ["earlier.json", "filler"], (what, os.listdir(full)))
            expect(open(earlier).read() == "earlier", what)
            # nothing of the failed run stays: no vocals without a result
            expect(os.listdir(c.ws) == [], (what, os.listdir(c.ws)))


def case_rerun_result_unwritable(c):
    """A second run in the workspace of a first one, whose result file cannot
    be written: its vocals go, and the first run's vocals, which they had
    replaced, come back whole, so the first result file names them again.
    On file systems with and without unnamed files and hard links, with the
    result in a missing folder and on a full file system at the first
    result's own path; and ended by SIGTERM just before its result file is
    named."""
    c.bundle()
    filesystems = (("unnamed files", {}), ("no O_TMPFILE", no_tmpfile()),
                   ("no O_TMPFILE, no hard links", {**no_tmpfile(), "KYO_SHIM_NO_LINKS": "1"}))
    with small_tmpfs(c, "results", 256 * 1024) as results:
        for fs, env in filesystems:
            for where in ("missing folder", "full file system", "SIGTERM"):
                what = (fs, where)
                shutil.rmtree(c.ws)
                os.makedirs(c.ws)
                for name in os.listdir(results):
                    os.remove(os.path.join(results, name))
                first_result = os.path.join(results, "result.json")
                c.wav(seed=1)
                rc, out, err, res = c.run(c.request(result=first_result), env=env)
                expect(rc == 0, (what, rc, err))
                wav = result_of(res)["vocals"]
                first_vocals = open(wav, "rb").read()
                c.wav(seed=2)  # other audio, other vocals
                run_env = env
                if where == "missing folder":
                    second = c.request(result=c.path("no", "such", "result.json"))
                elif where == "full file system":
                    fill(results)
                    second = c.request(result=first_result)
                else:
                    os.makedirs(c.path("second"), exist_ok=True)
                    second = c.request(result=c.path("second", "result.json"))
                    run_env = {**env, "LD_PRELOAD": os.environ["KYO_FILE_CALL_SHIM"],
                               "KYO_SHIM_FOLDER": c.path("second"), "KYO_SHIM_SIGNAL_AT": "rename:1:15"}
                rc, out, err, res = c.run(second, env=run_env)
                if where == "SIGTERM":
                    expect(rc == -signal.SIGTERM and res is None, (what, rc, err))
                else:
                    expect(rc == 2 and err.endswith("separation worker: cannot write the result\n"),
                           (what, rc, err))
                expect(result_of(open(first_result, "rb").read())["vocals"] == wav, what)
                expect(open(wav, "rb").read() == first_vocals, (what, "the first run's vocals"))
                expect(os.listdir(c.ws) == ["unmix-vocals-16k.wav"], (what, os.listdir(c.ws)))


def case_rerun_vocals_not_renamed(c):
    """A second run in the workspace of a first one, on a file system without
    unnamed files or hard links, where the new vocals cannot be renamed into
    place once the first run's vocals were moved aside for them (acted out by
    stopping the run between the two renames and taking the new file away):
    the first run's vocals come back whole, the first result names them
    again, and the run fails with the reason."""
    c.bundle()
    env = {**no_tmpfile(), "KYO_SHIM_NO_LINKS": "1", "KYO_SHIM_FOLDER": c.ws}
    first_result = c.path("result.json")
    c.wav(seed=1)
    rc, out, err, res = c.run(c.request(result=first_result), env=env)
    expect(rc == 0, (rc, err))
    wav = result_of(res)["vocals"]
    first_vocals = open(wav, "rb").read()
    c.wav(seed=2)  # other audio, other vocals
    os.makedirs(c.path("second"), exist_ok=True)
    second = c.request(result=c.path("second", "result.json"))
    with open(c.path("request.json"), "w") as f:
        json.dump(second, f)
    # Stopped right after the first rename into the workspace: the first
    # run's vocals to a hidden name.
    with started_worker(c, {**env, "KYO_SHIM_SIGNAL_AT": f"rename:1:{int(signal.SIGSTOP)}:after"}) as p:
        _, status = os.waitpid(p.pid, os.WUNTRACED)
        expect(os.WIFSTOPPED(status), f"the worker was not stopped: {status}")
        names = os.listdir(c.ws)
        expect("unmix-vocals-16k.wav" not in names and len(names) == 2, names)
        new = [name for name in names if open(os.path.join(c.ws, name), "rb").read() != first_vocals]
        expect(len(new) == 1, names)
        os.remove(os.path.join(c.ws, new[0]))
        os.kill(p.pid, signal.SIGCONT)
        out, err = p.communicate(timeout=150)
        rc = p.returncode
    expect_failure(rc, open(second["result"], "rb").read(), f"cannot write {wav}: No such file or directory",
                   provider="CPUExecutionProvider")
    expect(result_of(open(first_result, "rb").read())["vocals"] == wav, "the first result")
    expect(open(wav, "rb").read() == first_vocals, "the first run's vocals")
    expect(os.listdir(c.ws) == ["unmix-vocals-16k.wav"], os.listdir(c.ws))


def case_workspace_out_of_space(c):
    """A workspace that runs out of space while the source is decoded, the raw
    vocals are written or the vocals are encoded: the run fails with the
    reason and leaves no file of its own there."""
    c.bundle()
    filler = c.script("ff-fill", f"""for last; do :; done
case "$*" in *pcm_s16le*) head -c 10000000 /dev/zero > "${{last#file:}}" || exit 1;; esac
exec {FFMPEG} "$@"
""")
    # 16 kHz mono: 64000 bytes a second decoded, as many of raw vocals.
    rows = [("decode", 4.0, FFMPEG, "ffmpeg failed: "),
            ("raw vocals", 2.0, FFMPEG, "cannot write vocals buffer: No space left on device"),
            ("encode", 1.0, filler, "ffmpeg failed: ")]
    with small_tmpfs(c, "ws-small", 192 * 1024) as ws:
        for what, seconds, ffmpeg, error in rows:
            c.wav(seconds=seconds)
            rc, out, err, res = c.run(c.request(workspace=ws, ffmpeg=ffmpeg))
            r = expect_failure(rc, res, error, startswith=True, provider="CPUExecutionProvider")
            expect("No space left on device" in r["error"], (what, r))
            expect(os.listdir(ws) == [], (what, os.listdir(ws)))


def main():
    name = sys.argv[1]
    fn = globals().get("case_" + name)
    if fn is None:
        raise SystemExit(f"unknown case {name}")
    with tempfile.TemporaryDirectory(prefix="unmix-e2e-") as tmp:
        fn(Case(tmp))
    print(f"{name}: ok")


if __name__ == "__main__":
    main()
