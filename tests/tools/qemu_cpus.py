"""The speech engines on the x86-64 processors a user may have, through
Debian's qemu-user: each program runs on a tiny generated model natively and
under `qemu-x86_64 -cpu MODEL` for every processor of the table. Where the
build's CPU code cannot run (AVX2 missing, or AVX listed but not enabled by
the operating system) the program must refuse with its one line naming what
is missing and exit 2 (the runner) or fail kha_create with its status (the
library); where it can, its output must equal the native run's. A program
ended by a signal (SIGILL at the first instruction the processor lacks) fails.

    qemu_cpus.py ctc --runner PATH
    qemu_cpus.py asr --harness PATH
"""
import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import engine_threads  # noqa: E402

QEMU = shutil.which("qemu-x86_64") or "/usr/bin/qemu-x86_64"

# qemu's processor, then what the build's CPU code (ggml's static AVX2 build
# and the AVX2 kernels) meets there: None when it runs; else the words of the
# refusal and names it must list, and names it must not list.
CPUS = [
    ("qemu64", "this processor lacks", ["SSSE3", "SSE4.1", "SSE4.2", "AVX", "AVX2", "FMA", "F16C", "BMI2"], []),
    ("Nehalem", "this processor lacks", ["AVX", "AVX2", "FMA", "F16C", "BMI2"], ["SSE4.2", "POPCNT"]),
    # AVX, enabled, without AVX2, FMA and BMI2 (and Sandy Bridge without F16C)
    ("SandyBridge", "this processor lacks", ["AVX2", "FMA", "F16C", "BMI2"], ["AVX", "SSE4.2", "enabled"]),
    ("IvyBridge", "this processor lacks", ["AVX2", "FMA", "BMI2"], ["AVX", "F16C", "enabled"]),
    ("Haswell,-xsave", "the operating system has not enabled", ["AVX", "AVX2", "FMA", "F16C"],
     ["BMI2", "lacks"]),
    ("Haswell", None, [], []),
    # AVX2 and BMI2 live in CPUID leaf 7: a highest leaf of exactly 7 has them
    ("Haswell,level=7", None, [], []),
]

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)
    return cond


def run(argv, cpu=None, timeout=900):
    """(status, stdout, stderr) of the program, under qemu when cpu is given."""
    env = dict(os.environ)
    env.update(engine_threads.inherited())
    env["GGML_VK_VISIBLE_DEVICES"] = "0"
    prefix = [QEMU, "-cpu", cpu] if cpu else []
    p = subprocess.run(prefix + [str(a) for a in argv], capture_output=True, env=env, timeout=timeout)
    err = p.stderr.decode("utf-8", "replace")
    # qemu's own notes on features its emulation leaves out (TSX, x2APIC, ...)
    err = "".join(l for l in err.splitlines(True) if not l.startswith("qemu-x86_64: warning: "))
    return p.returncode, p.stdout.decode("utf-8", "replace"), err


def no_signal(label, status, err):
    if status < 0:
        name = signal.Signals(-status).name
        return check(False, f"{label}: killed by signal {-status} ({name}); stderr: {err[-2000:]!r}")
    return True


def check_refusal(label, line, words, names, absent):
    """One line that names what is missing, in the table's words."""
    check(words in line, f"{label}: refusal {line!r} lacks {words!r}")
    listed = line.replace(",", " ").replace("(", " ").replace(")", " ").split()
    for n in names:
        check(n in listed, f"{label}: refusal {line!r} does not name {n}")
    for n in absent:
        check(n not in listed, f"{label}: refusal {line!r} names {n}, which this processor runs")


def tiny_model(kind, folder, build):
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "tiny-model"), kind, folder, build], check=True,
                   stdout=subprocess.DEVNULL)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def native_avx512():
    with open("/proc/cpuinfo") as f:
        return any(l.startswith("flags") and " avx512f" in l for l in f)


def close_floats(a, b):
    """Little-endian float32 arrays of one length within 1e-5 of their largest magnitude."""
    if len(a) != len(b) or len(a) % 4:
        return False
    x, y = struct.unpack(f"<{len(a) // 4}f", a), struct.unpack(f"<{len(b) // 4}f", b)
    scale = max([1.0] + [abs(v) for v in y])
    return all(abs(p - q) <= 1e-5 * scale for p, q in zip(x, y))


