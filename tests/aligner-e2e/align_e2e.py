"""End-to-end runs of kyo-aligner: align_e2e.py KYO_ALIGNER SCENARIO.

Builds a tar bundle (token table, manifest), a 1 s 16 kHz WAV (ffmpeg's lavfi
sine), a transcript and a kyo_align_ctc_v1 handoff table in a fresh temporary
folder, runs the program and checks its outputs.
"""
import hashlib
import io
import json
import math
import os
import re
import subprocess
import sys
import tarfile
import tempfile

ALIGNER = sys.argv[1]
SCENARIO = sys.argv[2]

TOKENS = ["<blank>", "|"] + [chr(c) for c in range(ord("a"), ord("z") + 1)] + ["'"]
IDS = {t: i for i, t in enumerate(TOKENS)}
TRANSCRIPT = "Hello, world!\n"
TARGET = [IDS[c] for c in "hello"] + [IDS["|"]] + [IDS[c] for c in "world"]
FRAMES = 50


def check(cond, what):
    if not cond:
        raise SystemExit("FAILED: " + what)


def tokens_text():
    return "".join(t + "\n" for t in TOKENS)


def manifest(extra_acoustic=None, files=None):
    acoustic = {"backend": "fixture"}
    acoustic.update(extra_acoustic or {})
    tokens = tokens_text().encode()
    m = {
        "schema_version": "1",
        "model_id": "e2e-char-ctc",
        "family": "ctc",
        "runtime": "kyo-aligner",
        "task": "word_alignment",
        "sample_rate": 16000,
        "acoustic": acoustic,
        "tokenizer": {"token_table": "tokens.txt", "word_separator_token": "|"},
        "files": [{"path": "tokens.txt", "sha256": hashlib.sha256(tokens).hexdigest(), "required": True}],
    }
    m["files"] += files or []
    return json.dumps(m, indent=2)


def make_bundle(path, extra_files=None, extra_acoustic=None, listed=None):
    """A tar bundle whose root is the folder "bundle/"."""
    entries = {"bundle/tokens.txt": tokens_text().encode(),
               "bundle/manifest.json": manifest(extra_acoustic, listed).encode()}
    for name, data in (extra_files or {}).items():
        entries["bundle/" + name] = data
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as tar:
        d = tarfile.TarInfo("bundle")
        d.type = tarfile.DIRTYPE
        d.mode = 0o755
        tar.addfile(d)
        for name, data in entries.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            info.mtime = 1700000000
            tar.addfile(info, io.BytesIO(data))


def spans():
    return [(i, tid, 1 + 4 * i, 4 + 4 * i) for i, tid in enumerate(TARGET)]


def make_handoff(path, rows=None, frames=FRAMES):
    rows = spans() if rows is None else rows
    with open(path, "w") as f:
        f.write("kyo_align_ctc_v1\tframes\t%d\tstates\t%d\tpath_mean_log_prob\t%.9g\n" % (frames, 2 * len(TARGET) + 1, -0.1))
        f.write("token_index\ttoken_id\tstart_frame\tend_frame\tconfidence\tmean_log_prob\n")
        for i, tid, s, e in rows:
            f.write("%d\t%d\t%d\t%d\t%.9g\t%.9g\n" % (i, tid, s, e, 0.9, -0.105))


def make_audio(path):
    subprocess.run(["/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=16000:duration=1", "-ac", "1", "-c:a", "pcm_s16le", path],
                   check=True, stdin=subprocess.DEVNULL)


def run(args, env_extra=None, env_drop=()):
    env = dict(os.environ)
    for k in env_drop:
        env.pop(k, None)
    env.update(env_extra or {})
    return subprocess.run([ALIGNER] + args, capture_output=True, env=env, stdin=subprocess.DEVNULL)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Work:
    def __init__(self, root):
        self.root = root
        self.bundle = os.path.join(root, "bundle.kyo")
        self.audio = os.path.join(root, "tone.wav")
        self.transcript = os.path.join(root, "transcript.txt")
        self.handoff = os.path.join(root, "handoff.tsv")
        self.cache = os.path.join(root, "cache")
        make_bundle(self.bundle)
        make_audio(self.audio)
        with open(self.transcript, "w") as f:
            f.write(TRANSCRIPT)
        make_handoff(self.handoff)

    def align(self, out, *extra, handoff=True, env=None, env_drop=()):
        args = ["align", "--bundle", self.bundle, "--audio", self.audio, "--transcript", self.transcript,
                "--out", out] + list(extra)
        if handoff:
            args += ["--ctc-alignment", self.handoff]
        e = {"KYO_ALIGNER_BUNDLE_CACHE_DIR": self.cache}
        e.update(env or {})
        return run(args, e, env_drop)


