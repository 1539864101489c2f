"""Tiny wav2vec2-style CTC models for the runner's tests, and a numpy reference
of the same network.

    w2v2_model.py make OUT_DIR [--conv f16|f32] [--seed N] [--size tiny|base] [options]
        writes encoder.gguf, projection.gguf, detok.bin and weights.npz
    w2v2_model.py audio PATH N [--seed N] [--wav16|--wavf32|--wavext]
        writes N samples of test audio (raw f32, or a 16 kHz mono WAV)
    w2v2_model.py reference MODEL_DIR AUDIO N LOGITS_OUT [--graph-conv]
        writes the reference logits (frame-major float32)

Shapes of the tensors follow ggml order in the GGUF file; the arrays here are
row-major, so the array shape is the ggml shape reversed.
"""
import argparse
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from gguf_writer import GGUFWriter as GgufWriter  # noqa: E402

TINY = dict(model_dim=24, feature_dim=16, num_layers=2, num_attn_heads=4, ffn_inner_dim=40,
            pos_conv_kernel_size=8, num_pos_conv_groups=4,
            feature_layers=[(16, 10, 5), (16, 3, 2), (16, 2, 2)], vocab=12, blank=0)
BASE = dict(model_dim=768, feature_dim=512, num_layers=12, num_attn_heads=12, ffn_inner_dim=3072,
            pos_conv_kernel_size=128, num_pos_conv_groups=16,
            feature_layers=[(512, 10, 5)] + [(512, 3, 2)] * 4 + [(512, 2, 2)] * 2, vocab=32, blank=0)

DETOK = [b"<b>", b"a", b"b", b"c", b" ", b"d", b"e", b"\xc3\xa9", b"f", b"g", b"i", b"h"]


def make_weights(cfg, seed):
    rng = np.random.default_rng(seed)
    D, F, FF = cfg["model_dim"], cfg["feature_dim"], cfg["ffn_inner_dim"]
    K, G = cfg["pos_conv_kernel_size"], cfg["num_pos_conv_groups"]
    C = D // G
    w = {}
    fe = "encoder_frontend.feature_extractor.layers."
    in_dim = 1
    for i, (dim, k, s) in enumerate(cfg["feature_layers"]):
        scale = 1.0 / math.sqrt(in_dim * k)
        w[fe + f"{i}.conv.weight"] = rng.normal(0, scale, (dim, in_dim, k)).astype(np.float32)
        w[fe + f"{i}.conv.bias"] = rng.normal(0, 0.1, dim).astype(np.float32)
        w[fe + f"{i}.layer_norm.weight"] = (1 + rng.normal(0, 0.1, dim)).astype(np.float32)
        w[fe + f"{i}.layer_norm.bias"] = rng.normal(0, 0.1, dim).astype(np.float32)
        in_dim = dim
    w["encoder_frontend.post_extract_layer_norm.weight"] = (1 + rng.normal(0, 0.1, F)).astype(np.float32)
    w["encoder_frontend.post_extract_layer_norm.bias"] = rng.normal(0, 0.1, F).astype(np.float32)
    w["encoder_frontend.model_dim_proj.weight"] = rng.normal(0, 1 / math.sqrt(F), (D, F)).astype(np.float32)
    w["encoder_frontend.model_dim_proj.bias"] = rng.normal(0, 0.1, D).astype(np.float32)
    w["encoder_frontend.pos_encoder.conv.weight_g"] = (1 + rng.normal(0, 0.2, K)).astype(np.float32)
    w["encoder_frontend.pos_encoder.conv.weight_v"] = rng.normal(0, 1.0, (D, C, K)).astype(np.float32)
    w["encoder_frontend.pos_encoder.conv.bias"] = rng.normal(0, 0.1, D).astype(np.float32)
    for i in range(cfg["num_layers"]):
        p = f"encoder.layers.{i}."
        for n in ("self_attn_layer_norm", "ffn_layer_norm"):
            w[p + n + ".weight"] = (1 + rng.normal(0, 0.1, D)).astype(np.float32)
            w[p + n + ".bias"] = rng.normal(0, 0.1, D).astype(np.float32)
        for n in ("q_proj", "k_proj", "v_proj", "output_proj"):
            w[p + "self_attn." + n + ".weight"] = rng.normal(0, 1 / math.sqrt(D), (D, D)).astype(np.float32)
            w[p + "self_attn." + n + ".bias"] = rng.normal(0, 0.1, D).astype(np.float32)
        w[p + "ffn.inner_proj.weight"] = rng.normal(0, 1 / math.sqrt(D), (FF, D)).astype(np.float32)
        w[p + "ffn.inner_proj.bias"] = rng.normal(0, 0.1, FF).astype(np.float32)
        w[p + "ffn.output_proj.weight"] = rng.normal(0, 1 / math.sqrt(FF), (D, FF)).astype(np.float32)
        w[p + "ffn.output_proj.bias"] = rng.normal(0, 0.1, D).astype(np.float32)
    w["encoder.layer_norm.weight"] = (1 + rng.normal(0, 0.1, D)).astype(np.float32)
    w["encoder.layer_norm.bias"] = rng.normal(0, 0.1, D).astype(np.float32)
    V = cfg["vocab"]
    w["final_proj.weight"] = rng.normal(0, 2 / math.sqrt(D), (V, D)).astype(np.float32)
    w["final_proj.bias"] = rng.normal(0, 0.5, V).astype(np.float32)
    return w


