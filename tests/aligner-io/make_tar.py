"""Writes a tar archive from a JSON description (for the aligner tests).

usage: make_tar.py OUT.tar SPEC.json

SPEC: {"format": "gnu"|"pax"|"ustar", "gzip": false, "entries": [
    {"name": "...", "type": "file"|"dir"|"symlink"|"hardlink"|"fifo",
     "data": "text", "data_file": "path", "linkname": "...",
     "mode": 420, "mtime": 1700000000}]}
"""
import io
import json
import sys
import tarfile

out, spec_path = sys.argv[1], sys.argv[2]
with open(spec_path, encoding="utf-8") as f:
    spec = json.load(f)
fmt = {"gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT}[spec.get("format", "gnu")]
mode = "w:gz" if spec.get("gzip") else "w"
kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE}
with tarfile.open(out, mode, format=fmt) as tar:
    for e in spec["entries"]:
        info = tarfile.TarInfo(e["name"])
        info.type = kinds[e.get("type", "file")]
        info.mode = e.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
        info.mtime = e.get("mtime", 1700000000)
        info.linkname = e.get("linkname", "")
        data = None
        if info.type == tarfile.REGTYPE:
            if "data_file" in e:
                with open(e["data_file"], "rb") as df:
                    data = df.read()
            else:
                data = e.get("data", "").encode("utf-8")
            info.size = len(data)
        tar.addfile(info, io.BytesIO(data) if data is not None else None)
