"""How long kha_omni_ctc_transcribe takes to refuse inputs shaped to cost
time or memory, and how much memory it holds meanwhile.

    hostile_inputs_bench.py RUNNER [--keys 200000] [--tensors 100000] [--limit-s 300] [--cap-mib 4096]

Prints one line per case: wall time, peak resident memory, exit status and
the last line of standard error:
- an encoder file of many keys and many tiny tensors whose
  wav2vec2.feature_extractor.num_layers is 2147483647;
- a batch manifest read from /dev/zero (a line that never ends) and one of
  very many short lines.
Each run is under an address-space cap (prlimit --as) and a time limit, so
that a build without the bounds fails the case instead of the machine.
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "ctc-runner"))
import numpy as np  # noqa: E402
import w2v2_model as wm  # noqa: E402


def measured(cmd, limit_s, cap_mib):
    """(wall s, peak RSS MiB, status, last stderr line) of cmd under the caps."""
    wrapper = [sys.executable, "-c",
               "import json, resource, subprocess, sys, time\n"
               "t = time.monotonic()\n"
               "try:\n"
               "    p = subprocess.run(sys.argv[2:], capture_output=True, timeout=float(sys.argv[1]))\n"
               "    rc, err = p.returncode, p.stderr.decode('utf-8', 'replace')\n"
               "except subprocess.TimeoutExpired:\n"
               "    rc, err = 'time limit', ''\n"
               "w = time.monotonic() - t\n"
               "r = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024\n"
               "print(json.dumps({'rc': rc, 'wall': w, 'rss': r, 'err': err}))\n",
               str(limit_s), "prlimit", f"--as={cap_mib << 20}", "--"] + cmd
    env = dict(os.environ, GGML_VK_VISIBLE_DEVICES="", OMP_NUM_THREADS="2")
    r = json.loads(subprocess.run(wrapper, capture_output=True, env=env, check=True).stdout)
    last = r["err"].strip().splitlines()[-1:] or [""]
    return r["wall"], r["rss"], r["rc"], last[0][:120]


def many_keys_encoder(path, cfg, w, n_keys, n_tensors):
    """The tiny model's encoder (its keys and tensors) plus n_keys u32 keys
    and n_tensors one-element tensors, feature_extractor.num_layers
    2147483647. Written
    part by part: the fixture writer builds its bytes by concatenation, far
    too slow for files of this many entries."""
    def string(s):
        b = s.encode()
        return struct.pack("<Q", len(b)) + b

    tensors = [(f"pad.tensor.{i}", [1], np.zeros(1, np.float32)) for i in range(n_tensors)]
    tensors += [(n, list(reversed(a.shape)), np.ascontiguousarray(a, np.float32))
                for n, a in w.items() if not n.startswith("final_proj")]
    keys = [("wav2vec2." + k, cfg[k]) for k in ("model_dim", "feature_dim", "num_layers", "num_attn_heads",
                                                "ffn_inner_dim", "pos_conv_kernel_size", "num_pos_conv_groups")]
    for i, (dim, kernel, stride) in enumerate(cfg["feature_layers"]):
        keys += [(f"wav2vec2.feature_extractor.layers.{i}.dim", dim),
                 (f"wav2vec2.feature_extractor.layers.{i}.kernel", kernel),
                 (f"wav2vec2.feature_extractor.layers.{i}.stride", stride)]
    keys += [("wav2vec2.feature_extractor.num_layers", 2147483647)] + [(f"pad.key.{i}", i) for i in range(n_keys)]
    head = [b"GGUF", struct.pack("<IQQ", 3, len(tensors), len(keys))]
    head += [string(k) + struct.pack("<II", 4, v) for k, v in keys]
    offset, body = 0, []
    for name, dims, a in tensors:
        data = a.tobytes()
        data += b"\0" * (-len(data) % 32)
        head.append(string(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
                    + struct.pack("<IQ", 0, offset))
        offset += len(data)
        body.append(data)
    head = b"".join(head)
    with open(path, "wb") as f:
        f.write(head + b"\0" * (-len(head) % 32))
        f.write(b"".join(body))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("runner")
    ap.add_argument("--keys", type=int, default=200000)
    ap.add_argument("--tensors", type=int, default=100000)
    ap.add_argument("--limit-s", type=float, default=300.0)
    ap.add_argument("--cap-mib", type=int, default=4096)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="ctc-hostile-") as tmp:
        cfg = dict(wm.TINY)
        w = wm.make_weights(cfg, 1)
        wm.write_model(tmp, cfg, w)
        enc, proj, detok = (os.path.join(tmp, n) for n in ("encoder.gguf", "projection.gguf", "detok.bin"))
        hostile = os.path.join(tmp, "many-keys.gguf")
        many_keys_encoder(hostile, cfg, w, args.keys, args.tensors)
        pcm = os.path.join(tmp, "a.f32")
        wm.test_audio(1600, 3).astype("<f4").tofile(pcm)
        lines = os.path.join(tmp, "lines.tsv")
        with open(lines, "w") as f:
            f.write("#\n" * 40_000_000)
        out = os.path.join(tmp, "out.txt")
        cases = [
            (f"encoder of {args.keys} keys, {args.tensors} tensors, 2^31-1 feature layers",
             [args.runner, hostile, proj, detok, pcm, 1600, out]),
            ("--batch-manifest /dev/zero", [args.runner, "--batch-manifest", "/dev/zero", enc, proj, detok]),
            ("--batch-manifest of 40,000,000 comment lines (80 MB)",
             [args.runner, "--batch-manifest", lines, enc, proj, detok]),
        ]
        print(f"{'case':<72} {'wall s':>8} {'peak MiB':>9} {'status':>10}  last line")
        for label, cmd in cases:
            wall, rss, rc, last = measured([str(c) for c in cmd], args.limit_s, args.cap_mib)
            print(f"{label:<72} {wall:8.2f} {rss:9.1f} {str(rc):>10}  {last}")


if __name__ == "__main__":
    main()
