"""The CPU back end the language-model tools load at run time.

    cpu_backend_test.py CASE --bin-dir DIR --models DIR [--cpuinfo FILE]

variant  llama-completion loads the best CPU variant shipped beside it that this CPU
         and kernel allow (known by the features it prints in its system_info line,
         which are the variant's build features): the expectation is worked out from
         the flags the kernel
         reports in /proc/cpuinfo (it hides what it does not enable) and the features
         each variant is built for, scored the way ggml scores them
types    a prompt and a few greedy tokens through every weight type (F32, F16, BF16,
         Q8_0, Q4_0, Q4_K_M) end normally (the CPU back end's batched kernels for
         the prompt, its vector kernels for each token)
amx      on a CPU and kernel with AMX: a Q8_0 prompt runs through the AMX weight
         buffer (its tile kernels on every compute thread) and ends normally;
         skipped (status 77) elsewhere
"""
import argparse
import os
import re
import subprocess
import sys

# ggml's x86 CPU variants (GGML_CPU_ALL_VARIANTS) and the features each is built for
VARIANTS = {
    "x64": [],
    "sse42": ["SSE42"],
    "sandybridge": ["SSE42", "AVX"],
    "ivybridge": ["SSE42", "AVX", "F16C"],
    "piledriver": ["SSE42", "AVX", "F16C", "FMA"],
    "haswell": ["SSE42", "AVX", "F16C", "FMA", "AVX2", "BMI2"],
    "skylakex": ["SSE42", "AVX", "F16C", "FMA", "AVX2", "BMI2", "AVX512"],
    "cannonlake": ["SSE42", "AVX", "F16C", "FMA", "AVX2", "BMI2", "AVX512", "AVX512_VBMI"],
    "cascadelake": ["SSE42", "AVX", "F16C", "FMA", "AVX2", "BMI2", "AVX512", "AVX512_VNNI"],
    "icelake": ["SSE42", "AVX", "F16C", "FMA", "AVX2", "BMI2", "AVX512", "AVX512_VBMI", "AVX512_VNNI"],
    "cooperlake": ["SSE42", "AVX", "F16C", "FMA", "AVX2", "BMI2", "AVX512", "AVX512_VNNI", "AVX512_BF16"],
    "zen4": ["SSE42", "AVX", "F16C", "FMA", "AVX2", "BMI2", "AVX512", "AVX512_VBMI", "AVX512_VNNI", "AVX512_BF16"],
    "alderlake": ["SSE42", "AVX", "F16C", "FMA", "AVX2", "BMI2", "AVX_VNNI"],
    "sapphirerapids": ["SSE42", "AVX", "F16C", "FMA", "AVX2", "BMI2", "AVX512", "AVX512_VBMI", "AVX512_VNNI",
                       "AVX512_BF16", "AMX_TILE", "AMX_INT8"],
}
# the /proc/cpuinfo flags behind each feature, and the feature's weight in ggml's score
FLAGS = {
    "FMA": (["fma"], 1), "F16C": (["f16c"], 1 << 1), "SSE42": (["sse4_2"], 1 << 2), "BMI2": (["bmi2"], 1 << 3),
    "AVX": (["avx"], 1 << 4), "AVX2": (["avx2"], 1 << 5), "AVX_VNNI": (["avx_vnni"], 1 << 6),
    "AVX512": (["avx512f", "avx512cd", "avx512vl", "avx512dq", "avx512bw"], 1 << 7),
    "AVX512_VBMI": (["avx512vbmi"], 1 << 8), "AVX512_BF16": (["avx512_bf16"], 1 << 9),
    "AVX512_VNNI": (["avx512_vnni"], 1 << 10), "AMX_TILE": (["amx_tile"], 0), "AMX_INT8": (["amx_int8"], 1 << 11),
}
# what the tools print of a loaded CPU back end's features (system_info: "CPU : SSE3 = 1 | ... |")
PRINTED = {"SSE42": ["SSE3", "SSSE3"], "AVX": ["AVX"], "F16C": ["F16C"], "FMA": ["FMA"], "AVX2": ["AVX2"],
           "BMI2": ["BMI2"], "AVX_VNNI": ["AVX_VNNI"], "AVX512": ["AVX512"], "AVX512_VBMI": ["AVX512_VBMI"],
           "AVX512_VNNI": ["AVX512_VNNI"], "AVX512_BF16": ["AVX512_BF16"], "AMX_TILE": [], "AMX_INT8": ["AMX_INT8"]}
ISA_NAMES = {n for names in PRINTED.values() for n in names}
TYPES = ["f32", "f16", "bf16", "q8_0", "q4_0", "q4_k_m"]
# a prompt of some 60 tokens: the matrix products of a prompt take the batched kernels
PROMPT = ("The quick brown fox jumps over the lazy dog while the river runs past the old mill, "
          "and the miller counts his sacks of flour one by one until the evening bell rings.")