def case_ctc(a, tmp):
    tiny_model("ctc", tmp, a.build)
    outputs = ["out.txt", "ids.bin", "logits.f32"]

    def argv(folder):
        os.makedirs(folder, exist_ok=True)
        # a quarter of a second: a handful of frames is enough to cross every layer
        return [a.runner, "--backend", "cpu", "--ids-out", os.path.join(folder, "ids.bin"),
                "--logits-out", os.path.join(folder, "logits.f32")] + \
               [os.path.join(tmp, f) for f in ("encoder.gguf", "projection.gguf", "detok.bin", "speech.f32")] + \
               ["4000", os.path.join(folder, "out.txt")]

    native_dir = os.path.join(tmp, "native")
    status, out, err = run(argv(native_dir))
    if not check(status == 0, f"native run: status {status}, stderr {err!r}"):
        return
    native = {f: read(os.path.join(native_dir, f)) for f in outputs}
    # Natively on a processor with AVX-512 the matrix kernels take 512-bit
    # vectors, whose fused sums may differ from the AVX2 ones in the last bits.
    wide = native_avx512()
    for cpu, words, names, absent in CPUS:
        folder = os.path.join(tmp, cpu)
        label = f"kha_omni_ctc_transcribe on -cpu {cpu}"
        status, out, err = run(argv(folder), cpu)
        if not no_signal(label, status, err):
            continue
        if words is None:
            if check(status == 0, f"{label}: status {status}, stderr {err!r}"):
                for f in outputs:
                    got = read(os.path.join(folder, f))
                    same = got == native[f] or (wide and f == "logits.f32" and close_floats(got, native[f]))
                    check(same, f"{label}: {f} differs from the native run")
            continue
        check(status == 2, f"{label}: status {status}, expected 2 (no compute backend); stderr {err!r}")
        lines = err.splitlines()
        prefix = "no compute backend can be started: "
        if check(len(lines) == 1 and lines[0].startswith(prefix), f"{label}: stderr {err!r}"):
            check_refusal(label, lines[0], words, names, absent)
        check(out == "", f"{label}: stdout {out!r}")
        check(not any(os.path.exists(os.path.join(folder, f)) for f in outputs), f"{label}: wrote outputs")
    # Usage without arguments needs none of that code.
    status, out, err = run([a.runner], "qemu64")
    check(status == 0 and out.startswith("usage: kha_omni_ctc_transcribe "), f"usage on qemu64: {status} {out!r}")


def case_asr(a, tmp):
    tiny_model("asr", tmp, a.build)
    artifact, audio = os.path.join(tmp, "artifact"), os.path.join(tmp, "speech.f32")
    # one second of the audio, a few tokens: every stage of the engine runs once
    tail = ["--samples", "16000", "--max-new", "4"]
    status, native, err = run([a.harness, artifact, "cpu", audio] + tail)
    if not check(status == 0 and "transcribe=KHA_OK" in native, f"native run: {status} {native!r} {err!r}"):
        return
    for cpu, words, names, absent in CPUS:
        # A GPU request is refused alike: finding a GPU starts ggml's CPU back end.
        for device in ["cpu"] if words is None else ["cpu", "vulkan"]:
            label = f"libkyo-runtime-a ({device}) on -cpu {cpu}"
            status, out, err = run([a.harness, artifact, device, audio] + tail, cpu)
            if not no_signal(label, status, err) or not check(status == 0, f"{label}: status {status} {err!r}"):
                continue
            if words is None:
                check(out == native, f"{label}: stdout {out!r} differs from the native run {native!r}")
                continue
            check(out == "abi=2\ncreate=KHA_RUNTIME_ERROR null=1\n", f"{label}: stdout {out!r}")
            lines = err.splitlines()
            prefix = "[kha] cannot create a context on this processor: "
            if check(len(lines) == 1 and lines[0].startswith(prefix), f"{label}: stderr {err!r}"):
                check_refusal(label, lines[0], words, names, absent)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=["ctc", "asr"])
    ap.add_argument("--runner")
    ap.add_argument("--harness")
    ap.add_argument("--build", required=True, help="the build folder (for scripts/tiny-model)")
    a = ap.parse_args()
    if not os.path.exists(QEMU):
        print(f"FAIL: {QEMU} is missing: scripts/setup installs Debian's qemu-user")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        {"ctc": case_ctc, "asr": case_asr}[a.case](a, tmp)
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
