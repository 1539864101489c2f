"""Hostile variants of a tiny language model, one fault each, and a run of
llama-completion on a model file that tells how it ended.

    import llm_mutants as lm
    for kind, what, data in lm.mutants(): ...
    outcome, line = lm.run_completion(PROGRAM, PATH, timeout=60)
    outcome, line = lm.run_tool(BIN_DIR, "llama-server", PATH, ctx=None)

The model is llm_model's llama architecture with the small RWKV-world
vocabulary (quick to load). Each variant is written whole by GGUFWriter, so
its fault is the only thing wrong with it:
- every hyperparameter key at its extremes (and a float one at NaN and ±Inf);
- the token list empty, or one token holding a NUL byte, or one repeated;
- each dimension of each tensor at 0, one more and one less, and a fourth
  dimension of 0;
- each tensor as every ggml type 0-40 (data of the size that type needs);
- general.alignment 1, 8, 3 and 0 (the data laid out at 1 and 8 so that the
  first tensor does not start on a 32-byte boundary);
- many_tensors(n): the model with n more tensors;
- vocab_mutants(): a small vocabulary of each tokenizer kind, as is and with
  its tokenizer model, pre-tokenizer, special token ids, flags, merges,
  charsmap or kinds of tokens changed (run with VOCAB_ARGS, whose prompt
  takes a tokenizer through its odd paths).
"""
import json
import os
import re
import signal
import struct
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import llm_model  # noqa: E402
from cpu_only import cpu_only  # noqa: E402
from gguf_writer import GGUFWriter  # noqa: E402

# ggml type -> (elements per block, bytes per block); types 4, 5, 31-33 and
# 36-38 were removed from ggml and have no size.
TYPE_SIZES = {0: (1, 4), 1: (1, 2), 2: (32, 18), 3: (32, 20), 6: (32, 22), 7: (32, 24), 8: (32, 34), 9: (32, 40),
              10: (256, 84), 11: (256, 110), 12: (256, 144), 13: (256, 176), 14: (256, 210), 15: (256, 292),
              16: (256, 66), 17: (256, 74), 18: (256, 98), 19: (256, 50), 20: (32, 18), 21: (256, 110),
              22: (256, 82), 23: (256, 136), 24: (1, 1), 25: (1, 2), 26: (1, 4), 27: (1, 8), 28: (1, 8),
              29: (256, 56), 30: (1, 2), 34: (256, 54), 35: (256, 66), 39: (32, 17), 40: (64, 36)}
I8, I32 = 24, 26

INT_EXTREMES = [0, 1, 2, 3, 1 << 20, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]
FLOAT_EXTREMES = [0.0, -0.0, -1.0, 1e-45, 3.4e38, float("nan"), float("inf"), float("-inf")]
ALIGNMENTS = [1, 8, 3, 0]


def writer(alignment=32, vocab=None):
    """The valid tiny model as a GGUFWriter; vocab: other tokenizer.* fields
    (llm_model's reading of a vocabulary file) than the RWKV-world ones."""
    return llm_model.build_model(vocab or llm_model.rwkv_fields(), llm_model.CHAT_TEMPLATE, alignment=alignment)


def with_kv(w, key, vtype, value, elem=None):
    """w with key set to value (added when it has none)."""
    for i, kv in enumerate(w.kv):
        if kv[0] == key:
            w.kv[i] = (key, vtype, value, elem)
            return w
    w.kv.append((key, vtype, value, elem))
    return w


def with_tensor(w, name, dims=None, ggml_type=None, data=None):
    """w with tensor name's dimensions, type or data replaced."""
    for i, (n, d, t, b) in enumerate(w.tensors):
        if n == name:
            w.tensors[i] = (n, d if dims is None else list(dims), t if ggml_type is None else ggml_type,
                            b if data is None else data)
            return w
    raise KeyError(name)


