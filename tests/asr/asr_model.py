"""Tiny random native artifact for the speech engine, and an independent numpy
reference of the whole transcription (log-mel, encoder, projector, decoder,
greedy choice, detokenizer).

Run with /usr/bin/python3 (Debian's numpy). The weights live in a Model object;
write_artifact() stores them in the artifact folder layout, transcribe() is the
reference. From the command line:

    asr_model.py ARTIFACT_DIR [--seed N] [--audio AUDIO.f32]

writes the artifact folder and, with --audio, 4 s of test audio as raw
little-endian float32 samples at 16 kHz.
"""
import argparse
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from gguf_writer import GGUFWriter  # noqa: E402

N_FFT, HOP, N_MELS, BINS = 400, 160, 128, 201
CHUNK, MIN_PIECE, PADDED = 64000, 1600, 16000
_erf = np.vectorize(math.erf, otypes=[np.float64])


def f16(a):
    return np.asarray(a, dtype=np.float32).astype(np.float16).astype(np.float64)


def mel_filter_bank():
    """Triangular filters over the linear bins, bin-major (bin k, band m at k*128+m)."""
    fb = np.zeros((BINS, N_MELS), dtype=np.float32)
    edges = np.linspace(0, BINS - 1, N_MELS + 2)
    k = np.arange(BINS)
    for m in range(N_MELS):
        lo, c, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (k - lo) / max(c - lo, 1e-9)
        down = (hi - k) / max(hi - c, 1e-9)
        fb[:, m] = np.clip(np.minimum(up, down), 0, None) * 0.05
    return fb


