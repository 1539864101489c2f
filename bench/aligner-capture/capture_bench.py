"""Peak memory and CPU time of `kyo-aligner` against runners that write
without bounds.

    capture_bench.py KYO_ALIGNER [--sizes 25,50,100,200] [--flood-mb 200]

The runner is the tests' stand-in (tests/aligner-driver/fake/fake_runner.sh):
it writes FLOOD MB of 100-byte lines on standard error and then refuses this
processor, or writes one standard output line of N MB (no line feed) and then
fails; then runners whose words are easy to lose: a refusal after a progress
bar redrawn with carriage returns, a refusal said 1,000 times after 70 other
texts, and a batch whose standard output holds a line that is not UTF-8
before 300 KB more. For each case: the runner starts, how often the refusal
is said on the aligner's standard error, the CPU seconds (user + system) of the
aligner with its runners, the aligner's own CPU seconds (read from /proc
when it has ended, before it is reaped), and the peak resident memory of the
largest process, the aligner (ru_maxrss: what /usr/bin/time -v reports). Aims: peak memory that does not follow the runner's output, and CPU
that grows linearly with it.
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "..", "tests", "aligner-driver", "fake", "fake_runner.sh")
REFUSAL = "no compute backend can be started: this processor lacks AVX2, which this program's CPU code needs\n"


def timed(cmd, env, err_path):
    """Status, CPU seconds of the aligner with its runners, the aligner's own
    CPU seconds, and the peak resident MB of the largest process (ru_maxrss,
    the figure /usr/bin/time -v reports); its standard error goes to
    `err_path`."""
    with open(err_path, "wb") as err:
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=err)
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)  # ended, not yet reaped: its own times stay readable
    with open("/proc/%d/stat" % p.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, ru.ru_utime + ru.ru_stime, own, ru.ru_maxrss / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("aligner")
    ap.add_argument("--sizes", default="25,50,100,200")
    ap.add_argument("--flood-mb", type=int, default=200)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="kyo-aligner-capture-bench-") as root:
        p = lambda *x: os.path.join(root, *x)
        runner = p("kha_omni_ctc_transcribe")
        shutil.copy(FAKE, runner)
        os.makedirs(p("bundle"))
        for f in ("wav2vec2_encoder.gguf", "ctc_projection.gguf", "ctc_detok.bin"):
            with open(p("bundle", f), "w") as fh:
                fh.write("x")
        with open(p("bundle", "tokens.txt"), "w") as fh:
            fh.write("<blank>\na\nb\nc\nd\n|\n")
        with open(p("bundle", "manifest.json"), "w") as fh:
            json.dump({"schema_version": "1", "model_id": "bench", "family": "wav2vec2", "runtime": "kyo-aligner",
                       "task": "word_alignment", "sample_rate": 16000, "acoustic": {"backend": "gguf"},
                       "tokenizer": {"tokenizer_type": "token_table", "token_table": "tokens.txt",
                                     "word_separator_token": "|"}, "files": []}, fh)
        n = 16000
        data = struct.pack("<%dh" % n, *([0] * n))
        fmt = struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16)
        body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
        with open(p("a.wav"), "wb") as fh:
            fh.write(b"RIFF" + struct.pack("<I", len(body)) + body)
        with open(p("t.txt"), "w") as fh:
            fh.write("ab cd")
        with open(p("refusal.txt"), "w") as fh:
            fh.write(REFUSAL)
        with open(p("batch.jsonl"), "w") as fh:
            for i in range(2):
                fh.write(json.dumps({"id": str(i), "audio": p("a.wav"), "transcript_text": "ab cd"}) + "\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("KYO_ALIGNER_", "FAKE_", "KHA_OMNI_"))}
        env.update({"KYO_ALIGNER_NATIVE_CTC_RUNNER": runner, "TMPDIR": root,
                    "KYO_ALIGNER_BUNDLE_CACHE_DIR": p("cache"), "FAKE_LOG": p("runs.log")})

        def starts():
            if not os.path.exists(p("runs.log")):
                return 0
            with open(p("runs.log")) as f:
                n = len(f.read().splitlines())
            os.remove(p("runs.log"))
            return n

        single = [a.aligner, "align", "--bundle", p("bundle"), "--audio", p("a.wav"), "--transcript", p("t.txt"),
                  "--out", p("out")]
        batch = [a.aligner, "align-batch", "--bundle", p("bundle"), "--manifest", p("batch.jsonl"), "--out",
                 p("outb")]
        cases = [("stderr %d MB then a refusal" % a.flood_mb,
                  {"FAKE_FLOOD": str(a.flood_mb * 1000000), "FAKE_STDERR": p("refusal.txt"), "FAKE_STATUS": "2"})]
        for mb in [int(x) for x in a.sizes.split(",") if x]:
            cases.append(("one stdout line of %d MB" % mb, {"FAKE_LONG_LINE": str(mb * 1000000), "FAKE_STATUS": "1"}))
        with open(p("cr.txt"), "w") as fh:
            fh.write("progress 50%\r" * 2000 + REFUSAL)
        with open(p("devices.txt"), "w") as fh:
            fh.write("".join("ggml_vulkan: %d = GPU %d | x\n" % (i, i) for i in range(70)) + REFUSAL * 1000)
        with open(p("stray.txt"), "wb") as fh:
            fh.write(b"\xff\xfe stray\n" + b"".join(b"omni ctc progress: index=0 step=%d\n" % i for i in range(9000)))
        cases += [("CR progress, then a refusal", {"FAKE_STDERR": p("cr.txt"), "FAKE_STATUS": "2"}),
                  ("70 texts, then a refusal x1000", {"FAKE_STDERR": p("devices.txt"), "FAKE_STATUS": "2"}),
                  ("a stray stdout line, then 300 KB", {"FAKE_STDOUT": p("stray.txt"), "FAKE_TABLE": "auto",
                                                       "FAKE_TABLE_DIR": "auto", "FAKE_BATCH_LINES": "1"})]
        print("%-34s %-12s %6s %6s %6s %10s %12s %10s" % ("runner", "command", "status", "starts", "said", "CPU s",
                                                              "aligner s", "peak MB"))
        for label, extra in cases:
            e = dict(env, **extra)
            for name, cmd in (("align", single), ("align-batch", batch)):
                starts()
                rc, cpu, own, peak = timed(cmd, e, p("stderr.txt"))
                with open(p("stderr.txt"), "rb") as fh:
                    said = fh.read().count(b"no compute backend can be started")
                shutil.rmtree(p("out"), ignore_errors=True)
                shutil.rmtree(p("outb"), ignore_errors=True)
                print("%-34s %-12s %6d %6d %6d %10.2f %12.2f %10.1f" % (label, name, rc, starts(), said, cpu, own,
                                                                         peak))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
