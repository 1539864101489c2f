#!/usr/bin/python3
"""Every delivered program runs from build/bin as a new user runs it: no
variable that points at a program or library, no library path, a plain PATH.

    run_from_bin_test.py --build BUILD --llm-models DIR --ort-lib DIR
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import engine_threads  # noqa: E402

FAILS = []


def check(cond, what):
    if not cond:
        FAILS.append(what)
        print("FAIL:", what)


def clean_env(home):
    # only what a login shell gives everyone, and the suite's engine thread count
    return dict({"PATH": "/usr/bin:/bin", "HOME": home, "TMPDIR": home, "LANG": "C.UTF-8"},
                **engine_threads.inherited())


def run(args, home, timeout=300, **kw):
    try:
        p = subprocess.run([str(a) for a in args], capture_output=True, env=clean_env(home),
                           timeout=timeout, stdin=subprocess.DEVNULL, **kw)
    except OSError as e:
        return 127, "", str(e)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def case_layout(a, home):
    """Each program and library finds the project's libraries in bin itself."""
    expected = ["kyo-aligner", "kha_omni_ctc_transcribe", "kyo-unmix-worker", "kyo-cli",
                "libkyo-runtime-a.so", "whisper-cli", "libkyo-runtime-b.so.1",
                "llama-server", "llama-cli", "llama-completion",
                "libkyo-runtime-c.so", "libkyo-runtime-c-common.so", "libkyo-runtime-c-server-impl.so",
                "libkyo-runtime-c-cli.so", "libkyo-runtime-c-completion.so",
                "libggml.so", "libggml-base.so", "libggml-vulkan.so"]
    cpu = [f for f in os.listdir(a.bin) if f.startswith("libggml-cpu-") and f.endswith(".so")]
    check(cpu, f"a CPU back end libggml-cpu-*.so is in {a.bin}")
    expected += cpu
    for name in expected:
        path = os.path.join(a.bin, name)
        check(os.path.isfile(path), f"{name} is in {a.bin}")
        if not os.path.isfile(path):
            continue
        rc, out, err = run(["ldd", path], home)
        check(rc == 0 and "not found" not in out, f"ldd {name}: {out}{err}")
        for line in out.splitlines():
            if "=>" not in line:
                continue
            lib = line.split("=>")[0].strip()
            if lib.startswith("libkyo-") or lib.startswith("libmtmd") or lib.startswith("libggml"):
                target = line.split("=>")[1].split("(")[0].strip()
                check(os.path.dirname(os.path.realpath(target)) == os.path.realpath(a.bin),
                      f"{name} loads {target} from bin, not from elsewhere")


def case_aligner(a, home):
    """The README's example, from bin: kyo-aligner finds its runner beside itself."""
    rc, out, err = run([os.path.join(ROOT, "scripts", "example"), a.build, home], home)
    check(rc == 0 and "kyo-aligner align ok: words=" in out and "-->" in out,
          f"example from bin: {rc}\n{out}\n{err}")


def case_llama(a, home):
    chat = os.path.join(home, "chat.json")
    with open(chat, "w") as f:
        json.dump([{"role": "user", "content": "hi"}], f)
    rc, out, err = run([os.path.join(a.bin, "llama-completion"), "-m", os.path.join(a.llm_models, "chat.gguf"),
                        "--chat-messages-file", chat, "-n", "2", "--temp", "0", "-c", "256", "-t", "2",
                        "--no-warmup", "--no-display-prompt"], home)
    check(rc == 0, f"llama-completion --chat-messages-file from bin: {rc}\n{err[-2000:]}")
    for name in ("llama-server", "llama-cli"):
        rc, out, err = run([os.path.join(a.bin, name), "--kyo-pci-capabilities"], home)
        check(rc == 0 and out.strip() == "kyo-llama-vulkan-pci-v1", f"{name} probe from bin: {rc} {out!r} {err[-500:]}")


def case_whisper(a, home):
    model = os.path.join(home, "whisper.bin")
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests", "speech-to-text", "whisper_model.py"), model],
                   check=True)
    wav = os.path.join(home, "speech.wav")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=300:sample_rate=16000:duration=1", "-ac", "1", "-c:a", "pcm_s16le", wav],
                   check=True, stdin=subprocess.DEVNULL)
    rc, out, err = run([os.path.join(a.bin, "whisper-cli"), "-m", model, "-f", wav, "-t", "2", "-np"], home)
    check(rc == 0, f"whisper-cli from bin: {rc}\n{err[-2000:]}")
    rc, out, _ = run([os.path.join(a.bin, "whisper-cli"), "--kyo-batch-capabilities"], home)
    check(rc == 0 and out.strip() == "kyo-whisper-batch-exact-v1", f"whisper-cli probe from bin: {rc} {out!r}")


def case_unmix(a, home):
    fx = [sys.executable, os.path.join(ROOT, "tests", "unmix", "unmix_fixtures.py")]
    env_dir, bundle, ws = (os.path.join(home, n) for n in ("runtime", "bundle", "job"))
    subprocess.run(fx + ["envelope", os.path.join(env_dir, "ort-cpu"), a.ort_lib], check=True)
    subprocess.run(fx + ["bundle", bundle, "identity"], check=True)
    src = os.path.join(home, "film.wav")
    subprocess.run(fx + ["wav", src, "2"], check=True)
    os.makedirs(ws)
    req = os.path.join(home, "request.json")
    result = os.path.join(ws, "result.json")
    with open(req, "w") as f:
        json.dump({"result": result, "runtime_dir": env_dir, "source": src, "audio_stream_index": 0,
                   "bundle": bundle, "workspace": ws, "ffmpeg": "/usr/bin/ffmpeg", "device": "cpu",
                   "require_gpu": False}, f)
    rc, out, err = run([os.path.join(a.bin, "kyo-unmix-worker"), req], home)
    res = json.load(open(result)) if os.path.exists(result) else {}
    check(rc == 0 and res.get("error") == "" and os.path.isfile(res.get("vocals", "")),
          f"kyo-unmix-worker from bin: {rc} {res}\n{out}\n{err[-2000:]}")


def case_small_tools(a, home):
    rc, out, _ = run([os.path.join(a.bin, "kyo-cli"), "--version"], home)
    check(rc == 0 and out.strip(), f"kyo-cli --version from bin: {rc} {out!r}")
    rc, out, _ = run([os.path.join(a.bin, "kha_omni_ctc_transcribe")], home)
    check(rc == 0 and "usage" in out.lower(), f"kha_omni_ctc_transcribe usage from bin: {rc}")
    code = ("import ctypes,sys; l=ctypes.CDLL(sys.argv[1]); l.kha_abi_version.restype=ctypes.c_int; "
            "print(l.kha_abi_version())")
    rc, out, err = run(["/usr/bin/python3", "-c", code, os.path.join(a.bin, "libkyo-runtime-a.so")], home)
    check(rc == 0 and out.strip().isdigit(), f"libkyo-runtime-a.so loads from bin: {rc} {out!r} {err}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--llm-models", required=True)
    ap.add_argument("--ort-lib", required=True)
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    a.bin = os.path.join(a.build, "bin")
    passed = failed = 0
    for case in (case_layout, case_small_tools, case_aligner, case_llama, case_whisper, case_unmix):
        before = len(FAILS)
        with tempfile.TemporaryDirectory(prefix="kyo-bin-") as home:
            case(a, home)
        if len(FAILS) == before:
            passed += 1
        else:
            failed += 1
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