class Model:
    def __init__(self, seed=1, D=32, H=4, L=2, F=64, K=3, n_pos=256, P=48, Kt=3,
                 Hd=32, Hq=4, Hkv=2, hd=8, DL=2, DF=64, V=50, head_scale=6.0):
        rng = np.random.default_rng(seed)
        self.seed = seed
        self.D, self.H, self.L, self.Hd, self.Hq, self.Hkv, self.hd, self.DL, self.V = D, H, L, Hd, Hq, Hkv, hd, DL, V
        self.eps, self.rms_eps, self.theta = 1e-5, 1e-6, 10000.0

        def w(*shape, s=None):
            s = s if s is not None else 1.0 / math.sqrt(shape[-1])
            return (rng.standard_normal(shape) * s).astype(np.float32)

        # encoder (numpy arrays are [rows = output][cols = input], i.e. ggml [in, out])
        self.enc = {
            "audio_tower.conv1.weight": w(D, N_MELS, K, s=0.05),
            "audio_tower.conv1.bias": w(D, s=0.1),
            "audio_tower.conv2.weight": w(D, D, K, s=0.1),
            "audio_tower.conv2.bias": w(D, s=0.1),
            "audio_tower.embed_positions.weight": w(n_pos, D, s=0.2),
            "audio_tower.layer_norm.weight": 1 + w(D, s=0.1),
            "audio_tower.layer_norm.bias": w(D, s=0.1),
        }
        for i in range(L):
            p = f"audio_tower.layers.{i}."
            self.enc.update({
                p + "self_attn_layer_norm.weight": 1 + w(D, s=0.1), p + "self_attn_layer_norm.bias": w(D, s=0.1),
                p + "self_attn.q_proj.weight": w(D, D), p + "self_attn.q_proj.bias": w(D, s=0.1),
                p + "self_attn.k_proj.weight": w(D, D),
                p + "self_attn.v_proj.weight": w(D, D), p + "self_attn.v_proj.bias": w(D, s=0.1),
                p + "self_attn.out_proj.weight": w(D, D), p + "self_attn.out_proj.bias": w(D, s=0.1),
                p + "final_layer_norm.weight": 1 + w(D, s=0.1), p + "final_layer_norm.bias": w(D, s=0.1),
                p + "fc1.weight": w(F, D), p + "fc1.bias": w(F, s=0.1),
                p + "fc2.weight": w(D, F), p + "fc2.bias": w(D, s=0.1),
            })
        self.proj = {
            "audio_encoder_proj.temporal.weight": w(D, 1, Kt, s=0.5),
            "audio_encoder_proj.temporal.bias": w(D, s=0.1),
            "audio_encoder_proj.linear1.weight": w(P, D), "audio_encoder_proj.linear1.bias": w(P, s=0.1),
            "audio_encoder_proj.linear2.weight": w(Hd, P), "audio_encoder_proj.linear2.bias": w(Hd, s=0.1),
        }
        self.dec = {
            "embed_tokens.weight": w(V, Hd, s=1.0),
            "norm.weight": 1 + w(Hd, s=0.1),
            "lm_head.weight": w(V, Hd, s=head_scale / math.sqrt(Hd)),
        }
        for i in range(DL):
            p = f"layers.{i}."
            self.dec.update({
                p + "input_layernorm.weight": 1 + w(Hd, s=0.1),
                p + "self_attn.q_proj.weight": w(Hq * hd, Hd), p + "self_attn.k_proj.weight": w(Hkv * hd, Hd),
                p + "self_attn.v_proj.weight": w(Hkv * hd, Hd),
                p + "self_attn.q_norm.weight": 1 + w(hd, s=0.1), p + "self_attn.k_norm.weight": 1 + w(hd, s=0.1),
                p + "self_attn.o_proj.weight": w(Hd, Hq * hd),
                p + "post_attention_layernorm.weight": 1 + w(Hd, s=0.1),
                p + "mlp.gate_proj.weight": w(DF, Hd), p + "mlp.up_proj.weight": w(DF, Hd),
                p + "mlp.down_proj.weight": w(Hd, DF),
            })
        # stored types (ggml F16 where a real conversion would have it)
        self.f16_names = {"embed_tokens.weight", "audio_tower.conv1.weight", "audio_tower.conv2.weight"}
        self.fb = mel_filter_bank()
        # detokenizer: ids 0..V-1; a few multi-byte and blank entries
        self.detok = []
        for i in range(V):
            if i % 11 == 7:
                self.detok.append("é".encode())
            elif i % 13 == 5:
                self.detok.append(b" ")
            else:
                self.detok.append(chr(ord("a") + i % 26).encode())
        self.prompts = {"default": ([1, 2, 3], [4, 5], 6, [V - 1]), "de": ([7, 8], [9], 6, [V - 2])}
        self.enc_keys = {"encoder.n_layers": L, "encoder.d_model": D, "encoder.n_heads": H, "encoder.ffn_dim": F,
                         "encoder.n_mels": N_MELS, "encoder.max_source_positions": n_pos}
        self.dec_keys = {"decoder.n_layers": DL, "decoder.hidden": Hd, "decoder.n_heads": Hq,
                         "decoder.n_kv_heads": Hkv, "decoder.head_dim": hd, "decoder.ffn": DF, "decoder.vocab": V}

    # ---- artifact files ----------------------------------------------------
    def tensor_value(self, name, a):
        return f16(a) if name in self.f16_names else np.asarray(a, dtype=np.float64)

    def write_gguf(self, path, tensors, u32=None, f32=None, drop=(), override=None):
        w = GGUFWriter()
        for k, v in (u32 or {}).items():
            w.add_u32(k, v)
        for k, v in (f32 or {}).items():
            w.add_f32(k, v)
        for name, a in tensors.items():
            if name in drop:
                continue
            if override and name in override:
                override[name](w, name, a)
                continue
            w.add_tensor(name, a, "f16" if name in self.f16_names else "f32")
        w.write(path)

    def write_artifact(self, out):
        os.makedirs(out, exist_ok=True)
        self.write_gguf(os.path.join(out, "encoder.gguf"), self.enc, self.enc_keys, {"encoder.layer_norm_eps": self.eps})
        self.write_gguf(os.path.join(out, "projector.gguf"), self.proj, {})
        self.write_gguf(os.path.join(out, "decoder.gguf"), self.dec, self.dec_keys,
                        {"decoder.rope_theta": self.theta, "decoder.rms_eps": self.rms_eps})
        with open(os.path.join(out, "detok.bin"), "wb") as f:
            f.write(struct.pack("<I", len(self.detok)))
            for b in self.detok:
                f.write(struct.pack("<H", len(b)) + b)
        for key, table in self.prompts.items():
            name = "prompt.bin" if key == "default" else f"prompt.{key}.bin"
            write_prompt(os.path.join(out, name), *table)
        self.fb.astype("<f4").tofile(os.path.join(out, "mel_filters.f32"))

    # ---- reference -----------------------------------------------------------
    def log_mel(self, x):
        x = np.asarray(x, dtype=np.float32).astype(np.float64)
        n = len(x)
        T = n // HOP
        i = np.arange(N_FFT)
        window = 0.5 - np.cos(i * 6.283185307179586 / N_FFT) * 0.5
        k = np.arange(BINS)[:, None]
        ang = i[None, :] * (k * 6.283185307179586) / N_FFT
        cos_t, sin_t = np.cos(ang), np.sin(ang)
        period = 2 * n - 2
        out = np.zeros((N_MELS, T))
        for t in range(T):
            j = t * HOP - N_FFT // 2 + i
            r = np.mod(j, period)
            r = np.where(r < n, r, period - r)
            fr = x[r] * window
            re, im = cos_t @ fr, -(sin_t @ fr)
            power = im * im + re * re
            e = self.fb.astype(np.float64).T @ power
            out[:, t] = np.log10(np.maximum(e, 1e-10))
        out32 = out.astype(np.float32).astype(np.float64)
        floor = out.max() - 8.0
        return ((np.maximum(out32, floor) + 4.0) * 0.25).astype(np.float32)  # [128, T]

    @staticmethod
    def _conv1d(x, wt, b, stride, groups=False):
        """x [C, T] (F16-rounded as im2col does), wt [Cout, Cin, K] -> [Cout, Tout]; padding 1."""
        C, T = x.shape
        K = wt.shape[2]
        xp = np.concatenate([np.zeros((C, 1)), f16(x), np.zeros((C, 1))], axis=1)
        Tout = (T + 2 - K) // stride + 1
        cols = np.stack([xp[:, t * stride:t * stride + K] for t in range(Tout)], axis=0)  # [Tout, C, K]
        wk = f16(wt)
        if groups:
            y = np.einsum("tck,ck->ct", cols, wk[:, 0, :])
        else:
            y = np.einsum("tck,ock->ot", cols, wk)
        return y + b[:, None]

    @staticmethod
    def _ln(x, w, b, eps):
        mu = x.mean(axis=0, keepdims=True)
        var = ((x - mu) ** 2).mean(axis=0, keepdims=True)
        return (x - mu) / np.sqrt(var + eps) * w[:, None] + b[:, None]

    @staticmethod
    def _gelu(x):
        return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))

    def encode_chunk(self, mel):
        """mel [128, T] -> embeddings [T5, Hd]."""
        g = {k: self.tensor_value(k, v) for k, v in self.enc.items()}
        D, H = self.D, self.H
        hw = D // H
        x = self._gelu(self._conv1d(mel.astype(np.float64), g["audio_tower.conv1.weight"], g["audio_tower.conv1.bias"], 1))
        x = self._gelu(self._conv1d(x, g["audio_tower.conv2.weight"], g["audio_tower.conv2.bias"], 2))
        T2 = x.shape[1]
        x = x + g["audio_tower.embed_positions.weight"][:T2].T
        for i in range(self.L):
            p = f"audio_tower.layers.{i}."
            h = self._ln(x, g[p + "self_attn_layer_norm.weight"], g[p + "self_attn_layer_norm.bias"], self.eps)
            q = (g[p + "self_attn.q_proj.weight"] @ h + g[p + "self_attn.q_proj.bias"][:, None]) * np.float32(1.0 / np.sqrt(np.float32(hw)))
            k = g[p + "self_attn.k_proj.weight"] @ h
            v = g[p + "self_attn.v_proj.weight"] @ h + g[p + "self_attn.v_proj.bias"][:, None]
            ctx = np.zeros_like(q)
            for hh in range(H):
                sl = slice(hh * hw, (hh + 1) * hw)
                s = k[sl].T @ q[sl]  # [keys, queries]
                s = np.exp(s - s.max(axis=0, keepdims=True))
                s /= s.sum(axis=0, keepdims=True)
                ctx[sl] = v[sl] @ s
            x = x + g[p + "self_attn.out_proj.weight"] @ ctx + g[p + "self_attn.out_proj.bias"][:, None]
            h = self._ln(x, g[p + "final_layer_norm.weight"], g[p + "final_layer_norm.bias"], self.eps)
            u = self._gelu(g[p + "fc1.weight"] @ h + g[p + "fc1.bias"][:, None])
            x = x + g[p + "fc2.weight"] @ u + g[p + "fc2.bias"][:, None]
        T4 = T2 // 2
        x = (x[:, 0:2 * T4:2] + x[:, 1:2 * T4:2]) * 0.5
        x = self._ln(x, g["audio_tower.layer_norm.weight"], g["audio_tower.layer_norm.bias"], self.eps)
        pr = {k: np.asarray(v, dtype=np.float64) for k, v in self.proj.items()}
        y = self._conv1d(x, pr["audio_encoder_proj.temporal.weight"], pr["audio_encoder_proj.temporal.bias"], 2, groups=True)
        y = np.maximum(pr["audio_encoder_proj.linear1.weight"] @ y + pr["audio_encoder_proj.linear1.bias"][:, None], 0)
        out = pr["audio_encoder_proj.linear2.weight"] @ y + pr["audio_encoder_proj.linear2.bias"][:, None]
        return out.T  # [T5, Hd]

    def chunks(self, samples):
        n = len(samples)
        out = []
        for s in range(0, n, CHUNK):
            r = n - s
            if r >= CHUNK:
                out.append(samples[s:s + CHUNK])
            elif r < MIN_PIECE:
                break
            elif r < PADDED:
                out.append(np.concatenate([samples[s:], np.zeros(PADDED - r, dtype=np.float32)]))
            else:
                out.append(samples[s:])
        return out

    def audio_embeds(self, samples):
        parts = [self.encode_chunk(self.log_mel(c)) for c in self.chunks(samples)]
        return np.concatenate(parts, axis=0) if parts else np.zeros((0, self.Hd))

    def _rms(self, x, w):
        return x / np.sqrt((x * x).mean(axis=0, keepdims=True) + self.rms_eps) * w[:, None]

    def _rope(self, x, pos):
        """x [hd, heads, n], NEOX pairs (j, j + hd/2)."""
        hd = x.shape[0]
        half = hd // 2
        inv = self.theta ** (-np.arange(half) * 2.0 / hd)
        ang = pos[None, :] * inv[:, None]  # [half, n]
        c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
        a, b = x[:half], x[half:]
        return np.concatenate([a * c - b * s, a * s + b * c], axis=0)

    def logits(self, emb):
        """emb [T, Hd] -> logits of the last position (full recomputation)."""
        g = {k: self.tensor_value(k, v) for k, v in self.dec.items()}
        x = emb.T.astype(np.float64)
        n = x.shape[1]
        hd, Hq, Hkv = self.hd, self.Hq, self.Hkv
        pos = np.arange(n, dtype=np.float64)
        mask = np.triu(np.full((n, n), -np.inf), 1)  # [query, key]
        for i in range(self.DL):
            p = f"layers.{i}."
            h = self._rms(x, g[p + "input_layernorm.weight"])
            q = (g[p + "self_attn.q_proj.weight"] @ h).reshape(Hq, hd, n).transpose(1, 0, 2)
            k = (g[p + "self_attn.k_proj.weight"] @ h).reshape(Hkv, hd, n).transpose(1, 0, 2)
            v = (g[p + "self_attn.v_proj.weight"] @ h).reshape(Hkv, hd, n).transpose(1, 0, 2)
            q = self._rms(q.reshape(hd, -1), g[p + "self_attn.q_norm.weight"]).reshape(hd, Hq, n)
            k = self._rms(k.reshape(hd, -1), g[p + "self_attn.k_norm.weight"]).reshape(hd, Hkv, n)
            q, k = self._rope(q, pos), self._rope(k, pos)
            ctx = np.zeros((hd, Hq, n))
            for hh in range(Hq):
                kv = hh // (Hq // Hkv)
                s = (q[:, hh, :].T @ k[:, kv, :]) / math.sqrt(hd) + mask  # [query, key]
                s = np.exp(s - s.max(axis=1, keepdims=True))
                s /= s.sum(axis=1, keepdims=True)
                ctx[:, hh, :] = v[:, kv, :] @ s.T
            x = x + g[p + "self_attn.o_proj.weight"] @ ctx.transpose(1, 0, 2).reshape(Hq * hd, n)
            h = self._rms(x, g[p + "post_attention_layernorm.weight"])
            gt = g[p + "mlp.gate_proj.weight"] @ h
            x = x + g[p + "mlp.down_proj.weight"] @ (gt / (1 + np.exp(-gt)) * (g[p + "mlp.up_proj.weight"] @ h))
        x = self._rms(x[:, -1:], g["norm.weight"])
        return (g["lm_head.weight"] @ x)[:, 0]

    def embed(self, ids):
        e = f16(self.dec["embed_tokens.weight"])
        return np.stack([e[i] for i in ids], axis=0) if ids else np.zeros((0, self.Hd))

    def generate(self, emb, max_new, eos, min_new):
        """Greedy choice as the engine does; returns (ids, smallest margin seen)."""
        out, margin = [], float("inf")
        seq = emb
        while True:
            lg = self.logits(seq)
            best = int(np.argmax(lg))
            cand = lg
            if eos and best in eos:
                if len(out) >= min_new:
                    margin = min(margin, _margin(lg, None))
                    break
                allowed = [i for i in range(len(lg)) if i not in eos]
                best = allowed[int(np.argmax(lg[allowed]))]
                cand = lg[allowed]
            margin = min(margin, _margin(cand, None))
            out.append(best)
            if len(out) >= max_new:
                break
            seq = np.concatenate([seq, self.embed([best])], axis=0)
        return out, margin

    def decode(self, ids):
        b = b"".join(self.detok[i] for i in ids if 0 <= i < len(self.detok))
        return b[:valid_utf8_prefix_len(b)]

    def transcribe(self, samples, language=None, max_new=256, thinking=False, eos=None):
        """Returns (text bytes, margin, retried, ids)."""
        key = language if language else "default"
        before, after, _, _ = self.prompts[key]
        eos = set(eos) if eos is not None else set(e for p in self.prompts.values() for e in p[3])
        ae = self.audio_embeds(samples)
        aft = after[:-4] if thinking and after[-4:] == [151667, 271, 151668, 271] else after
        emb = np.concatenate([self.embed(before), ae, self.embed(aft)], axis=0)
        ids, margin = self.generate(emb, max_new, eos, 0)
        text = self.decode(ids)
        retried = False
        if all(c <= 0x20 for c in text) and len(samples) >= PADDED:
            emb = np.concatenate([self.embed(before), ae, self.embed(after)], axis=0)
            ids, m2 = self.generate(emb, max_new, eos, 12)
            margin = min(margin, m2)
            text = self.decode(ids)
            retried = True
        return text, margin, retried, ids


