"""Mutation campaign: hostile model files against the CTC runner, a host
of the engine library and llama-completion, counting what becomes of each.

    gguf_mutation_campaign.py [--runner PATH] [--harness PATH] [--completion PATH]
        [--maker PATH] [--per-arch N] [--seed N] [--flips N] [--cuts N] [--jobs N]
        [--timeout S] [--memory BYTES] [--keep DIR] [--quick N]

From a small valid model of each program it derives hostile files, one
fault each, and runs the program on every one of them:
- truncations at every 1/CUTS of a file (GGUF files and the tables);
- every header field (counts, lengths, types, dimensions, offsets) set to
  each extreme value in turn;
- every key rewritten as every GGUF type (and as an array of it);
- FLIPS random byte changes (1 to 4 bytes, mostly in the metadata);
- a file of very many keys and one of very many tensors;
- with --completion, the language-model variants of tests/llm/llm_mutants.py
  (hyperparameters, token lists, tensor shapes and types, alignments, and
  small vocabularies of every tokenizer kind with one tokenizer key changed)
  and that model with 200,000 more tensors;
- with --completion and --maker (llm_model_maker), the tiny model of every
  architecture of tests/llm/llm_archs.py and --per-arch of its variants (one
  key changed: two in three consistent, every tensor of the shape the
  runtime expects for it, one in three a single field with the base
  tensors), each loaded and decoded by llama-completion, llama-cli and
  llama-server (the folder of --completion), with the file's own context
  and with -c 256.

Every run is under an address-space cap (--memory), so that a runaway
allocation fails the run rather than the machine.

Each run ends in one of: "refused" (a failure status with a reason line),
"refused without a reason", "loaded" (status 0 and a result), "signal" or
"hang" (no end within the time-out); a language-model run also in "failed"
(a reason line after the load, from the decode) or "memory cap" (an
allocation the cap refused). A base file of an architecture that does not
load and decode counts as a valid file refused. The counts are printed at the end; the
exit status is 1 when any run ended by a signal or hung, or a refusal gave
no reason. --keep copies each file that did so into DIR.
"""
import argparse
import collections
import concurrent.futures
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for sub in ("tools", "asr", "ctc-runner", "llm"):
    sys.path.insert(0, os.path.join(ROOT, sub))

import numpy as np  # noqa: E402

from gguf_writer import GGUFWriter  # noqa: E402

SCALAR_SIZE = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8}
STRING, ARRAY = 8, 9


# ------------------------------------------------------------ GGUF layout

def fields(data):
    """(offset, size, what) of every header field of a well-formed GGUF file,
    and its keys as (key, type, value, element type) for the writer."""
    out, keys = [], []
    pos = 0

    def take(size, what):
        nonlocal pos
        out.append((pos, size, what))
        v = data[pos:pos + size]
        pos += size
        return v

    def u32(what):
        return struct.unpack("<I", take(4, what))[0]

    def u64(what):
        return struct.unpack("<Q", take(8, what))[0]

    def string(what):
        n = u64(what + " length")
        return take(n, what).decode("utf-8", "replace") if n else ""

    def value(vtype, what):
        if vtype == STRING:
            return string(what)
        if vtype == ARRAY:
            et = u32(what + " element type")
            n = u64(what + " count")
            return [value(et, what + " element") for _ in range(n)], et
        fmt = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q",
               12: "<d"}[vtype]
        return struct.unpack(fmt, take(SCALAR_SIZE[vtype], what))[0]

    take(4, "magic")
    u32("version")
    n_tensors = u64("tensor count")
    n_kv = u64("key count")
    for i in range(n_kv):
        key = string(f"key {i} name")
        vtype = u32(f"key {key} type")
        v = value(vtype, f"key {key} value")
        if vtype == ARRAY:
            keys.append((key, ARRAY, v[0], v[1]))
        else:
            keys.append((key, vtype, v, None))
    for i in range(n_tensors):
        name = string(f"tensor {i} name")
        nd = u32(f"tensor {name} dimension count")
        for j in range(nd):
            u64(f"tensor {name} dimension {j}")
        u32(f"tensor {name} type")
        u64(f"tensor {name} offset")
    return out, keys, pos


EXTREMES = {
    1: [0, 0x7F, 0x80, 0xFF],
    2: [0, 0xFFFF],
    4: [0, 1, 2, 13, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF],
    8: [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 1 << 32, 1 << 40, 0x7FFFFFFFFFFFFFFF, 1 << 63,
        0xFFFFFFFFFFFFFFFF],
}


