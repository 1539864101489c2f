"""Time to tokenize 10 MB of varied text (mixed scripts, digits, punctuation,
whitespace runs, emoji, CJK, code) through each vocabulary of the pinned tree,
with our llama-tokenize and with upstream's (the same release without our
patches, built by the bench target), whether both give the same token ids, and
the peak memory of each vocabulary-only load.

    tokenize_bench.py OURS_BIN_DIR UPSTREAM_BIN_DIR MODELS_DIR [--mb 10] [--only NAME]
                      [--text FILE] [--driver TOKENIZE_IDS --pristine LIBLLAMA.so]

The time of a tokenize is the run on the text less the run on one byte (the
load and start). Upstream's build is CPU-only: a build with Vulkan loads the
Vulkan drivers at start, which takes ~60 MB more whichever library it is.
With --driver (tests/llm/tokenize_ids.c) and --pristine (the release's core
library over our ggml), the peak memory of a vocabulary-only load is also
measured like for like: the driver opens our core library or the pristine one
and loads the vocabulary alone. --text takes a file of text instead of the
generated one.
"""
import argparse
import glob
import hashlib
import os
import random
import subprocess
import tempfile
import time

FRAGMENTS = [" ", "  ", "    ", " " * 17, "\t", "\n", "\n\n", "\r\n", "Hello", "world", "The", "quick", "don't",
             "it's", "WE'RE", "I'll", "0", "7", "42", "123", "2024", "3.14159", "1,000,000", "\u0663\u0664", ".",
             ",", "!", "?", "...", "--", "\u2014", "(", ")", "[", "]", "{", "}", "<", ">", "==", "->", "::", ";",
             "\"", "'", "`", "~", "@", "#", "$", "%", "^", "&", "*", "_", "|", "\\", "/", "\u00e9", "na\u00efve",
             "stra\u00dfe", "\u03a9\u03bc\u03ad\u03b3\u03b1", "\u041f\u0440\u0438\u0432\u0435\u0442",
             "\u4e2d\u6587", "\u65e5\u672c\u8a9e", "\u3072\u3089\u304c\u306a", "\u30ab\u30bf\u30ab\u30ca",
             "\ud55c\uad6d\uc5b4", "\U0001F600", "\U0001F44D\U0001F3FD", "a\u0301", "\u00a0", "\u3000",
             "\uff01", "\uff0c", "\u3002", "\u3001", "\u2026", "\ufb01", "\uff21", "\u00b5", "\u0e01",
             "\u0915\u094d\u0937", "\u0645\u0631\u062d\u0628\u0627", "\u05e9\u05dc\u05d5\u05dd",
             "def foo(x):\n    return x**2\n", "for (int i = 0; i < n; ++i) {\n\tsum += a[i];\n}\n",
             "<div class=\"a\">", "https://example.com/path?q=1&r=2", "snake_case_name", "CamelCase", "x" * 30,
             "9" * 25]


def corpus(path, size):
    rng = random.Random(7)
    with open(path, "w", encoding="utf-8") as f:
        written = 0
        while written < size:
            s = "".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(1, 40)))
            f.write(s)
            written += len(s.encode())


def run(program, vocab, text_file):
    """(seconds, peak RSS in KiB, sha256 of the ids printed) of one llama-tokenize run."""
    start = time.monotonic()
    p = subprocess.Popen([program, "-m", vocab, "-f", text_file, "--ids", "--log-disable"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=dict(os.environ, GGML_VK_VISIBLE_DEVICES=""))
    digest = hashlib.sha256()
    for chunk in iter(lambda: p.stdout.read(1 << 20), b""):
        digest.update(chunk)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - start
    if p.returncode != 0:
        return None, usage.ru_maxrss, f"status {p.returncode}"
    return seconds, usage.ru_maxrss, digest.hexdigest()


def vocab_only_rss(driver, lib, vocab, text_file):
    """Peak RSS in KiB of the driver loading the vocabulary alone through lib (the least of 3 runs)."""
    best = None
    for _ in range(3):
        p = subprocess.Popen([driver, lib, vocab, text_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=dict(os.environ, GGML_VK_VISIBLE_DEVICES=""))
        _, _, usage = os.wait4(p.pid, 0)
        best = usage.ru_maxrss if best is None else min(best, usage.ru_maxrss)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ours")
    ap.add_argument("upstream")
    ap.add_argument("models")
    ap.add_argument("--mb", type=float, default=10)
    ap.add_argument("--only", default="")
    ap.add_argument("--text", help="a file of text to tokenize instead of the generated one")
    ap.add_argument("--driver", help="tokenize_ids, for the vocabulary-only memory like for like")
    ap.add_argument("--pristine", help="the release's core library over our ggml (with --driver)")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        text, one = os.path.join(tmp, "text.txt"), os.path.join(tmp, "one.txt")
        if a.text:
            text = a.text
        else:
            corpus(text, int(a.mb * 1_000_000))
        with open(one, "w") as f:
            f.write("a")
        like = a.driver and a.pristine
        print(f"{'vocabulary':<16} {'ours s':>8} {'upstream s':>10} {'ratio':>6} {'same ids':>8} "
              f"{'ours MiB':>9} {'upstream MiB':>12}" + (f" {'vocab-only MiB ours':>19} {'pristine':>8}" if like else ""))
        for vocab in sorted(glob.glob(os.path.join(a.models, "ggml-vocab-*.gguf"))):
            name = os.path.basename(vocab)[len("ggml-vocab-"):-len(".gguf")]
            if a.only not in name:
                continue
            row = {}
            for who, bin_dir in (("ours", a.ours), ("upstream", a.upstream)):
                program = os.path.join(bin_dir, "llama-tokenize")
                base, rss, _ = run(program, vocab, one)
                seconds, _, ids = run(program, vocab, text)
                row[who] = (None if seconds is None or base is None else seconds - base, rss, ids)
            (to, ro, io), (tu, ru, iu) = row["ours"], row["upstream"]
            fmt = (lambda t: f"{t:.2f}" if t is not None else "failed")
            ratio = f"{to / tu:.2f}" if to and tu else "-"
            line = (f"{name:<16} {fmt(to):>8} {fmt(tu):>10} {ratio:>6} {'yes' if io == iu else 'NO':>8} "
                    f"{ro / 1024:>9.1f} {ru / 1024:>12.1f}")
            if like:
                mo, mp = (vocab_only_rss(a.driver, lib, vocab, one)
                          for lib in (os.path.join(a.ours, "libkyo-runtime-c.so"), a.pristine))
                line += f" {mo / 1024:>19.1f} {mp / 1024:>8.1f}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