def write_model(out_dir, cfg, w, conv="f16", skip=(), keys=True, matrix_type="f32", types=None):
    """types: tensor name -> stored type, over the defaults (for broken models)."""
    types = types or {}
    os.makedirs(out_dir, exist_ok=True)
    enc = GgufWriter()
    if keys:
        for k in ("model_dim", "feature_dim", "num_layers", "num_attn_heads", "ffn_inner_dim",
                  "pos_conv_kernel_size", "num_pos_conv_groups"):
            enc.add_u32("wav2vec2." + k, cfg[k])
        enc.add_f32("wav2vec2.feature_extractor.layer_norm_eps", cfg.get("layer_norm_eps", 1e-5))
        enc.add_u32("wav2vec2.feature_extractor.num_layers", len(cfg["feature_layers"]))
        for i, (dim, k, s) in enumerate(cfg["feature_layers"]):
            enc.add_u32(f"wav2vec2.feature_extractor.layers.{i}.dim", dim)
            enc.add_u32(f"wav2vec2.feature_extractor.layers.{i}.kernel", k)
            enc.add_u32(f"wav2vec2.feature_extractor.layers.{i}.stride", s)
    for name, a in w.items():
        if name.startswith("final_proj") or name in skip:
            continue
        if name in types:
            enc.add_tensor(name, a, types[name])
        elif name.endswith("conv.weight") and "feature_extractor" in name:
            enc.add_tensor(name, a, conv)
        elif a.ndim == 2:
            enc.add_tensor(name, a, matrix_type)
        else:
            enc.add_tensor(name, a, "f32")
    enc.write(os.path.join(out_dir, "encoder.gguf"))
    proj = GgufWriter()
    proj.add_u32("ctc.target_vocab_size", cfg["vocab"])
    proj.add_u32("ctc.blank_idx", cfg["blank"])
    proj.add_tensor("final_proj.weight", w["final_proj.weight"], types.get("final_proj.weight", matrix_type))
    proj.add_tensor("final_proj.bias", w["final_proj.bias"], "f32")
    proj.write(os.path.join(out_dir, "projection.gguf"))
    with open(os.path.join(out_dir, "detok.bin"), "wb") as f:
        table = DETOK + [b"t%d" % i for i in range(len(DETOK), cfg["vocab"])]
        f.write(struct.pack("<I", len(table)))
        for e in table:
            f.write(struct.pack("<H", len(e)) + e)


# ---------------------------------------------------------------- reference

