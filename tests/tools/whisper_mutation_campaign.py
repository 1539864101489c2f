"""Mutation campaign on whisper model files: hostile files through the
speech-to-text library (a host of it) and through whisper-cli, counting what
becomes of each.

    whisper_mutation_campaign.py --driver PATH --cli PATH [--seed N]
        [--flips N] [--cuts N] [--jobs N] [--timeout S] [--memory BYTES]
        [--keep DIR] [--quick N]

From the tiny test model it derives hostile files, one fault each:
- every 32-bit header value (the hyperparameters, the mel filter shape, the
  vocabulary size, the first token lengths and the first tensor's header)
  set to 0, 1, 3, -1, 2^20 and INT32_MAX in turn;
- truncations at every 1/CUTS of the file;
- FLIPS random changes of 1 to 4 bytes, mostly before the tensors.

Each file is loaded by both programs, each under a memory cap (prlimit --as)
and a time limit. A run ends in one of: "loaded" (status 0, a transcript),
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


def mutants(data, args, rng):
    _, tensors_at = whisper_model.header_fields(data)
    yield from (("field", what, b) for what, b in header_values(data))
    yield from (("cut", what, b) for what, b in cuts(data, args.cuts))
    yield from (("flip", what, b) for what, b in flips(data, args.flips, rng, tensors_at))


def run_capped(cmd, timeout, memory):
    """(outcome, status, stderr lines) of CMD under the memory cap."""
    # CPU only: hostile files are refused by the loader, before any backend matters
    env = dict(os.environ, GGML_VK_VISIBLE_DEVICES="")
    try:
        p = subprocess.run(["prlimit", f"--as={memory}", "--"] + cmd, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return "hang", None, []
    lines = [line for line in p.stderr.decode("utf-8", "replace").splitlines() if line.strip()]
    if p.returncode < 0:
        return f"signal {signal.Signals(-p.returncode).name}", p.returncode, lines
    if p.returncode == 0:
        return "loaded", 0, lines
    if any(OUT_OF_MEMORY.search(line) for line in lines):
        return "memory cap", p.returncode, lines
    return "failed", p.returncode, lines


def driver_run(driver, model, audio, timeout, memory):
    """The library host: outcome and the reason line (its first error line)."""
    outcome, _, lines = run_capped([driver, model, "--strategy", "greedy", "--best-of", "1",
                                    "--temperature-inc", "0", audio], timeout, memory)
    if outcome != "failed":
        return outcome, lines[-1] if lines else ""
    reasons = [line for line in lines if not GENERIC.search(line)]
    return ("refused", reasons[0]) if reasons else ("refused without a reason", lines[-1] if lines else "")


def cli_run(cli, model, wav, timeout, memory, reason):
    """whisper-cli: refused with a reason when it shows the line the library
    host gave for the same file (or, when the host loaded it, any line naming
    why it failed)."""
    outcome, _, lines = run_capped([cli, "-m", model, "-f", wav, "-t", "2", "-ng", "-nt", "-l", "en",
                                    "-bs", "1", "-bo", "1", "-nf"], timeout, memory)
    if outcome != "failed":
        return outcome, lines[-1] if lines else ""
    if reason and reason in lines:
        return "refused", reason
    at = [i for i, line in enumerate(lines) if line.endswith("failed to load model")]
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
    ap.add_argument("--keep", default=None, help="folder for the files that did not end as loaded or refused")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    tmp = tempfile.mkdtemp(prefix="whisper-campaign-")
    counts = {"library": collections.Counter(), "whisper-cli": collections.Counter()}
    by_kind = collections.defaultdict(collections.Counter)
    reasons = collections.Counter()
    bad = []
    try:
        model = os.path.join(tmp, "tiny.bin")
        whisper_model.write_model(model, "tiny-test", seed=7)
        with open(model, "rb") as f:
            data = f.read()
        raw, wav = write_audio(tmp)
        work = sample(list(mutants(data, args, rng)), args.quick, rng)

        def one(i, item):
            kind, what, content = item
            path = os.path.join(tmp, f"case{i}.bin")
            with open(path, "wb") as f:
                f.write(content)
            lib = driver_run(args.driver, path, raw, args.timeout, args.memory)
            cli = cli_run(args.cli, path, wav, args.timeout, args.memory, lib[1] if lib[0] == "refused" else "")
            if args.keep and any(o not in ("loaded", "refused") for o, _ in (lib, cli)):
                os.makedirs(args.keep, exist_ok=True)
                shutil.copy(path, os.path.join(args.keep, f"case{i}.bin"))
            os.unlink(path)
            return item, lib, cli

        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for (kind, what, _), lib, cli in pool.map(lambda a: one(*a), enumerate(work)):
                for program, (outcome, line) in (("library", lib), ("whisper-cli", cli)):
                    counts[program][outcome] += 1
                    by_kind[kind][outcome] += 1
                    if outcome == "refused" and program == "library":
                        reasons[reason_kind(line)] += 1
                    if outcome not in ("loaded", "refused"):
                        bad.append(f"{program} {what}: {outcome}: {line}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"files tried: {len(work)} (memory cap {args.memory} bytes, time limit {args.timeout:g} s)")
    for program, c in counts.items():
        print(f"  {program}: " + ", ".join(f"{o}: {v}" for o, v in sorted(c.items())))
    for kind, c in sorted(by_kind.items()):
        print(f"  {kind}: " + ", ".join(f"{o}: {v}" for o, v in sorted(c.items())))
    print("most frequent reasons (library):")
    for reason, v in reasons.most_common(20):
        print(f"  {v}: {reason}")
    total = collections.Counter()
    for c in counts.values():
        total.update(c)
    signals = sum(v for o, v in total.items() if o.startswith("signal"))
    print(f"runs: {sum(total.values())}, loaded: {total['loaded']}, refused with a line: {total['refused']}, "
          f"signals: {signals}, hangs: {total['hang']}, memory cap: {total['memory cap']}, "
          f"refused without a reason: {total['refused without a reason']}")
    for line in bad[:50]:
        print("  " + line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