def typed_data(dims, ggml_type, seed=0):
    """Bytes for a tensor of these dimensions and type: small random numbers
    for the float types, random blocks otherwise (a block's scale may be any
    value, so a quantised tensor may hold NaN; only loading is in question)."""
    block, size = TYPE_SIZES[ggml_type]
    n = int(np.prod(dims))
    rng = np.random.default_rng(seed)
    if ggml_type in (0, 1):
        return (rng.standard_normal(n) * 0.2).astype(np.float32 if ggml_type == 0 else np.float16).tobytes()
    return rng.integers(0, 256, (n + block - 1) // block * size, dtype=np.uint8).tobytes()


def aligned_at(alignment):
    """The model laid out at that alignment, with general.alignment saying so;
    its general.name padded so that the data does not start on a 32-byte
    boundary (when the alignment allows one that does not)."""
    layout = alignment if alignment in (1, 2, 4, 8, 16) else 32
    for pad in range(32):
        w = with_kv(writer(layout), "general.alignment", GGUFWriter.UINT32, alignment)
        with_kv(w, "general.name", GGUFWriter.STRING, "kyo-tiny-llama" + "-" * pad)
        head = len(w.to_bytes()) - sum(len(b) + w._pad(len(b)) for _, _, _, b in w.tensors)
        if layout == 32 or head % 32:
            return w.to_bytes()
    raise AssertionError("no padding leaves the data off a 32-byte boundary")


def hparam_mutants():
    for key, vtype, _, _ in writer().kv:
        if not key.startswith("llama."):
            continue
        values = FLOAT_EXTREMES if vtype == GGUFWriter.FLOAT32 else INT_EXTREMES
        for v in values:
            yield f"{key} = {v!r}", with_kv(writer(), key, vtype, v).to_bytes()


def token_mutants():
    w = writer()
    tokens = next(v for k, _, v, _ in w.kv if k == "tokenizer.ggml.tokens")
    types = next(v for k, _, v, _ in w.kv if k == "tokenizer.ggml.token_type")

    def tokens_as(new, new_types=None):
        w = with_kv(writer(), "tokenizer.ggml.tokens", GGUFWriter.ARRAY, new, GGUFWriter.STRING)
        return with_kv(w, "tokenizer.ggml.token_type", GGUFWriter.ARRAY,
                       types if new_types is None else new_types, GGUFWriter.INT32).to_bytes()

    yield "no tokens", tokens_as([], [])
    for at, text in ((len(tokens) - 1, b"\0"), (len(tokens) - 2, b"hi\0"), (len(tokens) - 3, b"hel\0lo")):
        yield f"token {at} = {text!r}", tokens_as(tokens[:at] + [text] + tokens[at + 1:])
    yield "a token repeated", tokens_as(tokens[:-1] + [tokens[-2]])
    yield "tokens as integers", with_kv(writer(), "tokenizer.ggml.tokens", GGUFWriter.ARRAY,
                                        list(range(len(tokens))), GGUFWriter.INT32).to_bytes()
    yield "token types as bytes", with_kv(writer(), "tokenizer.ggml.token_type", GGUFWriter.ARRAY,
                                          [1] * (4 * len(tokens)), GGUFWriter.UINT8).to_bytes()
    yield "scores as integers", with_kv(writer(), "tokenizer.ggml.scores", GGUFWriter.ARRAY,
                                        [0] * len(tokens), GGUFWriter.INT32).to_bytes()


def tensor_mutants(types=range(41)):
    for name, dims, t0, _ in writer().tensors:
        # data of the size the changed dimensions need, so that the reader's
        # layout checks pass and the loader meets the shape
        for j, d in enumerate(dims):
            for v in sorted({0, d + 1, max(d - 1, 1)} - {d}):
                new = list(dims)
                new[j] = v
                yield f"{name} {new}", with_tensor(writer(), name, dims=new, data=typed_data(new, t0)).to_bytes()
        new = dims + [1] * (3 - len(dims)) + [0]
        yield f"{name} {new}", with_tensor(writer(), name, dims=new, data=b"").to_bytes()
        for t in types:
            data = typed_data(dims, t) if t in TYPE_SIZES else None
            yield f"{name} as type {t}", with_tensor(writer(), name, ggml_type=t, data=data).to_bytes()


def alignment_mutants():
    for a in ALIGNMENTS:
        yield f"general.alignment = {a}", aligned_at(a)


def many_tensors(n):
    """The model with n more one-element tensors, which no llama layer uses."""
    w = writer()
    one = np.zeros(1, np.float32)
    for i in range(n):
        w.add_tensor(f"x.{i}", one)
    return w.to_bytes()


# ------------------------------------------------------------ vocabularies

# Tokenizer models, and the pre-tokenizers of a byte-level BPE vocabulary.
TOKENIZER_MODELS = ["llama", "bert", "gpt2", "t5", "rwkv", "plamo2", "gemma4", "hybriddna", "whitespace", "none",
                    "no_vocab", "", "kyo-unknown"]
PRE_TOKENIZERS = (
    "default minicpm5 llama3 llama-bpe falcon3 falcon-h1 pixtral midm-2.0 lfm2 jina-v5-nano deepseek-llm "
    "deepseek-coder deepseek-v3 youtu falcon mpt starcoder gpt-2 phi-2 jina-es jina-de gigachat jina-v2-es "
    "jina-v2-de a.x-4.0 mellum modern-bert jais-2 gemma4 granite-embed-multi-311m sarvam-moe jina-v1-en "
    "jina-v2-code roberta-bpe whitespace refact command-r qwen2 deepseek-r1-qwen kormo f2llmv2 qwen35 stablelm2 olmo "
    "dbrx smaug-bpe poro-chat glm4 chatglm-bpe viking jais tekken smollm codeshell bloom gpt3-finnish exaone "
    "exaone4 exaone-moe chameleon minerva-7b megrez gpt-4o llama4 kanana2 talkie granite-embed-multi-97m tiny_aya "
    "cohere2moe superbpe trillion granite-docling bailingmoe bailingmoe2 llada-moe seed-coder hunyuan "
    "hunyuan-dense joyai-llm kimi-k2 grok-2 afmoe minimax-m2 solar-open mellum2 kyo-unknown").split()
SPECIAL_KEYS = ["bos", "eos", "eot", "eom", "unknown", "seperator", "padding", "mask", "fim_pre", "fim_suf", "fim_mid",
                "fim_pad", "fim_rep", "fim_sep", "prefix", "suffix", "middle"]
FLAG_KEYS = ["add_bos_token", "add_eos_token", "add_sep_token", "add_space_prefix", "remove_extra_whitespaces",
             "normalizer.lowercase", "normalizer.strip_accents"]
# Text that takes a tokenizer through spaces, a byte without a token of its own,
# control and tab characters, the texts of special tokens and a byte that is not UTF-8.
VOCAB_PROMPT = b"Hello  world, h\xe2\x98\x83x\n\t<s></s>[UNK]<|endoftext|> \xff end"
VOCAB_ARGS = ["-p", VOCAB_PROMPT, "-n", "4", "-no-cnv", "--temp", "0", "-c", "256", "-t", "2"]
BYTE = 6


def _gpt2_bytes():
    """GPT-2's printable character of each byte."""
    keep = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    extra = iter(range(256, 512))
    return [chr(b) if b in keep else chr(next(extra)) for b in range(256)]


def _fields(model, tokens, types=None, scores=None, merges=None, ids=(), extra=()):
    W = GGUFWriter  # noqa: N806
    out = [("tokenizer.ggml.model", W.STRING, model, None),
           ("tokenizer.ggml.tokens", W.ARRAY, [t.encode() for t in tokens], W.STRING),
           ("tokenizer.ggml.token_type", W.ARRAY, types or [1] * len(tokens), W.INT32)]
    if scores is not None:
        out.append(("tokenizer.ggml.scores", W.ARRAY, scores, W.FLOAT32))
    if merges is not None:
        out.append(("tokenizer.ggml.merges", W.ARRAY, [m.encode() for m in merges], W.STRING))
    out += [(f"tokenizer.ggml.{k}_token_id", W.UINT32, v, None) for k, v in ids]
    return out + list(extra)


def vocabularies():
    """(name, tokenizer fields) of a small valid vocabulary of each kind."""
    hexes = ["<0x%02X>" % b for b in range(256)]
    spm = ["<unk>", "<s>", "</s>"] + hexes + ["\u2581", "\u2581Hello", "\u2581world", "\u2581h", "He", "llo"]
    yield "spm", _fields("llama", spm, [2, 3, 3] + [BYTE] * 256 + [1] * 6,
                         [0.0] * 259 + [-1.0, -2.0, -3.0, -4.0, -5.0, -6.0], ids=(("bos", 1), ("eos", 2), ("unknown", 0)))
    g = _gpt2_bytes()
    bpe = g + ["He", "ll", "llo", "Hello", "\u0120w", "or", "\u0120wor", "ld", "\u0120world", "<|endoftext|>"]
    yield "bpe", _fields("gpt2", bpe, [1] * (len(bpe) - 1) + [3], merges=[
        "H e", "l l", "ll o", "He llo", "\u0120 w", "o r", "\u0120w or", "l d", "\u0120wor ld"],
        ids=(("bos", len(bpe) - 1), ("eos", len(bpe) - 1)),
        extra=[("tokenizer.ggml.pre", GGUFWriter.STRING, "default", None)])
    wpm = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "\u2581hello", "\u2581world", "\u2581h", "x", "i", "\u2581,"]
    yield "wpm", _fields("bert", wpm, [3, 2, 3, 3, 3] + [1] * 6, ids=(
        ("padding", 0), ("unknown", 1), ("bos", 2), ("seperator", 3), ("mask", 4)))
    yield "ugm", llm_model.ugm_fields()
    yield "rwkv", llm_model.rwkv_fields()
    plamo = ["<|plamo:unk|>", "<|plamo:bos|>", "<|plamo:eos|>", "<|plamo:pad|>"] + hexes + ["Hello", " world", "h"]
    yield "plamo2", _fields("plamo2", plamo, [2, 3, 3, 3] + [BYTE] * 256 + [1] * 3, [0.0] * 260 + [-1.0, -2.0, -3.0])
    gemma = ["<pad>", "<eos>", "<bos>", "<unk>"] + hexes + ["\u2581", "H", "e", "l", "o", "He", "llo", "Hello"]
    yield "gemma4", _fields("gemma4", gemma, [3, 3, 3, 2] + [BYTE] * 256 + [1] * 8,
                            merges=["H e", "l l", "l lo", "He llo"], ids=(("padding", 0), ("eos", 1), ("bos", 2), ("unknown", 3)))