def check_ok(r, words):
    out = r.stdout.decode()
    check(r.returncode == 0, "status 0, got %d: %s" % (r.returncode, r.stderr.decode()))
    line = out.rstrip("\n")
    check(out.count("\n") == 1, "one line on stdout: %r" % out)
    prefix = "kyo-aligner align ok: words=%d duration_sec=1.000 rtf=" % words
    check(line.startswith(prefix), "summary line: %r" % line)
    rtf = line[len(prefix):]
    check(len(rtf.split(".")[1]) == 4 and float(rtf) >= 0, "rtf with four decimals: %r" % rtf)


def scenario_handoff(w):
    out = os.path.join(w.root, "out", "nested")
    r = w.align(out, "--srt", "--vtt")
    check_ok(r, 2)
    check(r.stderr == b"", "nothing on stderr without a heartbeat: %r" % r.stderr)
    names = sorted(os.listdir(out))
    check(names == ["aligned.srt", "aligned.vtt", "alignment.json", "words.json"], "four files: %r" % names)
    words = json.loads(read(os.path.join(out, "words.json")))
    check([x["word"] for x in words] == ["hello", "world"], "words: %r" % words)
    # 20 ms frames: "hello" spans frames 1..20, "world" frames 25..44.
    check(abs(words[0]["start"] - 0.02) < 1e-6 and abs(words[1]["end"] - 0.88) < 1e-6, "word times: %r" % words)
    doc = json.loads(read(os.path.join(out, "alignment.json")))
    check(doc["backend"] == "zorva-ctc-handoff", "backend: %r" % doc["backend"])
    check(doc["model_id"] == "e2e-char-ctc", "model id")
    check(doc["warnings"] == ["CTC alignment handoff supplied; acoustic model inference was skipped"],
          "warnings: %r" % doc["warnings"])
    srt = read(os.path.join(out, "aligned.srt"))
    check(srt.startswith("1\n00:00:00,020 --> 00:00:00,880\nhello world\n"), "srt: %r" % srt)
    vtt = read(os.path.join(out, "aligned.vtt"))
    check(vtt.startswith("WEBVTT\n\n") and "00:00:00.020 --> 00:00:00.880\nhello world\n" in vtt, "vtt: %r" % vtt)
    # Without --srt/--vtt exactly two files.
    out2 = os.path.join(w.root, "out2")
    check_ok(w.align(out2), 2)
    check(sorted(os.listdir(out2)) == ["alignment.json", "words.json"], "two files")


def cache_entries(w):
    return sorted(n for n in os.listdir(w.cache))


def scenario_cache(w):
    check_ok(w.align(os.path.join(w.root, "o1")), 2)
    entries = cache_entries(w)
    check(len(entries) == 1 and len(entries[0]) == 64, "one cache entry: %r" % entries)
    entry = os.path.join(w.cache, entries[0])
    check(os.stat(w.cache).st_mode & 0o777 == 0o700, "cache root owner-only")
    stamp = os.path.join(entry, ".kyo-cache.json")
    before = os.stat(stamp).st_mtime_ns
    marker = os.path.join(entry, "bundle", "marker")
    with open(marker, "w") as f:
        f.write("kept")
    # Second run: the entry is reused, not unpacked again.
    check_ok(w.align(os.path.join(w.root, "o2")), 2)
    check(cache_entries(w) == entries, "still one entry")
    check(os.path.exists(marker) and os.stat(stamp).st_mtime_ns == before, "entry reused")
    # The archive changes (new modification time): a new entry next to the old one.
    os.utime(w.bundle, (1800000000, 1800000000))
    check_ok(w.align(os.path.join(w.root, "o3")), 2)
    now = cache_entries(w)
    check(len(now) == 2 and entries[0] in now, "a new entry after the change: %r" % now)
    # Without any cache root: a temporary folder that is gone afterwards.
    tmp = os.path.join(w.root, "tmp")
    os.mkdir(tmp)
    r = run(["align", "--bundle", w.bundle, "--audio", w.audio, "--transcript", w.transcript, "--out",
             os.path.join(w.root, "o4"), "--ctc-alignment", w.handoff], {"TMPDIR": tmp},
            ("HOME", "XDG_CACHE_HOME", "KYO_ALIGNER_BUNDLE_CACHE_DIR"))
    check_ok(r, 2)
    check(os.listdir(tmp) == [], "temporary extraction removed: %r" % os.listdir(tmp))


