"""Mutation campaign on voice-activity (VAD) model files: hostile files
through the speech-to-text library (a host of its VAD functions) and through
whisper-cli --vad -vm FILE, counting what becomes of each.

    whisper_vad_campaign.py --driver PATH --cli PATH [--seed N] [--flips N]
        [--cuts N] [--jobs N] [--timeout S] [--memory BYTES] [--keep DIR]
        [--quick N]

From the VAD model of vad_model.py it derives hostile files, one fault each:
- every 32-bit header value and every tensor header value (dimension count,
  name length, type, dimensions) set to 0, 1, 3, -1, 2^20 and INT32_MAX;
- consistent changes: header values changed and the tensors rebuilt in the
  shapes the loader makes from them (window, context, encoder layer count,
  channels and kernels, LSTM sizes, final convolution);
- truncations at every 1/CUTS of the file and inside the header;
- FLIPS random changes of 1 to 4 bytes, mostly in the header and the
  tensor headers.

Each file is loaded by both programs, each under a memory cap (prlimit --as)
and a time limit, and a load is followed by a VAD pass over one second of
audio (whisper-cli: a transcription of the speech it finds). A run ends in
one of "loaded" (status 0), "refused" (a failure status and the library's
reason on a line), "refused without a reason", "memory cap", "signal" or
"hang". The exit status is 1 unless every run was loaded or refused with a
reason. --keep copies each other file into DIR.
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "speech-to-text"))

import vad_model  # noqa: E402
import whisper_model  # noqa: E402
from gguf_mutation_campaign import sample  # noqa: E402
from whisper_mutation_campaign import (MEMORY_CAP, VALUES, Totals, run_capped,  # noqa: E402
                                       write_audio)

# Lines that say a load or a run failed without saying why.
GENERIC = re.compile(r"^vad_driver: |failed to initialize VAD context|failed to compute VAD$|failed to process audio")
# Lines of the VAD functions (the library host shows only their errors).
VAD_LINE = re.compile(r"whisper_vad\w*: ")


def set_value(data, at, value):
    b = bytearray(data)
    b[at:at + 4] = (value & 0xFFFFFFFF).to_bytes(4, "little")
    return bytes(b)


# Each generator below yields (what, make): make() gives the file's bytes,
# so that only the files being run are held in memory.

def field_values(data):
    fields, _ = vad_model.fields(data)
    for at, name in fields:
        for v in VALUES:
            if data[at:at + 4] != (v & 0xFFFFFFFF).to_bytes(4, "little"):
                yield f"{name} = {v}", lambda at=at, v=v: set_value(data, at, v)


def consistent_changes():
    """(what, header changes): headers the tensors are then built to match."""
    hp = vad_model.HPARAMS
    enc = hp["encoder"]
    out = [("n_window = %d" % v, {"n_window": v})
           for v in (0, 1, 64, 65, 127, 128, 255, 256, 511, 513, 639, 640, 1024, 16000, 1 << 20, -1)]
    out += [("n_context = %d" % v, {"n_context": v}) for v in (0, -1, 1 << 20)]
    out += [("type of %d bytes" % n, {"type": b"x" * n}) for n in (0, 1, 4096)]
    out += [("%d encoder layers" % n, {"encoder": (enc + [(128, 128, 3)] * 4)[:n]}) for n in (0, 1, 2, 3, 5, 8)]
    for i in range(4):
        for part, values in ((0, (1, 64, 128, 129, 256)), (1, (1, 32, 64, 127, 128, 129, 256)),
                             (2, (0, 1, 2, 4, 5, 6, 7, 9, -1))):
            for v in values:
                if v != enc[i][part]:
                    layers = list(enc)
                    layer = list(layers[i])
                    layer[part] = v
                    layers[i] = tuple(layer)
                    what = ("in", "out", "kernel")[part]
                    out.append((f"encoder {i} {what} = {v}", {"encoder": layers}))
    for name, values in (("lstm_input", (0, 1, 64, 127, 129, 256, -1)), ("lstm_hidden", (0, 1, 64, 127, 129, 256)),
                         ("final_conv_in", (0, 1, 64, 127, 129, 256)), ("final_conv_out", (0, 2, -1))):
        out += [(f"{name} = {v}", {name: v}) for v in values]
    # a whole network of other widths, self-consistent
    out.append(("LSTM of 64 throughout", {"lstm_input": 64, "lstm_hidden": 64, "final_conv_in": 64}))
    out.append(("encoder ending in 64, LSTM of 64", {"encoder": enc[:3] + [(64, 64, 3)], "lstm_input": 64,
                                                       "lstm_hidden": 64, "final_conv_in": 64}))
    return out


def consistent(seed):
    for what, change in consistent_changes():
        yield what + " (tensors to match)", lambda change=change: vad_model.model_bytes(vad_model.hparams(**change), seed)


def tensor_edits(data):
    """Files whose tensors are dropped, repeated, retyped or reordered."""
    _, first = vad_model.fields(data)
    head = data[:first]
    parts = [data[a:b] for a, b in vad_model.tensor_spans(data, first)]
    def joined(edit):
        return lambda: head + b"".join(edit(list(parts)))
    for i, p in enumerate(parts):
        j = (i + 1) % len(parts)
        other = 1 - p[8]  # F16 <-> F32, the bytes as they are
        yield f"tensor {i} dropped", joined(lambda t, i=i: t[:i] + t[i + 1:])
        yield f"tensor {i} twice, tensor {j} dropped", joined(lambda t, i=i, j=j: t[:j] + [t[i]] + t[j + 1:])
        yield f"tensor {i} of type {other}", joined(
            lambda t, i=i, other=other: t[:i] + [t[i][:8] + struct.pack("<i", other) + t[i][12:]] + t[i + 1:])
    yield "tensors in reverse order", joined(lambda t: t[::-1])
    yield "12 stray bytes after the last tensor", lambda: data + b"\0" * 12
    yield "5 stray bytes after the last tensor", lambda: data + b"\1" * 5


def cut_files(data, cuts):
    fields, first = vad_model.fields(data)
    for at, name in fields:
        if at < first:
            yield f"cut inside {name}", lambda at=at: data[:at + 2]
    for k in range(cuts):
        at = len(data) * k // cuts
        yield f"cut at {at} of {len(data)}", lambda at=at: data[:at]


def flips(data, n, rng):
    """N files with 1 to 4 random bytes changed, three in four in the header
    or a tensor's header."""
    fields, _ = vad_model.fields(data)
    heads = [at + k for at, _ in fields for k in range(4)]
    def changed(changes):
        b = bytearray(data)
        for at, v in changes:
            b[at] = v
        return bytes(b)
    for _ in range(n):
        changes = {}
        for _ in range(rng.randint(1, 4)):
            at = rng.choice(heads) if rng.random() < 0.75 else rng.randrange(len(data))
            changes[at] = rng.randrange(256) if rng.random() < 0.5 else changes.get(at, data[at]) ^ (1 << rng.randrange(8))
        yield "bytes " + ",".join(f"{at}={v}" for at, v in changes.items()), lambda c=changes: changed(c.items())