def header_extremes(data):
    """Every header field of up to 8 bytes at each of its extreme values; a
    tensor's type also at every ggml type number, a dimension also one
    more, one less and twice as large."""
    flds, _, _ = fields(data)
    for off, size, what in flds:
        if size not in EXTREMES or what == "magic":
            continue
        values = list(EXTREMES[size])
        old = int.from_bytes(data[off:off + size], "little")
        if what.startswith("tensor ") and what.endswith(" type"):
            values += range(41)
        if " dimension " in what and " count" not in what:
            values += [old + 1, max(old - 1, 0), old * 2]
        for v in sorted(set(values)):
            b = bytearray(data)
            b[off:off + size] = v.to_bytes(size, "little")
            if bytes(b) != data:
                yield f"{what} = {v}", bytes(b)


def rewrite_keys(data):
    """The file with one key replaced by a value of every type in turn (the
    tensors kept byte for byte)."""
    flds, keys, head_end = fields(data)
    # Re-emit the file: keys from the writer, the tensor part as it was.
    n_tensors = struct.unpack_from("<Q", data, 8)[0]
    tensor_info_start = None
    for off, _, what in flds:
        if what.startswith("tensor ") and what.endswith(" name length"):
            tensor_info_start = off
            break
    info = data[tensor_info_start:head_end] if tensor_info_start is not None else b""
    align = 32
    body_start = head_end + (-head_end) % align
    body = data[body_start:] if n_tensors else b""
    w = GGUFWriter()
    samples = {
        0: [0, 255], 1: [-128, 127], 2: [65535], 3: [-32768],
        4: [0, 1, 2, 3, 5, 64, 1 << 20, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF],
        5: [-1, -2147483648, 2147483647], 6: [0.0, -1.0, float("nan"), float("inf"), 3.0e38], 7: [True],
        STRING: ["", "x" * 100], 10: [0, 1 << 63], 11: [-1], 12: [float("-inf")],
    }
    for i, (key, _, _, _) in enumerate(keys):
        for vtype, values in samples.items():
            for v in values:
                for as_array in (False, True):
                    kv = list(keys)
                    kv[i] = (key, ARRAY, [v], vtype) if as_array else (key, vtype, v, None)
                    head = b"GGUF" + struct.pack("<IQQ", 3, n_tensors, len(kv))
                    for k, t, val, et in kv:
                        head += w._str(k) + struct.pack("<I", t) + w._value(t, val, et)
                    head += info
                    head += b"\0" * ((-len(head)) % align)
                    yield f"key {key} as {'array of ' if as_array else ''}type {vtype} = {v!r}", head + body


def many_entries():
    """Files of very many keys, and of very many tensors (each name checked
    against all before it would take many minutes)."""
    n = 400000
    head = b"GGUF" + struct.pack("<IQQ", 3, 0, n)
    yield f"{n} keys", head + b"".join(struct.pack("<Q", len(k)) + k + struct.pack("<IB", 0, 0)
                                       for k in (b"k%d" % i for i in range(n)))
    n = 200000
    head = b"GGUF" + struct.pack("<IQQ", 3, n, 0)
    head += b"".join(struct.pack("<Q", len(k)) + k + struct.pack("<IQIQ", 1, 8, 0, i * 32)
                     for i, k in enumerate(b"t%d" % i for i in range(n)))
    head += b"\0" * ((-len(head)) % 32)
    yield f"{n} tensors", head + b"\0" * (32 * n)


def cuts(data, n):
    seen = set()
    for k in range(n):
        at = len(data) * k // n
        if at not in seen:
            seen.add(at)
            yield f"cut at {at} of {len(data)}", data[:at]


def flips(data, n, rng, head_end):
    for _ in range(n):
        b = bytearray(data)
        changes = []
        for _ in range(rng.randint(1, 4)):
            # Three in four in the metadata, where a byte changes the most.
            at = rng.randrange(head_end) if rng.random() < 0.75 else rng.randrange(len(b))
            v = rng.randrange(256) if rng.random() < 0.5 else b[at] ^ (1 << rng.randrange(8))
            b[at] = v
            changes.append(f"{at}={v}")
        yield "bytes " + ",".join(changes), bytes(b)


# ------------------------------------------------------------ targets

class Target:
    """A program and the folder of its valid model; run(dir) -> outcome."""

    def __init__(self, name, folder, files, tables):
        self.name, self.folder, self.files, self.tables = name, folder, files, tables