def scenario_fixture(w):
    # Emissions that favour the handoff's path: each target token on its frames,
    # blank elsewhere.
    rows = [[math.log(0.9) if k == 0 else math.log(0.1 / (len(TOKENS) - 1)) for k in range(len(TOKENS))]
            for _ in range(FRAMES)]
    for _, tid, s, e in spans():
        for t in range(s, e):
            rows[t] = [math.log(0.9) if k == tid else math.log(0.1 / (len(TOKENS) - 1)) for k in range(len(TOKENS))]
    for shift, warnings in ((20, []), (40, [
            "50 CTC frames of 40 ms cover 2.000 s but the audio lasts 1.000 s; alignment.frame_shift_ms may not "
            "fit the acoustic model; output timings may be wrong"])):
        emissions = json.dumps({"emissions": rows, "tokens": TOKENS, "frame_shift_ms": shift}).encode()
        make_bundle(w.bundle, {"emissions.json": emissions})
        out = os.path.join(w.root, "out%d" % shift)
        r = w.align(out, "--srt", handoff=False)
        check_ok(r, 2)
        doc = json.loads(read(os.path.join(out, "alignment.json")))
        check(doc["backend"] == "fixture-emissions", "backend: %r" % doc["backend"])
        check(doc["warnings"] == warnings, "warnings: %r" % doc["warnings"])
    words = json.loads(read(os.path.join(w.root, "out20", "words.json")))
    check(abs(words[0]["start"] - 0.02) < 1e-6 and abs(words[1]["end"] - 0.88) < 1e-6, "word times: %r" % words)


def scenario_warnings(w):
    # Normalisation changes the word count ("-" is no word); a bundle whose
    # frame shift is 0 is refused when it is opened, nothing is written.
    with open(w.transcript, "w") as f:
        f.write("Hello - world\n")
    out = os.path.join(w.root, "out")
    check_ok(w.align(out), 2)
    doc = json.loads(read(os.path.join(out, "alignment.json")))
    check(doc["warnings"] == [
        "transcript normalization changed the whitespace word count; punctuation/casing were ignored",
        "CTC alignment handoff supplied; acoustic model inference was skipped"], "warnings: %r" % doc["warnings"])
    # A handoff table whose frames do not cover the audio at the bundle's frame shift.
    make_handoff(w.handoff, frames=100)
    out1 = os.path.join(w.root, "out1")
    check_ok(w.align(out1), 2)
    doc = json.loads(read(os.path.join(out1, "alignment.json")))
    check(doc["warnings"][0] == "100 CTC frames of 20 ms cover 2.000 s but the audio lasts 1.000 s; "
          "alignment.frame_shift_ms may not fit the acoustic model; output timings may be wrong",
          "frame coverage warning: %r" % doc["warnings"])
    m = json.loads(manifest())
    m["alignment"] = {"frame_shift_ms": 0}
    tokens = tokens_text().encode()
    with tarfile.open(w.bundle, "w") as tar:
        for name, data in (("manifest.json", json.dumps(m).encode()), ("tokens.txt", tokens)):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    out2 = os.path.join(w.root, "out2")
    r = w.align(out2, "--srt", "--vtt")
    err = r.stderr.decode()
    check(r.returncode == 1 and err.startswith(
        "Error: bundle alignment.frame_shift_ms must be above 0 and at most 1000 milliseconds, got 0\n"),
        "zero frame shift refused: %d %r" % (r.returncode, err))
    check(not os.path.exists(out2), "no outputs for a refused bundle")


