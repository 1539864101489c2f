"""Tiny models of every architecture the runtime builds, with tensors of the
shapes the runtime itself expects (made by llm_model_maker through its own
model initialisation), and consistent variants of them.

    import llm_archs as la
    data = la.base_keys("qwen2").to_bytes()        # the keys, no tensors
    outcome = la.make(MAKER, data, OUT)            # "made", "refused" or "no tensors"

The keys follow the runtime's own architecture test: one set of
hyperparameters that every architecture reads what it needs from, a few
sizes per architecture, and the small RWKV-world vocabulary of llm_model.
"""
import math
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import llm_model  # noqa: E402
from gguf_writer import GGUFWriter as W  # noqa: E402
from llm_mutants import with_kv  # noqa: E402,F401

# The architectures the runtime builds a tiny model of that decodes on the
# CPU (the others need an encoder, a second model or more than one file).
ARCHS = ["llama", "llama4", "deci", "falcon", "grok", "gpt2", "gptneox", "mpt", "baichuan", "starcoder", "refact",
         "bert", "bloom", "stablelm", "qwen", "qwen2", "qwen2moe", "qwen2vl", "qwen3", "qwen3moe", "qwen3next",
         "qwen3vl", "qwen3vlmoe", "qwen35", "qwen35moe", "phi2", "phi3", "phimoe", "plamo", "plamo2", "plamo3",
         "codeshell", "orion", "internlm2", "minicpm", "minicpm3", "gemma", "gemma2", "gemma3", "gemma3n",
         "starcoder2", "mamba", "mamba2", "jamba", "falcon-h1", "xverse", "command-r", "cohere2", "cohere2moe",
         "dbrx", "olmo", "olmo2", "olmoe", "openelm", "arctic", "deepseek", "deepseek2", "deepseek32", "chatglm",
         "glm4", "glm4moe", "glm-dsa", "bitnet", "jais", "jais2", "nemotron", "nemotron_h", "nemotron_h_moe",
         "exaone", "exaone4", "exaone-moe", "rwkv6", "rwkv7", "arwkv7", "granite", "granitemoe",
         "granitehybrid", "bailingmoe", "bailingmoe2", "dots1", "arcee", "afmoe", "ernie4_5", "ernie4_5-moe",
         "hunyuan-moe", "hunyuan-dense", "hunyuan_vl", "smollm3", "gpt-oss", "lfm2", "lfm2moe", "smallthinker",
         "seed_oss", "grovemoe", "apertus", "minimax-m2", "cogvlm", "pangu-embedded", "mistral3", "mistral4",
         "paddleocr", "mimo2", "step35", "maincoder", "kimi-linear", "talkie", "mellum"]

# Architectures whose graph has experts only.
MOE = {"llama4", "cohere2moe", "grok", "qwen2moe", "qwen3moe", "qwen3next", "qwen3vlmoe", "qwen35moe", "phimoe", "dbrx",
       "olmoe", "arctic", "deepseek", "deepseek2", "deepseek32", "glm4moe", "glm-dsa", "exaone-moe", "bailingmoe",
       "bailingmoe2", "dots1", "afmoe", "ernie4_5", "ernie4_5-moe", "hunyuan-moe", "gpt-oss", "lfm2moe",
       "smallthinker", "grovemoe", "minimax-m2", "paddleocr", "mimo2", "kimi-linear", "step35", "mistral4",
       "mellum"}
# Architectures with layers of no attention, marked by a head count of 0.
HYBRID = {"plamo2", "jamba", "nemotron_h", "nemotron_h_moe", "granitehybrid", "lfm2", "lfm2moe", "kimi-linear"}
MLA = {"deepseek2", "deepseek32", "glm-dsa", "kimi-linear", "mistral4"}


# llm_model's RWKV-world vocabulary with the printable ASCII bytes only, so
# that whatever a model of random weights answers is text.
TOKENS = ["<s>"] + ["\\x%02x" % b for b in range(0x20, 0x7F)] + ["\\n", "Hello", "hi", "User", "Assistant"]
VOCAB = [("tokenizer.ggml.model", W.STRING, "rwkv", None),
         ("tokenizer.ggml.tokens", W.ARRAY, [t.encode() for t in TOKENS], W.STRING),
         ("tokenizer.ggml.token_type", W.ARRAY, [llm_model.CONTROL] + [llm_model.NORMAL] * (len(TOKENS) - 1), W.INT32),
         ("tokenizer.ggml.bos_token_id", W.UINT32, 0, None),
         ("tokenizer.ggml.eos_token_id", W.UINT32, 0, None)]


