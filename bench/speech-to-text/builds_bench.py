#!/usr/bin/python3
"""whisper-cli of this build beside other builds of whisper.cpp 1.8.6 on the
same machine: a random-weight model of whisper's base size on 60 s of speech
(bench/speech-to-text/data.sh), the CPU alone, each build in its own rounds
taken in turn (the order moving on each round), so that a change in the
machine's load hits all of them.

    builds_bench.py BUILD_DIR [--other NAME=WHISPER_CLI]... [--runs 5] [--threads 4] [--data DIR] [--short]

--short: one 6 s input (one window: the encoder's whole 30 s and a short
greedy decode) instead of the 60 s input with beam search, for a busy machine.

"ours" is BUILD_DIR/bin/whisper-cli on ggml's loadable back ends (the CPU
variant ggml chooses for this processor, named in the table). Others, for
example today's build with ggml's static AVX2 back end (its whisper-cli with
libkyo-runtime-b.so.1 copied alone into a folder) or whisper.cpp as its own
CMake defaults build it (bench/speech-to-text/build_pristine.sh), are named
on the command line. Each row gives the median and the best of the whole
process's wall time, its real-time factor (wall / 60 s), and whisper's own
encode and decode times (medians), and the median CPU time (user and system)
of the whole process, which a busy machine disturbs less than the wall time.
"""
import argparse
import os
import re
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "tools"))
import ggml_folder  # noqa: E402



def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def one_run(cli, args):
    t, c = time.monotonic(), children_cpu()
    p = subprocess.run([cli] + args, capture_output=True, stdin=subprocess.DEVNULL)
    wall = time.monotonic() - t
    cpu = children_cpu() - c
    err = p.stderr.decode("utf-8", "replace")
    if p.returncode != 0:
        raise SystemExit("%s ended with %d:\n%s" % (cli, p.returncode, err[-2000:]))
    times = {k: float(v) for k, v in re.findall(r"whisper_print_timings:\s+(encode|decode|batchd) time =\s+([0-9.]+) ms", err)}
    return wall, cpu, times, ggml_folder.loaded_cpu_variant(err), p.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--other", action="append", default=[], help="NAME=PATH of another whisper-cli")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1))
    ap.add_argument("--data", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "kyo-stt-bench"))
    ap.add_argument("--short", action="store_true")
    a = ap.parse_args()
    subprocess.run([os.path.join(HERE, "data.sh"), a.data], check=True)
    builds = [("ours", os.path.join(os.path.abspath(a.build), "bin", "whisper-cli"))]
    for o in a.other:
        name, _, path = o.partition("=")
        builds.append((name, os.path.abspath(path)))
    # beam search 5 (whisper-cli's default) without temperature fallback, as bench-speech-to-text runs it
    audio, seconds = ("piece-0.wav", 6.0) if a.short else ("all-60s.wav", 60.0)
    args = ["-m", os.path.join(a.data, "base.bin"), "-f", os.path.join(a.data, audio),
            "-t", str(a.threads), "-ng", "-nf", "-l", "en"] + (["-bs", "1", "-bo", "1"] if a.short else [])
    env_note = {}
    walls = {n: [] for n, _ in builds}
    cpus = {n: [] for n, _ in builds}
    parts = {n: [] for n, _ in builds}
    texts = {}
    for r in range(a.runs):
        order = builds[r % len(builds):] + builds[:r % len(builds)]
        for name, cli in order:
            wall, cpu, times, variant, out = one_run(cli, args)
            walls[name].append(wall)
            cpus[name].append(cpu)
            parts[name].append(times)
            env_note[name] = variant or "built in"
            texts.setdefault(name, out)
        print("round %d: %s" % (r + 1, "  ".join("%s %.2f s" % (n, walls[n][-1]) for n, _ in builds)),
              flush=True)
    load = os.getloadavg()
    print("\nbase-size random weights, %s, -t %d, %d rounds (load average %.1f %.1f %.1f)"
          % (audio, a.threads, a.runs, *load))
    print("%-12s %-16s %9s %9s %7s %10s %10s %9s  %s" % ("build", "CPU back end", "median s", "best s", "RTF",
                                                         "encode ms", "decode ms", "CPU s", "vs ours"))
    ours = statistics.median(walls["ours"])
    for name, _ in builds:
        med = statistics.median(walls[name])
        enc = statistics.median(t.get("encode", 0.0) for t in parts[name])
        dec = statistics.median(t.get("decode", 0.0) + t.get("batchd", 0.0) for t in parts[name])
        cpu = statistics.median(cpus[name])
        print("%-12s %-16s %9.2f %9.2f %7.3f %10.0f %10.0f %9.1f  %+.1f%% (CPU %+.1f%%)" % (
            name, env_note[name], med, min(walls[name]), med / seconds, enc, dec, cpu,
            (med / ours - 1) * 100, (cpu / statistics.median(cpus["ours"]) - 1) * 100))
    same = {n: texts[n] == texts["ours"] for n in texts}
    print("same transcript as ours: %s" % ", ".join("%s %s" % (n, "yes" if s else "no") for n, s in same.items()
                                                   if n != "ours"))


if __name__ == "__main__":
    main()
