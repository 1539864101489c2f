#!/usr/bin/python3
"""Every program and library host that searches ggml's back ends runs from a
working folder that has been removed (mkdir d; cd d; rmdir ../d) as it runs
from a live one: the same status and the same output, no exception.

    removed_folder_test.py --build BUILD --decode-driver PATH
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import engine_threads  # noqa: E402

# Enters DIR, removes it and runs the rest of the command there.
IN_REMOVED = 'cd "$1" && rmdir "$1" && shift && exec "$@"'


def run(cmd, home, removed):
    env = dict({"PATH": "/usr/bin:/bin", "HOME": home, "TMPDIR": home, "LANG": "C.UTF-8",
                "GGML_VK_VISIBLE_DEVICES": "0"}, **engine_threads.inherited())
    if removed:
        folder = tempfile.mkdtemp(prefix="gone-", dir=home)
        cmd, cwd = ["/bin/sh", "-c", IN_REMOVED, "sh", folder] + cmd, home
    else:
        cwd = tempfile.mkdtemp(prefix="here-", dir=home)
    try:
        p = subprocess.run(cmd, capture_output=True, env=env, cwd=cwd, timeout=300, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return None, "", "timed out"
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--decode-driver", required=True)
    a = ap.parse_args()
    bin_dir = os.path.join(os.path.abspath(a.build), "bin")
    fails = []
    with tempfile.TemporaryDirectory(prefix="kyo-removed-") as home:
        tiny = os.path.join(home, "tiny")
        subprocess.run([os.path.join(ROOT, "scripts", "tiny-model"), "whisper", tiny, a.build],
                       check=True, stdout=subprocess.DEVNULL)
        model, wav, raw = (os.path.join(tiny, n) for n in ("model.bin", "speech.wav", "speech.f32"))
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", wav, "-ac", "1", "-ar", "16000",
                        "-f", "f32le", raw], check=True, stdin=subprocess.DEVNULL)
        whisper = ["-m", model, "-t", "2", "-ng", "-l", "en", "-bs", "1", "-bo", "1", "-nf"]
        stderr = lambda out, err: err  # noqa: E731
        stdout = lambda out, err: out  # noqa: E731
        # free memory changes from run to run
        devices = lambda out, err: re.sub(r"\d+ MiB", "N MiB", out)  # noqa: E731
        # (what, command, the output that must be the same in both folders, a text it holds)
        cases = [
            ("llama-server --version", [os.path.join(bin_dir, "llama-server"), "--version"], stderr, "version: "),
            ("llama-cli --version", [os.path.join(bin_dir, "llama-cli"), "--version"], stderr, "version: "),
            ("llama-completion --version", [os.path.join(bin_dir, "llama-completion"), "--version"], stderr,
             "version: "),
            ("llama-server --list-devices", [os.path.join(bin_dir, "llama-server"), "--list-devices"], devices,
             "Available devices:\n  Vulkan0: "),
            ("llama-cli --list-devices", [os.path.join(bin_dir, "llama-cli"), "--list-devices"], devices,
             "Available devices:\n  Vulkan0: "),
            ("whisper-cli", [os.path.join(bin_dir, "whisper-cli")] + whisper + ["-f", wav], stdout, " --> "),
            ("library host (whisper_init_from_file_with_params)",
             [a.decode_driver, model, "--strategy", "greedy", "--best-of", "1", "--temperature-inc", "0", raw],
             stdout, "\n"),
        ]
        for what, cmd, output, usual in cases:
            live = run(cmd, home, removed=False)
            gone = run(cmd, home, removed=True)
            if live[0] != 0 or usual not in output(live[1], live[2]):
                fails.append(f"{what} from a live folder: {live[0]}\n{live[1][-1000:]}{live[2][-2000:]}")
                continue
            alike = output(gone[1], gone[2]) == output(live[1], live[2])
            if gone[0] != 0 or not alike or "filesystem_error" in gone[2]:
                fails.append(f"{what} from a removed folder: {gone[0]}, output {'alike' if alike else 'differs'}\n"
                             f"{gone[1][-1000:]}{gone[2][-2000:]}")
            print(f"{what}: {live[0]} -> {gone[0]}", flush=True)
    for f in fails:
        print("FAIL:", f)
    sys.exit(1 if fails else 0)


if __name__ == "__main__":
    main()
