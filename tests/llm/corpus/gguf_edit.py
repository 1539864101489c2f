"""A converter-written GGUF file with one thing changed: it is read whole into
tests/tools' GGUFWriter (keys in their order, tensors with their raw data and
the file's alignment), a key or a tensor's type is changed, and it is written
again, so the change is the only difference.

    w = read("model.gguf")
    set_key(w, "t5.attention.relative_buckets_count", UINT32, 1)
    retype(w, "token_types.weight", F16)       # F32 data converted
    w.write("odd.gguf")
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from gguf_writer import GGUFWriter  # noqa: E402

UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY = (GGUFWriter.UINT32, GGUFWriter.INT32, GGUFWriter.FLOAT32,
                                              GGUFWriter.BOOL, GGUFWriter.STRING, GGUFWriter.ARRAY)
F32, F16, BF16, Q8_0 = 0, 1, 30, 8
# ggml type -> (elements per block, bytes per block) of the types a converter writes
_SIZES = {0: (1, 4), 1: (1, 2), 30: (1, 2), 8: (32, 34), 24: (1, 1), 25: (1, 2), 26: (1, 4), 27: (1, 8), 28: (1, 8)}


class _Reader:
    def __init__(self, data):
        self.d, self.o = data, 0

    def take(self, fmt):
        v = struct.unpack_from(fmt, self.d, self.o)
        self.o += struct.calcsize(fmt)
        return v[0] if len(v) == 1 else v

    def string(self):
        n = self.take("<Q")
        s = self.d[self.o:self.o + n]
        self.o += n
        return s.decode("utf-8", "surrogateescape")

    def value(self, vtype):
        if vtype == STRING:
            return self.string()
        if vtype == ARRAY:
            elem, n = self.take("<IQ")
            return [self.value(elem) for _ in range(n)], elem
        return self.take(GGUFWriter._SCALAR[vtype])


def read(path):
    """The file at path as a GGUFWriter that writes it again byte for byte (for a file laid out as
    GGUFWriter lays one out, which the converter's is)."""
    with open(path, "rb") as f:
        r = _Reader(f.read())
    magic, version, n_tensors, n_kv = r.take("<4sIQQ")
    if magic != b"GGUF" or version != 3:
        raise ValueError(f"{path} is not a GGUF v3 file")
    kvs = []
    for _ in range(n_kv):
        key = r.string()
        vtype = r.take("<I")
        v = r.value(vtype)
        kvs.append((key, vtype) + (v if vtype == ARRAY else (v, None)))
    align = next((v for k, _, v, _ in kvs if k == "general.alignment"), 32)
    infos = []
    for _ in range(n_tensors):
        name = r.string()
        nd = r.take("<I")
        dims = [r.take("<Q") for _ in range(nd)]
        gtype, off = r.take("<IQ")
        infos.append((name, dims, gtype, off))
    base = r.o + (-r.o) % align
    w = GGUFWriter(alignment=align)
    w.kv = kvs
    for name, dims, gtype, off in infos:
        block, size = _SIZES[gtype]
        nbytes = int(np.prod(dims)) // block * size
        w.tensors.append((name, dims, gtype, r.d[base + off:base + off + nbytes]))
    return w


def set_key(w, key, vtype, value, elem=None):
    """w with key set to value (added when it has none); a value of None removes the key."""
    for i, kv in enumerate(w.kv):
        if kv[0] == key:
            if value is None:
                del w.kv[i]
            else:
                w.kv[i] = (key, vtype, value, elem)
            return w
    if value is not None:
        w.kv.append((key, vtype, value, elem))
    return w


def get_key(w, key):
    return next((v for k, _, v, _ in w.kv if k == key), None)


def retype(w, name, gtype):
    """w with F32 tensor name stored as F16 or BF16."""
    for i, (n, dims, t, data) in enumerate(w.tensors):
        if n == name:
            if t != F32:
                raise ValueError(f"{name} is not F32")
            a = np.frombuffer(data, "<f4")
            if gtype == F16:
                out = a.astype("<f2").tobytes()
            elif gtype == BF16:
                out = (a.view("<u4") >> 16).astype("<u2").tobytes()
            else:
                raise ValueError(f"cannot store {name} as type {gtype}")
            w.tensors[i] = (n, dims, gtype, out)
            return w
    raise KeyError(name)
