#!/usr/bin/python3
"""Every program and library host that searches ggml's back ends runs from a
working folder that has been removed (mkdir d; cd d; rmdir ../d) as it runs
from a live one: the same status and the same output, no exception. llama-cli's
/glob and Tab completion (driven through a terminal) find what an absolute path
names, and say that the working folder cannot be read where a relative one is
asked for.

    removed_folder_test.py --build BUILD --decode-driver PATH
"""
import argparse
import os
import pty
import re
import select
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import engine_threads  # noqa: E402

# Enters DIR, removes it and runs the rest of the command there.
IN_REMOVED = 'cd "$1" && rmdir "$1" && shift && exec "$@"'


# llama-cli's prompt for the next line, as a terminal shows it
PROMPT = b"\n> "


def converse(cmd, env, cwd, typed):
    """Runs cmd on a terminal and types each of `typed` at a prompt; the status and
    all the terminal showed."""
    master, slave = pty.openpty()
    p = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd, start_new_session=True)
    os.close(slave)
    shown, seen, deadline = b"", 0, time.monotonic() + 300
    pending = list(typed)
    while time.monotonic() < deadline:
        if pending and shown.find(PROMPT, seen) >= 0:
            seen = len(shown)
            os.write(master, pending.pop(0))
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:  # the program has ended and closed the terminal
                data = b""
            if not data:
                break
            shown += data
        elif p.poll() is not None:
            break
    os.close(master)
    try:
        rc = p.wait(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return None, "", "timed out\n" + shown.decode("utf-8", "replace")
    return rc, "", shown.decode("utf-8", "replace")


def run(cmd, home, removed, stdin=None):
    """stdin: the bytes of standard input (None: empty), or a list of lines typed on a terminal."""
    env = dict({"PATH": "/usr/bin:/bin", "HOME": home, "TMPDIR": home, "LANG": "C.UTF-8",
                "GGML_VK_VISIBLE_DEVICES": "0"}, **engine_threads.inherited())
    if removed:
        folder = tempfile.mkdtemp(prefix="gone-", dir=home)
        cmd, cwd = ["/bin/sh", "-c", IN_REMOVED, "sh", folder] + cmd, home
    else:
        cwd = tempfile.mkdtemp(prefix="here-", dir=home)
    if isinstance(stdin, list):
        return converse(cmd, env, cwd, stdin)
    try:
        p = subprocess.run(cmd, capture_output=True, env=env, cwd=cwd, timeout=300, input=stdin or b"")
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
        subprocess.run([os.path.join(ROOT, "scripts", "tiny-model"), "llm", tiny, a.build],
                       check=True, stdout=subprocess.DEVNULL)
        files = os.path.join(home, "files")
        os.mkdir(files)
        note = os.path.join(files, "note.txt")
        with open(note, "w") as f:
            f.write("a note\n")
        cli = [os.path.join(bin_dir, "llama-cli"), "-m", os.path.join(tiny, "chat.gguf"), "-t", "2", "-c", "256",
               "--no-warmup", "-n", "1"]
        # what llama-cli said about the files asked for
        said = lambda out, err: "\n".join(  # noqa: E731
            re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", line).strip() for line in (out + err).splitlines()
            if re.search(r"Loaded text from|cannot be opened|cannot read", line))
        stderr = lambda out, err: err  # noqa: E731
        stdout = lambda out, err: out  # noqa: E731
        # free memory changes from run to run
        devices = lambda out, err: re.sub(r"\d+ MiB", "N MiB", out)  # noqa: E731
        # (what, command, the output that must be the same in both folders, a text it holds[, standard input
        # or the lines typed on a terminal[, what only the removed folder's output adds]])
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
            ("llama-cli /glob", cli, said,
             f"Loaded text from '{note}'\ncannot read folder '{files}/none': No such file or directory",
             f"/glob {files}/*.txt\n/glob {files}/none/*.txt\n/glob *.txt\n".encode(),
             "\ncannot read the working folder: No such file or directory"),
            ("llama-cli Tab completion", cli, said, f"Loaded text from '{note}'",
             [f"/read {files}/no\t\r".encode(), b"/read no\t\r", b"/exit\r"]),
        ]
        for what, cmd, output, usual, *more in cases:
            stdin, adds = (more + [None, ""][len(more):])[:2]
            live = run(cmd, home, removed=False, stdin=stdin)
            gone = run(cmd, home, removed=True, stdin=stdin)
            if live[0] != 0 or usual not in output(live[1], live[2]):
                fails.append(f"{what} from a live folder: {live[0]}\n{live[1][-1000:]}{live[2][-2000:]}")
                continue
            alike = output(gone[1], gone[2]) == output(live[1], live[2]) + adds
            if gone[0] != 0 or not alike or "filesystem_error" in gone[2]:
                fails.append(f"{what} from a removed folder: {gone[0]}, output {'alike' if alike else 'differs'}\n"
                             f"{gone[1][-1000:]}{gone[2][-2000:]}")
            print(f"{what}: {live[0]} -> {gone[0]}", flush=True)
    for f in fails:
        print("FAIL:", f)
    sys.exit(1 if fails else 0)


if __name__ == "__main__":
    main()
