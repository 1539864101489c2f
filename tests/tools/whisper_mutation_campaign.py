"""Mutation campaign on whisper model files: hostile files through the
speech-to-text library (a host of it) and through whisper-cli, counting what
becomes of each.

    whisper_mutation_campaign.py --driver PATH --cli PATH [--seed N]
        [--flips N] [--cuts N] [--jobs N] [--timeout S] [--memory BYTES]
        [--keep DIR] [--quick N] [--quick-consistent N]

From the tiny test model it derives hostile files, one fault each:
- every 32-bit header value (the hyperparameters, the mel filter shape, the
  vocabulary size, the first token lengths and the first tensor's header)
  set to 0, 1, 3, -1, 2^20 and INT32_MAX in turn;
- truncations at every 1/CUTS of the file;
- FLIPS random changes of 1 to 4 bytes, mostly before the tensors;
- consistent files: header values changed with the tensors written to match
  them (contexts, layers, widths and heads, mel bands, vocabulary, F32
  weights), each run with each of the options that size buffers from the
  header (a prompt, a carried prompt, beam size 8, audio contexts, languages,
  no flash attention, DTW token timestamps); a file that both programs
  refuse to load without options is not run with the others.

Each file is loaded by both programs, each under a memory cap (prlimit --as)
and a time limit, and a loaded model transcribes one second of audio. A run
ends in one of: "loaded" (status 0, a transcript),
"refused" (a failure status and the library's reason on a line),
"refused without a reason", "memory cap" (an allocation failed: the file
made the program reach for more than its content needs), "signal" or "hang".
The counts are printed at the end; the exit status is 1 unless every run was
loaded or refused with a reason. --keep copies each other file into DIR.
"""
import argparse
import collections
import concurrent.futures
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "speech-to-text"))

import whisper_model  # noqa: E402
from gguf_mutation_campaign import cuts, flips, sample  # noqa: E402

VALUES = [0, 1, 3, -1, 1 << 20, 0x7FFFFFFF]
# Far above what the tiny model needs (about 0.6 GiB of address space, most
# of it thread stacks and the libraries), far below what a runaway reaches.
MEMORY_CAP = 2 << 30
OUT_OF_MEMORY = re.compile(r"bad_alloc|cannot allocate|failed to allocate|out of memory", re.IGNORECASE)
GENERIC = re.compile(r"failed to load model$|^decode_driver: |^error: failed to initialize whisper context")


def header_values(data):
    fields, _ = whisper_model.header_fields(data)
    for off, name in fields:
        for v in VALUES:
            b = bytearray(data)
            b[off:off + 4] = (v & 0xFFFFFFFF).to_bytes(4, "little")
            if bytes(b) != data:
                yield f"{name} = {v}", bytes(b)


