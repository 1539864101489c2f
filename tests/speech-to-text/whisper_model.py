#!/usr/bin/python3
"""Writes a whisper model with random weights in whisper.cpp's model file format.

The vocabulary has whisper's multilingual size (51865), so that whisper.cpp
places the special tokens (end of text, start of transcript, languages, task,
timestamps) where it expects them; the 50257 text tokens are stored with
synthetic ASCII texts and whisper.cpp names the special ones itself.

    whisper_model.py OUT [--size tiny-test|base] [--seed N] [--ftype 0|1]
"""
import argparse
import struct

import numpy as np

GGML_FILE_MAGIC = 0x67676D6C
N_VOCAB = 51865          # multilingual vocabulary size
N_TEXT_TOKENS = 50257    # ids below the first special token
N_MELS = 80
N_FFT_BINS = 201         # 400-point FFT
N_AUDIO_CTX = 1500       # 30 s window after the stride-2 convolution

# name: (state width, heads, layers, text context, ftype); ftype 1: f16
# matrices and convolutions, ftype 0: all f32.
# whisper.cpp decodes at most text context / 2 - 4 tokens per window, and a
# random model seldom ends a window sooner: the test model's short context
# keeps windows short; the base-size model's (84 tokens) is about what a
# trained model writes for 30 s of speech.
SIZES = {
    "tiny-test": (64, 2, 1, 64, 1),
    "base": (512, 8, 6, 176, 1),
}


def mel_filters(n_mels=N_MELS):
    """Triangular filters over the FFT bins, one per mel band."""
    edges = np.linspace(0, N_FFT_BINS - 1, n_mels + 2)
    bins = np.arange(N_FFT_BINS)
    f = np.zeros((n_mels, N_FFT_BINS), dtype=np.float32)
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (bins - lo) / max(mid - lo, 1e-6)
        down = (hi - bins) / max(hi - mid, 1e-6)
        f[m] = np.clip(np.minimum(up, down), 0, None)
    return f


DECODER_LN_GAIN = 3.0
SPACE_TOKEN = 220
FIRST_TIMESTAMP_TOKEN = 50364  # <|0.00|> with the multilingual vocabulary        # " " in whisper's vocabulary; whisper.cpp looks it up


def token_text(i):
    return b" " if i == SPACE_TOKEN else (" w%d" % i).encode("ascii")


class Writer:
    def __init__(self, out, rng, ftype, squeeze_one_values=False):
        self.out = out
        self.rng = rng
        self.ftype = ftype
        # a tensor of one value written with no dimensions, as a converter
        # that squeezes its tensors writes it
        self.squeeze_one_values = squeeze_one_values

    def tensor(self, name, shape, kind="f32", scale=0.05, fill=None, data=None):
        """shape in numpy order; whisper.cpp reads the dims reversed (ggml order)."""
        if data is not None:
            data = data.astype(np.float32)
        elif fill is not None:
            data = np.full(shape, fill, dtype=np.float32)
        else:
            data = (self.rng.standard_normal(shape) * scale).astype(np.float32)
        # matrices ("mat") and convolutions ("conv") follow the file's ftype;
        # in an f32 file they hold the values of the f16 file of the same seed
        use_f16 = kind in ("mat", "conv") and self.ftype == 1
        if kind in ("mat", "conv"):
            data = data.astype(np.float16)
            if not use_f16:
                data = data.astype(np.float32)
        raw = name.encode("ascii")
        if self.squeeze_one_values and all(d == 1 for d in shape):
            shape = ()
        self.out.write(struct.pack("iii", len(shape), len(raw), 1 if use_f16 else 0))
        for d in reversed(shape):
            self.out.write(struct.pack("i", d))
        self.out.write(raw)
        self.out.write(np.ascontiguousarray(data).tobytes())

    def layer_norm(self, prefix, n):
        self.tensor(prefix + ".weight", (n,), fill=1.0)
        self.tensor(prefix + ".bias", (n,), scale=0.02)

    def attention(self, prefix, n):
        for part in ("query", "key", "value", "out"):
            self.tensor("%s.%s.weight" % (prefix, part), (n, n), "mat", scale=1.0 / np.sqrt(n))
            if part != "key":
                self.tensor("%s.%s.bias" % (prefix, part), (n,), scale=0.02)

    def block(self, prefix, n, cross=False):
        """One transformer block: self-attention, cross-attention (decoder), MLP."""
        self.layer_norm(prefix + ".mlp_ln", n)
        self.mlp(prefix + ".mlp", n)
        self.layer_norm(prefix + ".attn_ln", n)
        self.attention(prefix + ".attn", n)
        if cross:
            self.layer_norm(prefix + ".cross_attn_ln", n)
            self.attention(prefix + ".cross_attn", n)

    def mlp(self, prefix, n):
        self.tensor(prefix + ".0.weight", (4 * n, n), "mat", scale=1.0 / np.sqrt(n))
        self.tensor(prefix + ".0.bias", (4 * n,), scale=0.02)
        self.tensor(prefix + ".2.weight", (n, 4 * n), "mat", scale=0.5 / np.sqrt(n))
        self.tensor(prefix + ".2.bias", (n,), scale=0.02)