# The XOR-compressed double array of a charsmap: a root whose children lie past
# the array, and a root whose child 'H' is a leaf naming a replacement past the
# charsmap (entry: base << 10, leaf bit 8, the child's byte in bits 0-7).
NODE_PAST = [1000 << 10]
REPLACEMENT_PAST = [1 << 10, 0, 0x7FFFFFF0] + [0] * 70 + [((73 ^ 2) << 10) | (1 << 8) | ord("H")]
# the same child, naming a replacement at 0 that no NUL ends
REPLACEMENT_OPEN = [1 << 10, 0, 0] + [0] * 70 + [((73 ^ 2) << 10) | (1 << 8) | ord("H")]


def vocab_model(fields, *changes, drop=()):
    """The tiny model of these tokenizer fields as bytes, with (key, type, value[,
    element type]) changes and the keys in drop left out."""
    w = writer(vocab=[f for f in fields if f[0] not in drop])
    for change in changes:
        with_kv(w, *change)
    return w.to_bytes()


def tokens_without(fields, unwanted):
    """The tokenizer fields without the tokens unwanted(text, type) picks (their
    types and scores too)."""
    toks = llm_model.vocab_field(fields, "tokenizer.ggml.tokens")
    types = llm_model.vocab_field(fields, "tokenizer.ggml.token_type")
    keep = [i for i, t in enumerate(toks) if not unwanted(t, types[i])]
    per_token = ("tokenizer.ggml.tokens", "tokenizer.ggml.token_type", "tokenizer.ggml.scores")
    return [(k, t, [v[i] for i in keep] if k in per_token else v, e) for k, t, v, e in fields]