def scenario_heartbeat(w):
    # An interval that is not valid gives no heartbeat, and one note.
    for value in ("999", "60001", "1e3", "fast"):
        r = w.align(os.path.join(w.root, "note"), env={"KYO_ALIGNER_HEARTBEAT_MS": value})
        check_ok(r, 2)
        check(r.stderr.decode() == 'kyo-aligner: KYO_ALIGNER_HEARTBEAT_MS="%s" is not a whole number of milliseconds '
              "from 1000 to 60000; no heartbeat\n" % value, "note for %r: %r" % (value, r.stderr))
    # The run must stay busy for more than a second however fast the machine
    # is: the real ffmpeg is started through a wrapper that waits first.
    long_audio = os.path.join(w.root, "long.mp3")
    subprocess.run(["/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=duration=900:sample_rate=44100", "-c:a", "libmp3lame", "-b:a", "32k", long_audio],
                   check=True, stdin=subprocess.DEVNULL)
    slow_bin = os.path.join(w.root, "slow-bin")
    os.makedirs(slow_bin, exist_ok=True)
    with open(os.path.join(slow_bin, "ffmpeg"), "w") as f:
        f.write('#!/bin/sh\nsleep 2.5\nexec /usr/bin/ffmpeg "$@"\n')
    os.chmod(os.path.join(slow_bin, "ffmpeg"), 0o755)
    r = run(["align", "--bundle", w.bundle, "--audio", long_audio, "--transcript", w.transcript, "--out",
             os.path.join(w.root, "out"), "--ctc-alignment", w.handoff],
            {"KYO_ALIGNER_HEARTBEAT_MS": " 1000 ", "KYO_ALIGNER_BUNDLE_CACHE_DIR": w.cache,
             "PATH": slow_bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")})
    check(r.returncode == 0 and r.stdout.decode().startswith("kyo-aligner align ok: words=2 duration_sec=900.000 "),
          "summary: %r %r" % (r.stdout, r.stderr))
    lines = r.stderr.decode().splitlines()
    check(len(lines) >= 1, "at least one heartbeat line: %r" % lines)
    for line in lines:
        # the item counts as done once its outputs are being written
        check(re.fullmatch(r"kyo-aligner heartbeat: phase=\S+ items=[01]/1 work=\d+ elapsed_ms=\d+", line) is not None,
              "heartbeat line: %r" % line)


def scenario_errors(w):
    # Command-line errors: status 2, nothing run.
    r = run([])
    check(r.returncode == 2 and b"Usage: kyo-aligner <COMMAND>" in r.stderr and r.stdout == b"", "no arguments")
    r = run(["--version"])
    check(r.returncode == 0 and r.stdout == b"kyo-aligner 0.1.0\n", "version: %r" % r.stdout)
    out = os.path.join(w.root, "never")
    r = run(["align", "--bundle", w.bundle, "--audio", w.audio, "--transcript", w.transcript])
    check(r.returncode == 2 and b"--out <OUT>" in r.stderr, "missing --out")
    # A missing transcript: the four-line report.
    missing = os.path.join(w.root, "missing.txt")
    r = run(["align", "--bundle", w.bundle, "--audio", w.audio, "--transcript", missing, "--out", out],
            {"KYO_ALIGNER_BUNDLE_CACHE_DIR": w.cache})
    want = "Error: read transcript %s\n\nCaused by:\n    No such file or directory\n" % missing
    check(r.returncode == 1 and r.stderr.decode() == want and r.stdout == b"", "report: %r" % r.stderr)
    # A handoff table with one span too few: nothing is written.
    make_handoff(w.handoff, spans()[:-1])
    r = w.align(out)
    want = "Error: CTC alignment handoff %s has 10 token spans, expected 11 from transcript\n" % w.handoff
    check(r.returncode == 1 and r.stderr.decode() == want, "span count: %r" % r.stderr)
    check(not os.path.exists(out), "output folder not created")
    rows = spans()
    rows[1] = (5, rows[1][1], rows[1][2], rows[1][3])
    make_handoff(w.handoff, rows)
    r = w.align(out)
    want = "Error: CTC alignment handoff %s token span 1 has token_index 5, expected 1\n" % w.handoff
    check(r.returncode == 1 and r.stderr.decode() == want, "token index: %r" % r.stderr)
    rows = spans()
    rows[3] = (3, rows[3][1], 30, 30)
    make_handoff(w.handoff, rows)
    r = w.align(out)
    check(r.returncode == 1 and w.handoff.encode() in r.stderr, "empty frame range refused: %r" % r.stderr)
    make_handoff(w.handoff)
    # An output path that names a regular file.
    with open(out, "w") as f:
        f.write("file")
    r = w.align(out)
    check(r.returncode == 1 and r.stderr.decode().startswith("Error: create output dir %s\n" % out), "out is a file: %r" % r.stderr)
    # A bundle that does not exist.
    r = run(["align", "--bundle", os.path.join(w.root, "nope.kyo"), "--audio", w.audio, "--transcript",
             w.transcript, "--out", out])
    check(r.returncode == 1 and r.stderr.decode() == "Error: bundle path does not exist: %s\n" % os.path.join(w.root, "nope.kyo"),
          "missing bundle: %r" % r.stderr)


def main():
    with tempfile.TemporaryDirectory(prefix="kyo-aligner-e2e-") as root:
        w = Work(root)
        globals()["scenario_" + SCENARIO](w)
    print("ok", SCENARIO)


main()
