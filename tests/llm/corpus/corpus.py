"""The converted-model corpus: each family's tiny checkpoint (hf_tiny.py) run
through the pinned release's converter (convert.py) into GGUF files of the
asked output types. Files are kept in CACHE/<key>/, where the key covers the
converter's sources and ours, so a rerun reuses them; each file is written
under a temporary name and renamed, so parallel runs never read half a file.

    python3 corpus.py LLAMA_SRC CACHE [FAMILY[:OUTTYPE,...]...]   # prints the paths
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def corpus_key(llama_src):
    h = hashlib.sha256()
    src = Path(llama_src)
    files = [src / "convert_hf_to_gguf.py"]
    files += sorted((src / "conversion").glob("*.py")) + sorted((src / "gguf-py" / "gguf").rglob("*.py"))
    # the generator and the converter's run; the checks (corpus_test.py) do not change the files
    files += [HERE / "hf_tiny.py", HERE / "convert.py"] + sorted(HERE.glob("families_*.py"))
    files += sorted((HERE / "transformers").rglob("*.py")) + sorted((HERE / "safetensors").rglob("*.py"))
    for f in files:
        h.update(str(f.relative_to(src) if f.is_relative_to(src) else f.relative_to(HERE)).encode())
        h.update(f.read_bytes())
    return h.hexdigest()[:12]


KEEP_DAYS = 14


def prune(cache, keep):
    """Stamps KEEP as used and removes the corpora of other keys unused for KEEP_DAYS days."""
    keep.mkdir(parents=True, exist_ok=True)
    (keep / ".last-used").touch()
    for d in cache.iterdir():
        stamp = d / ".last-used"
        if d == keep or d.is_symlink() or not d.is_dir():
            continue
        used = stamp.stat().st_mtime if stamp.exists() else d.stat().st_mtime
        if time.time() - used > KEEP_DAYS * 86400:
            shutil.rmtree(d, ignore_errors=True)


class ConvertError(Exception):
    pass


def ensure(llama_src, cache, wanted):
    """wanted: (family, outtype) pairs. Returns {(family, outtype): path or ConvertError}; the files
    the cache lacks are converted now, all in one converter process."""
    sys.path.insert(0, str(HERE))
    import hf_tiny
    root = Path(cache) / corpus_key(llama_src)
    prune(Path(cache), root)
    result, jobs = {}, []
    for family, outtype in wanted:
        out = root / f"{family}.{outtype}.gguf"
        result[(family, outtype)] = out
        if not out.is_file():
            jobs.append((family, outtype, out))
    if not jobs:
        return result
    root.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="convert-", dir=root))
    try:
        args, ckpts = [], {}
        for family, outtype, out in jobs:
            if family not in ckpts:
                ckpts[family] = hf_tiny.write_family(work, family)
            args += [str(ckpts[family]), str(work / out.name), outtype]
        env = dict(os.environ)
        env.pop("NO_LOCAL_GGUF", None)  # the converter uses the pinned tree's gguf-py
        p = subprocess.run([PYTHON, str(HERE / "convert.py"), str(llama_src)] + args, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, env=env, timeout=1800)
        log = p.stdout.decode("utf-8", "replace")
        for family, outtype, out in jobs:
            tmp = work / out.name
            if f"converted {tmp}\n" in log and tmp.is_file():
                os.replace(tmp, out)
                continue
            reason = [l for l in log.splitlines() if l.startswith(f"not converted {tmp}")]
            result[(family, outtype)] = ConvertError(
                f"converting {family} to {outtype} failed: " + (reason[0] if reason else log[-400:]))
        return result
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    llama_src, cache = argv[1], argv[2]
    sys.path.insert(0, str(HERE))
    import hf_tiny
    wanted = []
    for entry in argv[3:] or sorted(hf_tiny.FAMILIES):
        family, _, types = entry.partition(":")
        wanted += [(family, t) for t in (types or "f32").split(",")]
    t0 = time.monotonic()
    result = ensure(llama_src, cache, wanted)
    for k in wanted:
        print(result[k])
    print(f"{len(wanted)} files in {time.monotonic() - t0:.1f} s")
    return 0 if all(isinstance(v, Path) for v in result.values()) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
