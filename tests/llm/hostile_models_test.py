"""Model files that llama-completion (and llama-cli and llama-server) must
refuse with the loader's reason on a line and a failure status: no signal,
no hang.

    hostile_models_test.py --bin-dir DIR --vocab LLAMA-BPE.gguf --fail-alloc PRELOAD --maker LLM_MODEL_MAKER

Each case is the tiny model (llm_mutants) with one fault. --fail-alloc is the
preload (fail_aligned_alloc.c) that makes large aligned allocations fail.
The graph cases are tiny models of other architectures (llm_archs) whose
tensors have the shapes the changed key asks for, made by --maker: only the
graph's own requirement is broken. Valid files beside them must load and
decode, with the file's own context and with -c: among them the layouts the
converter writes (per-layer key-value heads of 0 on recurrent layers, partial
rope, rope keys of models without rope). The guard cases are files whose
graph asserts while it is built: each ends in a failed load, context or
decode with ggml's reason, never a signal.
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import llm_archs as la  # noqa: E402
import llm_model  # noqa: E402
import llm_mutants as lm  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "corpus"))
import gguf_edit as ge  # noqa: E402
from gguf_writer import GGUFWriter as W  # noqa: E402
from cpu_only import cpu_only  # noqa: E402
from engine_threads import side_by_side  # noqa: E402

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
    # every tensor of the shape those head counts give: only the division is broken
    yield "3 key-value heads for 4 heads", llm_model.build_model(
        llm_model.rwkv_fields(), llm_model.CHAT_TEMPLATE, dims=dict(llm_model.DIMS, n_head_kv=3)).to_bytes(), \
        "the key-value head count (3) must divide the head count (4) in layer 0"
    yield "a key twice", duplicate_key(), "duplicate key 'llama.block_count'"
    yield "a tensor name twice", duplicate_tensor(), "duplicate tensor name 'output_norm.weight'"


def valid_cases():
    """(label, file bytes): files that hold nothing the model cannot use."""
    # a key the llama architecture does not read, at a value its reader would
    # take and at one it would refuse: neither is looked at
    for v in (1e-5, float("nan"), 0.0):
        yield f"llama.attention.layer_norm_epsilon = {v}", kv("llama.attention.layer_norm_epsilon", W.FLOAT32, v)
    # a training context shorter than a batch: the batch is sized from the context made
    for n in (1, 2, 4):
        yield f"llama.context_length = {n}", kv("llama.context_length", W.UINT32, n)


# (architecture, key, value, text the reason line must hold): one key of the
# tiny model changed, its tensors made to match
GRAPH_CASES = [
    ("llama", "embedding_length", 254, "the rope dimension count (127) is odd"),
    ("gemma2", "attention.sliding_window_pattern", 1, "the sliding-window pattern leaves no layer with a sliding window"),
    ("llama4", "attention.sliding_window", 0, "the attention temperature is not set"),
    ("llama4", "block_count", 2, "this architecture needs at least 4 blocks"),
    ("gpt2", "attention.head_count", 0, "the first layer has no attention head"),
    ("phi3", "attention.head_count", 0, "the first layer has no attention head"),
    ("lfm2", "attention.head_count_kv", [2, 2], "a hybrid model needs at least one recurrent layer"),
    ("jamba", "attention.head_count_kv", [2, 2], "a hybrid model needs at least one recurrent layer"),
    ("jamba", "ssm.inner_size", 256, "the inner size must be twice the embedding length"),
    ("bert", "pooling_type", 1048576, "unknown pooling type 1048576"),
    ("rwkv6", "wkv.head_size", 0, "the embedding length must be a multiple of the WKV head size"),
    ("rwkv6", "embedding_length", 128, "the key-value head count must divide the WKV head count"),
    ("qwen35", "ssm.state_size", 7, "the inner size must be the time step rank times the state size"),
    ("qwen35moe", "embedding_length", 4, "the rope sections are more than the rope dimension count"),
    ("olmoe", "attention.head_count", 4, "this architecture needs as many key-value heads as heads"),
    ("qwen3next", "full_attention_interval", 1048576, "a hybrid model needs at least one attention layer"),
    ("mamba2", "ssm.group_count", 8, "the SSM groups must divide the inner size and the heads"),
    ("plamo2", "ssm.inner_size", 7, "the time step rank must divide the inner size"),
    ("lfm2moe", "expert_gating_func", 0, "the expert gating function is none"),
    ("kimi-linear", "attention.value_length_mla", 0, "the MLA key and value lengths must be given together"),
    # fused weights of queries only: the attention would divide its heads by no key-value head
    ("mpt", "attention.head_count_kv", 0, "has 2 attention heads and no key-value head"),
]


# (architecture, keys changed): files the converter writes, or that hold keys
# the architecture never reads, each loaded and decoded like the base file
VALID_ARCH_CASES = [
    # a hybrid's key-value heads per layer, 0 for each recurrent layer, beside one head count for all
    ("lfm2", {"attention.head_count": 2, "attention.head_count_kv": [2, 0]}),
    ("jamba", {"attention.head_count": 2, "attention.head_count_kv": [2, 0]}),
    ("granitehybrid", {"attention.head_count": 2, "attention.head_count_kv": [2, 0]}),
    ("plamo2", {"attention.head_count": 2, "attention.head_count_kv": [2, 0]}),
    # Nemotron-NAS: a layer of linear attention (no key-value heads) and one of none
    ("deci", {"attention.head_count": [2, 2], "attention.head_count_kv": [2, 0]}),
    ("deci", {"attention.head_count": [2, 0], "attention.head_count_kv": [2, 0]}),
    # partial rope: the converter writes rotary_dim, half the head
    ("minimax-m2", {"rope.dimension_count": 64}),
    # rope keys of models without rope, and a head count a model without attention ignores
    ("mamba", {"rope.freq_base": 0.0, "rope.scaling.factor": -1.0, "attention.head_count": 0}),
    ("mamba", {"embedding_length": 254, "ssm.inner_size": 508}),
    ("mamba2", {"rope.freq_base": 0.0}),
    ("rwkv6", {"rope.freq_base": 0.0}),
    ("bloom", {"rope.freq_base": 0.0, "rope.scaling.factor": -1.0}),
    ("gpt2", {"rope.freq_base": 0.0}),
    ("jamba", {"rope.freq_base": 0.0}),
    ("bert", {"rope.freq_base": 0.0, "rope.scaling.factor": 0.0}),
    # a sliding window of 0 tokens: the release decodes it (each token attends nothing of its window)
    ("gemma2", {"attention.sliding_window": 0}),
]

# (architecture, keys changed, text the reason line must hold): files made
# consistent by the runtime itself that a builder cannot take; each ends in a
# refusal, a failed context or a failed decode with that reason (a reason of
# None: it loads and decodes), never a signal. An assertion while a graph is
# built names ggml's file and line; head sizes and counts that the weights or
# the memory do not take name their keys (HEADS_64: weights made for heads of
# 128 values in a file that says 64).
HEADS_64 = "layer 0's weights make queries, keys and values of 256, 128 and 128, where {}.attention.head_count and "
GUARD_CASES = [
    ("gemma", {"attention.key_length": 8},
     "layer 0's weights make queries, keys and values of 16, 16 and 256, where gemma.attention.head_count and "),
    ("phi3", {"attention.key_length": 64, "attention.value_length": 64}, HEADS_64.format("phi3")),
    ("bloom", {"attention.key_length": 64, "attention.value_length": 64}, "GGML_ASSERT("),
    ("gpt2", {"attention.key_length": 64, "attention.value_length": 64}, "GGML_ASSERT("),
    ("bert", {"attention.key_length": 64, "attention.value_length": 64}, HEADS_64.format("bert")),
    ("grok", {"attention.key_length": 64, "attention.value_length": 64}, HEADS_64.format("grok")),
    ("jamba", {"attention.key_length": 64, "attention.value_length": 64}, HEADS_64.format("jamba")),
    ("lfm2", {"attention.key_length": 64, "attention.value_length": 64}, HEADS_64.format("lfm2")),
    ("qwen2moe", {"attention.key_length": 64, "attention.value_length": 64}, HEADS_64.format("qwen2moe")),
    ("rwkv6", {"attention.head_count": 13, "attention.head_count_kv": 1}, "GGML_ASSERT("),
    ("qwen3next", {"full_attention_interval": 0}, "the full attention interval is 0"),
    ("qwen2vl", {"rope.dimension_sections": [0, 0, 0, 0]}, "the rope sections are all 0"),
    ("gpt-oss", {"rope.dimension_count": 2}, "layer 0's keys are 4 wide, where gpt-oss.attention.key_length and "),
    ("rwkv6", {"context_length": 0x7FFFFFFF}, None),
    ("mamba", {"context_length": 0x7FFFFFFF}, None),
    # the decode's mask of a window wider than any memory: an allocation that fails the decode
    ("lfm2", {"attention.sliding_window": 1 << 30}, "process_ubatch: cannot set the graph's inputs: std::bad_alloc"),
    ("qwen3vl", {"n_deepstack_layers": 4}, None),
    ("qwen2", {"rope.dimension_count": 64}, "GGML_ASSERT(n_embd_head == n_rot) failed"),
    ("phi2", {"attention.key_length": 64},
     "phi2.attention.key_length (64) differs from phi2.attention.value_length (128)"),
    ("llama", {"attention.head_count_kv": [2, 1]},
     "layer 1's keys are 256 wide, where llama.attention.key_length and llama.attention.head_count_kv give 128"),
    ("qwen2", {"embedding_length": 255}, "the rope dimension count (127) is odd"),
    # an MLA key cache of another width than the key the graph stores
    ("mistral4", {"attention.key_length": 288},
     "layer 0's keys are 576 wide, where mistral4.attention.key_length and "),
    # an assertion while the hyperparameters are read, which no check of ours makes first: a failed load
    ("bailingmoe2", {"nextn_predict_layers": 2}, "GGML_ASSERT(hparams.n_layer_nextn < hparams.n_layer_all"),
]


BASES_MADE = threading.Lock()
BASE_LOCKS = {}  # architecture: the lock of its base file


def arch_file(maker, tmp, arch, key=None, value=None, changes=None, folder=None):
    """The tiny model of arch (with key changed, or each key of changes) as a
    file, its tensors made to match: an int is a UINT32, a float a FLOAT32, a
    list an array of UINT32. The base file is made once in tmp; a changed
    file is written in folder (default: tmp)."""
    w = la.base_keys(arch)
    base = os.path.join(tmp, arch + ".gguf")
    with BASES_MADE:
        lock = BASE_LOCKS.setdefault(base, threading.Lock())
    with lock:
        if not os.path.exists(base) and la.make(maker, w.to_bytes(), base) != "made":
            raise RuntimeError(f"the tiny {arch} model could not be made")
    changes = dict(changes or {})
    if key is not None:
        changes[key] = value
    if not changes:
        return base
    for k, v in changes.items():
        if isinstance(v, list):
            la.with_kv(w, f"{arch}.{k}", W.ARRAY, v, W.UINT32)
        else:
            la.with_kv(w, f"{arch}.{k}", W.FLOAT32 if isinstance(v, float) else W.UINT32, v, None)
    path = os.path.join(folder or tmp, "changed.gguf")
    made = la.make(maker, w.to_bytes(), path, base=base)
    if made == "no tensors":
        # refused before any tensor was made: the changed keys with the base model's tensors
        made = la.make(maker, w.to_bytes(), path, base=base, base_only=True)
    if made not in ("made", "refused", "base tensors"):
        raise RuntimeError(f"the {arch} model with {changes} could not be made: {made}")
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def other_tools():
    """(program, its arguments): the other tools that load a model, each run to
    answer at once (their own warm-up decodes)."""
    yield "llama-cli", ["-p", "hi", "-n", "1", "-c", "256", "-t", "2"]
    yield "llama-server", ["--host", "127.0.0.1", "--port", str(free_port()), "-c", "256", "-t", "2"]


def result(ok, what, outcome, line, failure=None):
    """One checked run: (ok, the line printed, the name it fails under)."""
    return ok, ("ok  " if ok else "FAIL") + f" {what}: {outcome}: {line}", failure or what


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--vocab", required=True, help="the llama-bpe vocabulary of the pinned tree")
    ap.add_argument("--fail-alloc", required=True)
    ap.add_argument("--maker", required=True, help="llm_model_maker")
    ap.add_argument("--guard-sequence", help="llm_guard_sequence (guard_sequence.c)")
    a = ap.parse_args()
    program = os.path.join(a.bin_dir, "llama-completion")
    vocab = llm_model._read_vocab(a.vocab)
    # Each job writes its files in a folder of its own and returns its checked runs; the tiny
    # models of the architectures are made once, in tmp. Two jobs run side by side.
    jobs = []

    def job(fn):
        jobs.append(fn)
        return fn

    def written(folder, data, name="model.gguf"):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    @job
    def the_valid_model(folder, tmp):
        outcome, line = lm.run_completion(program, written(folder, lm.writer().to_bytes()))
        return [result(outcome == "loaded", "the valid model", outcome, line)]

    for label, data, reason in cases(vocab):
        @job
        def refused(folder, tmp, label=label, data=data, reason=reason):
            outcome, line = lm.run_completion(program, written(folder, data))
            return [result(outcome == "refused" and reason in line, label, outcome, line)]

    for label, data in valid_cases():
        @job
        def valid(folder, tmp, label=label, data=data):
            path = written(folder, data)
            runs = []
            for ctx in (None, 256):
                outcome, line = lm.run_tool(a.bin_dir, "llama-completion", path, ctx=ctx)
                runs.append(result(outcome == "loaded", f"valid, {label}, -c {ctx}", outcome, line,
                                   f"valid {label} -c {ctx}"))
            return runs

    # the base file of each architecture the graph cases change loads and decodes in every tool
    for arch in sorted({c[0] for c in GRAPH_CASES}):
        for tool in ("llama-completion", "llama-cli", "llama-server"):
            @job
            def base(folder, tmp, arch=arch, tool=tool):
                # the server serves an embedding model's embeddings, not completions
                embed = dict(extra=["--embedding"], request=("/embedding", {"content": "Hello"})) \
                    if (arch, tool) == ("bert", "llama-server") else {}
                outcome, line = lm.run_tool(a.bin_dir, tool, arch_file(a.maker, tmp, arch), timeout=120, **embed)
                # an embedding model has no logits to chat with: llama-cli ends its turn with that
                # reason and a failure status, never a signal
                ok = outcome == "loaded" if (arch, tool) != ("bert", "llama-cli") else \
                    outcome == "failed" and "logits" in line
                return [result(ok, f"valid, the tiny {arch} model, {tool}", outcome, line, f"valid {arch} {tool}")]

    for arch, key, value, reason in GRAPH_CASES:
        @job
        def graph(folder, tmp, arch=arch, key=key, value=value, reason=reason):
            changed = arch_file(a.maker, tmp, arch, key, value, folder=folder)
            runs = []
            for ctx in (None, 256):
                outcome, line = lm.run_tool(a.bin_dir, "llama-completion", changed, ctx=ctx)
                runs.append(result(outcome == "refused" and reason in line, f"{arch}.{key} = {value}, -c {ctx}",
                                   outcome, line, f"{arch}.{key} = {value} -c {ctx}"))
            return runs

    for arch, changes in VALID_ARCH_CASES:
        @job
        def valid_arch(folder, tmp, arch=arch, changes=changes):
            changed = arch_file(a.maker, tmp, arch, changes=changes, folder=folder)
            runs = []
            for ctx in (None, 256):
                outcome, line = lm.run_tool(a.bin_dir, "llama-completion", changed, ctx=ctx)
                runs.append(result(outcome == "loaded", f"valid, {arch} {changes}, -c {ctx}", outcome, line,
                                   f"valid {arch} {changes} -c {ctx}"))
            return runs

    for arch, changes, reason in GUARD_CASES:
        @job
        def guard(folder, tmp, arch=arch, changes=changes, reason=reason):
            changed = arch_file(a.maker, tmp, arch, changes=changes, folder=folder)
            runs = []
            for ctx in (None, 256):
                outcome, line = lm.run_tool(a.bin_dir, "llama-completion", changed, ctx=ctx)
                ok = outcome == "loaded" if reason is None else \
                    outcome in ("refused", "failed", "memory cap") and reason in line
                runs.append(result(ok, f"{arch} {changes}, -c {ctx}", outcome, line, f"{arch} {changes} -c {ctx}"))
            return runs

    # assertions on a thread that already computed graphs: a decode and a load, each failed with
    # ggml's line, and the valid model decodes on
    if a.guard_sequence:
        @job
        def guard_sequence(folder, tmp):
            valid = written(folder, lm.writer().to_bytes(), "valid.gguf")
            p = subprocess.run([a.guard_sequence, os.path.join(a.bin_dir, "libkyo-runtime-c.so"), valid,
                                arch_file(a.maker, tmp, "t5"),
                                arch_file(a.maker, tmp, "bailingmoe2", changes={"nextn_predict_layers": 2},
                                          folder=folder)],
                               capture_output=True, text=True, timeout=300, env=cpu_only())
            asserted = [line for line in p.stderr.splitlines() if "GGML_ASSERT(" in line]
            return [result(p.returncode == 0 and len(asserted) == 2, "assertions after a computed graph",
                           f"status {p.returncode}",
                           "; ".join(p.stdout.strip().splitlines()) + f"; {len(asserted)} assertion lines")]

    # an RWKV-6 Qwen2 model the runtime makes with its optional time_mix_first (so not a
    # QRWKV one) but without the time_mix_ln such a layer needs: refused as it is made
    @job
    def rwkv6qwen2(folder, tmp):
        keys = written(folder, la.base_keys("rwkv6qwen2").to_bytes(), "keys.gguf")
        p = subprocess.run([a.maker, keys, os.path.join(folder, "model.gguf")], capture_output=True, text=True,
                           env=cpu_only())
        ok = p.returncode == 2 and "has a time_mix_first tensor but no time_mix_ln" in p.stderr
        return [result(ok, "rwkv6qwen2 with time_mix_first", f"status {p.returncode}",
                       (p.stderr.strip().splitlines() or [""])[0])]

    # an embedding model whose hyperparameters give outputs wider than its graph's: the
    # embedding request fails with a line instead of reading past the output tensor
    @job
    def bert_output_width(folder, tmp):
        outcome, line = lm.run_tool(a.bin_dir, "llama-server",
                                    arch_file(a.maker, tmp, "bert", "embedding_length_out", 512, folder=folder),
                                    extra=["--embedding"], request=("/embedding", {"content": "Hello"}), timeout=120)
        return [result(outcome == "failed" and line.startswith("HTTP 500"), "bert.embedding_length_out = 512, /embedding",
                       outcome, line, "bert output width")]

    # every BERT-family builder adds the first row of its token types: a table of F16 or BF16 (the
    # converter's F16 of Nomic-BERT) is added as F32, and the embedding answered
    for arch in ("bert", "nomic-bert", "nomic-bert-moe", "jina-bert-v2"):
        for gtype, tname in ((ge.F16, "F16"), (ge.BF16, "BF16")):
            @job
            def token_types(folder, tmp, arch=arch, gtype=gtype, tname=tname):
                w = ge.read(arch_file(a.maker, tmp, arch))
                ge.retype(w, "token_types.weight", gtype)
                path = os.path.join(folder, "model.gguf")
                w.write(path)
                outcome, line = lm.run_tool(a.bin_dir, "llama-server", path, extra=["--embedding"],
                                            request=("/embedding", {"content": "Hello"}), timeout=120)
                return [result(outcome == "loaded", f"{arch} with token types of {tname}, /embedding", outcome, line,
                               f"{arch} token types {tname}")]

    # a model of learned positions asked for a position past them: the decode fails with a line
    @job
    def gpt2_past_its_positions(folder, tmp):
        path = written(folder, open(arch_file(a.maker, tmp, "gpt2", "context_length", 4, folder=folder), "rb").read())
        outcome, line = lm.run_completion(program, path, args=["-p", "Hello hi Hello hi Hello", "-n", "2", "-no-cnv",
                                                                "-t", "1", "--no-warmup"])
        ok = outcome == "failed" and "position 4 is past the 4 positions the model has embeddings for" in line
        return [result(ok, "gpt2.context_length = 4, a longer prompt", outcome, line, "gpt2 past its positions")]

    for name, _ in other_tools():
        for label, data, reason in (("block count 0", kv("llama.block_count", W.UINT32, 0), "the block count is 0"),
                                    ("ffn_up of type I8", typed("blk.0.ffn_up.weight", lm.I8), NO_KERNEL + "i8")):
            @job
            def other_tool(folder, tmp, name=name, label=label, data=data, reason=reason):
                args = dict(other_tools())[name]  # the server's port chosen as it starts
                outcome, line = lm.run_completion(os.path.join(a.bin_dir, name), written(folder, data), timeout=120,
                                                  args=args)
                return [result(outcome == "refused" and reason in line, f"{name}, {label}", outcome, line)]

    # A context for the tensors of a file that cannot be allocated: a reason, not an abort.
    @job
    def no_memory_for_the_tensor_context(folder, tmp):
        outcome, line = lm.run_completion(program, written(folder, lm.many_tensors(100000)),
                                          env={"LD_PRELOAD": a.fail_alloc,
                                               "KYO_FAIL_ALIGNED_ALLOC_FROM": str(16 << 20)})
        return [result(outcome == "refused" and "insufficient memory" in line, "no memory for the tensor context",
                       outcome, line)]

    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        def run_job(numbered):
            i, fn = numbered
            folder = os.path.join(tmp, f"job{i}")
            os.makedirs(folder)
            return fn(folder, tmp)

        for runs in side_by_side(run_job, list(enumerate(jobs))):
            for ok, text, failure in runs:
                print(text, flush=True)
                if not ok:
                    failures.append(failure)
    return llm_model.verdict(failures)

if __name__ == "__main__":
    sys.exit(main())