def _erf(x):
    try:
        import torch  # Debian's python3-torch: a vectorised erf in float64
        return torch.special.erf(torch.from_numpy(np.ascontiguousarray(x, dtype=np.float64))).numpy()
    except ImportError:
        return np.vectorize(math.erf)(x)


def gelu(x):
    return 0.5 * x * (1 + _erf(x / math.sqrt(2)))


def _layer_norm(x, g, b, eps):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * g + b


def reference_logits(cfg, w, samples, graph_conv):
    """Frame-major logits [T, vocab] in float64."""
    eps = cfg.get("layer_norm_eps", 1e-5)  # every layer normalisation of the network

    def layer_norm(x, g, b):
        return _layer_norm(x, g, b, eps)

    x = samples.astype(np.float64)
    x = (x - x.mean()) / np.sqrt(x.var() + 1e-5)  # input normalisation: a fixed constant
    h = x[:, None]  # [T, in]
    fe = "encoder_frontend.feature_extractor.layers."
    for i, (dim, k, s) in enumerate(cfg["feature_layers"]):
        W = w[fe + f"{i}.conv.weight"].astype(np.float64)  # [out, in, k]
        inp = h
        if graph_conv:  # ggml's im2col rounds input and weights to f16
            W = W.astype(np.float16).astype(np.float64)
            inp = h.astype(np.float16).astype(np.float64)
        T_out = (inp.shape[0] - k) // s + 1
        idx = np.arange(T_out)[:, None] * s + np.arange(k)[None, :]  # [T_out, k]
        patches = inp[idx]  # [T_out, k, in]
        c = np.einsum("tki,oik->to", patches, W) + w[fe + f"{i}.conv.bias"]
        c = layer_norm(c, w[fe + f"{i}.layer_norm.weight"], w[fe + f"{i}.layer_norm.bias"])
        h = gelu(c)
    y = layer_norm(h, w["encoder_frontend.post_extract_layer_norm.weight"],
                   w["encoder_frontend.post_extract_layer_norm.bias"])
    z = y @ w["encoder_frontend.model_dim_proj.weight"].T.astype(np.float64) + w["encoder_frontend.model_dim_proj.bias"]
    # positional convolution (weight norm over the kernel dimension, grouped, padding K/2)
    D, K, G = cfg["model_dim"], cfg["pos_conv_kernel_size"], cfg["num_pos_conv_groups"]
    C, p, T = D // G, K // 2, z.shape[0]
    v = w["encoder_frontend.pos_encoder.conv.weight_v"].astype(np.float64)  # [D, C, K]
    g = w["encoder_frontend.pos_encoder.conv.weight_g"].astype(np.float64)[:K]
    n = np.sqrt((v ** 2).sum(axis=(0, 1)))
    n[n == 0] = 1
    Wp = g[None, None, :] * v / n[None, None, :]
    zp = np.zeros((T + K, D))
    zp[p:p + T] = z
    a = np.tile(w["encoder_frontend.pos_encoder.conv.bias"].astype(np.float64), (T, 1))
    for grp in range(G):
        sl = slice(grp * C, (grp + 1) * C)
        for j in range(K):
            a[:, sl] += zp[j:j + T, sl] @ Wp[sl, :, j].T
    x = gelu(a) + z
    H = cfg["num_attn_heads"]
    Dh = D // H
    for i in range(cfg["num_layers"]):
        P = lambda n: w[f"encoder.layers.{i}.{n}"].astype(np.float64)  # noqa: E731
        h = layer_norm(x, P("self_attn_layer_norm.weight"), P("self_attn_layer_norm.bias"))
        q = (h @ P("self_attn.q_proj.weight").T + P("self_attn.q_proj.bias")) / math.sqrt(Dh)
        k_ = h @ P("self_attn.k_proj.weight").T + P("self_attn.k_proj.bias")
        v_ = h @ P("self_attn.v_proj.weight").T + P("self_attn.v_proj.bias")
        ctx = np.zeros_like(q)
        for hd in range(H):
            sl = slice(hd * Dh, (hd + 1) * Dh)
            s_ = q[:, sl] @ k_[:, sl].T
            s_ = np.exp(s_ - s_.max(-1, keepdims=True))
            s_ /= s_.sum(-1, keepdims=True)
            ctx[:, sl] = s_ @ v_[:, sl]
        x = x + ctx @ P("self_attn.output_proj.weight").T + P("self_attn.output_proj.bias")
        h = layer_norm(x, P("ffn_layer_norm.weight"), P("ffn_layer_norm.bias"))
        u = gelu(h @ P("ffn.inner_proj.weight").T + P("ffn.inner_proj.bias"))
        x = x + u @ P("ffn.output_proj.weight").T + P("ffn.output_proj.bias")
    x = layer_norm(x, w["encoder.layer_norm.weight"], w["encoder.layer_norm.bias"])
    return x @ w["final_proj.weight"].T.astype(np.float64) + w["final_proj.bias"]