def make_engine(tmp):
    from asr_model import Model, test_audio
    art = os.path.join(tmp, "engine")
    Model(seed=1).write_artifact(art)
    audio = os.path.join(tmp, "engine.f32")
    np.asarray(test_audio(20000), dtype="<f4").tofile(audio)
    return Target("engine", art, ["encoder.gguf", "projector.gguf", "decoder.gguf"],
                  ["detok.bin", "prompt.bin", "mel_filters.f32"]), audio


def make_runner(tmp):
    import w2v2_model as wm
    d = os.path.join(tmp, "runner")
    cfg = dict(wm.TINY)
    wm.write_model(d, cfg, wm.make_weights(cfg, 1), conv="f16")
    audio = os.path.join(tmp, "runner.f32")
    wm.test_audio(1600, 7).astype("<f4").tofile(audio)
    return Target("runner", d, ["encoder.gguf", "projection.gguf"], ["detok.bin"]), audio


def run_one(args, target, audio, folder):
    out = os.path.join(folder, "out.txt")
    if target == "engine":
        cmd = [args.harness, folder, "cpu", audio, "--max-new", "4"]
    else:
        cmd = [args.runner] + [os.path.join(folder, f) for f in ("encoder.gguf", "projection.gguf", "detok.bin")]
        cmd += [audio, "1600", out]
    # One thread each: the runs themselves go side by side (--jobs).
    env = dict(os.environ, GGML_VK_VISIBLE_DEVICES="")
    for name in ("OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "KHA_OMNI_CPU_BACKEND_THREADS", "KHA_OMNI_FEATURE_THREADS",
                 "KHA_OMNI_POS_THREADS"):
        env[name] = "1"
    cmd = ["prlimit", f"--as={args.memory}", "--"] + cmd
    try:
        p = subprocess.run(cmd, capture_output=True, timeout=args.timeout, env=env)
    except subprocess.TimeoutExpired:
        return "hang", ""
    err = p.stderr.decode("utf-8", "replace")
    lines = [l for l in err.splitlines() if l.strip() and not l.startswith("[kha] backend:")]
    last = lines[-1] if lines else ""
    if p.returncode < 0:
        return f"signal {signal.Signals(-p.returncode).name}", last
    if target == "engine":
        status = dict(part.split("=", 1) for line in p.stdout.decode().splitlines() for part in line.split()
                      if "=" in part)
        if p.returncode != 0:
            return "refused without a reason", f"harness status {p.returncode}"
        ok = status.get("create") == "KHA_OK" and status.get("transcribe") == "KHA_OK"
        if ok:
            return "loaded", ""
    else:
        if p.returncode == 0:
            return "loaded", ""
    # A refusal names its reason on a line of its own, its first line.
    return ("refused", lines[0]) if lines else ("refused without a reason", "")