def mutants(data, args, rng):
    yield from (("field", what, make) for what, make in field_values(data))
    yield from (("consistent", what, make) for what, make in consistent(args.seed))
    yield from (("tensors", what, make) for what, make in tensor_edits(data))
    yield from (("cut", what, make) for what, make in cut_files(data, args.cuts))
    yield from (("flip", what, make) for what, make in flips(data, args.flips, rng))


def outcome_of(outcome, lines, reason=""):
    """Loaded, or refused with the reason line: the line REASON if the run
    shows it, else its first line of the VAD functions that says more than
    that something failed."""
    if outcome != "failed":
        return outcome, lines[-1] if lines else ""
    if reason and reason in lines:
        return "refused", reason
    reasons = [line for line in lines if VAD_LINE.match(line) and not GENERIC.search(line)]
    return ("refused", reasons[0]) if reasons else ("refused without a reason", lines[-1] if lines else "")


def driver_run(driver, model, audio, timeout, memory, extra=()):
    """The library host: a load and a VAD pass; the outcome and the reason line."""
    outcome, _, lines = run_capped([driver, model, audio] + list(extra), timeout, memory)
    return outcome_of(outcome, lines)


def cli_vad_command(cli, whisper, model, wav):
    """whisper-cli transcribing the speech the VAD model finds in WAV."""
    return [cli, "-m", whisper, "-f", wav, "--vad", "-vm", model, "-t", "2", "-ng", "-nt",
            "-l", "en", "-bs", "1", "-bo", "1", "-nf"]


def cli_run(cli, whisper, model, wav, timeout, memory, reason=""):
    """whisper-cli with the VAD model: the outcome and the reason line."""
    outcome, _, lines = run_capped(cli_vad_command(cli, whisper, model, wav), timeout, memory)
    return outcome_of(outcome, lines, reason)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--driver", required=True, help="the library's VAD host (stt_vad_driver)")
    ap.add_argument("--cli", required=True, help="whisper-cli")
    ap.add_argument("--seed", type=int, default=40)
    ap.add_argument("--flips", type=int, default=300)
    ap.add_argument("--cuts", type=int, default=32)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=120.0, help="seconds before a run counts as hung")
    ap.add_argument("--memory", type=int, default=MEMORY_CAP, help="address-space cap of each run, bytes")
    ap.add_argument("--quick", type=int, default=None, metavar="N", help="a fixed sample of N files (test suite)")
    ap.add_argument("--keep", default=None, help="folder for the files that did not end as loaded or refused")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    tmp = tempfile.mkdtemp(prefix="whisper-vad-campaign-")
    totals = Totals()
    try:
        whisper = os.path.join(tmp, "tiny.bin")
        whisper_model.write_model(whisper, "tiny-test", seed=7)
        data = vad_model.model_bytes(seed=args.seed)
        raw, wav = write_audio(tmp)
        work = sample(list(mutants(data, args, rng)), args.quick, rng)

        def one(i, item):
            kind, what, make = item
            path = os.path.join(tmp, f"case{i}.bin")
            with open(path, "wb") as f:
                f.write(make())
            lib = driver_run(args.driver, path, raw, args.timeout, args.memory)
            cli = cli_run(args.cli, whisper, path, wav, args.timeout, args.memory,
                          lib[1] if lib[0] == "refused" else "")
            if args.keep and any(o not in ("loaded", "refused") for o, _ in (lib, cli)):
                os.makedirs(args.keep, exist_ok=True)
                shutil.copy(path, os.path.join(args.keep, f"vad-case{i}.bin"))
            os.unlink(path)
            return item, lib, cli

        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for (kind, what, _), lib, cli in pool.map(lambda a: one(*a), enumerate(work)):
                totals.add(kind, what, lib, cli)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"VAD files tried: {len(work)} (memory cap {args.memory} bytes, time limit {args.timeout:g} s)")
    totals.print(most_reasons=25)
    return 1 if totals.bad else 0


if __name__ == "__main__":
    sys.exit(main())
