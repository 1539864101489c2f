"""Converter-written corpus files with one thing changed (gguf_edit.py), run
through our runtime and the release's own core library.

- LIFTED: values the release decodes to finite logits (a rope the graph never
  applies, an epsilon of 0, a training context of 0 or 2^32 - 1 with a context
  given, a layer of no heads, a sliding window of 0, BERT token types of F16).
  Our logits driver must decode each, bit for bit as pristine libllama does
  (unless pristine ends by a signal on it, then finite), and llama-completion
  and llama-server (-c 256) must answer.
- ODD: files that break a computation (a bucket past the relative attention
  table, a decoder start token past the vocabulary, no key-value head in a
  layer of attention, a tensor the graph uses taken out) or an int32 slot context (a recurrent model trained on
  2^31 - 1 tokens): llama-completion, llama-cli and llama-server, with the
  file's own context and with -c 256, must each end with a line and a status
  (or answer), never a signal or a hang; where a reason is named, it is the
  line.

    odd_files_test.py --bin-dir DIR --pristine LIBLLAMA --driver CORPUS_LOGITS --llama-src SRC --cache DIR
                      [lifted|odd]...
"""
import math
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))
import corpus  # noqa: E402
import gguf_edit as g  # noqa: E402
import llm_mutants as lm  # noqa: E402

from corpus_test import GRAMMAR, arguments, run  # noqa: E402
from engine_threads import side_by_side  # noqa: E402

INT32_MAX = 0x7FFFFFFF


def keys(**changes):
    """An edit that sets ARCH.KEY (the architecture's prefix added) for each key=value: an int is a
    UINT32, a float a FLOAT32, a bool a BOOL, a list an array of UINT32, None removes the key."""
    def edit(w):
        a = g.get_key(w, "general.architecture")
        for k, v in changes.items():
            key = k if k.startswith(("general.", "tokenizer.")) else f"{a}.{k.replace('__', '.')}"
            if isinstance(v, bool):
                g.set_key(w, key, g.BOOL, v)
            elif isinstance(v, float):
                g.set_key(w, key, g.FLOAT32, v)
            elif isinstance(v, list):
                g.set_key(w, key, g.ARRAY, v, g.UINT32)
            else:
                g.set_key(w, key, g.UINT32, v)
    return edit


def per_layer(key, change, elem=g.UINT32):
    """An edit that sets ARCH.KEY to an array of its value per layer, changed by change(list), of elem."""
    def edit(w):
        a = g.get_key(w, "general.architecture")
        n, v = g.get_key(w, f"{a}.block_count"), g.get_key(w, f"{a}.{key}")
        g.set_key(w, f"{a}.{key}", g.ARRAY, change(v if isinstance(v, list) else [v] * n), elem)
    return edit


def rel_buckets(n):
    """T5 with n relative attention buckets, its bias tables cut to n (none left at 0)."""
    def edit(w):
        g.set_key(w, "t5.attention.relative_buckets_count", g.UINT32, n)
        kept = []
        for name, dims, t, data in w.tensors:
            if name.endswith("attn_rel_b.weight"):
                if n == 0:
                    continue
                name, dims, t, data = name, [dims[0], n], t, data[:dims[0] * n * 4]
            kept.append((name, dims, t, data))
        w.tensors = kept
    return edit


def no_kv_heads(first_layer_only):
    """A fused-QKV model with no key-value head (in every layer, or in the first, whose count the
    builders take for the tensors of all), its fused weights cut to the queries."""
    def edit(w):
        a = g.get_key(w, "general.architecture")
        n_layer, n_embd = g.get_key(w, f"{a}.block_count"), g.get_key(w, f"{a}.embedding_length")
        kv = g.get_key(w, f"{a}.attention.head_count_kv") or g.get_key(w, f"{a}.attention.head_count")
        if first_layer_only:
            g.set_key(w, f"{a}.attention.head_count_kv", g.ARRAY, [0] + [kv] * (n_layer - 1), g.UINT32)
        else:
            g.set_key(w, f"{a}.attention.head_count_kv", g.UINT32, 0)
        for i, (name, dims, t, data) in enumerate(w.tensors):
            if name.endswith("attn_qkv.weight"):
                w.tensors[i] = (name, [dims[0], n_embd], t, data[:dims[0] * n_embd * 4])
            elif name.endswith("attn_qkv.bias"):
                w.tensors[i] = (name, [n_embd], t, data[:n_embd * 4])
    return edit


