"""Benchmark of kha_omni_ctc_transcribe: throughput, thread scaling and memory.

    ctc_runner_bench.py RUNNER [--seconds 60] [--long 240,600] [--no-torch] [--keep DIR]
                        [--repeat 3] [--startup-only] [--baseline OTHER_RUNNER]

Generates a base-size wav2vec2 CTC model (model_dim 768, 12 layers, 12 heads,
feature_dim 512, seven feature layers; random F32 weights, so the CPU feature
extractor runs) and prints:
- start-up: the runner's load_ms beside the time to read the same model files
  from the page cache (cat to /dev/null after a warm-up read), and the whole
  process on a 1 s item against the 60 s item with their ratio, with the
  runner's default settings (as kyo-aligner starts it); medians of --repeat
  runs, with the machine's load average (beside another build of the runner
  with --baseline);
- for a 60 s item on the CPU with 1 thread and with all threads: wall time,
  real-time factor, peak resident memory, the runner's stage times, and the
  effective GFLOP/s (2 x the network's multiply-adds / wall time of the whole
  process, and / the runner's own total_ms);
- OpenBLAS sgemm GFLOP/s on the same machine (numpy), for comparison;
- the same network in PyTorch with the same weights (unless --no-torch);
- wall time and peak memory for the longer items (240 s and 600 s).
"""
import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "ctc-runner"))
import numpy as np  # noqa: E402
import w2v2_model as wm  # noqa: E402

STAGES = ("normalize_ms", "feature_ms", "frontend_ms", "pos_ms", "encoder_ctc_ms", "decode_ms", "total_ms")


def run_measured(cmd, env):
    """Runs cmd and returns (wall seconds, peak RSS in MiB, stdout, stderr) for that child alone."""
    wrapper = [sys.executable, "-c",
               "import os, resource, subprocess, sys, time, json\n"
               "t = time.monotonic()\n"
               "p = subprocess.run(sys.argv[1:], capture_output=True)\n"
               "w = time.monotonic() - t\n"
               "r = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024\n"
               "sys.stdout.write(json.dumps({'rc': p.returncode, 'wall': w, 'rss': r,"
               " 'out': p.stdout.decode(), 'err': p.stderr.decode()}))\n"] + cmd
    p = subprocess.run(wrapper, capture_output=True, env=env, check=True)
    return json.loads(p.stdout)