def vocab_mutants():
    """(what, bytes): the model with each small vocabulary, as is and with one
    tokenizer key changed, dropped or retyped, or a kind of token left out. Run
    with VOCAB_ARGS."""
    W = GGUFWriter  # noqa: N806
    changed, without = vocab_model, tokens_without
    for name, f in vocabularies():
        n = len(llm_model.vocab_field(f, "tokenizer.ggml.tokens"))
        yield f"{name} as is", changed(f)
        for m in TOKENIZER_MODELS:
            yield f"{name} read as tokenizer model {m!r}", changed(f, ("tokenizer.ggml.model", W.STRING, m))
        for k in SPECIAL_KEYS:
            key = f"tokenizer.ggml.{k}_token_id"
            yield f"{name} without {key}", changed(f, drop=(key,))
            for v in (0, n - 1, n, 0xFFFFFFFF):
                yield f"{name} {key} = {v}", changed(f, (key, W.UINT32, v))
            yield f"{name} {key} as i32 -1", changed(f, (key, W.INT32, -1))
        for k in FLAG_KEYS:
            for v in (False, True):
                yield f"{name} tokenizer.ggml.{k} = {v}", changed(f, (f"tokenizer.ggml.{k}", W.BOOL, v))
        for k, flag in (("bos", "add_bos_token"), ("eos", "add_eos_token"), ("seperator", "add_sep_token")):
            yield f"{name} adding {k} without its id", changed(f, (f"tokenizer.ggml.{flag}", W.BOOL, True),
                                                               drop=(f"tokenizer.ggml.{k}_token_id",))
        for key in ("tokenizer.ggml.merges", "tokenizer.ggml.precompiled_charsmap", "tokenizer.ggml.suppress_tokens",
                    "tokenizer.ggml.scores", "tokenizer.ggml.token_type"):
            yield f"{name} {key} as i32 [1, 2]", changed(f, (key, W.ARRAY, [1, 2], W.INT32))
            yield f"{name} {key} as u8 [1, 2]", changed(f, (key, W.ARRAY, [1, 2], W.UINT8))
            yield f"{name} {key} as a string", changed(f, (key, W.STRING, "a b"))
            yield f"{name} {key} empty", changed(f, (key, W.ARRAY, [], W.INT32))
        yield f"{name} suppressing tokens past the list", changed(
            f, ("tokenizer.ggml.suppress_tokens", W.ARRAY, [-1, n, 0x7FFFFFFF], W.INT32))
        yield f"{name} without byte tokens", changed(without(f, lambda t, k: k == BYTE or t.startswith(b"\\x")))
        yield f"{name} without newline tokens", changed(without(f, lambda t, k: t in (b"<0x0A>", b"\\x0a", b"\n",
                                                                                           b"\xc4\x8a")))
        for k in (BYTE, 2, 3, 4, 5, 0, 99):
            yield f"{name} every token of type {k}", changed(f, ("tokenizer.ggml.token_type", W.ARRAY, [k] * n, W.INT32))
        yield f"{name} tokenizer.ggml.token_type_count = 0xFFFFFFFF", changed(
            f, ("tokenizer.ggml.token_type_count", W.UINT32, 0xFFFFFFFF))
        yield f"{name} a 64 KiB token", changed(f, ("tokenizer.ggml.tokens", W.ARRAY, llm_model.vocab_field(
            f, "tokenizer.ggml.tokens")[:-1] + [b"H" * 65536], W.STRING))
    bpe = dict(vocabularies())["bpe"]
    for pre in PRE_TOKENIZERS:
        yield f"bpe with pre-tokenizer {pre}", changed(bpe, ("tokenizer.ggml.pre", W.STRING, pre))
    for merges in ([], ["a"], [" a b"], ["\u0120 \u0120"], ["H e"] * 3, ["H  e"], ["Hello world"]):
        yield f"bpe merges {merges}", changed(bpe, ("tokenizer.ggml.merges", W.ARRAY, [m.encode() for m in merges],
                                                    W.STRING))
    ugm = llm_model.ugm_fields()
    for label, data in (("0 bytes", b""), ("1 byte", b"\1"), ("3 bytes", b"\1\2\3"), ("4 bytes", b"\4\0\0\0"),
                        ("a blob past its end", struct.pack("<I", 64) + b"\0" * 8)):
        yield f"ugm charsmap of {label}", changed(ugm, ("tokenizer.ggml.precompiled_charsmap", W.ARRAY, list(data),
                                                        W.UINT8))
    for label, entries, rest in (("a node past its array", NODE_PAST, b"x\0"),
                                 ("a replacement past its end", REPLACEMENT_PAST, b"x\0"),
                                 ("a replacement no NUL ends", REPLACEMENT_OPEN, b"xyz")):
        yield f"ugm charsmap: {label}", changed(ugm, charsmap(entries, rest))


