"""Wall and CPU time of `kyo-cli status` and of `download J --output F` of a
50 MB result, for one or more kyo-cli builds side by side in one run (the
builds take turns), against the loopback stand-in.

usage: transfer_compare.py KYO_CLI [KYO_CLI ...] [--runs N]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cli-commands"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cli"))
from api_standin import ApiStandIn  # noqa: E402

RESULT = (b"1\n00:00:01,000 --> 00:00:02,000\nA line of subtitles for the benchmark.\n\n" * 700000)[:50 * 1000 * 1000]


def timed(argv, env, cwd):
    figures = os.path.join(cwd, "figures")
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%U %S", "-o", figures] + argv, env=env, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = (time.perf_counter() - start) * 1000
    if proc.returncode != 0:
        raise SystemExit("%s exited with %d" % (" ".join(argv), proc.returncode))
    with open(figures) as f:
        user, system = f.read().split()[-2:]
    return wall, (float(user) + float(system)) * 1000


def main():
    args = sys.argv[1:]
    runs = 10
    if "--runs" in args:
        at = args.index("--runs")
        runs = int(args[at + 1])
        del args[at:at + 2]
    builds = [os.path.abspath(path) for path in args]
    work = tempfile.mkdtemp(prefix="kyo-transfer-compare-")
    server = ApiStandIn([{"path": "/v1/health", "status": 200, "body": {"status": "ok"}}],
                        state={"result_body": RESULT}).start()
    server.jobs["J"] = {"polls": 0}
    env = {"PATH": "/usr/bin:/bin", "HOME": work, "LANG": "C.UTF-8", "KYO_API_KEY": "k", "KYO_API_URL": server.url,
           "KYO_ISOLATED_PROFILE_DIR": os.path.join(work, "profile")}
    rows = {build: {"status": [], "download": []} for build in builds}
    try:
        for n in range(runs):
            for build in builds:
                rows[build]["status"].append(timed([build, "status"], env, work))
                if n < max(3, runs // 3):
                    output = os.path.join(work, "result.srt")
                    rows[build]["download"].append(timed([build, "download", "J", "--output", output], env, work))
                    assert os.path.getsize(output) == len(RESULT)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("%-44s %22s %22s" % ("build (median ms: wall / CPU)", "status", "download 50 MB"))
    for build in builds:
        cells = []
        for what in ("status", "download"):
            walls = [w for w, _ in rows[build][what]]
            cpus = [c for _, c in rows[build][what]]
            cells.append("%9.1f / %8.1f" % (statistics.median(walls), statistics.median(cpus)))
        print("%-44s %22s %22s" % (build[-44:], *cells))


if __name__ == "__main__":
    main()