TORCH_SCRIPT = r'''
import json, math, sys, time
import numpy as np
import torch
import torch.nn.functional as F

model_dir, audio, n, threads = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
torch.set_num_threads(threads)
z = np.load(model_dir + "/weights.npz", allow_pickle=True)
cfg = z["__cfg__"].item()
w = {k: torch.from_numpy(z[k]) for k in z.files if k != "__cfg__"}
fe = "encoder_frontend.feature_extractor.layers."
x = torch.from_numpy(np.fromfile(audio, dtype="<f4", count=n))
times = {}
with torch.inference_mode():
    t0 = time.monotonic()
    x = (x - x.mean()) / torch.sqrt(x.var(unbiased=False) + 1e-5)
    t1 = time.monotonic(); times["normalize_ms"] = (t1 - t0) * 1000
    h = x.view(1, 1, -1)
    for i, (dim, k, s) in enumerate(cfg["feature_layers"]):
        h = F.conv1d(h, w[fe + f"{i}.conv.weight"], w[fe + f"{i}.conv.bias"], stride=s)
        h = F.layer_norm(h.transpose(1, 2), (dim,), w[fe + f"{i}.layer_norm.weight"], w[fe + f"{i}.layer_norm.bias"])
        h = F.gelu(h).transpose(1, 2)
    h = h.transpose(1, 2)[0]
    t2 = time.monotonic(); times["feature_ms"] = (t2 - t1) * 1000
    D = cfg["model_dim"]
    h = F.layer_norm(h, (h.shape[-1],), w["encoder_frontend.post_extract_layer_norm.weight"],
                     w["encoder_frontend.post_extract_layer_norm.bias"])
    h = F.linear(h, w["encoder_frontend.model_dim_proj.weight"], w["encoder_frontend.model_dim_proj.bias"])
    t3 = time.monotonic(); times["frontend_ms"] = (t3 - t2) * 1000
    K, G = cfg["pos_conv_kernel_size"], cfg["num_pos_conv_groups"]
    v = w["encoder_frontend.pos_encoder.conv.weight_v"]
    g = w["encoder_frontend.pos_encoder.conv.weight_g"][:K]
    W = g.view(1, 1, K) * v / v.pow(2).sum(dim=(0, 1), keepdim=True).sqrt()
    a = F.conv1d(h.t().unsqueeze(0), W, w["encoder_frontend.pos_encoder.conv.bias"], padding=K // 2, groups=G)
    a = a[:, :, : h.shape[0]]
    h = h + F.gelu(a[0].t())
    t4 = time.monotonic(); times["pos_ms"] = (t4 - t3) * 1000
    H = cfg["num_attn_heads"]
    T = h.shape[0]
    for i in range(cfg["num_layers"]):
        P = lambda s: w[f"encoder.layers.{i}.{s}"]
        y = F.layer_norm(h, (D,), P("self_attn_layer_norm.weight"), P("self_attn_layer_norm.bias"))
        q = F.linear(y, P("self_attn.q_proj.weight"), P("self_attn.q_proj.bias")).view(T, H, -1).transpose(0, 1)
        k = F.linear(y, P("self_attn.k_proj.weight"), P("self_attn.k_proj.bias")).view(T, H, -1).transpose(0, 1)
        vv = F.linear(y, P("self_attn.v_proj.weight"), P("self_attn.v_proj.bias")).view(T, H, -1).transpose(0, 1)
        att = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(D // H), dim=-1) @ vv
        h = h + F.linear(att.transpose(0, 1).reshape(T, D), P("self_attn.output_proj.weight"),
                         P("self_attn.output_proj.bias"))
        y = F.layer_norm(h, (D,), P("ffn_layer_norm.weight"), P("ffn_layer_norm.bias"))
        h = h + F.linear(F.gelu(F.linear(y, P("ffn.inner_proj.weight"), P("ffn.inner_proj.bias"))),
                         P("ffn.output_proj.weight"), P("ffn.output_proj.bias"))
    h = F.layer_norm(h, (D,), w["encoder.layer_norm.weight"], w["encoder.layer_norm.bias"])
    logits = F.linear(h, w["final_proj.weight"], w["final_proj.bias"])
    t5 = time.monotonic(); times["encoder_ctc_ms"] = (t5 - t4) * 1000
    best = logits.argmax(-1).tolist()
    t6 = time.monotonic(); times["decode_ms"] = (t6 - t5) * 1000
    times["total_ms"] = (t6 - t0) * 1000
np.asarray(logits.numpy(), dtype="<f4").tofile(model_dir + "/torch_logits.f32")
print(json.dumps(times))
'''


SGEMM_SCRIPT = r'''
import time
import numpy as np
n = 4096
a = np.random.default_rng(1).standard_normal((n, n), dtype=np.float32)
b = np.random.default_rng(2).standard_normal((n, n), dtype=np.float32)
a @ b
best = 1e9
for _ in range(5):
    t = time.perf_counter(); a @ b; best = min(best, time.perf_counter() - t)
print(2.0 * n ** 3 / best / 1e9)
'''


def sgemm_gflops():
    """OpenBLAS sgemm GFLOP/s through numpy; OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset for this command alone."""
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    p = subprocess.run(["/usr/bin/python3", "-c", SGEMM_SCRIPT], capture_output=True, env=env, text=True)
    return float(p.stdout.strip()) if p.returncode == 0 else float("nan")