def charsmap(entries, replacements):
    """The precompiled charsmap key (as a change for with_kv) of these XOR-compressed
    double-array entries (32-bit each) and replacement bytes."""
    blob = struct.pack(f"<{len(entries)}I", *entries)
    data = struct.pack("<I", len(blob)) + blob + replacements
    return "tokenizer.ggml.precompiled_charsmap", GGUFWriter.ARRAY, list(data), GGUFWriter.UINT8


def mutants():
    """(kind, what, bytes) of every variant."""
    for kind, gen in (("hparam", hparam_mutants), ("tokens", token_mutants), ("tensor", tensor_mutants),
                      ("alignment", alignment_mutants), ("vocab", vocab_mutants)):
        for what, data in gen():
            yield kind, what, data


# ------------------------------------------------------------ running

# Log lines: time, level, text.
LOG_LINE = re.compile(r"^\d+\.\d+\.\d+\.\d+ ([A-Z]) (.*)$")
LOAD_FAILED = "llama_model_load: error loading model: "
ARGS = ["-p", "hi", "-n", "2", "--temp", "0", "-c", "256", "-t", "2", "--no-warmup"]


def run_completion(program, path, timeout=60, memory=4 << 30, args=ARGS, env=None):
    """(outcome, line) of llama-completion on the model at path, under an
    address-space cap: outcome "loaded" (status 0), "refused" (a failure
    status after the loader's error line; line is the first error line, the
    reason), "failed" (a failure status and an error line, but not the
    loader's), "refused without a reason", "signal NAME" or "hang"."""
    e = cpu_only(OMP_NUM_THREADS="2")
    e.pop("GGML_BACKEND_PATH", None)
    e.update(env or {})
    cmd = ["prlimit", f"--as={memory}", "--", program, "-m", path] + args
    # a session of its own, so that a hang ends with every process it started
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e, stdin=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        _, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        return "hang", ""
    lines = err.decode("utf-8", "replace").splitlines()
    errors = [m.group(2) for m in map(LOG_LINE.match, lines) if m and m.group(1) == "E"]
    if p.returncode < 0:
        return f"signal {signal.Signals(-p.returncode).name}", lines[-1] if lines else ""
    if p.returncode == 0:
        return "loaded", ""
    if any(l.startswith(LOAD_FAILED) for l in errors):
        return "refused", errors[0]
    return ("failed", errors[0]) if errors else ("refused without a reason", lines[-1] if lines else "")


