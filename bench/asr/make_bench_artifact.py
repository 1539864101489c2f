"""Writes a native artifact of realistic size with random weights for the
engine benchmark: encoder 24 layers x 1024 (16 heads, ffn 4096), projector
1024 -> 2048 -> 1024, decoder 28 layers x 1024 (16 query / 8 key-value heads
of 128, ffn 3072, vocabulary 151936). Matrices are stored as F16.

    /usr/bin/python3 make_bench_artifact.py OUT_DIR
"""
import os
import struct
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "tools"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "asr"))
from gguf_writer import GGUFWriter  # noqa: E402
from asr_model import mel_filter_bank, write_prompt  # noqa: E402

D, H, L, F, NPOS = 1024, 16, 24, 4096, 1500
P = 2048
HD, HQ, HKV, HDIM, DL, DF, V = 1024, 16, 8, 128, 28, 3072, 151936
rng = np.random.default_rng(0)


def mat(rows, cols):
    return (rng.standard_normal((rows, cols), dtype=np.float32) / np.sqrt(cols)).astype(np.float16)


def vec(n, base=0.0):
    return (base + 0.05 * rng.standard_normal(n, dtype=np.float32)).astype(np.float32)


def main(out):
    os.makedirs(out, exist_ok=True)
    w = GGUFWriter()
    for k, v in {"encoder.n_layers": L, "encoder.d_model": D, "encoder.n_heads": H, "encoder.ffn_dim": F,
                 "encoder.n_mels": 128, "encoder.max_source_positions": NPOS}.items():
        w.add_u32(k, v)
    w.add_tensor("audio_tower.conv1.weight", (0.05 * rng.standard_normal((D, 128, 3))).astype(np.float16), "f16")
    w.add_tensor("audio_tower.conv1.bias", vec(D))
    w.add_tensor("audio_tower.conv2.weight", (0.02 * rng.standard_normal((D, D, 3))).astype(np.float16), "f16")
    w.add_tensor("audio_tower.conv2.bias", vec(D))
    w.add_tensor("audio_tower.embed_positions.weight", vec(NPOS * D).reshape(NPOS, D))
    for i in range(L):
        p = f"audio_tower.layers.{i}."
        for n in ("self_attn_layer_norm", "final_layer_norm"):
            w.add_tensor(p + n + ".weight", vec(D, 1.0))
            w.add_tensor(p + n + ".bias", vec(D))
        for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
            w.add_tensor(p + f"self_attn.{n}.weight", mat(D, D), "f16")
            if n != "k_proj":
                w.add_tensor(p + f"self_attn.{n}.bias", vec(D))
        w.add_tensor(p + "fc1.weight", mat(F, D), "f16")
        w.add_tensor(p + "fc1.bias", vec(F))
        w.add_tensor(p + "fc2.weight", mat(D, F), "f16")
        w.add_tensor(p + "fc2.bias", vec(D))
    w.add_tensor("audio_tower.layer_norm.weight", vec(D, 1.0))
    w.add_tensor("audio_tower.layer_norm.bias", vec(D))
    w.write(os.path.join(out, "encoder.gguf"))

    w = GGUFWriter()
    w.add_tensor("audio_encoder_proj.temporal.weight", (0.3 * rng.standard_normal((D, 1, 3))).astype(np.float16), "f16")
    w.add_tensor("audio_encoder_proj.temporal.bias", vec(D))
    w.add_tensor("audio_encoder_proj.linear1.weight", mat(P, D), "f16")
    w.add_tensor("audio_encoder_proj.linear1.bias", vec(P))
    w.add_tensor("audio_encoder_proj.linear2.weight", mat(HD, P), "f16")
    w.add_tensor("audio_encoder_proj.linear2.bias", vec(HD))
    w.write(os.path.join(out, "projector.gguf"))

    w = GGUFWriter()
    for k, v in {"decoder.n_layers": DL, "decoder.hidden": HD, "decoder.n_heads": HQ, "decoder.n_kv_heads": HKV,
                 "decoder.head_dim": HDIM, "decoder.ffn": DF, "decoder.vocab": V}.items():
        w.add_u32(k, v)
    w.add_tensor("embed_tokens.weight", mat(V, HD), "f16")
    for i in range(DL):
        p = f"layers.{i}."
        w.add_tensor(p + "input_layernorm.weight", vec(HD, 1.0))
        w.add_tensor(p + "self_attn.q_proj.weight", mat(HQ * HDIM, HD), "f16")
        w.add_tensor(p + "self_attn.k_proj.weight", mat(HKV * HDIM, HD), "f16")
        w.add_tensor(p + "self_attn.v_proj.weight", mat(HKV * HDIM, HD), "f16")
        w.add_tensor(p + "self_attn.q_norm.weight", vec(HDIM, 1.0))
        w.add_tensor(p + "self_attn.k_norm.weight", vec(HDIM, 1.0))
        w.add_tensor(p + "self_attn.o_proj.weight", mat(HD, HQ * HDIM), "f16")
        w.add_tensor(p + "post_attention_layernorm.weight", vec(HD, 1.0))
        w.add_tensor(p + "mlp.gate_proj.weight", mat(DF, HD), "f16")
        w.add_tensor(p + "mlp.up_proj.weight", mat(DF, HD), "f16")
        w.add_tensor(p + "mlp.down_proj.weight", mat(HD, DF), "f16")
    w.add_tensor("norm.weight", vec(HD, 1.0))
    w.add_tensor("lm_head.weight", mat(V, HD), "f16")
    w.write(os.path.join(out, "decoder.gguf"))

    with open(os.path.join(out, "detok.bin"), "wb") as f:
        f.write(struct.pack("<I", V))
        for i in range(V):
            b = b"t%d " % i
            f.write(struct.pack("<H", len(b)) + b)
    # No end id: generation runs to max_new_tokens.
    write_prompt(os.path.join(out, "prompt.bin"), [151644, 8948, 198], [151645, 198], 151672, [])
    mel_filter_bank().astype("<f4").tofile(os.path.join(out, "mel_filters.f32"))


if __name__ == "__main__":
    main(sys.argv[1])
