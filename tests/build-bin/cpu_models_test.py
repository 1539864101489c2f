#!/usr/bin/python3
"""whisper-cli and llama-completion from build/bin on the x86-64 processors a
user may have, emulated by qemu-user: a bare x86-64 (qemu64), SSE4.2 without
AVX (Nehalem), a Haswell whose kernel does not enable AVX (no XSAVE) and a
whole Haswell. On each the tool loads the best CPU variant shipped beside
libggml that the processor and its kernel allow, and writes what a native run
forced onto that variant writes (a folder that holds that variant alone); a
signal or any other end fails.

    cpu_models_test.py --bin BIN_DIR --llm-models DIR [--qemu qemu-x86_64]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "llm"))
sys.path.insert(0, os.path.join(ROOT, "tests", "speech-to-text"))
import ggml_folder  # noqa: E402
import whisper_model  # noqa: E402
from cpu_backend_test import VARIANTS, loaded_variant, score  # noqa: E402

# (qemu's -cpu, the /proc/cpuinfo flags of the features ggml scores that a
# program may use there: those the model lists and the kernel enables)
CPUS = [
    ("qemu64", set()),
    ("Nehalem", {"sse4_2"}),
    ("Haswell,-xsave", {"sse4_2", "bmi2"}),
    ("Haswell", {"sse4_2", "bmi2", "avx", "avx2", "fma", "f16c"}),
]
TIMEOUT = 600
FAILS = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILS.append(what)


def run(cmd, cwd, prefix=()):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("GGML_", "LD_", "LLAMA_ARG_"))}
    env["GGML_VK_VISIBLE_DEVICES"] = ""  # the CPU back end alone
    try:
        p = subprocess.run(list(prefix) + cmd, capture_output=True, cwd=cwd, env=env, timeout=TIMEOUT,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return None, "", "no end within %d s" % TIMEOUT
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def status(rc):
    if rc is None:
        return "no end"
    return "signal %d" % -rc if rc < 0 else "status %d" % rc


def expected_variant(shipped, flags):
    scores = {v: score(v, flags) for v in shipped if v in VARIANTS}
    return max((v for v in scores if scores[v] > 0), key=lambda v: scores[v], default=None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--llm-models", required=True)
    ap.add_argument("--qemu", default="qemu-x86_64")
    a = ap.parse_args()
    qemu = shutil.which(a.qemu)
    if not qemu:
        print("FAIL %s not found (Debian's qemu-user; scripts/setup installs it)" % a.qemu)
        return 1
    shipped = ggml_folder.cpu_variants(a.bin)
    print("CPU variants beside libggml: %s" % " ".join(shipped))
    with tempfile.TemporaryDirectory(prefix="kyo-cpu-models-") as tmp:
        model = os.path.join(tmp, "whisper.bin")
        whisper_model.write_model(model, "tiny-test", seed=3)
        raw, wav = os.path.join(tmp, "raw.wav"), os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-w", raw, "Seven bells."], check=True)
        subprocess.run(["sox", "-V1", raw, "-r", "16000", "-c", "1", "-b", "16", wav], check=True)
        tools = [
            ("whisper-cli", ["-m", model, "-f", wav, "-t", "2", "-ng", "-l", "en", "-bs", "1", "-bo", "1", "-nf"]),
            ("llama-completion", ["-m", os.path.join(a.llm_models, "chat.gguf"), "-p", "Hello", "-n", "6",
                                  "--temp", "0", "-c", "128", "-t", "2", "-no-cnv", "--no-warmup",
                                  "--no-display-prompt", "--ignore-eos"]),
        ]
        work = os.path.join(tmp, "work")  # a working folder without back ends
        os.makedirs(work)
        native = {}  # (tool, variant) -> (status, stdout)

        def native_run(tool, args, variant):
            if (tool, variant) not in native:
                folder = os.path.join(tmp, "native-%s-%s" % (tool, variant))
                program, = ggml_folder.lay_out(folder, a.bin, [tool], cpu=[variant])
                rc, out, err = run([program] + args, work)
                got = loaded_variant(err)
                check(rc == 0 and got == variant, "%s natively on %s alone: %s, loaded %s%s" % (
                    tool, variant, status(rc), got, "" if rc == 0 else "\n" + err[-1500:]))
                native[(tool, variant)] = (rc, out)
            return native[(tool, variant)]

        for cpu, flags in CPUS:
            want = expected_variant(shipped, flags)
            for tool, args in tools:
                rc, out, err = run([os.path.join(a.bin, tool)] + args, work, prefix=[qemu, "-cpu", cpu])
                got = loaded_variant(err)  # by the features its system_info line prints
                what = "%s on -cpu %s" % (tool, cpu)
                check(rc == 0, "%s: %s%s" % (what, status(rc), "" if rc == 0 else "\n" + err[-1500:]))
                if rc != 0:
                    continue
                check(got == want, "%s loads the CPU variant %s (the best it allows: %s)" % (what, got, want))
                if got not in VARIANTS:
                    continue
                native_rc, native_out = native_run(tool, args, got)
                check(native_rc == 0 and out == native_out and out.strip() != "",
                      "%s writes what the native run on %s writes\n  qemu:   %r\n  native: %r" % (
                          what, got, out[-300:], native_out[-300:]))
    if FAILS:
        print("%d check(s) failed" % len(FAILS))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