# Consistent files: (what, changes to the tiny test model's header). A model
# with whisper tiny's decoder shape carries the alignment heads of its DTW preset.
TINY_HEADS = dict(n_audio_state=96, n_text_state=96, n_audio_head=6, n_text_head=6, n_audio_layer=4, n_text_layer=4)
CONSISTENT_FILES = (
    [(f"n_text_ctx {v}", dict(n_text_ctx=v)) for v in (1, 2, 4, 8, 9, 10, 11, 16, 448, 1499, 1500, 1501, 20000)]
    + [(f"n_audio_ctx {v}", dict(n_audio_ctx=v)) for v in (1, 2, 3, 8, 16, 100, 1499, 1501, 3000, 20000)]
    + [("n_audio_ctx 1, n_text_ctx 1", dict(n_audio_ctx=1, n_text_ctx=1))]
    + [(f"n_audio_layer {v}", dict(n_audio_layer=v)) for v in (0, 2, 4)]
    + [(f"n_text_layer {v}", dict(n_text_layer=v)) for v in (0, 2, 4)]
    + [(f"width {n}, heads {a}/{t}", dict(n_audio_state=n, n_text_state=n, n_audio_head=a, n_text_head=t))
       for n, a, t in ((1, 1, 1), (8, 1, 1), (8, 8, 8), (16, 4, 2), (32, 32, 1), (64, 64, 64), (64, 3, 2), (64, 2, 3),
                       (128, 2, 2))]
    + [(f"n_mels {v}", dict(n_mels=v)) for v in (1, 2, 40, 128, 512)]
    + [(f"n_vocab {v}", dict(n_vocab=v)) for v in (51864, 51866, 51900, 60000)]
    + [(f"n_vocab {v}, every token listed", dict(n_vocab=v, tokens=v)) for v in (51864, 51865, 51866, 51900, 60000)]
    + [(f"{v} tokens listed", dict(tokens=v)) for v in (0, 1, 51865)]
    + [("F32 weights", dict(ftype=0)), ("whisper tiny's decoder shape", TINY_HEADS),
       ("whisper tiny's decoder shape, n_audio_ctx 8", dict(TINY_HEADS, n_audio_ctx=8)),
       ("whisper tiny's decoder shape, n_text_ctx 1500", dict(TINY_HEADS, n_text_ctx=1500))]
)
# (what, library host options, whisper-cli options); the host decodes greedily
# unless told otherwise, as whisper-cli does with -bs 1 -bo 1.
LONG_PROMPT = " ".join(f"w{i}" for i in range(1, 400))
OPTIONS = [
    ("no options", [], []),
    ("a prompt of 399 tokens", ["--prompt", LONG_PROMPT], ["--prompt", LONG_PROMPT]),
    ("the prompt carried, text context 1", ["--prompt", LONG_PROMPT, "--carry-prompt", "--max-text-ctx", "1"],
     ["--prompt", LONG_PROMPT, "--carry-initial-prompt", "-mc", "1"]),
    ("beam size 8", ["--strategy", "beam", "--beam-size", "8", "--best-of", "8"], ["-bs", "8", "-bo", "8"]),
    ("audio context 8", ["--audio-ctx", "8"], ["-ac", "8"]),
    ("language detection", ["--language", "auto"], ["-l", "auto"]),
    ("language yue (the 100th)", ["--language", "yue"], ["-l", "yue"]),
    ("no flash attention", ["--no-flash-attn"], ["-nfa"]),
    ("DTW timestamps", ["--dtw", "tiny"], ["-dtw", "tiny", "-nfa"]),
    ("DTW timestamps, audio context 3", ["--dtw", "tiny", "--audio-ctx", "3"], ["-dtw", "tiny", "-nfa", "-ac", "3"]),
]


def consistent_items():
    """(kind, what, model, [(option set, host options, whisper-cli options)])
    of every consistent file with every option set; the model is its
    changes, written when a run first needs it."""
    for what, changes in CONSISTENT_FILES:
        for how, host, cli in OPTIONS:
            yield "consistent", what, changes, [(how, host, cli)]


def consistent_files():
    """Each consistent file with all the option sets, the first without any."""
    for what, changes in CONSISTENT_FILES:
        yield "consistent", what, changes, OPTIONS


def mutants(data, args, rng):
    _, tensors_at = whisper_model.header_fields(data)
    yield from (("field", what, b) for what, b in header_values(data))
    yield from (("cut", what, b) for what, b in cuts(data, args.cuts))
    yield from (("flip", what, b) for what, b in flips(data, args.flips, rng, tensors_at))


def run_capped(cmd, timeout, memory):
    """(outcome, status, stderr lines) of CMD under the memory cap. Only the
    first MiB and the last 64 KiB of its standard error are read: a file can
    make whisper.cpp log a line per encoder layer it claims."""
    # CPU only: hostile files are refused by the loader, before any backend
    # matters, and the VAD runs there
    env = dict(os.environ, GGML_VK_VISIBLE_DEVICES="")
    with tempfile.TemporaryFile() as err:
        try:
            p = subprocess.run(["prlimit", f"--as={memory}", "--"] + cmd, stdout=subprocess.DEVNULL, stderr=err,
                               timeout=timeout, env=env)
        except subprocess.TimeoutExpired:
            return "hang", None, []
        size = err.tell()
        err.seek(0)
        text = err.read(1 << 20)
        if size > len(text):
            err.seek(max(size - (64 << 10), len(text)))
            text += b"\n" + err.read()
    lines = [line for line in text.decode("utf-8", "replace").splitlines() if line.strip()]
    if p.returncode < 0:
        return f"signal {signal.Signals(-p.returncode).name}", p.returncode, lines
    if p.returncode == 0:
        return "loaded", 0, lines
    if any(OUT_OF_MEMORY.search(line) for line in lines):
        return "memory cap", p.returncode, lines
    return "failed", p.returncode, lines