def without(*names):
    """An edit that takes the named tensors out of the file."""
    def edit(w):
        missing = set(names) - {t[0] for t in w.tensors}
        if missing:
            raise KeyError(f"the file has no {sorted(missing)}")
        w.tensors = [t for t in w.tensors if t[0] not in names]
    return edit


def decoder_start(offset):
    """T5 whose decoder start token is the vocabulary's size plus offset (a uint32)."""
    def edit(w):
        n = len(g.get_key(w, "tokenizer.ggml.tokens"))
        g.set_key(w, "t5.decoder_start_token_id", g.UINT32, (n + offset) & 0xFFFFFFFF)
    return edit


def token_types(gtype):
    return lambda w: g.retype(w, "token_types.weight", gtype)


# (label, family, edit, its file makes embeddings): files the release decodes to finite logits
LIFTED = [
    ("Granite hybrid, rope off, rope dimension 1", "granite-hybrid", keys(rope__dimension_count=1), False),
    ("Granite hybrid, rope off, rope dimension 17", "granite-hybrid", keys(rope__dimension_count=17), False),
    ("Granite hybrid, rope off, rope dimension 64", "granite-hybrid", keys(rope__dimension_count=64), False),
    ("rms epsilon 0", "llama", keys(attention__layer_norm_rms_epsilon=0.0), False),
    ("layer norm epsilon 0", "gpt2", keys(attention__layer_norm_epsilon=0.0), False),
    ("layer norm epsilon 0 (RWKV-6)", "rwkv6", keys(attention__layer_norm_epsilon=0.0), False),
    ("training context 0", "llama", keys(context_length=0), False),
    ("training context 2^32 - 1", "qwen2", keys(context_length=0xFFFFFFFF), False),
    ("training context 0 (Mamba)", "mamba", keys(context_length=0), False),
    ("a layer of no heads", "llama", per_layer("attention.head_count", lambda h: h[:-1] + [0]), False),
    ("a layer of no heads (Qwen3-MoE)", "qwen3-moe", per_layer("attention.head_count", lambda h: h[:-1] + [0]), False),
    ("a layer of no heads (OLMoE)", "olmoe", per_layer("attention.head_count", lambda h: h[:-1] + [0]), False),
    ("a layer of no heads (Kimi-Linear)", "kimi-linear", per_layer("attention.head_count", lambda h: h[:-1] + [0]),
     False),
    ("sliding window 0 (Gemma 2)", "gemma2", keys(attention__sliding_window=0), False),
    ("sliding window 0 (Cohere2)", "cohere2", keys(attention__sliding_window=0), False),
    ("sliding window 0 (gpt-oss)", "gpt-oss", keys(attention__sliding_window=0), False),
    ("sliding window 0 (AFMoE)", "afmoe", keys(attention__sliding_window=0), False),
    ("token types of F16 (BERT)", "bert", token_types(g.F16), True),
    ("token types of BF16 (BERT)", "bert", token_types(g.BF16), True),
]

