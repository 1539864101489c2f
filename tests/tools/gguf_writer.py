"""Small GGUF (version 3) writer for test fixtures; standard library + numpy.

    from gguf_writer import GGUFWriter
    w = GGUFWriter()
    w.add_u32("encoder.d_model", 32)
    w.add_f32("encoder.layer_norm_eps", 1e-5)
    w.add_string("general.architecture", "qwen3")
    w.add_array("tokenizer.ggml.tokens", GGUFWriter.STRING, ["a", "b"])
    w.add_tensor("fc1.weight", array)            # float32 numpy array -> F32
    w.add_tensor("embed.weight", array, "f16")   # stored as F16
    w.add_tensor("x", raw_bytes_array, ggml_type=26, shape=[4])  # any ggml type, raw data
    w.write("model.gguf")

Shapes: a numpy array of shape (..., ne1, ne0) becomes a tensor of ggml shape
[ne0, ne1, ...] (fastest dimension first), so row r of a 2-D array is ggml row r.
"""
import struct

import numpy as np

GGML_F32, GGML_F16, GGML_I32, GGML_BF16 = 0, 1, 26, 30
_NP_TYPES = {"f32": (GGML_F32, np.float32), "f16": (GGML_F16, np.float16), "i32": (GGML_I32, np.int32)}


class GGUFWriter:
    UINT8, INT8, UINT16, INT16, UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY, UINT64, INT64, FLOAT64 = range(13)
    _SCALAR = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}

    def __init__(self, alignment=32):
        self.alignment = alignment
        self.kv = []        # (key, type, value, element type for arrays)
        self.tensors = []   # (name, dims, ggml type, bytes)

    # metadata
    def add_kv(self, key, vtype, value, elem_type=None):
        self.kv.append((key, vtype, value, elem_type))

    def add_u32(self, key, v): self.add_kv(key, self.UINT32, int(v))
    def add_i32(self, key, v): self.add_kv(key, self.INT32, int(v))
    def add_f32(self, key, v): self.add_kv(key, self.FLOAT32, float(v))
    def add_bool(self, key, v): self.add_kv(key, self.BOOL, bool(v))
    def add_string(self, key, v): self.add_kv(key, self.STRING, v)
    def add_array(self, key, elem_type, values): self.add_kv(key, self.ARRAY, list(values), elem_type)

    # tensors
    def add_tensor(self, name, array, dtype="f32", ggml_type=None, shape=None):
        if ggml_type is not None:
            data = np.ascontiguousarray(array).tobytes()
            dims = list(shape)
        else:
            ggml_type, np_type = _NP_TYPES[dtype]
            a = np.ascontiguousarray(np.asarray(array, dtype=np_type))
            data = a.tobytes()
            dims = list(reversed(a.shape)) if shape is None else list(shape)
        self.tensors.append((name, dims, ggml_type, data))

    @staticmethod
    def _str(s):
        b = s.encode("utf-8") if isinstance(s, str) else bytes(s)
        return struct.pack("<Q", len(b)) + b

    def _value(self, vtype, value, elem_type):
        if vtype == self.STRING:
            return self._str(value)
        if vtype == self.ARRAY:
            out = struct.pack("<IQ", elem_type, len(value))
            return out + b"".join(self._value(elem_type, v, None) for v in value)
        return struct.pack(self._SCALAR[vtype], value)

    def _pad(self, n):
        return (-n) % self.alignment

    def to_bytes(self):
        parts = [b"GGUF" + struct.pack("<IQQ", 3, len(self.tensors), len(self.kv))]
        for key, vtype, value, elem_type in self.kv:
            parts.append(self._str(key) + struct.pack("<I", vtype) + self._value(vtype, value, elem_type))
        offset = 0
        offsets = []
        for _, _, _, data in self.tensors:
            offsets.append(offset)
            offset += len(data) + self._pad(len(data))
        for (name, dims, gtype, _), off in zip(self.tensors, offsets):
            parts.append(self._str(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
                         + struct.pack("<IQ", gtype, off))
        head = b"".join(parts)
        head += b"\0" * self._pad(len(head))
        body = b"".join(data + b"\0" * self._pad(len(data)) for _, _, _, data in self.tensors)
        return head + body

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.to_bytes())