def driver_run(driver, model, audio, timeout, memory, options=()):
    """The library host: outcome and the reason line (its first error line)."""
    outcome, _, lines = run_capped([driver, model, "--strategy", "greedy", "--best-of", "1",
                                    "--temperature-inc", "0", *options, audio], timeout, memory)
    if outcome != "failed":
        return outcome, lines[-1] if lines else ""
    reasons = [line for line in lines if not GENERIC.search(line)]
    return ("refused", reasons[0]) if reasons else ("refused without a reason", lines[-1] if lines else "")


def cli_run(cli, model, wav, timeout, memory, reason, options=()):
    """whisper-cli: refused with a reason when it shows the line the library
    host gave for the same file (or, when the host loaded it, any line naming
    why it failed to load, to make its state or to transcribe)."""
    outcome, _, lines = run_capped([cli, "-m", model, "-f", wav, "-t", "2", "-ng", "-nt", "-l", "en",
                                    "-bs", "1", "-bo", "1", "-nf", *options], timeout, memory)
    if outcome != "failed":
        return outcome, lines[-1] if lines else ""
    if reason and reason in lines:
        return "refused", reason
    at = [i for i, line in enumerate(lines)
          if line.endswith(("failed to load model", "failed to initialize whisper context", "failed to process audio"))]
    if at and at[0] > 0 and not GENERIC.search(lines[at[0] - 1]):
        return "refused", lines[at[0] - 1]
    return "refused without a reason", lines[-1] if lines else ""