def model_hparams(size="tiny-test", ftype=None, **changes):
    """The header values of a model of SIZE, with CHANGES (any of HPARAMS,
    plus "tokens": how many token texts the vocabulary lists)."""
    n, heads, layers, n_text_ctx, size_ftype = SIZES[size]
    hp = dict(n_vocab=N_VOCAB, n_audio_ctx=N_AUDIO_CTX, n_audio_state=n, n_audio_head=heads,
              n_audio_layer=layers, n_text_ctx=n_text_ctx, n_text_state=n, n_text_head=heads,
              n_text_layer=layers, n_mels=N_MELS, ftype=size_ftype if ftype is None else ftype,
              tokens=N_TEXT_TOKENS)
    unknown = set(changes) - set(hp)
    if unknown:
        raise ValueError("unknown model values: %s" % sorted(unknown))
    hp.update(changes)
    return hp


def write_model(path, size="tiny-test", seed=1, ftype=None, squeeze_one_values=False, **changes):
    """A model of SIZE whose tensors match its header, also with CHANGES
    (see model_hparams); SQUEEZE_ONE_VALUES writes tensors of one value with
    no dimensions."""
    hp = model_hparams(size, ftype, **changes)
    n, n_vocab, n_mels = hp["n_audio_state"], hp["n_vocab"], hp["n_mels"]
    rng = np.random.default_rng(seed)
    with open(path, "wb") as out:
        out.write(struct.pack("I", GGML_FILE_MAGIC))
        out.write(struct.pack("11i", *(hp[name] for name in HPARAMS)))
        out.write(struct.pack("ii", n_mels, N_FFT_BINS))
        out.write(mel_filters(n_mels).tobytes())
        out.write(struct.pack("i", hp["tokens"]))
        for i in range(hp["tokens"]):
            text = token_text(i)
            out.write(struct.pack("I", len(text)))
            out.write(text)

        w = Writer(out, rng, hp["ftype"], squeeze_one_values)
        w.tensor("encoder.positional_embedding", (hp["n_audio_ctx"], n), scale=0.1)
        w.tensor("encoder.conv1.weight", (n, n_mels, 3), "conv", scale=1.0 / np.sqrt(3 * n_mels))
        w.tensor("encoder.conv1.bias", (n, 1), scale=0.02)
        w.tensor("encoder.conv2.weight", (n, n, 3), "conv", scale=1.0 / np.sqrt(3 * n))
        w.tensor("encoder.conv2.bias", (n, 1), scale=0.02)
        w.layer_norm("encoder.ln_post", n)
        for i in range(hp["n_audio_layer"]):
            w.block("encoder.blocks.%d" % i, n)

        # Token embeddings double as the output projection. Kept small beside
        # the positional embeddings, so that the last token does not dominate
        # the next prediction (no endless repeats); the final norm's gain sets
        # broad next-token distributions in which sampling matters.
        w.tensor("decoder.positional_embedding", (hp["n_text_ctx"], n), scale=0.5)
        # Timestamp tokens get weak embeddings: their summed probability then
        # rarely beats the best text token, so windows hold text, not just
        # timestamps.
        te = rng.standard_normal((n_vocab, n)) * 0.1
        te[FIRST_TIMESTAMP_TOKEN:] *= 0.1
        w.tensor("decoder.token_embedding.weight", (n_vocab, n), "mat", data=te)
        w.tensor("decoder.ln.weight", (n,), fill=DECODER_LN_GAIN)
        w.tensor("decoder.ln.bias", (n,), scale=0.02)
        for i in range(hp["n_text_layer"]):
            w.block("decoder.blocks.%d" % i, n, cross=True)


def tensor_records(data):
    """(name, start, end) of each tensor record (header, name and data) of a
    model file whose tensors are F32 or F16."""
    _, at = header_fields(data)
    out = []
    while at < len(data):
        n_dims, length, ttype = struct.unpack_from("<iii", data, at)
        dims = struct.unpack_from("<%di" % n_dims, data, at + 12)
        name_at = at + 12 + 4 * n_dims
        end = name_at + length + int(np.prod(dims)) * (2 if ttype == 1 else 4)
        out.append((data[name_at:name_at + length].decode(), at, end))
        at = end
    return out


HPARAMS = ("n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
           "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype")


def header_fields(data, tokens=2):
    """(offset, name) of each 32-bit header value of a model file: the
    hyperparameters, the mel filter shape, the vocabulary size, the lengths of
    the first TOKENS tokens and the first tensor's header; and the offset of
    the first tensor."""
    out = [(4 + 4 * i, name) for i, name in enumerate(HPARAMS)]
    at = 4 + 4 * len(HPARAMS)
    n_mel, n_fft = struct.unpack_from("<ii", data, at)
    out += [(at, "mel n_mel"), (at + 4, "mel n_fft")]
    at += 8 + 4 * n_mel * n_fft
    (n_vocab,) = struct.unpack_from("<i", data, at)
    out.append((at, "vocabulary size"))
    at += 4
    for i in range(n_vocab):
        (length,) = struct.unpack_from("<I", data, at)
        if i < tokens:
            out.append((at, "token %d length" % i))
        at += 4 + length
    n_dims, _, _ = struct.unpack_from("<iii", data, at)
    out += [(at, "first tensor n_dims"), (at + 4, "first tensor name length"), (at + 8, "first tensor ttype")]
    out += [(at + 12 + 4 * d, "first tensor dim %d" % d) for d in range(n_dims)]
    return out, at


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--size", choices=sorted(SIZES), default="tiny-test")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--ftype", type=int, choices=(0, 1), default=None, help="0: all f32 (default: the size's)")
    args = ap.parse_args()
    write_model(args.out, args.size, args.seed, args.ftype)


if __name__ == "__main__":
    main()
