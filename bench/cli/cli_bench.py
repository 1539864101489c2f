"""Start-up to exit of kyo-cli (--version, and status against a loopback
stand-in server), side by side with curl doing the same request; wall time
and peak memory (maximum resident set) of each run.

usage: cli_bench.py KYO_CLI [RUNS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "cli"))
from standin_server import StandIn  # noqa: E402


def measure(argv, env, runs, memory_file):
    """Each run goes through GNU time, which reports the peak memory of the
    program alone (a child forked from this interpreter would count the
    interpreter's memory too); its own small start-up is in every row."""
    times, peaks = [], []
    for _ in range(runs):
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", memory_file] + argv, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=False)
        times.append((time.perf_counter() - start) * 1000.0)
        if proc.returncode != 0:
            raise SystemExit("%s exited with %d" % (" ".join(argv), proc.returncode))
        with open(memory_file) as f:
            peaks.append(int(f.read().split()[-1]))
    times.sort()
    return {
        "median": statistics.median(times),
        "p90": times[min(len(times) - 1, int(len(times) * 0.9))],
        "min": times[0],
        "peak": max(peaks),
    }


def main():
    kyo_cli = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    profile = tempfile.mkdtemp(prefix="kyo-cli-bench-")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": profile, "LANG": "C.UTF-8",
           "KYO_ISOLATED_PROFILE_DIR": os.path.join(profile, "profile")}
    with StandIn([{"status": 200, "body": {"status": "ok"}}]) as server:
        url = "http://127.0.0.1:%d/v1/health" % server.port
        rows = [
            ("kyo-cli --version", [kyo_cli, "--version"]),
            ("curl --version", ["curl", "--version"]),
            ("kyo-cli status", [kyo_cli, "status", "--port", str(server.port)]),
            ("curl GET /v1/health", ["curl", "-s", "-o", "/dev/null", "-H", "Accept: application/json",
                                     "-H", "Content-Type: application/json", url]),
        ]
        results = {}
        for name, argv in rows:
            memory_file = os.path.join(profile, "peak")
            measure(argv, env, 3, memory_file)  # warm the page cache
            results[name] = measure(argv, env, runs, memory_file)
    print("kyo-cli start-up to exit, %d runs each (milliseconds; peak RSS in KiB)" % runs)
    print("%-22s %9s %9s %9s %10s" % ("command", "median", "p90", "min", "peak RSS"))
    for name, _ in rows:
        r = results[name]
        print("%-22s %9.2f %9.2f %9.2f %10d" % (name, r["median"], r["p90"], r["min"], r["peak"]))
    ratio = results["kyo-cli status"]["median"] / results["curl GET /v1/health"]["median"]
    print("status / curl (median): %.2fx (aim: within 2x)" % ratio)


if __name__ == "__main__":
    main()
