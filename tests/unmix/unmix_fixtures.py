#!/usr/bin/python3
"""Fixtures for the kyo-unmix-worker tests: tiny separation models, bundles,
test audio and runtime envelopes.

  unmix_fixtures.py model OUT KIND [--bins F] [--batch B] [--frames T]
                          [--channels C] [--fp16] [--fail-name NAME]
                          [--cutoff K] [--rank4]
  unmix_fixtures.py bundle DIR MODEL_KIND [model options] [--audio JSON] [--chunking JSON]
  unmix_fixtures.py wav OUT SECONDS [--rate R] [--channels C] [--seed S]
  unmix_fixtures.py envelope DIR ORT_LIB_DIR [--runtime-id ID] [--provider P] [--core LIBRARY]
"""
import argparse
import json
import os
import shutil
import struct
import sys
import tempfile
import wave

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def build_model(kind, bins=None, batch=None, frames=None, channels=None, fp16=False,
                fail_name=None, cutoff=None, rank4=False, unused_initializer=False, mask_elem=None):
    elem = TensorProto.FLOAT16 if fp16 else TensorProto.FLOAT
    npdt = np.float16 if fp16 else np.float32
    dims = [batch or "B", channels or "C", bins or "F", frames or "T", 2]
    if rank4:
        dims = dims[:4]
    x = helper.make_tensor_value_info("spec", elem, dims)
    out_dims = [dims[0], "S", dims[1], dims[2], dims[3], 2] if not rank4 else [dims[0], "S", dims[1], dims[2], dims[3]]
    y = helper.make_tensor_value_info("mask", elem, out_dims)
    nodes, inits = [], []

    def const(name, arr):
        inits.append(numpy_helper.from_array(np.asarray(arr), name))
        return name

    const("zero", np.array(0, dtype=npdt))
    if unused_initializer:
        # ONNX Runtime warns about it while loading the model.
        const("kyo_unused", np.array([1.0], dtype=np.float32))
    const("axes1", np.array([1], dtype=np.int64))
    src = "spec"
    if fail_name:
        const("bad_shape", np.array([3, 5], dtype=np.int64))
        nodes.append(helper.make_node("Reshape", ["spec", "bad_shape"], ["bad"], name=fail_name))
        nodes.append(helper.make_node("Shape", ["spec"], ["spec_shape"]))
        nodes.append(helper.make_node("Reshape", ["bad", "spec_shape"], ["back"]))
        src = "back"
    nodes.append(helper.make_node("Mul", [src, "zero"], ["zeros"]))

    def mask_from(value_name, out_name):
        nodes.append(helper.make_node("Add", ["zeros", value_name], [out_name + "_full"]))
        nodes.append(helper.make_node("Unsqueeze", [out_name + "_full", "axes1"], [out_name]))

    if kind == "shortmask":
        # An identity mask that lacks the last frequency bin.
        const("one", np.array([1, 0], dtype=npdt))
        mask_from("one", "full")
        const("s0", np.array([0], dtype=np.int64))
        const("s1", np.array([-1], dtype=np.int64))
        const("s3", np.array([3], dtype=np.int64))
        nodes.append(helper.make_node("Slice", ["full", "s0", "s1", "s3"], ["mask"]))
    elif kind == "rank5mask":
        const("one", np.array([1, 0], dtype=npdt))
        nodes.append(helper.make_node("Add", ["zeros", "one"], ["mask"]))
    elif kind == "identity":
        const("one", np.array([1, 0], dtype=npdt))
        mask_from("one", "mask")
    elif kind == "zero":
        const("none", np.array([0, 0], dtype=npdt))
        mask_from("none", "mask")
    elif kind == "halves":
        const("half", np.array([0.5, 0], dtype=npdt))
        mask_from("half", "m1")
        mask_from("half", "m2")
        nodes.append(helper.make_node("Concat", ["m1", "m2"], ["mask"], axis=1))
    elif kind == "lowpass":
        lp = np.zeros((bins, 1, 2), dtype=npdt)
        lp[:cutoff, 0, 0] = 1
        const("lp", lp)
        mask_from("lp", "mask")
    elif kind == "rotate":
        # A complex mask that is not real: 0.6 + 0.8i everywhere.
        const("rot", np.array([0.6, 0.8], dtype=npdt))
        mask_from("rot", "mask")
    else:
        raise SystemExit("unknown model kind " + kind)
    if mask_elem is not None:
        # The same mask, handed out in another element type.
        for node in nodes:
            node.output[:] = ["mask_pre" if o == "mask" else o for o in node.output]
        nodes.append(helper.make_node("Cast", ["mask_pre"], ["mask"], to=mask_elem))
        y = helper.make_tensor_value_info("mask", mask_elem, out_dims)
    graph = helper.make_graph(nodes, "kyo-test-mask", [x], [y], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return model


def add_model_args(p):
    p.add_argument("kind")
    p.add_argument("--bins", type=int)
    p.add_argument("--batch", type=int)
    p.add_argument("--frames", type=int)
    p.add_argument("--channels", type=int)
    p.add_argument("--fp16", action="store_true")
    p.add_argument("--fail-name")
    p.add_argument("--cutoff", type=int, default=0)
    p.add_argument("--rank4", action="store_true")


def model_from(a):
    return build_model(a.kind, a.bins, a.batch, a.frames, a.channels, a.fp16, a.fail_name, a.cutoff, a.rank4)


def write_wav(path, samples, rate, channels):
    data = np.clip(np.round(samples * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data.tobytes())


def test_signal(seconds, rate, channels, seed):
    rng = np.random.default_rng(seed)
    n = int(round(seconds * rate))
    t = np.arange(n) / rate
    sig = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * 3000 * t + 0.3)
    sig = sig + 0.05 * rng.standard_normal(n)
    sig = np.clip(sig, -0.95, 0.95)
    if channels > 1:
        sig = np.stack([sig * (1 - 0.1 * c) for c in range(channels)], axis=1).reshape(-1)
    return sig


ORT_LIBRARIES = ("libonnxruntime.so.1.20.1", "libonnxruntime_providers_shared.so")
# The name of ONNX Runtime's core beside a stand-in core that passes it through
# (tests/unmix/fixtures/ort_sleeping_waits.c).
REAL_CORE = "libonnxruntime-real.so.1.20.1"
CUDA_STAND_INS = ("libonnxruntime_providers_cuda.so", "libcudnn.so.9", "libcublas.so.12", "libcudart.so.12")


def copy_onnxruntime(lib, ort_lib_dir, core=None):
    """Copies ONNX Runtime's libraries from ORT_LIB_DIR into the folder LIB.
    With CORE, that library takes the core's name and the real core lies
    beside it as REAL_CORE, for CORE to load."""
    # Copies, not links: the loaded library's folder must be the envelope's own.
    for name in ORT_LIBRARIES:
        shutil.copyfile(os.path.join(ort_lib_dir, name), os.path.join(lib, name))
    if core:
        os.rename(os.path.join(lib, ORT_LIBRARIES[0]), os.path.join(lib, REAL_CORE))
        shutil.copyfile(core, os.path.join(lib, ORT_LIBRARIES[0]))


def make_envelope(folder, ort_lib_dir, runtime_id, provider, core=None):
    """A runtime envelope with copies of ONNX Runtime's libraries (the core
    through CORE when given, see copy_onnxruntime) and empty stand-ins for
    the CUDA ones. It is made beside FOLDER and renamed into place, so a
    failure leaves nothing behind; an existing FOLDER is refused. Returns an
    error text, or None."""
    for name in ORT_LIBRARIES:
        if not os.path.isfile(os.path.join(ort_lib_dir, name)):
            return (f"make envelope {folder}: {ort_lib_dir} holds no {name} "
                    f"(give the folder that holds {' and '.join(ORT_LIBRARIES)})")
    if os.path.lexists(folder):
        return f"make envelope {folder}: it already exists"
    parent = os.path.dirname(os.path.abspath(folder))
    staging = None
    try:
        os.makedirs(parent, exist_ok=True)
        staging = tempfile.mkdtemp(prefix=".envelope-", dir=parent)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(staging, 0o777 & ~umask)  # as a plain mkdir makes it
        lib = os.path.join(staging, "lib")
        os.mkdir(lib)
        copy_onnxruntime(lib, ort_lib_dir, core)
        # Empty stand-ins for the CUDA provider and libraries (no GPU here).
        for name in CUDA_STAND_INS:
            open(os.path.join(lib, name), "wb").close()
        with open(os.path.join(staging, "runtime-manifest.json"), "w") as f:
            json.dump({"runtime_id": runtime_id, "provider": provider, "library_paths": ["lib"]}, f)
        os.rename(staging, folder)
    except OSError as e:
        if staging:
            shutil.rmtree(staging, ignore_errors=True)
        return f"make envelope {folder}: {e.strerror or e}" + (f" ({e.filename})" if e.filename else "")
    return None


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("model")
    m.add_argument("out")
    add_model_args(m)
    b = sub.add_parser("bundle")
    b.add_argument("dir")
    add_model_args(b)
    b.add_argument("--audio", default="{}")
    b.add_argument("--chunking", default=None)
    w = sub.add_parser("wav")
    w.add_argument("out")
    w.add_argument("seconds", type=float)
    w.add_argument("--rate", type=int, default=16000)
    w.add_argument("--channels", type=int, default=1)
    w.add_argument("--seed", type=int, default=1)
    e = sub.add_parser("envelope")
    e.add_argument("dir")
    e.add_argument("ort_lib_dir")
    e.add_argument("--runtime-id", default="test-runtime")
    e.add_argument("--provider", default="cuda")
    e.add_argument("--core", default=None)
    a = ap.parse_args()

    if a.cmd == "model":
        onnx.save(model_from(a), a.out)
    elif a.cmd == "bundle":
        os.makedirs(a.dir, exist_ok=True)
        onnx.save(model_from(a), os.path.join(a.dir, "model.onnx"))
        runtime = {"audio": json.loads(a.audio)}
        if a.chunking:
            runtime["chunking"] = json.loads(a.chunking)
        with open(os.path.join(a.dir, "runtime.json"), "w") as f:
            json.dump(runtime, f)
        with open(os.path.join(a.dir, "bundle.json"), "w") as f:
            json.dump({"name": "test separation bundle"}, f)
    elif a.cmd == "wav":
        write_wav(a.out, test_signal(a.seconds, a.rate, a.channels, a.seed), a.rate, a.channels)
    elif a.cmd == "envelope":
        error = make_envelope(a.dir, a.ort_lib_dir, a.runtime_id, a.provider, a.core)
        if error:
            sys.exit(error)


if __name__ == "__main__":
    main()
