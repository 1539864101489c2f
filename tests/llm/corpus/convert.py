"""Runs the pinned release's convert_hf_to_gguf.py on tiny checkpoints, as a
user does, with two things of ours: the `transformers` stand-in beside this
file on the path, and the checkpoint's tokenizer.ggml.pre (corpus.json) used
when the converter does not know our tokenizer's hash. Several conversions
share one process, so torch is imported once; each runs in a forked child.

    python3 convert.py LLAMA_SRC CHECKPOINT_DIR OUT.gguf OUTTYPE [CHECKPOINT_DIR OUT.gguf OUTTYPE...]

Prints `converted OUT` or `not converted OUT: REASON` per file; status 1 when one failed.
"""
import json
import os
import runpy
import sys
import traceback
from pathlib import Path

_pre = {"value": None}


def setup(src):
    here = Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    sys.path.insert(0, src)
    import torch
    # Debian's torch predates the 8-bit float types; the converter only names them (our
    # checkpoints are F32), so stand-ins that equal no real type are enough.
    for missing in ("float8_e4m3fn", "float8_e5m2"):
        if not hasattr(torch, missing):
            setattr(torch, missing, type(missing, (), {})())
    torch.set_num_threads(1)

    from conversion import base
    known = base.TextModel.get_vocab_base_pre

    def pre_or_ours(self, tokenizer):
        try:
            return known(self, tokenizer)
        except NotImplementedError:
            if not _pre["value"]:
                raise
            return _pre["value"]

    base.TextModel.get_vocab_base_pre = pre_or_ours


def convert(src, model, out, outtype):
    _pre["value"] = json.loads((Path(model) / "corpus.json").read_text()).get("pre")
    sys.argv = [str(Path(src) / "convert_hf_to_gguf.py"), model, "--outfile", out, "--outtype", outtype]
    runpy.run_path(sys.argv[0], run_name="__main__")


def convert_in_child(src, model, out, outtype):
    """One conversion in a forked child: torch is imported once, and converter classes that keep
    state between models (RWKV's lerp weights) start clean each time. Returns the failure or None."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        problem = ""
        try:
            convert(src, model, out, outtype)
        except SystemExit as e:
            if e.code not in (None, 0):
                problem = f"the converter exited with {e.code}"
        except BaseException as e:  # reported to the parent, which goes on with the other files
            traceback.print_exc()
            problem = f"{type(e).__name__}: {e}"
        sys.stdout.flush()
        sys.stderr.flush()
        os.write(w, problem.encode()[:4000])
        os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        problem = f.read().decode("utf-8", "replace")
    _, status = os.waitpid(pid, 0)
    if not problem and status != 0:
        problem = f"the conversion ended with wait status {status}"
    return problem or None


def main():
    src, jobs = sys.argv[1], sys.argv[2:]
    if not jobs or len(jobs) % 3:
        sys.exit(__doc__)
    setup(src)
    failed = 0
    for i in range(0, len(jobs), 3):
        model, out, outtype = jobs[i:i + 3]
        problem = convert_in_child(src, model, out, outtype)
        if problem:
            failed += 1
            print(f"not converted {out}: {problem}", flush=True)
        else:
            print(f"converted {out}", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