def write_audio(folder):
    """One second of a tone with noise: raw f32 for the host, WAV for whisper-cli."""
    t = np.arange(16000) / 16000.0
    x = (0.3 * np.sin(2 * np.pi * 220 * t) + 0.05 * np.random.default_rng(3).standard_normal(16000)).astype("<f4")
    raw, wav = os.path.join(folder, "in.f32"), os.path.join(folder, "in.wav")
    x.tofile(raw)
    with wave.open(wav, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes((x * 32767).astype("<i2").tobytes())
    return raw, wav


def reason_kind(line):
    """A reason without what varies from file to file (numbers, names)."""
    line = re.sub(r"-?\b\d+(\.\d+)?\b", "N", line)
    line = re.sub(r"'[^']*'", "'X'", line)
    return line[:100]


class Totals:
    """How each run of both programs ended, by program and by kind of file."""

    def __init__(self):
        self.counts = {"library": collections.Counter(), "whisper-cli": collections.Counter()}
        self.by_kind = collections.defaultdict(collections.Counter)
        self.reasons = collections.Counter()
        self.bad = []

    def add(self, kind, what, lib, cli):
        """The outcomes of the library host (LIB) and whisper-cli (CLI) on one file."""
        for program, (outcome, line) in (("library", lib), ("whisper-cli", cli)):
            self.counts[program][outcome] += 1
            self.by_kind[kind][outcome] += 1
            if outcome == "refused" and program == "library":
                self.reasons[reason_kind(line)] += 1
            if outcome not in ("loaded", "refused"):
                self.bad.append(f"{program} {what}: {outcome}: {line}")

    def print(self, most_reasons=20):
        """Prints each program's and each kind's outcomes, the most frequent
        reasons, the totals and the first runs that did not end as loaded or
        refused with a line."""
        for program, c in self.counts.items():
            print(f"  {program}: " + ", ".join(f"{o}: {v}" for o, v in sorted(c.items())))
        for kind, c in sorted(self.by_kind.items()):
            print(f"  {kind}: " + ", ".join(f"{o}: {v}" for o, v in sorted(c.items())))
        print("most frequent reasons (library):")
        for reason, v in self.reasons.most_common(most_reasons):
            print(f"  {v}: {reason}")
        total = collections.Counter()
        for c in self.counts.values():
            total.update(c)
        signals = sum(v for o, v in total.items() if o.startswith("signal"))
        print(f"runs: {sum(total.values())}, loaded: {total['loaded']}, refused with a line: {total['refused']}, "
              f"signals: {signals}, hangs: {total['hang']}, memory cap: {total['memory cap']}, "
              f"refused without a reason: {total['refused without a reason']}")
        for line in self.bad[:50]:
            print("  " + line)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--driver", required=True, help="the library host (stt_decode_driver)")
    ap.add_argument("--cli", required=True, help="whisper-cli")
    ap.add_argument("--seed", type=int, default=35)
    ap.add_argument("--flips", type=int, default=600)
    ap.add_argument("--cuts", type=int, default=64)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=120.0, help="seconds before a run counts as hung")
    ap.add_argument("--memory", type=int, default=MEMORY_CAP, help="address-space cap of each run, bytes")
    ap.add_argument("--quick", type=int, default=None, metavar="N", help="a fixed sample of N files (test suite)")
    ap.add_argument("--quick-consistent", type=int, default=None, metavar="N",
                    help="a fixed sample of N runs of consistent files, each with one option set "
                         "(without either --quick option: every file with every option set)")
    ap.add_argument("--keep", default=None, help="folder for the files that did not end as loaded or refused")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    tmp = tempfile.mkdtemp(prefix="whisper-campaign-")
    totals = Totals()
    try:
        model = os.path.join(tmp, "tiny.bin")
        whisper_model.write_model(model, "tiny-test", seed=7)
        with open(model, "rb") as f:
            data = f.read()
        raw, wav = write_audio(tmp)
        work = [(kind, what, content, [("", (), ())]) for kind, what, content in
                sample(list(mutants(data, args, rng)), args.quick, rng)]
        if args.quick is None and args.quick_consistent is None:
            work += list(consistent_files())
        elif args.quick_consistent:
            work += sample(list(consistent_items()), args.quick_consistent, random.Random(args.seed + 1))

        consistent_models = {}  # changes -> written model file
        writing = threading.Lock()

        def consistent_model(changes):
            key = repr(sorted(changes.items()))
            with writing:
                if key not in consistent_models:
                    path = os.path.join(tmp, f"consistent{len(consistent_models)}.bin")
                    whisper_model.write_model(path, "tiny-test", seed=7, **changes)
                    consistent_models[key] = path
                return consistent_models[key]

        def one(i, item):
            """The runs of one file: one per option set, until a run without
            options is refused by both programs (then the file does not load,
            whatever the options)."""
            kind, what, content, option_sets = item
            if kind == "consistent":
                path = consistent_model(content)
            else:
                path = os.path.join(tmp, f"case{i}.bin")
                with open(path, "wb") as f:
                    f.write(content)
            runs = []
            for how, host_options, cli_options in option_sets:
                lib = driver_run(args.driver, path, raw, args.timeout, args.memory, host_options)
                cli = cli_run(args.cli, path, wav, args.timeout, args.memory, lib[1] if lib[0] == "refused" else "",
                              cli_options)
                runs.append((f"{what}; {how}" if how else what, lib, cli))
                if args.keep and any(o not in ("loaded", "refused") for o, _ in (lib, cli)):
                    os.makedirs(args.keep, exist_ok=True)
                    shutil.copy(path, os.path.join(args.keep, f"case{i}.bin"))
                if not host_options and lib[0] == cli[0] == "refused":
                    break
            if kind != "consistent":
                os.unlink(path)
            return kind, runs

        n_runs = 0
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for kind, runs in pool.map(lambda a: one(*a), enumerate(work)):
                for what, lib, cli in runs:
                    n_runs += 1
                    totals.add(kind, what, lib, cli)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    n_changed = sum(1 for w in work if w[0] != "consistent")
    print(f"files tried: {n_changed + len(consistent_models)} ({len(consistent_models)} consistent, each with "
          f"up to {len(OPTIONS)} option sets), each file with each option set through both programs: "
          f"{n_runs} file runs (memory cap {args.memory} bytes, time limit {args.timeout:g} s)")
    totals.print()
    return 1 if totals.bad else 0


if __name__ == "__main__":
    sys.exit(main())