# (label, family, edit, reason or None): odd files each tool must end with a line (the reason, when
# named) or an answer (None), with the file's context and with -c 256
ODD = [
    ("Mamba trained on 2^31 - 1 tokens", "mamba", keys(context_length=INT32_MAX), None),
    ("Mamba-2 trained on 2^31 - 1 tokens", "mamba2", keys(context_length=INT32_MAX), None),
    ("RWKV-6 trained on 2^31 - 1 tokens", "rwkv6", keys(context_length=INT32_MAX), None),
    ("RWKV-7 trained on 2^31 - 1 tokens", "rwkv7", keys(context_length=INT32_MAX), None),
    ("T5 of 1 relative bucket", "t5", rel_buckets(1), "1 relative attention buckets; the model needs at least 4"),
    ("T5 of 2 relative buckets", "t5", rel_buckets(2), "2 relative attention buckets; the model needs at least 4"),
    ("T5 of 0 relative buckets", "t5", rel_buckets(0), "0 relative attention buckets; the model needs at least 4"),
    ("T5 decoder start token = vocabulary size", "t5", decoder_start(0), "is not one of the vocabulary's"),
    ("T5 decoder start token = 2^31", "t5", lambda w: g.set_key(w, "t5.decoder_start_token_id", g.UINT32, 1 << 31),
     "is not one of the vocabulary's"),
    ("BLOOM of no key-value head", "bloom", no_kv_heads(False), "and no key-value head"),
    ("BLOOM of no key-value head in layer 0", "bloom", no_kv_heads(True), "and no key-value head"),
    ("Falcon of no key-value head", "falcon", no_kv_heads(False), "and no key-value head"),
    ("GPT-2 of no key-value head", "gpt2", no_kv_heads(False), "and no key-value head"),
    ("GPT-NeoX of no key-value head", "gpt-neox", no_kv_heads(False), "and no key-value head"),
    ("Phi-3 of no key-value head", "phi3", no_kv_heads(False), "and no key-value head"),
    ("BLOOM of one head and no key-value head", "bloom",
     lambda w: (keys(attention__head_count=1)(w), no_kv_heads(False)(w)), "has 1 attention heads and no key-value head"),
    ("Phi-3 without attn_qkv or attn_q/k/v", "phi3", without("blk.0.attn_qkv.weight"),
     "missing tensor 'blk.0.attn_q.weight'"),
    ("Granite hybrid without ssm_conv1d.bias", "granite-hybrid", without("blk.0.ssm_conv1d.bias"),
     "missing tensor 'blk.0.ssm_conv1d.bias'"),
    ("Falcon-H1 without ssm_conv1d.bias", "falcon-h1", without("blk.1.ssm_conv1d.bias"),
     "missing tensor 'blk.1.ssm_conv1d.bias'"),
    ("Nemotron-H without ssm_conv1d.bias", "nemotron-h", without("blk.0.ssm_conv1d.bias"),
     "missing tensor 'blk.0.ssm_conv1d.bias'"),
    ("Qwen3-Next without attn_gate", "qwen3-next", without("blk.2.attn_gate.weight"),
     "missing tensor 'blk.2.attn_gate.weight'"),
    ("Qwen3-Next without attn_qkv", "qwen3-next", without("blk.0.attn_qkv.weight"),
     "missing tensor 'blk.0.attn_qkv.weight'"),
    ("Qwen3.5 without attn_gate", "qwen3.5", without("blk.1.attn_gate.weight"),
     "missing tensor 'blk.1.attn_gate.weight'"),
    ("Qwen3.5-MoE without attn_qkv", "qwen3.5-moe", without("blk.0.attn_qkv.weight"),
     "missing tensor 'blk.0.attn_qkv.weight'"),
    ("head counts stored as F32 (BLOOM)", "bloom", per_layer("attention.head_count", lambda h: [float(x) for x in h], g.FLOAT32),
     "key bloom.attention.head_count has wrong type f32 array but expected type u32 array"),
    ("a key length other than the value length (Falcon)", "falcon", keys(attention__key_length=32),
     "falcon.attention.key_length (32) differs from falcon.attention.value_length (16)"),
    ("a later layer of half the key-value heads (Gemma 2)", "gemma2",
     per_layer("attention.head_count_kv", lambda h: h[:-1] + [h[-1] // 2]),
     "layer 1's keys are 32 wide, where gemma2.attention.key_length and gemma2.attention.head_count_kv give 16"),
    ("a later layer of half the heads (Granite)", "granite", per_layer("attention.head_count", lambda h: h[:-1] + [h[-1] // 2]),
     "layer 1's weights make queries, keys and values of 64, 32 and 32, where granite.attention.head_count and "
     "granite.attention.head_count_kv give 2 heads and 2 key-value heads of 16"),
    ("training context 0, no context given", "llama", keys(context_length=0), None),
    ("training context 2^32 - 1, no context given", "qwen2", keys(context_length=0xFFFFFFFF), None),
]


# rope dimension counts of the Granite hybrid (heads of 16) whose keys the memory cannot shift: past the
# head, and odd within it
SHIFTS = (64, 15)


def write(cache, family, edit, tmp, label):
    w = g.read(cache[(family, "f32")])
    edit(w)
    path = os.path.join(tmp, "".join(c if c.isalnum() else "-" for c in label) + ".gguf")
    w.write(path)
    return path


def finite(text):
    sums = [l.split("sum=")[1].split()[0] for l in text.splitlines() if "sum=" in l]
    return bool(sums) and all(math.isfinite(float(s)) for s in sums)


def check_lifted(a, path, embed):
    """Problems with a file the release decodes: ours must decode it as pristine does, and the
    programs answer with -c 256."""
    mode = "embed" if embed else "decode"
    problems = []
    rc, ours, err = run([a.driver, os.path.join(a.bin_dir, "libkyo-runtime-c.so"), path, mode])
    prc, pristine, perr = run([a.driver, a.pristine, path, mode])
    if rc != 0:
        problems.append(f"our runtime does not decode it: {(err.strip().splitlines() or [''])[-1][:300]}")
    elif prc is not None and prc < 0:
        # the release ends on it (BERT's F16 token types): ours decodes it to finite numbers
        if not finite(ours):
            problems.append(f"pristine ends by signal {-prc}, ours decodes to non-finite numbers:\n{ours}")
    elif prc != 0:
        problems.append(f"pristine libllama does not decode it either: {(perr.strip().splitlines() or [''])[-1][:300]}")
    elif ours != pristine:
        problems.append(f"our output differs from pristine libllama's:\n  ours:     {ours}\n  pristine: {pristine}")
    elif not finite(ours):
        problems.append(f"non-finite output: {ours}")
    for tool in ("llama-completion", "llama-server"):
        if embed and tool == "llama-completion":
            continue
        extra = ["--embedding"] if embed else (["--grammar", GRAMMAR] if tool != "llama-server" else [])
        request = ("/embedding", {"content": "Hello"}) if embed else \
            ("/completion", {"prompt": "Hello", "n_predict": 3, "temperature": 0, "grammar": GRAMMAR})
        outcome, line = lm.run_tool(a.bin_dir, tool, path, ctx=256, timeout=120, extra=extra,
                                    request=request if tool == "llama-server" else None)
        if outcome != "loaded":
            problems.append(f"{tool} -c 256: {outcome}: {line}")
    return problems


def check_odd(a, path, reason, notes):
    """Problems with an odd file: every tool, in both contexts, ends with the reason (or answers). Each
    run's outcome goes to notes."""
    problems = []
    for tool in ("llama-completion", "llama-cli", "llama-server"):
        for ctx in (None, 256):
            extra = ["--grammar", GRAMMAR] if tool != "llama-server" else []
            request = ("/completion", {"prompt": "Hello", "n_predict": 3, "temperature": 0, "grammar": GRAMMAR})
            outcome, line = lm.run_tool(a.bin_dir, tool, path, ctx=ctx, timeout=120, extra=extra,
                                        request=request if tool == "llama-server" else None)
            ended = outcome.startswith("signal") or outcome in ("hang", "refused without a reason")
            if ended or (reason is not None and reason not in line):
                problems.append(f"{tool} -c {ctx}: {outcome}: {line}")
            notes.append(f"{tool} -c {ctx}: {outcome}{': ' + line[:160] if line else ''}")
    return problems


def check_shift(a, path):
    """Problems with a context shift asked of a model whose keys cannot take the rope it says (Granite hybrid
    with its rope off): the shift is refused and generation stops at the full context, with status 0."""
    rc, _, err = run([os.path.join(a.bin_dir, "llama-completion"), "-m", path, "-p", "hello", "-n", "400", "-c", "256",
                      "--context-shift", "--ignore-eos", "-no-cnv", "-t", "2", "--no-warmup"])
    if rc != 0 or "KV cache shifting is not supported" not in err:
        return [f"llama-completion --context-shift: status {rc}, shift not refused: "
                f"{(err.strip().splitlines() or [''])[-1][:300]}"]
    return []


def main():
    ap = arguments()
    ap.add_argument("tables", nargs="*", default=["lifted", "odd"])
    a = ap.parse_args()
    rows = (LIFTED if "lifted" in a.tables else []) + (ODD if "odd" in a.tables else [])
    t0 = time.monotonic()
    files = corpus.ensure(a.llama_src, a.cache, sorted({(r[1], "f32") for r in rows} | {("granite-hybrid", "f32")}))
    bad = [str(v) for v in files.values() if isinstance(v, Exception)]
    if bad:
        print("\n".join(bad))
        return 1
    rows = [(table, label, family, edit, extra) for table, entries in (("lifted", LIFTED), ("odd", ODD))
            if table in a.tables for label, family, edit, extra in entries]
    rows += [("shift", f"Granite hybrid, rope off, rope dimension {n_rot}, a context shift asked", "granite-hybrid",
              keys(rope__dimension_count=n_rot), None) for n_rot in (SHIFTS if "odd" in a.tables else ())]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        def one(row):
            """(problems, notes) of one row."""
            table, label, family, edit, extra = row
            path = write(files, family, edit, tmp, label)
            notes = []
            if table == "lifted":
                return check_lifted(a, path, extra), notes
            if table == "odd":
                return check_odd(a, path, extra, notes), notes
            return check_shift(a, path), notes

        for (table, label, *_), (problems, notes) in zip(rows, side_by_side(one, rows)):
            failures += bool(problems)
            print(("FAIL" if problems else "ok  ") + f" {'odd' if table == 'shift' else table}: {label}" +
                  "".join("\n       " + p for p in notes + problems), flush=True)
    total = (len(LIFTED) if "lifted" in a.tables else 0) + (len(ODD) + len(SHIFTS) if "odd" in a.tables else 0)
    print(f"odd files: {total - failures} of {total} pass in {time.monotonic() - t0:.1f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
