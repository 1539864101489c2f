"""Model files that llama-completion (and llama-cli and llama-server) must
refuse with the loader's reason on a line and a failure status: no signal,
no hang.

    hostile_models_test.py --bin-dir DIR --vocab LLAMA-BPE.gguf --fail-alloc PRELOAD

Each case is the tiny model (llm_mutants) with one fault. --fail-alloc is the
preload (fail_aligned_alloc.c) that makes large aligned allocations fail.
"""
import argparse
import os
import socket
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import llm_model  # noqa: E402
import llm_mutants as lm  # noqa: E402
from gguf_writer import GGUFWriter as W  # noqa: E402

EPS = "llama.attention.layer_norm_rms_epsilon"
NO_KERNEL = "no device can compute MUL_MAT with tensor 'blk.0.ffn_up.weight' of type "


def kv(key, vtype, value, elem=None, vocab=None):
    return lm.with_kv(lm.writer(vocab=vocab), key, vtype, value, elem).to_bytes()


def tensor(name, **change):
    return lm.with_tensor(lm.writer(), name, **change).to_bytes()


def typed(name, t):
    dims = next(d for n, d, _, _ in lm.writer().tensors if n == name)
    return tensor(name, ggml_type=t, data=lm.typed_data(dims, t))


def tokens(vocab, change):
    """The model of that vocabulary with its token list changed by change(list)."""
    w = lm.writer(vocab=vocab)
    old = next(v for k, _, v, _ in w.kv if k == "tokenizer.ggml.tokens")
    return lm.with_kv(w, "tokenizer.ggml.tokens", W.ARRAY, change(list(old)), W.STRING).to_bytes()


def duplicate_key():
    w = lm.writer()
    w.kv.append(("llama.block_count", W.UINT32, 1, None))
    return w.to_bytes()


def duplicate_tensor():
    w = lm.writer()
    w.add_tensor("output_norm.weight", np.ones(32, np.float32))
    return w.to_bytes()


def cases(vocab):
    """(label, file bytes, text the reason line must hold)."""
    yield "block count 0", kv("llama.block_count", W.UINT32, 0), "the block count is 0"
    for v in (float("nan"), float("-inf"), -1.0):
        yield f"rms epsilon {v}", kv(EPS, W.FLOAT32, v), f"{EPS} is "
    yield "no tokens", tokens(vocab, lambda t: []), "tokenizer.ggml.tokens holds 0 tokens"
    yield "a token holding NUL", tokens(vocab, lambda t: t[:-1] + [b"kyo\0tail"]), "holds a NUL byte at byte 3"
    yield "two tokens of one text", tokens(vocab, lambda t: t[:-1] + [t[-2]]), "has the same text as token"
    emb = next(d for n, d, _, _ in lm.writer().tensors if n == "token_embd.weight")
    # no elements, so no data: the file's layout stays sound
    yield "token_embd.weight [.., 1, 0]", tensor("token_embd.weight", dims=emb + [1, 0], data=b""), "has wrong shape"
    yield "ffn_up [0, 64]", tensor("blk.0.ffn_up.weight", dims=[0, 64], data=b""), "has wrong shape"
    yield "ffn_up [32, 64, 1, 0]", tensor("blk.0.ffn_up.weight", dims=[32, 64, 1, 0], data=b""), "has wrong shape"
    yield "ffn_up of type I8", typed("blk.0.ffn_up.weight", lm.I8), NO_KERNEL + "i8"
    yield "ffn_up of type I32", typed("blk.0.ffn_up.weight", lm.I32), NO_KERNEL + "i32"
    yield "token_embd of type I32", typed("token_embd.weight", lm.I32), \
        "no device can compute GET_ROWS with tensor 'token_embd.weight' of type i32"
    yield "general.alignment 8", lm.aligned_at(8), "not a multiple of the 32 bytes that buffer type"
    yield "a key twice", duplicate_key(), "duplicate key 'llama.block_count'"
    yield "a tensor name twice", duplicate_tensor(), "duplicate tensor name 'output_norm.weight'"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def other_tools():
    """(program, its arguments): the other tools that load a model, each run to
    answer at once (their own warm-up decodes)."""
    yield "llama-cli", ["-p", "hi", "-n", "1", "-c", "256", "-t", "2"]
    yield "llama-server", ["--host", "127.0.0.1", "--port", str(free_port()), "-c", "256", "-t", "2"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--vocab", required=True, help="the llama-bpe vocabulary of the pinned tree")
    ap.add_argument("--fail-alloc", required=True)
    a = ap.parse_args()
    program = os.path.join(a.bin_dir, "llama-completion")
    vocab = llm_model._read_vocab(a.vocab)
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.gguf")
        with open(path, "wb") as f:
            f.write(lm.writer().to_bytes())
        outcome, line = lm.run_completion(program, path)
        if outcome != "loaded":
            failures.append(f"the valid model: {outcome} {line}")
        for label, data, reason in cases(vocab):
            with open(path, "wb") as f:
                f.write(data)
            outcome, line = lm.run_completion(program, path)
            ok = outcome == "refused" and reason in line
            print(("ok  " if ok else "FAIL") + f" {label}: {outcome}: {line}")
            if not ok:
                failures.append(label)
        for name, args in other_tools():
            for label, data, reason in (("block count 0", kv("llama.block_count", W.UINT32, 0), "the block count is 0"),
                                        ("ffn_up of type I8", typed("blk.0.ffn_up.weight", lm.I8), NO_KERNEL + "i8")):
                with open(path, "wb") as f:
                    f.write(data)
                outcome, line = lm.run_completion(os.path.join(a.bin_dir, name), path, timeout=120, args=args)
                ok = outcome == "refused" and reason in line
                print(("ok  " if ok else "FAIL") + f" {name}, {label}: {outcome}: {line}")
                if not ok:
                    failures.append(f"{name}, {label}")
        # A context for the tensors of a file that cannot be allocated: a reason, not an abort.
        with open(path, "wb") as f:
            f.write(lm.many_tensors(100000))
        outcome, line = lm.run_completion(program, path, env={"LD_PRELOAD": a.fail_alloc,
                                                               "KYO_FAIL_ALIGNED_ALLOC_FROM": str(16 << 20)})
        ok = outcome == "refused" and "insufficient memory" in line
        print(("ok  " if ok else "FAIL") + f" no memory for the tensor context: {outcome}: {line}")
        if not ok:
            failures.append("no memory for the tensor context")
    if failures:
        print("FAILED:", ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
