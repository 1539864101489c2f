"""What each CPU variant of the language-model runtime gains over the one ggml would load
in its place: prompt and generation speed per weight type with one variant at a time
beside the runtime, in interleaved rounds, for every shipped variant this CPU can run.

    variant_bench.py --ours BIN_DIR --llama-src SRC --models DIR
                     [--types f16,bf16,q8_0,q4_0,q4_k_m] [--rounds 3] [--threads 2]
                     [--prompt 256] [--gen 32] [--variants a,b,...]

Each variant runs from a copy of BIN_DIR in which the only CPU back end is that
variant's libggml-cpu-<variant>.so. Its neighbour is the variant of the
highest score among the others this CPU runs: where the variant is not shipped, ggml
loads the neighbour. The table gives the medians in tokens/s and the ratio to the
neighbour; a ratio near 1.00 for every type means the variant can go without a CPU
losing speed. The model is tests/llm/type_models.py's llama (hidden 1024, 16 heads,
4 layers).
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "llm"))
sys.path.insert(0, str(HERE))
import type_models  # noqa: E402
from backend_bench import bench_once, cpu_model, log, variant  # noqa: E402
from cpu_backend_test import VARIANTS, cpu_flags, score  # noqa: E402


def variant_folder(root, bin_dir, name):
    """A copy of BIN_DIR with NAME as the only CPU variant (copied, not linked: the
    programs find their libraries, and libggml its back ends, beside their real path)."""
    d = Path(root) / name
    d.mkdir()
    for f in Path(bin_dir).iterdir():
        if f.name.startswith("libggml-cpu-") and f.name != f"libggml-cpu-{name}.so":
            continue
        shutil.copy2(f, d / f.name, follow_symlinks=False)
    return d


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ours", required=True)
    ap.add_argument("--llama-src", required=True)
    ap.add_argument("--models", required=True)
    ap.add_argument("--types", default="f16,bf16,q8_0,q4_0,q4_k_m")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--prompt", type=int, default=256)
    ap.add_argument("--gen", type=int, default=32)
    ap.add_argument("--variants", default="", help="only these of the shipped variants")
    a = ap.parse_args()
    types = a.types.split(",")
    flags = cpu_flags("/proc/cpuinfo")
    shipped = sorted(f.name[len("libggml-cpu-"):-3] for f in Path(a.ours).glob("libggml-cpu-*.so"))
    runnable = {v: score(v, flags) for v in shipped if v in VARIANTS and score(v, flags) > 0}
    chosen = [v for v in runnable if not a.variants or v in a.variants.split(",")]
    chosen.sort(key=lambda v: runnable[v])
    neighbour = {v: max((u for u in runnable if runnable[u] < runnable[v]), key=lambda u: runnable[u], default=None)
                 for v in chosen}
    log(f"CPU: {cpu_model()}; shipped: {' '.join(shipped)}; runnable here: {' '.join(sorted(runnable, key=runnable.get))}")
    models = type_models.ensure(a.models, a.llama_src, Path(a.ours) / "llama-quantize", sorted(set(types) | {"f32"}),
                                hidden=1024, heads=16, layers=4, ff=2816, vocab=8192)
    need = sorted(set(chosen) | {n for n in neighbour.values() if n}, key=lambda v: runnable[v])
    results = {}
    with tempfile.TemporaryDirectory(prefix="kyo-variant-bench-") as tmp:
        folders = {v: variant_folder(tmp, a.ours, v) for v in need}
        for v, d in folders.items():
            got = variant(d, models["f32"])
            if got != v:
                log(f"warning: the folder of {v} loads {got}")
        for r in range(a.rounds):
            for t in types:
                order = need if r % 2 == 0 else list(reversed(need))
                for v in order:
                    results.setdefault((v, t), []).append(bench_once(folders[v], models[t], a.threads,
                                                                     a.prompt, a.gen))
            log(f"round {r + 1}/{a.rounds} done")

    def median(v, t, i):
        nums = [x[i] for x in results[(v, t)] if isinstance(x, tuple)]
        return statistics.median(nums) if len(nums) == len(results[(v, t)]) else None

    log(f"\nmedians of {a.rounds} interleaved rounds, tokens/s, {a.threads} threads (prompt {a.prompt}, "
        f"generation {a.gen}); ratio = the variant / its neighbour:")
    head = ["variant", "neighbour"] + [f"{t} {w}" for t in types for w in ("prompt", "ratio", "gen", "ratio")]
    log("| " + " | ".join(head) + " |")
    log("|" + "---|" * len(head))
    for v in chosen:
        n = neighbour[v]
        row = [v, n or "-"]
        for t in types:
            for i in (0, 1):
                m = median(v, t, i)
                nm = median(n, t, i) if n else None
                row += [f"{m:.1f}" if m else "ends", f"{m / nm:.2f}" if m and nm else "-"]
        log("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