def dims(arch):
    d = dict(n_ctx=128, n_embd=256, n_head=2, n_ff=384, n_layer=2)
    if arch == "llama4":
        d["n_layer"] = 4
    elif arch == "gemma3n":
        d.update(n_embd=64, n_head=1, n_ff=96, n_layer=22)
    elif arch in MLA:
        d.update(n_embd=128, n_head=1, n_ff=192)
    elif arch in ("nemotron_h", "nemotron_h_moe"):
        d["n_layer"] = 3
    return d


def base_keys(arch):
    """The keys of the tiny model of arch, as a GGUFWriter without tensors."""
    d = dims(arch)
    n_layer, n_embd, n_head, n_ff = d["n_layer"], d["n_embd"], d["n_head"], d["n_ff"]
    head = n_embd // n_head
    w = W()
    a = arch + "."
    u32 = w.add_u32
    w.add_string("general.architecture", arch)
    w.add_string("general.name", "kyo-tiny")
    u32(a + "context_length", d["n_ctx"])
    u32(a + "embedding_length", n_embd)
    u32(a + "features_length", n_embd)
    u32(a + "block_count", n_layer)
    u32(a + "leading_dense_block_count", 1)
    if arch in ("nemotron_h", "nemotron_h_moe"):
        w.add_kv(a + "feed_forward_length", W.ARRAY, [0 if il <= 1 else n_ff for il in range(n_layer)], W.UINT32)
    else:
        u32(a + "feed_forward_length", n_ff)
    w.add_bool(a + "use_parallel_residual", False)
    w.add_f32(a + "logit_scale", 1.0)
    u32(a + "time_mix_extra_dim", 64)
    u32(a + "time_decay_extra_dim", 128)
    u32(a + "full_attention_interval", 2)
    if arch in HYBRID:
        heads = [0 if il == 1 else n_head for il in range(n_layer)]
        w.add_kv(a + "attention.head_count", W.ARRAY, heads, W.UINT32)
        w.add_kv(a + "attention.head_count_kv", W.ARRAY, heads, W.UINT32)
    else:
        u32(a + "attention.head_count", n_head)
        u32(a + "attention.head_count_kv", n_head)
    w.add_f32(a + "attention.max_alibi_bias", 8.0)
    if arch in MLA:
        u32(a + "attention.key_length", 576)
        u32(a + "attention.value_length", 512)
        u32(a + "rope.dimension_count", 64)
        u32(a + "attention.key_length_mla", 192)
        u32(a + "attention.value_length_mla", 128)
    w.add_f32(a + "attention.clamp_kqv", 1.0)
    w.add_f32(a + "attention.layer_norm_epsilon", 1e-5)
    w.add_f32(a + "attention.layer_norm_rms_epsilon", 1e-5)
    w.add_f32(a + "attention.group_norm_epsilon", 1e-5)
    u32(a + "attention.group_norm_groups", 8)
    u32(a + "attention.q_lora_rank", 512)
    u32(a + "attention.kv_lora_rank", 512)
    u32(a + "attention.relative_buckets_count", 8)
    u32(a + "attention.sliding_window", d["n_ctx"] // 8)
    if arch in ("cohere2moe", "mimo2", "step35"):
        w.add_kv(a + "attention.sliding_window_pattern", W.ARRAY, [il % 2 for il in range(n_layer)], W.BOOL)
    else:
        u32(a + "attention.sliding_window_pattern", 2)
    u32(a + "attention.indexer.head_count", 1)
    u32(a + "attention.indexer.key_length", 64)
    u32(a + "attention.indexer.top_k", 8)
    w.add_kv(a + "rope.dimension_sections", W.ARRAY, [head // 4] * 4, W.UINT32)
    if arch in MOE:
        u32(a + "expert_feed_forward_length", n_ff)
        u32(a + "interleave_moe_layer_step", 2)
        u32(a + "expert_count", 2)
        u32(a + "expert_used_count", 1)
        u32(a + "expert_shared_count", 1)
        u32(a + "expert_gating_func", 2)
        w.add_f32(a + "expert_group_scale", 1.0)
        u32(a + "experts_per_group", 1)
    for k in ("alpha_n", "alpha_p", "beta"):
        w.add_f32("xielu." + k, 1.0)
    w.add_f32("xielu.eps", 1e-7)
    u32(a + "ssm.inner_size", 256 if arch in ("qwen3next", "qwen35", "qwen35moe") else 2 * n_embd)
    u32(a + "ssm.conv_kernel", 4)
    u32(a + "ssm.state_size", 128)
    u32(a + "ssm.time_step_rank", n_head)
    u32(a + "ssm.group_count", 0 if arch == "plamo2" else 2)
    u32(a + "kda.head_dim", 128)
    u32(a + "wkv.head_size", head)
    u32(a + "shortconv.l_cache", 3)
    if arch in ("rwkv7", "arwkv7"):
        for k, v in (("decay", 64), ("iclr", 64), ("value_residual_mix", 32), ("gate", 128)):
            u32(a + f"attention.{k}_lora_rank", v)
    if arch in ("rwkv6qwen2", "arwkv7"):
        u32(a + "token_shift_count", 1)
    if arch in ("bert", "nomic-bert", "nomic-bert-moe", "jina-bert-v2"):
        u32("tokenizer.ggml.token_type_count", 2)
    for key, vtype, value, elem in VOCAB:
        w.add_kv(key, vtype, value, elem)
    return w


def make(maker, keys, out, base=None, timeout=120, base_only=False, memory=1 << 30):
    """Writes the model of these keys (GGUF bytes) to out: "made", "refused"
    (the file is written; the runtime refused the model after making its
    tensors), "base tensors" (the runtime made none: the keys with the
    tensors of the model file base), "no tensors" (nothing written) or
    "maker signal N". base_only: the keys with the tensors of base, without
    asking the runtime (a single field changed). The maker runs under an
    address-space cap (memory): a model too large for it is not made."""
    src = out + ".keys"
    with open(src, "wb") as f:
        f.write(keys)
    env = dict(os.environ, GGML_VK_VISIBLE_DEVICES="", OMP_NUM_THREADS="1")
    cap = ["prlimit", f"--as={memory}", "--", maker]
    try:
        p = subprocess.run(cap + (["--base-only"] if base_only else []) + [src, out] + ([base] if base else []),
                           capture_output=True, env=env, timeout=timeout)
        if p.returncode < 0 and base:
            # the runtime's own making of the tensors ended: the keys with the base tensors
            p = subprocess.run(cap + ["--base-only", src, out, base], capture_output=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "maker hang"
    finally:
        os.unlink(src)
    if p.returncode < 0:
        return f"maker signal {-p.returncode}"
    if p.returncode == 2:
        return "no tensors"
    if p.returncode != 0:
        raise RuntimeError(f"{maker} failed: {p.stderr.decode(errors='replace')}")
    return p.stdout.decode().strip()


# ------------------------------------------------------------ variants

INT_VALUES = [0, 1, 2, 3, 4, 5, 7, 8, 16, 1 << 20, 0xFFFFFFFF]
FLOAT_VALUES = [0.0, -1.0, 1e-5, float("nan"), float("inf")]


def _values(key, vtype, value, elem, n_layer):
    if vtype == W.UINT32:
        for v in sorted(set(INT_VALUES + [value + 1, max(value - 1, 0), value * 2, value // 2])):
            if v != value:
                yield f"{key} = {v}", vtype, v, None
        if key.endswith(("head_count", "head_count_kv", "feed_forward_length")) and n_layer >= 2 and value:
            # one layer of another size, the others as they were
            for other in (value * 2, max(value // 2, 1), 0):
                arr = [value] * n_layer
                arr[-1] = other
                yield f"{key} = {arr}", W.ARRAY, arr, W.UINT32
    elif vtype == W.FLOAT32:
        for v in FLOAT_VALUES:
            if not (v == value or (math.isnan(v) and math.isnan(value))):
                yield f"{key} = {v!r}", vtype, v, None
    elif vtype == W.BOOL:
        yield f"{key} = {not value}", vtype, not value, None
    elif vtype == W.ARRAY and elem in (W.UINT32, W.BOOL):
        for v in ([0] * len(value), [1] * len(value), value[::-1], value + [value[-1]]):
            if v != value:
                yield f"{key} = {v}", vtype, v, elem


def variants(arch):
    """(what, keys) of every variant of arch's model: each of its own keys at
    other values, one at a time (make() gives it tensors to match)."""
    base = base_keys(arch)
    n_layer = dims(arch)["n_layer"]
    keys = [kv for kv in base.kv if kv[0].startswith(arch + ".")]
    for key, vtype, value, elem in keys:
        for what, t, v, e in _values(key, vtype, value, elem, n_layer):
            yield what, with_kv(base_keys(arch), key, t, v, e).to_bytes()
