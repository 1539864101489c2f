"""Prompt and generation speed per weight type: our language-model runtime against the
pinned release built as its releases are (GGML_BACKEND_DL with every CPU variant,
default options otherwise), on the same machine, in interleaved rounds.

    backend_bench.py --ours BIN_DIR --llama-src SRC --cache DIR --models DIR
                     [--types f16,bf16,q8_0,q4_0,q4_k_m] [--rounds 3] [--threads 1,N]
                     [--prompt 512] [--gen 64] [--jobs N]

The release is cloned from the pinned tree's commit (none of our patches) and built
once into CACHE/llama-release-<commit>-<key>/ (libggml there depends on every
CPU variant, so all are built). The model is a llama of some 100M
parameters (hidden 1024, 16 heads, 8 layers) written by the release's converter and,
for Q4_0 and Q4_K_M, its llama-quantize (tests/llm/type_models.py). Each round runs
llama-bench once per build, type and thread count, alternating the builds; the table
gives the medians in tokens/s and ours/upstream. A run that ends by a signal is
reported as such. Also prints the CPU model, the CPU variant each build loads, and
whether the greedy text of the builds is the same for each type. Where the release has
an AMX variant, it is also run without it (a copy of its folder without that library,
so ggml loads its next best variant): its AMX kernels end the process on a machine
whose kernel hands out the tile state per thread.
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "llm"))
import type_models  # noqa: E402
from cpu_backend_test import loaded_variant  # noqa: E402

RELEASE_OPTIONS = ["-DCMAKE_BUILD_TYPE=Release", "-DGGML_BACKEND_DL=ON", "-DGGML_NATIVE=OFF",
                   "-DGGML_CPU_ALL_VARIANTS=ON", "-DLLAMA_BUILD_TESTS=OFF", "-DLLAMA_BUILD_EXAMPLES=OFF",
                   "-DLLAMA_BUILD_SERVER=OFF", "-DLLAMA_OPENSSL=OFF", "-DLLAMA_BUILD_UI=OFF",
                   "-DLLAMA_USE_PREBUILT_UI=OFF"]
PROGRAMS = ["llama-bench", "llama-completion"]
TEXT_PROMPT = "Once upon a time, in a village by the sea, there lived an old fisherman who"


def log(*a):
    print(*a, flush=True)


def run(args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, stdin=subprocess.DEVNULL, **kw)


def build_release(src, cache, jobs):
    commit = run(["git", "-C", src, "rev-parse", "HEAD"]).stdout.decode().strip()
    key = hashlib.sha256((commit + " ".join(RELEASE_OPTIONS)).encode()).hexdigest()[:12]
    root = Path(cache) / f"llama-release-{commit[:12]}-{key}"
    bin_dir = root / "build" / "bin"
    if (root / ".complete").is_file():
        return bin_dir
    if (root / "src").exists():
        subprocess.run(["rm", "-rf", str(root)], check=True)
    root.mkdir(parents=True)
    log(f"building the release as its releases are built, in {root}")
    subprocess.run(["git", "-c", "advice.detachedHead=false", "clone", "-q", src, str(root / "src")], check=True)
    subprocess.run(["cmake", "-S", str(root / "src"), "-B", str(root / "build"), "-G", "Ninja"] + RELEASE_OPTIONS,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(root / "build"), "-j", str(jobs), "--target"] + PROGRAMS,
                   check=True, stdout=subprocess.DEVNULL)
    (root / ".complete").touch()
    return bin_dir


def clean_env():
    e = {k: v for k, v in os.environ.items() if not k.startswith(("GGML_", "LLAMA_ARG_", "KYO_TEST_"))}
    e["GGML_VK_VISIBLE_DEVICES"] = ""  # the CPU back end alone
    return e


def variant(bin_dir, model):
    p = run([Path(bin_dir) / "llama-completion", "-m", model, "-p", "hi", "-n", "1", "-t", "1", "-no-cnv",
             "--no-warmup"], env=clean_env(), timeout=600)
    return loaded_variant(p.stderr.decode("utf-8", "replace")) or "?"


def greedy(bin_dir, model):
    p = run([Path(bin_dir) / "llama-completion", "-m", model, "-p", TEXT_PROMPT, "-n", "32", "--temp", "0",
             "-t", "4", "-c", "512", "-no-cnv", "--no-warmup", "--no-display-prompt"], env=clean_env(), timeout=600)
    if p.returncode != 0:
        return None, p.returncode
    return p.stdout, 0


def bench_once(bin_dir, model, threads, n_prompt, n_gen):
    """(prompt t/s, generation t/s) or the failure text."""
    p = run([Path(bin_dir) / "llama-bench", "-m", model, "-t", threads, "-p", n_prompt, "-n", n_gen, "-r", "1",
             "-o", "json"], env=clean_env(), timeout=3600)
    if p.returncode != 0:
        return f"signal {-p.returncode}" if p.returncode < 0 else f"status {p.returncode}"
    try:
        rows = json.loads(p.stdout)
    except ValueError:
        return "no result"
    pp = [r["avg_ts"] for r in rows if r.get("n_prompt", 0) > 0 and r.get("n_gen", 0) == 0]
    tg = [r["avg_ts"] for r in rows if r.get("n_gen", 0) > 0 and r.get("n_prompt", 0) == 0]
    if not pp or not tg:
        return "no result"
    return pp[0], tg[0]


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "?"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ours", required=True)
    ap.add_argument("--llama-src", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--models", required=True)
    ap.add_argument("--types", default="f16,bf16,q8_0,q4_0,q4_k_m")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", default=f"1,{os.cpu_count()}")
    ap.add_argument("--prompt", type=int, default=512)
    ap.add_argument("--gen", type=int, default=64)
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("KYO_BUILD_JOBS", os.cpu_count())))
    a = ap.parse_args()
    types = a.types.split(",")
    threads = [int(t) for t in a.threads.split(",")]

    upstream = build_release(a.llama_src, a.cache, a.jobs)
    models = type_models.ensure(a.models, a.llama_src, Path(a.ours) / "llama-quantize", sorted(set(types) | {"f32"}),
                                hidden=1024, heads=16, layers=8, ff=2816, vocab=8192)
    builds = {"ours": Path(a.ours), "upstream": upstream}
    # the release without its AMX variant (it loads the next best one), for the types whose AMX
    # kernels end the release's process on this machine
    no_amx = upstream.parent / "bin-without-amx"
    if (upstream / "libggml-cpu-sapphirerapids.so").exists():
        if not no_amx.is_dir():
            subprocess.run(["cp", "-a", str(upstream), str(no_amx)], check=True)
            (no_amx / "libggml-cpu-sapphirerapids.so").unlink()
        builds["upstream-no-amx"] = no_amx
    log(f"CPU: {cpu_model()} ({os.cpu_count()} logical processors)")
    for name, d in builds.items():
        log(f"{name}: {d}, CPU variant {variant(d, models['f32'])}")

    others = [b for b in builds if b != "ours"]
    log("\ngreedy text, 32 tokens, ours against each other build:")
    for t in types:
        texts = {name: greedy(d, models[t]) for name, d in builds.items()}
        o = texts["ours"]
        line = []
        for b in others:
            u = texts[b]
            if u[0] is None:
                line.append(f"{b} ends with {'signal ' + str(-u[1]) if u[1] < 0 else 'status ' + str(u[1])}")
            else:
                line.append(f"{b}: {'same' if o[0] == u[0] else 'DIFFERENT'}")
        log(f"  {t}: ours {'ends normally' if o[0] is not None else 'FAILS'}; " + "; ".join(line))

    results = {}
    for r in range(a.rounds):
        for t in types:
            for n in threads:
                order = list(builds) if r % 2 == 0 else list(reversed(builds))
                for name in order:
                    res = bench_once(builds[name], models[t], n, a.prompt, a.gen)
                    results.setdefault((t, n, name), []).append(res)
        log(f"round {r + 1}/{a.rounds} done")

    def cell(vals, i):
        nums = [v[i] for v in vals if isinstance(v, tuple)]
        if len(nums) < len(vals):
            bad = next(v for v in vals if not isinstance(v, tuple))
            return None, f"ends ({bad})"
        m = statistics.median(nums)
        return m, f"{m:.1f}"

    log(f"\nmedians of {a.rounds} interleaved rounds, tokens/s (prompt {a.prompt}, generation {a.gen}); "
        "ratio = ours / that build:")
    head = ["type", "threads"]
    for what in ("prompt", "gen"):
        head += [f"{what} ours"] + [x for b in others for x in (f"{what} {b}", "ratio")]
    log("| " + " | ".join(head) + " |")
    log("|" + "---|" * len(head))
    for t in types:
        for n in threads:
            row = [t.upper(), str(n)]
            for i in (0, 1):
                om, os_ = cell(results[(t, n, "ours")], i)
                row.append(os_)
                for b in others:
                    um, us = cell(results[(t, n, b)], i)
                    row += [us, f"{om / um:.2f}" if om and um else "-"]
            log("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
