"""Rewrites the engine's decoder.gguf as a llama.cpp `qwen3` GGUF (the same
network and weights under llama.cpp's names) so llama.cpp's own llama-bench
can run it beside the engine. The vocabulary is a placeholder of the same size.

    /usr/bin/python3 decoder_to_llama_gguf.py ARTIFACT/decoder.gguf OUT.gguf
"""
import os
import struct
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "tools"))
from gguf_writer import GGUFWriter  # noqa: E402

_SCALAR = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}
_TYPE_SIZE = {0: 4, 1: 2}  # F32, F16


def read_gguf(path):
    """Minimal GGUF v3 reader: (kv dict, {name: (dims, ggml type, bytes)}) for F32/F16 tensors."""
    data = np.memmap(path, dtype=np.uint8, mode="r")
    pos = 0

    def take(fmt):
        nonlocal pos
        v = struct.unpack_from(fmt, data, pos)
        pos += struct.calcsize(fmt)
        return v[0]

    def string():
        nonlocal pos
        n = take("<Q")
        s = bytes(data[pos:pos + n]).decode("utf-8")
        pos += n
        return s

    def value(t):
        if t == 8:
            return string()
        if t == 9:
            et, n = take("<I"), take("<Q")
            return [value(et) for _ in range(n)]
        return take(_SCALAR[t])

    assert bytes(data[:4]) == b"GGUF"
    pos = 4
    take("<I")
    n_tensors, n_kv = take("<Q"), take("<Q")
    kv = {}
    for _ in range(n_kv):
        k = string()
        kv[k] = value(take("<I"))
    infos = []
    for _ in range(n_tensors):
        name = string()
        nd = take("<I")
        dims = [take("<Q") for _ in range(nd)]
        infos.append((name, dims, take("<I"), take("<Q")))
    align = kv.get("general.alignment", 32)
    start = (pos + align - 1) // align * align
    tensors = {}
    for name, dims, t, off in infos:
        n = int(np.prod(dims)) * _TYPE_SIZE[t]
        tensors[name] = (dims, t, data[start + off:start + off + n])
    return kv, tensors


def main(src, out):
    kv, t = read_gguf(src)
    L = kv["decoder.n_layers"]
    w = GGUFWriter()
    w.add_string("general.architecture", "qwen3")
    w.add_string("general.name", "kyo-asr-bench-decoder")
    w.add_u32("qwen3.context_length", 4096)
    w.add_u32("qwen3.embedding_length", kv["decoder.hidden"])
    w.add_u32("qwen3.block_count", L)
    w.add_u32("qwen3.feed_forward_length", kv["decoder.ffn"])
    w.add_u32("qwen3.attention.head_count", kv["decoder.n_heads"])
    w.add_u32("qwen3.attention.head_count_kv", kv["decoder.n_kv_heads"])
    w.add_u32("qwen3.attention.key_length", kv["decoder.head_dim"])
    w.add_u32("qwen3.attention.value_length", kv["decoder.head_dim"])
    w.add_f32("qwen3.rope.freq_base", kv.get("decoder.rope_theta", 1000000.0))
    w.add_f32("qwen3.attention.layer_norm_rms_epsilon", kv.get("decoder.rms_eps", 1e-6))
    V = kv["decoder.vocab"]
    w.add_string("tokenizer.ggml.model", "llama")
    w.add_array("tokenizer.ggml.tokens", GGUFWriter.STRING, ["<unk>", "<s>", "</s>"] + [f"t{i}" for i in range(3, V)])
    w.add_array("tokenizer.ggml.scores", GGUFWriter.FLOAT32, [0.0] * V)
    w.add_array("tokenizer.ggml.token_type", GGUFWriter.INT32, [2, 3, 3] + [1] * (V - 3))
    w.add_u32("tokenizer.ggml.bos_token_id", 1)
    w.add_u32("tokenizer.ggml.eos_token_id", 2)
    w.add_u32("tokenizer.ggml.unknown_token_id", 0)

    names = {"embed_tokens.weight": "token_embd.weight", "norm.weight": "output_norm.weight",
             "lm_head.weight": "output.weight"}
    per_layer = {"input_layernorm.weight": "attn_norm.weight", "self_attn.q_proj.weight": "attn_q.weight",
                 "self_attn.k_proj.weight": "attn_k.weight", "self_attn.v_proj.weight": "attn_v.weight",
                 "self_attn.q_norm.weight": "attn_q_norm.weight", "self_attn.k_norm.weight": "attn_k_norm.weight",
                 "self_attn.o_proj.weight": "attn_output.weight",
                 "post_attention_layernorm.weight": "ffn_norm.weight", "mlp.gate_proj.weight": "ffn_gate.weight",
                 "mlp.up_proj.weight": "ffn_up.weight", "mlp.down_proj.weight": "ffn_down.weight"}
    for i in range(L):
        for a, b in per_layer.items():
            names[f"layers.{i}.{a}"] = f"blk.{i}.{b}"
    for src_name, dst_name in names.items():
        dims, gtype, raw = t[src_name]
        w.add_tensor(dst_name, raw, ggml_type=gtype, shape=dims)
    w.write(out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