def mutants(args, target, rng):
    for name in target.files:
        data = open(os.path.join(target.folder, name), "rb").read()
        _, _, head_end = fields(data)
        yield from ((name, "cut", what, b) for what, b in cuts(data, args.cuts))
        yield from ((name, "field", what, b) for what, b in header_extremes(data))
        yield from ((name, "key type", what, b) for what, b in rewrite_keys(data))
        yield from ((name, "flip", what, b) for what, b in flips(data, args.flips, rng, head_end))
    yield from ((target.files[0], "many", what, b) for what, b in many_entries())
    for name in target.tables:
        data = open(os.path.join(target.folder, name), "rb").read()
        yield from ((name, "cut", what, b) for what, b in cuts(data, max(4, args.cuts // 4)))


def reason_kind(line):
    """A reason line without what varies from file to file (paths, numbers, names)."""
    line = re.sub(r"^\[kha\] ", "", line)
    line = re.sub(r"^cannot load model file .*?: ", "", line)
    line = re.sub(r"^llama_model_load: error loading model: ", "", line)
    line = re.sub(r"-?\b\d+(\.\d+)?\b", "N", line)
    line = re.sub(r"(tensor:?|key) \S+", r"\1 X", line)
    return line.split(" (")[0][:80]


# ------------------------------------------------------------ stored chat templates

def stored_template_files(template_dir, rng):
    """(what, template text) of hostile chat templates to store in the tiny
    language model: the fixed table of tests/llm/template_mutants.py, and each
    real template of template_dir as it is, cut at two points and with two
    random bytes changed."""
    import template_mutants
    for label, template, _ in template_mutants.TEMPLATES:
        yield label, template
    if not template_dir:
        return
    for name in sorted(os.listdir(template_dir)):
        if not name.endswith(".jinja"):
            continue
        text = open(os.path.join(template_dir, name), "rb").read()
        yield name, text.decode("utf-8", "replace")
        for at in (len(text) // 3, len(text) * 2 // 3):
            yield f"{name} cut at {at}", text[:at].decode("utf-8", "replace")
        for _ in range(2):
            b = bytearray(text)
            at = rng.randrange(len(b))
            b[at] = rng.randrange(32, 127)
            yield f"{name} byte {at} = {b[at]}", b.decode("utf-8", "replace")


def run_stored_templates(args, rng):
    """Every stored-template file through each language-model tool (one chat
    turn of llama-completion with the template engine and with the legacy
    formatter, one request to llama-server, one line to llama-cli). Prints the
    counts; returns the number of runs that ended by a signal, hung, ran into
    the memory cap or were refused without a reason."""
    import template_mutants
    bin_dir = os.path.dirname(os.path.abspath(args.completion))
    files = list(stored_template_files(args.template_dir, rng))
    n_fixed = len(template_mutants.TEMPLATES)
    if args.stored_templates != "all":
        files = files[:n_fixed] + sample(files[n_fixed:], max(0, int(args.stored_templates) - n_fixed), rng)
    if args.changed_templates_only:
        # the same sample, without the fixed table
        files = files[n_fixed:]
    tmp = tempfile.mkdtemp(prefix="template-campaign-")
    counts = collections.Counter()
    bad = []
    try:
        work = []
        for i, (what, template) in enumerate(files):
            path = os.path.join(tmp, f"t{i}.gguf")
            with open(path, "wb") as f:
                f.write(template_mutants.model_with(template))
            work += [(what, tool, path) for tool in template_mutants.TOOLS]

        def one(item):
            what, tool, path = item
            program = os.path.join(bin_dir, tool.split()[0])
            return item, template_mutants.run_tool(tool, program, path, timeout=args.timeout, memory=args.memory)

        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for (what, tool, _), (outcome, line) in pool.map(one, work):
                counts[outcome if not outcome.startswith("signal") else "signal"] += 1
                if outcome not in ("used", "refused"):
                    bad.append(f"{what}, {tool}: {outcome} {line[-200:]}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"stored chat templates: {len(files)} files, {sum(counts.values())} runs")
    for outcome in ("used", "refused", "signal", "hang", "memory cap", "refused without a reason",
                    "status 0 without an answer"):
        print(f"  {outcome}: {counts[outcome]}")
    for line in bad[:50]:
        print("  " + line)
    return len(bad)


def arch_work(args, tmp, rng):
    """The tiny model of every architecture and --per-arch of its consistent
    variants (with --quick: that many variants over all architectures, and
    the base files of the architectures they change), as work items."""
    import llm_archs
    target = Target("archs", None, [], [])
    folder = os.path.join(tmp, "arch-bases")
    os.makedirs(folder)
    variants = []
    names = args.archs.split(",") if args.archs else llm_archs.ARCHS
    for arch in names:
        vs = list(llm_archs.variants(arch))
        variants += [(arch, what, keys) for what, keys in sample(vs, args.per_arch, rng)]
    if args.quick is not None:
        variants = sample(variants, args.quick, rng)
    archs = sorted({a for a, _, _ in variants}) if args.quick is not None else names
    work = []
    for arch in archs:
        base = os.path.join(folder, arch + ".gguf")
        made = llm_archs.make(args.maker, llm_archs.base_keys(arch).to_bytes(), base)
        if made != "made":
            raise RuntimeError(f"the tiny {arch} model could not be made: {made}")
        work.append((target, None, arch, "base", "the base file", (None, base)))
    # each variant's file is made when it is run (data: its keys and its base
    # file); one in three keeps the base tensors (a single field changed)
    work += [(target, None, arch, "single field" if i % 3 == 2 else "consistent", what,
              (keys, os.path.join(folder, arch + ".gguf")))
             for i, (arch, what, keys) in enumerate(variants)]
    return work


def sample(items, n, rng):
    return items if n is None or len(items) <= n else rng.sample(items, n)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runner", help="kha_omni_ctc_transcribe")
    ap.add_argument("--harness", help="the engine library's test host (asr_harness)")
    ap.add_argument("--completion", help="llama-completion")
    ap.add_argument("--maker", help="llm_model_maker: with --completion, the architectures' tiny models")
    ap.add_argument("--per-arch", type=int, default=24, help="consistent variants per architecture")
    ap.add_argument("--archs", help="comma-separated architectures (default: all of llm_archs.ARCHS)")
    ap.add_argument("--memory", type=int, default=4 << 30, help="address-space cap of every run, in bytes")
    ap.add_argument("--seed", type=int, default=31)
    ap.add_argument("--flips", type=int, default=1000, help="random byte changes per GGUF file")
    ap.add_argument("--cuts", type=int, default=64, help="truncations per file")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--timeout", type=float, default=120.0, help="seconds before a run counts as hung")
    ap.add_argument("--quick", type=int, default=None, metavar="N",
                    help="a fixed sample of N files per program (for the test suite)")
    ap.add_argument("--keep", default=None, help="folder for the files that ended by a signal or hung")
    ap.add_argument("--stored-templates", default=None, metavar="all|N",
                    help="with --completion: chat templates stored in the model, through each language-model "
                         "tool beside it (all files, or the fixed table and a sample up to N files)")
    ap.add_argument("--template-dir", default=None, help="real chat templates (*.jinja) to change")
    ap.add_argument("--changed-templates-only", action="store_true",
                    help="with --stored-templates: the real templates and their changes, not the fixed table "
                         "(for a suite whose llm.stored_templates runs that table through the same tools, under a "
                         "lower memory cap, and checks each reason too)")
    args = ap.parse_args()
    if not (args.runner or args.harness or args.completion):
        ap.error("name at least one program")
    if args.stored_templates and not args.completion:
        ap.error("--stored-templates needs --completion")
    template_faults = run_stored_templates(args, random.Random(args.seed)) if args.stored_templates else 0

    rng = random.Random(args.seed)
    tmp = tempfile.mkdtemp(prefix="gguf-campaign-")
    counts = collections.Counter()
    by_kind = collections.defaultdict(collections.Counter)
    reasons = collections.Counter()
    bad = []
    many_times = []
    files = collections.Counter()
    valid_refused = 0
    base_declined = []
    try:
        targets = ([make_engine(tmp)] if args.harness else []) + ([make_runner(tmp)] if args.runner else [])
        work = []
        for target, audio in targets:
            items = list(mutants(args, target, rng))
            # The files of many entries are always tried: each takes long only when it hangs.
            many = [i for i in items if i[1] == "many"]
            rest = [i for i in items if i[1] != "many"]
            for file_name, kind, what, data in many + sample(rest, args.quick, rng):
                work.append((target, audio, file_name, kind, what, data))
        if args.completion and args.maker:
            work += arch_work(args, tmp, rng)
        if args.completion:
            import llm_mutants
            llm = Target("completion", None, ["model.gguf"], [])
            items = [("model.gguf", kind, what, data) for kind, what, data in llm_mutants.mutants()]
            n = 200000
            many = [("model.gguf", "many", f"{n} more tensors", llm_mutants.many_tensors(n))]
            # the vocabularies are a sample of their own, beside the other variants'
            vocab = [i for i in items if i[1] == "vocab"]
            items = [i for i in items if i[1] != "vocab"]
            for file_name, kind, what, data in many + sample(items, args.quick, rng) + sample(vocab, args.quick, rng):
                work.append((llm, None, file_name, kind, what, data))

        def one(i, item):
            target, audio, file_name, kind, what, data = item
            folder = os.path.join(tmp, f"case{i}")
            if target.folder:
                shutil.copytree(target.folder, folder)
            else:
                os.makedirs(folder)
            if target.name == "archs":
                import llm_archs
                keys, base = data
                if keys is None:
                    shutil.copyfile(base, os.path.join(folder, file_name))
                else:
                    made = llm_archs.make(args.maker, keys, os.path.join(folder, file_name), base=base,
                                          base_only=kind == "single field")
                    if made.startswith("maker") or made == "no tensors":
                        raise RuntimeError(f"{file_name} {what}: no file ({made})")
                    if made == "base tensors":
                        # the runtime refused the keys before making a tensor: a single field changed
                        kind = "single field"
            else:
                with open(os.path.join(folder, file_name), "wb") as f:
                    f.write(data)
            started = time.monotonic()
            if target.name == "archs":
                import llm_mutants
                bin_dir = os.path.dirname(args.completion)
                outcomes = []
                for tool in ("llama-completion", "llama-cli", "llama-server"):
                    for ctx in (None, 256):
                        o, l = llm_mutants.run_tool(bin_dir, tool, os.path.join(folder, file_name), ctx=ctx,
                                                    timeout=args.timeout, memory=args.memory)
                        outcomes.append((f"{tool} -c {ctx or 'file'}", o, l))
                if args.keep and any(o.startswith("signal") or o in ("hang", "refused without a reason")
                                     for _, o, _ in outcomes):
                    shutil.copytree(folder, os.path.join(args.keep, f"case{i}"))
                shutil.rmtree(folder, ignore_errors=True)
                return (target, audio, file_name, kind, what, None), outcomes, ""
            if target.name == "completion":
                import llm_mutants
                # a vocabulary is taken through tokenizing a prompt made for it
                extra = {"args": llm_mutants.VOCAB_ARGS} if kind == "vocab" else {}
                outcome, line = llm_mutants.run_completion(args.completion, os.path.join(folder, file_name),
                                                           timeout=args.timeout, memory=args.memory, **extra)
            else:
                outcome, line = run_one(args, target.name, audio, folder)
            if outcome.startswith("signal") or outcome in ("hang", "refused without a reason"):
                if args.keep:
                    os.makedirs(args.keep, exist_ok=True)
                    shutil.copytree(folder, os.path.join(args.keep, f"case{i}"))
            shutil.rmtree(folder, ignore_errors=True)
            if kind == "many":
                many_times.append(f"{target.name} {what}: {outcome} in {time.monotonic() - started:.1f} s")
            return item, outcome, line

        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for item, outcome, line in pool.map(lambda a: one(*a), enumerate(work)):
                target, _, file_name, kind, what, _ = item
                if target.name == "archs":
                    files[kind] += 1
                    for run, o, l in outcome:
                        counts[(target.name, o)] += 1
                        by_kind[kind][o] += 1
                        if o in ("refused", "failed", "memory cap"):
                            reasons[(target.name, reason_kind(l))] += 1
                        if kind == "base" and o == "failed":
                            # a decode the tool itself declines (llama-server asked to complete with an
                            # embedding model), with its reason
                            base_declined.append(f"{file_name}, {run}: {l}")
                        elif o.startswith("signal") or o in ("hang", "refused without a reason") or \
                                (kind == "base" and o != "loaded"):
                            bad.append(f"{file_name} {what}, {run}: {o} {l}")
                            valid_refused += kind == "base" and o != "loaded"
                    continue
                counts[(target.name, outcome)] += 1
                by_kind[kind][outcome] += 1
                if outcome in ("refused", "failed"):
                    reasons[(target.name, reason_kind(line))] += 1
                if outcome.startswith("signal") or outcome in ("hang", "refused without a reason"):
                    bad.append(f"{target.name} {file_name} {what}: {outcome} {line}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    total = sum(counts.values())
    print(f"runs: {total}")
    if files:
        print(f"architecture files: {sum(files.values())} ({', '.join(f'{k}: {v}' for k, v in sorted(files.items()))}),"
              f" each through llama-completion, llama-cli and llama-server with and without -c")
    for program in ("runner", "engine", "completion", "archs"):
        n = sum(v for (p, _), v in counts.items() if p == program)
        parts = ", ".join(f"{o}: {v}" for (p, o), v in sorted(counts.items()) if p == program)
        print(f"  {program}: {n} ({parts})")
    for kind, c in sorted(by_kind.items()):
        print(f"  {kind}: " + ", ".join(f"{o}: {v}" for o, v in sorted(c.items())))
    for line in many_times:
        print("  many entries, " + line)
    print("most frequent reasons:")
    for (program, reason), v in reasons.most_common(15):
        print(f"  {program} {v}: {reason}")
    signals = sum(v for (_, o), v in counts.items() if o.startswith("signal"))
    hangs = sum(v for (_, o), v in counts.items() if o == "hang")
    silent = sum(v for (_, o), v in counts.items() if o == "refused without a reason")
    capped = sum(v for (_, o), v in counts.items() if o == "memory cap")
    print(f"signals: {signals}, hangs: {hangs}, memory-cap hits: {capped}, refusals without a reason: {silent}, "
          f"valid files refused: {valid_refused}")
    print("(failed: refused after loading, with a reason line of its own)")
    for line in base_declined:
        print("  base file, decode declined: " + line)
    for line in bad[:50]:
        print("  " + line)
    return 1 if signals or hangs or silent or valid_refused or template_faults else 0


if __name__ == "__main__":
    sys.exit(main())
