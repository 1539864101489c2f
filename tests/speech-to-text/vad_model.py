#!/usr/bin/python3
"""Writes a voice-activity (VAD) model in whisper.cpp's VAD file format: the
network whisper.cpp's VAD graph runs (an STFT of one window, four encoder
convolutions, an LSTM and one output), with a real STFT basis and random
weights.

    vad_model.py OUT [--seed N]

Layout: magic, the model type (length and bytes), its version (three
32-bit values), the window and context in samples, the encoder layer count,
each layer's input channels, output channels and kernel size, the LSTM
input and hidden sizes, the final convolution's input and output sizes;
then the tensors, each as dimension count, name length, ggml type, the
dimensions (ggml order), the name and the data, laid out as whisper.cpp's
converter (models/convert-silero-vad-to-ggml.py) writes them: squeezed, so
the final convolution's weight has one dimension and its bias none.
"""
import argparse
import struct

import numpy as np

GGML_FILE_MAGIC = 0x67676D6C
F32, F16 = 0, 1
N_FFT = 256

# The network the graph runs (Silero's 16 kHz layout).
HPARAMS = {
    "type": b"silero-16k",
    "version": (5, 1, 2),
    "n_window": 512,
    "n_context": 64,
    "encoder": [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)],  # (in, out, kernel)
    "lstm_input": 128,
    "lstm_hidden": 128,
    "final_conv_in": 128,
    "final_conv_out": 1,
}


def hparams(**changes):
    hp = dict(HPARAMS, encoder=list(HPARAMS["encoder"]))
    hp.update(changes)
    return hp


def stft_basis():
    """The forward STFT basis: 129 cosine then 129 sine rows of a Hann-windowed
    256-point DFT, shape (258, 1, 256)."""
    n = np.arange(N_FFT)
    k = np.arange(N_FFT // 2 + 1)[:, None]
    window = 0.5 - 0.5 * np.cos(2 * np.pi * n / N_FFT)
    angle = 2 * np.pi * k * n / N_FFT
    basis = np.concatenate([np.cos(angle), -np.sin(angle)]) * window
    return basis[:, None, :]


def squeezed(torch_shape):
    """The ggml dims the converter writes for a tensor of TORCH_SHAPE: every
    dimension of 1 squeezed out, the rest reversed (a one-value tensor has
    none)."""
    return tuple(reversed([d for d in torch_shape if d != 1]))


def tensors(hp, rng):
    """(name, ggml dims, type, data) of each tensor, in the order, types and
    dims whisper.cpp's Silero converter writes them for the header HP: every
    tensor squeezed but the STFT basis, convolution weights and the basis
    F16, the rest F32."""
    h, c_in = hp["lstm_hidden"], hp["lstm_input"]
    out = []  # (name, torch shape, type, scale)
    for i, (e_in, e_out, k) in enumerate(hp["encoder"]):
        out.append(("_model.encoder.%d.reparam_conv.weight" % i, (e_out, e_in, k), F16, 1.0 / np.sqrt(max(e_in * k, 1))))
        out.append(("_model.encoder.%d.reparam_conv.bias" % i, (e_out,), F32, 0.02))
    out.append(("_model.decoder.rnn.weight_ih", (4 * h, c_in), F32, 1.0 / np.sqrt(max(h, 1))))
    out.append(("_model.decoder.rnn.weight_hh", (4 * h, h), F32, 1.0 / np.sqrt(max(h, 1))))
    out.append(("_model.decoder.rnn.bias_ih", (4 * h,), F32, 0.02))
    out.append(("_model.decoder.rnn.bias_hh", (4 * h,), F32, 0.02))
    final_out = hp["final_conv_out"]
    out.append(("_model.decoder.decoder.2.weight", (final_out, hp["final_conv_in"], 1), F16, 1.0 / np.sqrt(max(h, 1))))
    out.append(("_model.decoder.decoder.2.bias", (final_out,), F32, 0.02))
    result = []
    for name, shape, ttype, scale in out:
        data = rng.standard_normal(int(np.prod([max(d, 0) for d in shape]))) * scale
        result.append((name, squeezed(shape), ttype, data))
    # the basis is written as it is, (258, 1, 256) in torch
    result.append(("_model.stft.forward_basis_buffer", (256, 1, 258), F16, stft_basis()))
    return [(name, dims, ttype, np.asarray(data, dtype=np.float16 if ttype == F16 else np.float32).reshape(-1))
            for name, dims, ttype, data in result]


def header_bytes(hp):
    b = struct.pack("<Ii", GGML_FILE_MAGIC, len(hp["type"])) + hp["type"]
    b += struct.pack("<3i", *hp["version"])
    b += struct.pack("<3i", hp["n_window"], hp["n_context"], len(hp["encoder"]))
    for layer in hp["encoder"]:
        b += struct.pack("<3i", *layer)
    b += struct.pack("<4i", hp["lstm_input"], hp["lstm_hidden"], hp["final_conv_in"], hp["final_conv_out"])
    return b


def tensor_bytes(name, dims, ttype, data):
    raw = name.encode("ascii")
    return (struct.pack("<3i", len(dims), len(raw), ttype) + struct.pack("<%di" % len(dims), *dims)
            + raw + data.tobytes())


def model_bytes(hp=None, seed=1):
    """A VAD model file with header HP and tensors built to match it."""
    hp = hp or hparams()
    rng = np.random.default_rng(seed)
    return header_bytes(hp) + b"".join(tensor_bytes(*t) for t in tensors(hp, rng))


def write_vad(path, hp=None, seed=1):
    with open(path, "wb") as f:
        f.write(model_bytes(hp, seed))


def tensor_spans(data, at):
    """(start, end) of each tensor's header, name and data from offset AT on."""
    spans = []
    while at + 12 <= len(data):
        n_dims, length, ttype = struct.unpack_from("<3i", data, at)
        dims = struct.unpack_from("<%di" % n_dims, data, at + 12)
        end = at + 12 + 4 * n_dims + length + (2 if ttype == F16 else 4) * int(np.prod(dims))
        spans.append((at, end))
        at = end
    return spans


def fields(data):
    """(offset, name) of each 32-bit header value of a VAD model file and of
    each tensor's header values, and the offset of the first tensor."""
    (type_len,) = struct.unpack_from("<i", data, 4)
    out = [(4, "type length")]
    at = 8 + type_len
    names = ["version major", "version minor", "version patch", "n_window", "n_context", "n_encoder_layers"]
    out += [(at + 4 * i, n) for i, n in enumerate(names)]
    (n_layers,) = struct.unpack_from("<i", data, at + 20)
    at += 24
    for i in range(n_layers):
        out += [(at, "encoder %d in" % i), (at + 4, "encoder %d out" % i), (at + 8, "encoder %d kernel" % i)]
        at += 12
    for name in ("lstm_input", "lstm_hidden", "final_conv_in", "final_conv_out"):
        out.append((at, name))
        at += 4
    for t, (start, _) in enumerate(tensor_spans(data, at)):
        (n_dims,) = struct.unpack_from("<i", data, start)
        out += [(start, "tensor %d n_dims" % t), (start + 4, "tensor %d name length" % t),
                (start + 8, "tensor %d type" % t)]
        out += [(start + 12 + 4 * d, "tensor %d dim %d" % (t, d)) for d in range(n_dims)]
    return out, at


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    write_vad(args.out, seed=args.seed)


if __name__ == "__main__":
    main()