# A load of a model file followed by a decode of "Hello", in each tool.
TOOL_ARGS = {
    "llama-completion": ["-p", "Hello", "-n", "4", "-no-cnv", "--temp", "0", "-t", "1", "--no-warmup"],
    "llama-cli": ["-n", "4", "--temp", "0", "-t", "1"],
    "llama-server": ["-t", "1", "--host", "127.0.0.1", "-np", "1"],
}
# The reason of a refusal that is the address-space cap, not the file.
MEMORY_CAP = re.compile(r"bad_alloc|failed to allocate|unable to allocate|cannot allocate|out of memory", re.I)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _outcome(rc, err, answered):
    lines = err.decode("utf-8", "replace").splitlines()
    errors = [m.group(2) for m in map(LOG_LINE.match, lines) if m and m.group(1) == "E"]
    if rc is not None and rc < 0 and rc != -signal.SIGKILL:
        said = [l for l in lines if "GGML_ASSERT" in l or "GGML_ABORT" in l or "error" in l.lower()]
        return f"signal {signal.Signals(-rc).name}", (said or lines or [""])[-1]
    if answered:
        return "loaded", ""
    if any(MEMORY_CAP.search(l) for l in errors):
        return "memory cap", next(l for l in errors if MEMORY_CAP.search(l))
    if any(l.startswith(LOAD_FAILED) for l in errors):
        return "refused", next(l for l in errors if l.startswith(LOAD_FAILED))
    return ("failed", errors[0]) if errors else ("refused without a reason", lines[-1] if lines else "")