def load_cfg_weights(model_dir):
    z = np.load(os.path.join(model_dir, "weights.npz"), allow_pickle=True)
    cfg = z["__cfg__"].item()
    w = {k: z[k] for k in z.files if k != "__cfg__"}
    return cfg, w


def test_audio(n, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 16000.0
    sig = 0.3 * np.sin(2 * np.pi * 220 * t) * np.sin(2 * np.pi * 3 * t) + 0.05 * rng.normal(size=n)
    return sig.astype(np.float32)


def write_wav(path, samples, kind):
    if kind == "wav16":
        data = np.clip(np.round(samples * 32767), -32768, 32767).astype("<i2").tobytes()
        fmt = struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16)
    elif kind == "wavf32":
        data = samples.astype("<f4").tobytes()
        fmt = struct.pack("<HHIIHH", 3, 1, 16000, 64000, 4, 32)
    else:  # extensible float
        guid = struct.pack("<H", 3) + bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00,
                                             0x38, 0x9B, 0x71])
        data = samples.astype("<f4").tobytes()
        fmt = struct.pack("<HHIIHHHHI", 65534, 1, 16000, 64000, 4, 32, 22, 32, 4) + guid
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"LIST" + struct.pack("<I", 3) + b"abc\0"  # an odd-sized chunk before the data
    body += b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("out")
    m.add_argument("--conv", default="f16")
    m.add_argument("--seed", type=int, default=1)
    m.add_argument("--size", default="tiny")
    m.add_argument("--skip", action="append", default=[])
    m.add_argument("--matrix-type", default="f32")
    m.add_argument("--set", action="append", default=[], help="KEY=VALUE override of the config")
    a = sub.add_parser("audio")
    a.add_argument("path")
    a.add_argument("n", type=int)
    a.add_argument("--seed", type=int, default=7)
    a.add_argument("--kind", default="f32")
    r = sub.add_parser("reference")
    r.add_argument("model")
    r.add_argument("audio")
    r.add_argument("n", type=int)
    r.add_argument("out")
    r.add_argument("--graph-conv", action="store_true")
    args = ap.parse_args()
    if args.cmd == "make":
        cfg = dict(TINY if args.size == "tiny" else BASE)
        for kv in args.set:
            k, v = kv.split("=", 1)
            cfg[k] = int(v)
        w = make_weights(cfg, args.seed)
        write_model(args.out, cfg, w, conv=args.conv, skip=set(args.skip), matrix_type=args.matrix_type)
        np.savez(os.path.join(args.out, "weights.npz"), __cfg__=np.array(cfg, dtype=object), **w)
    elif args.cmd == "audio":
        s = test_audio(args.n, args.seed)
        if args.kind == "f32":
            s.astype("<f4").tofile(args.path)
        else:
            write_wav(args.path, s, args.kind)
    else:
        cfg, w = load_cfg_weights(args.model)
        samples = np.fromfile(args.audio, dtype="<f4", count=args.n)
        ref = reference_logits(cfg, w, samples, args.graph_conv)
        ref.astype("<f4").tofile(args.out)


if __name__ == "__main__":
    main()
