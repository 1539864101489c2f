"""How often kyo-cli takes a reply cut short for a whole one, per path
(status, download --output, submit --wait --output), over RUNS runs of each
cut the stand-in makes; idle, and with every core busy (`yes` on each).
Every count should be 0.

usage: cut_replies_bench.py KYO_CLI [RUNS] [--busy]
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cli-commands"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cli"))
import bench_load  # noqa: E402
from api_standin import ApiStandIn  # noqa: E402

SRT = "1\n00:00:01,000 --> 00:00:02,000\nHello\n" * 40
JSON = '{"status":"ok","version":"4.0.18","text":"%s"}' % ("a" * 2000)
OLD = b"old result\n"


def head(kind, *fields):
    return "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n%s\r\n" % (kind, "".join(f + "\r\n" for f in fields))


CUTS = {
    "chunk cut short": lambda t, b: (head(t, "Transfer-Encoding: chunked") + "%x\r\n" % len(b) + b[:len(b) // 2],
                                     False),
    "no CRLF after 0": lambda t, b: (head(t, "Transfer-Encoding: chunked") + "%x\r\n%s\r\n0\r\n" % (len(b), b),
                                     False),
    "unframed, reset after half": lambda t, b: (head(t) + b[:len(b) // 2], True),
    "empty chunked body": lambda t, b: (head(t, "Transfer-Encoding: chunked") + "0\r\n", False),
    "unframed JSON cut short": lambda t, b: (head("application/json") + JSON[:len(JSON) // 2], False),
}


def one_run(kyo_cli, path, raw, reset):
    """True when the cut reply was taken as whole."""
    work = tempfile.mkdtemp(prefix="kyo-cut-")
    try:
        env = {"PATH": "/usr/bin:/bin", "HOME": work, "LANG": "C.UTF-8", "KYO_API_KEY": "k",
               "KYO_ISOLATED_PROFILE_DIR": os.path.join(work, "profile"), "KYO_TEST_POLL_SCALE_PERCENT": "0"}
        output = os.path.join(work, "result.srt")
        with open(output, "wb") as f:
            f.write(OLD)
        with open(os.path.join(work, "movie.mkv"), "wb") as f:
            f.write(b"media")
        if path == "status":
            server = ApiStandIn([{"path": "/v1/health", "raw": raw, "reset": reset}]).start()
            argv = ["status"]
        elif path == "download":
            server = ApiStandIn([{"path": "/v1/jobs/J/result", "raw": raw, "reset": reset}]).start()
            server.jobs["J"] = {"polls": 0}
            argv = ["download", "J", "--output", output]
        else:
            server = ApiStandIn([{"path": "/v1/jobs/job-1/result", "raw": raw, "reset": reset}],
                                state={"job_plan": [{"status": "completed", "progress": 100}]}).start()
            argv = ["submit", "movie.mkv", "--wait", "--output", output]
        try:
            env["KYO_API_URL"] = server.url
            proc = subprocess.run([kyo_cli] + argv, env=env, cwd=work, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=60)
        finally:
            server.stop()
        with open(output, "rb") as f:
            replaced = f.read() != OLD
        return proc.returncode == 0 or replaced or (path == "status" and proc.stdout != b"")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    kyo_cli = os.path.abspath(sys.argv[1])
    runs = bench_load.runs()
    with bench_load.busy_cores() as busy:
        print("%-28s %8s %8s %8s   (cut replies taken as whole, of %d runs%s)"
              % ("cut", "status", "download", "submit", runs, ", every core busy" if busy else ""))
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            for name, make in CUTS.items():
                counts = []
                for path in ("status", "download", "submit"):
                    kind = "application/json" if path == "status" else "application/x-subrip"
                    raw, reset = make(kind, JSON if path == "status" else SRT)
                    jobs = [pool.submit(one_run, kyo_cli, path, raw, reset) for _ in range(runs)]
                    counts.append(sum(job.result() for job in jobs))
                print("%-28s %8d %8d %8d" % (name, *counts), flush=True)

if __name__ == "__main__":
    main()