def _margin(lg, _):
    s = np.sort(np.asarray(lg))[::-1]
    return float(s[0] - s[1]) if len(s) > 1 else float("inf")


def valid_utf8_prefix_len(b):
    i, n = 0, len(b)
    while i < n:
        c = b[i]
        if c < 0x80:
            i += 1
            continue
        if 0xC2 <= c <= 0xDF:
            need, lo, hi = 1, 0x80, 0xBF
        elif 0xE0 <= c <= 0xEF:
            need, lo, hi = 2, (0xA0 if c == 0xE0 else 0x80), (0x9F if c == 0xED else 0xBF)
        elif 0xF0 <= c <= 0xF4:
            need, lo, hi = 3, (0x90 if c == 0xF0 else 0x80), (0x8F if c == 0xF4 else 0xBF)
        else:
            return i
        if n - i <= need or not (lo <= b[i + 1] <= hi) or any(not (0x80 <= b[i + k] <= 0xBF) for k in range(2, need + 1)):
            return i
        i += need + 1
    return i


def write_prompt(path, before, after, audio_id, eos):
    with open(path, "wb") as f:
        f.write(struct.pack("<I", len(before)) + struct.pack(f"<{len(before)}i", *before))
        f.write(struct.pack("<I", len(after)) + struct.pack(f"<{len(after)}i", *after))
        f.write(struct.pack("<i", audio_id))
        f.write(struct.pack("<I", len(eos)) + struct.pack(f"<{len(eos)}i", *eos))


def test_audio(n, seed=7):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 16000.0
    x = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * 1234 * t * (1 + 0.1 * t)) \
        + 0.05 * rng.standard_normal(n)
    x *= 0.5 + 0.5 * np.sin(2 * np.pi * 1.5 * t) ** 2
    return x.astype(np.float32)


def main():
    ap = argparse.ArgumentParser(description="Writes a tiny random artifact folder for libkyo-runtime-a.")
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--audio", help="also write 4 s of test audio (float32, 16 kHz) to this file")
    a = ap.parse_args()
    Model(seed=a.seed).write_artifact(a.out)
    if a.audio:
        test_audio(64000).astype("<f4").tofile(a.audio)


if __name__ == "__main__":
    main()