def _server(cmd, env, timeout, request=("/completion", {"prompt": "Hello", "n_predict": 4, "temperature": 0})):
    """(status or "hang", stderr, answered, error answer or None) of llama-server
    answering one request (path, JSON body)."""
    port = _free_port()
    cmd = cmd + ["--port", str(port)]
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env,
                         start_new_session=True)
    err = []
    reader = threading.Thread(target=lambda: err.append(p.stderr.read()), daemon=True)
    reader.start()
    http = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback, never a proxy
    deadline = time.monotonic() + timeout
    answered, refusal = False, None
    try:
        while time.monotonic() < deadline and p.poll() is None:
            try:
                with http.open(f"http://127.0.0.1:{port}/health", timeout=5) as r:
                    if r.status == 200:
                        break
            except (urllib.error.URLError, OSError):
                time.sleep(0.1)
        if p.poll() is None and time.monotonic() < deadline:
            req = urllib.request.Request(f"http://127.0.0.1:{port}{request[0]}", data=json.dumps(request[1]).encode(),
                                         headers={"Content-Type": "application/json"})
            try:
                with http.open(req, timeout=max(deadline - time.monotonic(), 1)) as r:
                    answered = r.status == 200 and bool(json.loads(r.read()))
            except urllib.error.HTTPError as e:
                # an answer that is an error, with its reason
                refusal = f"HTTP {e.code}: {e.read().decode('utf-8', 'replace')[:300]}"
            except (urllib.error.URLError, OSError, ValueError):
                pass
        if not answered and refusal is None:
            # no answer: a server that is ending (a signal) is given a moment to end
            try:
                p.wait(timeout=max(min(deadline - time.monotonic(), 10), 1))
            except subprocess.TimeoutExpired:
                pass
        hung = p.poll() is None and not answered and refusal is None
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        reader.join()
    return ("hang" if hung else p.returncode), b"".join(err), answered, refusal


def run_tool(bin_dir, tool, path, ctx=None, timeout=60, memory=3 << 30, extra=(), request=None):
    """(outcome, line) of a load of the model at path and a decode of "Hello"
    in tool (llama-completion, llama-cli with the text on its input, or
    llama-server answering one request), under an address-space cap, with
    -c ctx or the file's own context: "loaded", "refused" (the loader's
    reason), "failed" (another error line), "memory cap" (an allocation the
    cap refused), "refused without a reason", "signal NAME" or "hang".
    extra: more arguments; request: llama-server's request (path, JSON body)
    instead of a completion of "Hello"."""
    e = cpu_only(OMP_NUM_THREADS="1")
    e.pop("GGML_BACKEND_PATH", None)
    cmd = ["prlimit", f"--as={memory}", "--", os.path.join(bin_dir, tool), "-m", path] + TOOL_ARGS[tool]
    cmd += (["-c", str(ctx)] if ctx else []) + list(extra)
    if tool == "llama-server":
        rc, err, answered, refusal = _server(cmd, e, timeout, *([request] if request else []))
        if rc == "hang":
            return "hang", ""
        if refusal is not None and rc == -signal.SIGKILL:
            return "failed", refusal
        return _outcome(rc, err, answered)
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e, start_new_session=True,
                         stdin=subprocess.PIPE if tool == "llama-cli" else subprocess.DEVNULL)
    try:
        _, err = p.communicate(b"Hello\n" if tool == "llama-cli" else None, timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        return "hang", ""
    return _outcome(p.returncode, err, p.returncode == 0)