def network_macs(cfg, n):
    """Multiply-adds of the network for n samples (convolutions, matrix products, attention)."""
    macs, t, c_in = 0, n, 1
    for dim, k, s in cfg["feature_layers"]:
        t = (t - k) // s + 1
        macs += t * dim * c_in * k
        c_in = dim
    d, f = cfg["model_dim"], cfg["ffn_inner_dim"]
    macs += t * cfg["feature_dim"] * d                                            # front-end projection
    macs += t * d * (d // cfg["num_pos_conv_groups"]) * cfg["pos_conv_kernel_size"]  # positional convolution
    per_layer = 4 * t * d * d + 2 * t * t * d + 2 * t * d * f                      # q k v o, scores and context, ffn
    macs += cfg["num_layers"] * per_layer + t * d * cfg["vocab"]
    return macs, t


def run_gflops(macs, stages):
    """GFLOP/s over the program's own total_ms: the computation without model loading."""
    ms = stages.get("total_ms", 0)
    return 2 * macs / (ms / 1000) / 1e9 if ms > 0 else float("nan")


def run_runner(args, root, files, n, audio, threads, logits=None):
    env = dict(os.environ, KHA_OMNI_CPU_BACKEND_THREADS=str(threads), KHA_OMNI_POS_THREADS=str(threads),
               KHA_OMNI_FEATURE_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    extra = ["--logits-out", logits] if logits else []
    r = run_measured([args.runner] + extra + files + [audio, str(n), os.path.join(root, "out.txt")], env)
    if r["rc"] != 0:
        print(f"runner failed ({r['rc']}): {r['err']}")
        sys.exit(1)
    st = {k: float(v) for k, v in re.findall(r"(\w+_ms)=([\d.]+)", r["out"]) if k in STAGES}
    return r, st


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def page_cache_read_s(files, repeat):
    """Seconds to read the files from the page cache: cat to /dev/null after a warm-up read (median)."""
    cmd = ["cat"] + files
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    times = []
    for _ in range(repeat):
        t = time.monotonic()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
        times.append(time.monotonic() - t)
    return median(times)


def startup(runners, root, files, model_bytes, repeat):
    """Each runner's load time beside a page-cache read, and a 1 s item against the 60 s item."""
    read_s = page_cache_read_s(files, repeat)
    items = {s: write_audio(root, s) for s in (1.0, 60.0)}
    walls = {(name, s): [] for name, _ in runners for s in items}
    loads = {name: [] for name, _ in runners}
    load_avg = []
    for _ in range(repeat):
        # interleaved, so every runner and item sees the same machine load
        for seconds, (n, audio) in items.items():
            for name, runner in runners:
                load_avg.append(os.getloadavg()[0])
                r = run_measured([runner] + files + [audio, str(n), os.path.join(root, "out.txt")], dict(os.environ))
                if r["rc"] != 0:
                    print(f"{name} failed ({r['rc']}): {r['err']}")
                    sys.exit(1)
                walls[(name, seconds)].append(r["wall"])
                loads[name].append(float(re.search(r"load_ms=([\d.]+)", r["out"]).group(1)))
    print(f"start-up (default settings; medians of {repeat} runs; load average {median(load_avg):.1f} "
          f"on {os.cpu_count()} hardware threads); page-cache read of the same {model_bytes / 2**20:.0f} MiB "
          f"(cat): {1000 * read_s:.1f} ms")
    for name, _ in runners:
        w1, w60 = median(walls[(name, 1.0)]), median(walls[(name, 60.0)])
        load_ms = median(loads[name])
        print(f"  {name:<9} load_ms {load_ms:8.1f} ({load_ms / (1000 * read_s):5.2f} x the read); whole process: "
              f"1 s item {w1:.2f} s, 60 s item {w60:.2f} s, ratio {w1 / w60:.3f} "
              f"(1 s runs {' '.join(f'{w:.2f}' for w in walls[(name, 1.0)])}; "
              f"60 s runs {' '.join(f'{w:.2f}' for w in walls[(name, 60.0)])})")


def write_audio(root, seconds):
    n = int(seconds * 16000)
    audio = os.path.join(root, f"audio{seconds:g}.f32")
    if not os.path.exists(audio):
        wm.test_audio(n, 7).astype("<f4").tofile(audio)
    return n, audio


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("runner")
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--long", default="240,600", help="longer items (seconds, comma-separated) for memory")
    ap.add_argument("--no-torch", action="store_true")
    ap.add_argument("--keep", help="folder for the generated model (reused when present)")
    ap.add_argument("--repeat", type=int, default=3, help="runs per start-up figure (median)")
    ap.add_argument("--startup-only", action="store_true", help="print the start-up figures only")
    ap.add_argument("--baseline", help="another build of the runner, for start-up figures side by side")
    args = ap.parse_args()
    root = args.keep or tempfile.mkdtemp(prefix="ctc-runner-bench-")
    model = os.path.join(root, "base-f32")
    cfg = dict(wm.BASE)
    if not os.path.exists(os.path.join(model, "weights.npz")):
        w = wm.make_weights(cfg, 1)
        wm.write_model(model, cfg, w, conv="f32")
        np.savez(os.path.join(model, "weights.npz"), __cfg__=np.array(cfg, dtype=object), **w)
    files = [os.path.join(model, f) for f in ("encoder.gguf", "projection.gguf", "detok.bin")]
    runners = [("runner", args.runner)] + ([("baseline", args.baseline)] if args.baseline else [])
    startup(runners, root, files, sum(os.path.getsize(f) for f in files), max(1, args.repeat))
    if args.startup_only:
        cleanup(args, root)
        return
    n, audio = write_audio(root, args.seconds)
    all_threads = os.cpu_count() or 1
    macs, frames = network_macs(cfg, n)
    sgemm = sgemm_gflops()
    print(f"model: base (model_dim 768, 12 layers, 12 heads, feature_dim 512, F32 weights); "
          f"audio {args.seconds:g} s ({n} samples, {frames} frames); {all_threads} hardware threads; "
          f"{2 * macs / 1e9:.0f} GFLOP a run")
    print(f"OpenBLAS sgemm (numpy, 4096 x 4096 F32): {sgemm:.0f} GFLOP/s")
    header = (f"{'run':<22}{'wall s':>8}{'RTF':>8}{'peak MiB':>10}{'GFLOP/s':>9}{'%sgemm':>8}{'no load':>9}  "
              + " ".join(f"{s[:-3]:>9}" for s in STAGES))
    print(header)
    runner_logits = os.path.join(root, "runner_logits.f32")
    for threads in (1, all_threads):
        r, st = run_runner(args, root, files, n, audio, threads, runner_logits)
        gf = 2 * macs / r["wall"] / 1e9
        print(f"{'runner cpu ' + str(threads) + ' thr':<22}{r['wall']:>8.2f}{r['wall'] / args.seconds:>8.3f}"
              f"{r['rss']:>10.0f}{gf:>9.0f}{100 * gf / sgemm:>7.0f}%{run_gflops(macs, st):>9.0f}  "
              + " ".join(f"{st.get(s, 0):>9.1f}" for s in STAGES))
    if not args.no_torch:
        te = dict(os.environ, OMP_NUM_THREADS=str(all_threads))
        t = run_measured([sys.executable, "-c", TORCH_SCRIPT, model, audio, str(n), str(all_threads)], te)
        if t["rc"] != 0:
            print(f"pytorch failed: {t['err']}")
            sys.exit(1)
        tt = json.loads(t["out"].strip().splitlines()[-1])
        gf = 2 * macs / t["wall"] / 1e9
        print(f"{'pytorch cpu ' + str(all_threads) + ' thr':<22}{t['wall']:>8.2f}{t['wall'] / args.seconds:>8.3f}"
              f"{t['rss']:>10.0f}{gf:>9.0f}{100 * gf / sgemm:>7.0f}%{run_gflops(macs, tt):>9.0f}  "
              + " ".join(f"{tt.get(s, 0):>9.1f}" for s in STAGES))
        a = np.fromfile(runner_logits, "<f4")
        b = np.fromfile(os.path.join(model, "torch_logits.f32"), "<f4")
        if a.size == b.size:
            print(f"logits: runner vs pytorch max abs difference {np.abs(a - b).max():.4g} "
                  f"(max |logit| {np.abs(b).max():.3g})")
    for seconds in [float(x) for x in args.long.split(",") if x.strip()]:
        ln, laudio = write_audio(root, seconds)
        lmacs, lframes = network_macs(cfg, ln)
        r, st = run_runner(args, root, files, ln, laudio, all_threads)
        gf = 2 * lmacs / r["wall"] / 1e9
        print(f"{'runner ' + format(seconds, 'g') + ' s ' + str(all_threads) + ' thr':<22}{r['wall']:>8.2f}"
              f"{r['wall'] / seconds:>8.3f}{r['rss']:>10.0f}{gf:>9.0f}{100 * gf / sgemm:>7.0f}%"
              f"{run_gflops(lmacs, st):>9.0f}  "
              + " ".join(f"{st.get(s, 0):>9.1f}" for s in STAGES))
        os.remove(laudio)
    print("GFLOP/s = 2 x the network's multiply-adds / wall time of the whole process (model loading included); "
          "%sgemm = that against OpenBLAS sgemm; no load = GFLOP/s over the program's own total_ms; RTF = wall time / audio duration; stage columns are each "
          "program's own timings in ms. Work and time grow with the item's length, attention with its square; "
          "peak memory grows linearly.")
    cleanup(args, root)


def cleanup(args, root):
    if not args.keep:
        import shutil
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