FAILS = []


def check(cond, what):
    if not cond:
        FAILS.append(what)
        print("FAIL:", what)


def cpu_flags(path):
    with open(path) as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def score(variant, flags):
    """ggml's score of a variant on a CPU with these flags (0: it cannot run there)."""
    s = 1
    for feat in VARIANTS[variant]:
        needed, weight = FLAGS[feat]
        if not all(f in flags for f in needed):
            return 0
        s += weight
    return s


def env():
    e = {k: v for k, v in os.environ.items() if not k.startswith(("GGML_", "LLAMA_ARG_", "KYO_TEST_FAKE"))}
    e["GGML_VK_VISIBLE_DEVICES"] = ""  # the CPU back end alone
    return e


def complete(bin_dir, model, n=4, extra=()):
    args = [os.path.join(bin_dir, "llama-completion"), "-m", model, "-p", PROMPT, "-n", str(n), "--temp", "0",
            "-c", "256", "-t", "2", "-no-cnv", "--no-warmup", "--no-display-prompt", "--ignore-eos"] + list(extra)
    try:
        p = subprocess.run(args, capture_output=True, env=env(), timeout=300, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return None, "", f"no end within 300 s: {' '.join(args)}"
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def printed_features(err):
    """The instruction-set features of the CPU back end the tool loaded, as it prints them."""
    m = re.findall(r"system_info: .*?CPU : (.*)", err)
    if not m:
        return None
    return {k.strip() for k, _, v in (f.partition("=") for f in m[-1].split("|")) if v.strip() == "1"} & ISA_NAMES


def loaded_variant(err):
    """The variant whose build features are exactly the printed ones (None when none is)."""
    feats = printed_features(err)
    if feats is None:
        return None
    for v, needs in VARIANTS.items():
        if {n for f in needs for n in PRINTED[f]} == feats:
            return v
    return "unknown: " + ",".join(sorted(feats))


def case_variant(a):
    shipped = sorted(f[len("libggml-cpu-"):-3] for f in os.listdir(a.bin_dir)
                     if f.startswith("libggml-cpu-") and f.endswith(".so"))
    unknown = [v for v in shipped if v not in VARIANTS]
    check(not unknown, f"CPU variants of unknown features beside the tools: {unknown}")
    flags = cpu_flags(a.cpuinfo)
    scores = {v: score(v, flags) for v in shipped if v in VARIANTS}
    best = max((v for v in scores if scores[v] > 0), key=lambda v: scores[v], default=None)
    print(f"shipped: {shipped}\nscores on this CPU: {scores}\nexpected: {best}")
    rc, out, err = complete(a.bin_dir, os.path.join(a.models, "model.f32.gguf"), n=1)
    got = loaded_variant(err)
    print(f"loaded: {got}")
    check(rc == 0, f"llama-completion ended with {rc}:\n{err[-2000:]}")
    check(got is not None, f"llama-completion prints no CPU back end features:\n{err[-2000:]}")
    check(got == best, f"llama-completion loaded the CPU variant {got}, the best this CPU allows is {best}")


def case_types(a):
    for t in TYPES:
        rc, out, err = complete(a.bin_dir, os.path.join(a.models, f"model.{t}.gguf"))
        print(f"{t}: status {rc}, variant {loaded_variant(err)}, text {out!r}")
        check(rc == 0, f"{t}: llama-completion ended with {rc}" + (f" (signal {-rc})" if rc and rc < 0 else "")
              + f":\n{err[-2000:]}")
        check(rc != 0 or out.strip() != "", f"{t}: llama-completion printed no text")


def case_amx(a):
    flags = cpu_flags(a.cpuinfo)
    if not {"amx_tile", "amx_int8", "avx512_vnni"} <= flags:
        print("skipped: this CPU (or its kernel) offers no AMX")
        sys.exit(77)
    rc, out, err = complete(a.bin_dir, os.path.join(a.models, "model.q8_0.gguf"), n=8, extra=["-v"])
    print(f"status {rc}, variant {loaded_variant(err)}, text {out!r}")
    check(rc == 0, f"Q8_0 on AMX: llama-completion ended with {rc}" + (f" (signal {-rc})" if rc and rc < 0 else "")
          + f":\n{err[-3000:]}")
    sizes = [float(m) for m in re.findall(r"\bAMX model buffer size = +([0-9.]+) MiB", err)]
    check(any(m > 0 for m in sizes),
          f"Q8_0 on AMX: no weights in the AMX buffer ({sizes}), so no tile kernel ran:\n{err[-3000:]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=["variant", "types", "amx"])
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--models", required=True)
    ap.add_argument("--cpuinfo", default="/proc/cpuinfo")
    a = ap.parse_args()
    globals()["case_" + a.case](a)
    if FAILS:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
