"""Model files that no GGUF loader may accept, each with the reason the
loader gives on its own line ("cannot load model file PATH: REASON").

    for label, make, reason in unloadable_models.CASES: make(path); ...

make(path) puts the file (or FIFO, folder, link) at a path that does not
exist yet; reason is the start of the text after "PATH: ".
"""
import os
import struct

import numpy as np

from gguf_writer import GGUFWriter

NOT_REGULAR = "not a regular file"
NO_PARSE = "not a GGUF file, or a malformed one (cannot parse)"


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def _file(zero_shape=None, alignment=None, zero_name="z", last_name="b"):
    """A small valid file, or one with a tensor of that shape (no data) or
    general.alignment as (GGUF type, value[, element type]); the names of
    the tensor of that shape and of the last one as given."""
    w = GGUFWriter()
    if alignment is not None:
        w.add_kv("general.alignment", *alignment)
    w.add_tensor("a", np.arange(24, dtype=np.float32))
    if zero_shape is not None:
        w.add_tensor(zero_name, np.zeros(0, np.float32), ggml_type=0, shape=zero_shape)
    w.add_tensor(last_name, np.arange(8, dtype=np.float32))
    return w.to_bytes()


def _empty_key():
    """A key whose name has no bytes (a one-byte flip of a key's length makes one)."""
    w = GGUFWriter()
    w.add_u32("", 1)
    w.add_tensor("a", np.arange(8, dtype=np.float32))
    return w.to_bytes()


def _bad_offset():
    """One f32 tensor of 4 elements whose data offset lies far past the file."""
    head = b"GGUF" + struct.pack("<IQQ", 3, 1, 0)
    head += struct.pack("<Q", 1) + b"x" + struct.pack("<IQIQ", 1, 4, 0, 1 << 40)
    head += b"\0" * ((-len(head)) % 32)
    return head + b"\0" * 16


def _writer(data):
    return lambda path: _write(path, data)


W = GGUFWriter
CASES = [
    ("FIFO", os.mkfifo, NOT_REGULAR),
    ("folder", os.mkdir, NOT_REGULAR),
    ("link loop", lambda p: os.symlink(os.path.basename(p), p),
     "cannot open: Too many levels of symbolic links"),
    ("empty file", _writer(b""), NO_PARSE),
    ("header only", _writer(_file()[:40]), NO_PARSE),
    ("cut file", _writer(_file()[:-16]), "short read of tensor b "),
    ("tensor offset past the end", _writer(_bad_offset()), NO_PARSE),
    ("zero in dimension 1", _writer(_file(zero_shape=[0, 24])), "tensor z has no elements"),
    ("zero in dimension 2", _writer(_file(zero_shape=[24, 0])), "tensor z has no elements"),
    ("zero in dimension 3", _writer(_file(zero_shape=[24, 2, 0])), "tensor z has no elements"),
    ("zero in dimension 4", _writer(_file(zero_shape=[24, 2, 3, 0])), "tensor z has no elements"),
    # A tensor's name comes from the file: in the reason its control
    # characters are escaped, so that it cannot start a line of its own.
    ("tensor name with a line break", _writer(_file(zero_shape=[0, 24], zero_name="z\n[kha] forged")),
     "tensor z\\n[kha] forged has no elements"),
    ("tensor name with control characters, cut", _writer(_file(last_name="b\x1b\r\t")[:-16]),
     "short read of tensor b\\x1b\\r\\t "),
    ("key of length 0", _writer(_empty_key()), NO_PARSE),
    ("alignment as u64", _writer(_file(alignment=(W.UINT64, 32))), NO_PARSE),
    ("alignment as i32", _writer(_file(alignment=(W.INT32, 32))), NO_PARSE),
    ("alignment as a string", _writer(_file(alignment=(W.STRING, "32"))), NO_PARSE),
    ("alignment as an array", _writer(_file(alignment=(W.ARRAY, [32], W.UINT32))), NO_PARSE),
]
