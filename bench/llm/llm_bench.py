"""Tokens per second of llama-completion on a small generated model (CPU, all
threads), with and without the GPU choice by PCI address and its proof, beside
llama-bench from the same tree on the same weights; and the time from start to
the first generated token.

    llm_bench.py BIN_DIR PLUGIN MODEL [--tokens N] [--runs R] [--threads T]

The choice and proof need a Vulkan GPU with a PCI id; the test back end
(PLUGIN) provides one that computes on the CPU, so "fake GPU, --device" and
"fake GPU, --device-pci-id" differ only by the choice and the proof.
"""
import argparse
import os
import re
import statistics
import subprocess
import time

PCI = "0000:03:00.0"


def env_for(plugin):
    e = dict(os.environ)
    e["GGML_VK_VISIBLE_DEVICES"] = ""
    if plugin:
        e["GGML_BACKEND_PATH"] = plugin
        e["KYO_TEST_FAKE_GPUS"] = PCI
    return e


def completion_run(bin_dir, model, extra, plugin, tokens, threads):
    """(tokens per second of generation, seconds from start to the first token)."""
    args = [os.path.join(bin_dir, "llama-completion"), "-m", model, "-p", "Once upon a time", "-n", str(tokens),
            "--ignore-eos", "--temp", "0", "-no-cnv", "--no-display-prompt", "-t", str(threads), "-c", "1024",
            "--no-warmup"] + extra
    start = time.perf_counter()
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                         env=env_for(plugin))
    first = None
    while p.stdout.read(1):
        if first is None:
            first = time.perf_counter() - start
    err = p.stderr.read().decode("utf-8", "replace")
    p.wait()
    if p.returncode != 0:
        raise SystemExit(f"llama-completion {' '.join(extra)} failed ({p.returncode}):\n{err[-800:]}")
    m = re.search(r"eval time =\s*[\d.]+ ms /\s*\d+ runs\s*\(\s*[\d.]+ ms per token,\s*([\d.]+) tokens per second\)",
                  err.split("prompt eval time")[-1])
    return float(m.group(1)), first


def llama_bench(bin_dir, model, tokens, threads, runs):
    out = subprocess.run([os.path.join(bin_dir, "llama-bench"), "-m", model, "-p", "0", "-n", str(tokens),
                          "-t", str(threads), "-r", str(runs), "-o", "csv"], capture_output=True, text=True,
                         env=env_for(None), check=True).stdout
    head, row = [l for l in out.splitlines() if l.strip()][:2]
    cols = [c.strip('"') for c in head.split(",")]
    return float(row.split(",")[cols.index("avg_ts")].strip('"'))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("plugin")
    ap.add_argument("model")
    ap.add_argument("--tokens", type=int, default=128)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=os.cpu_count(), help="default: all")
    a = ap.parse_args()
    threads = a.threads
    modes = [
        ("cpu", [], None),
        ("fake_gpu_device", ["--device", "Vulkan0", "-ngl", "99"], a.plugin),
        ("fake_gpu_pci_choice_and_proof", ["--device-pci-id", PCI, "-ngl", "99"], a.plugin),
    ]
    print(f"threads\t{threads}\ntokens\t{a.tokens}")
    for name, extra, plugin in modes:
        results = [completion_run(a.bin_dir, a.model, extra, plugin, a.tokens, threads) for _ in range(a.runs)]
        tps = statistics.median(r[0] for r in results)
        first = statistics.median(r[1] for r in results)
        print(f"completion_{name}_tokens_per_s\t{tps:.1f}")
        print(f"completion_{name}_start_to_first_token_s\t{first:.3f}")
    print(f"llama_bench_tokens_per_s\t{llama_bench(a.bin_dir, a.model, a.tokens, threads, a.runs):.1f}")


if __name__ == "__main__":
    main()
