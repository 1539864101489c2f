"""Time of `kyo-cli submit --wait` whose result the server proposes under a
very long name, by name length: shortening the name to the folder's limit
should grow with the length at most linearly (the reply itself is read and
parsed once either way).

usage: result_name_bench.py KYO_CLI [RUNS]
"""
import base64
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "cli-commands"))
from api_standin import ApiStandIn  # noqa: E402


def main():
    kyo_cli = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    root = tempfile.mkdtemp(prefix="kyo-cli-bench-names-")
    profile = os.path.join(root, "profile")
    token = os.path.join(profile, "config", "Kyo", "Kyo", "cli-token")
    os.makedirs(os.path.dirname(token))
    with open(token, "w") as f:
        f.write(base64.b64encode(b"k").decode())
    os.chmod(token, 0o600)
    work = os.path.join(root, "work")
    os.makedirs(work)
    with open(os.path.join(work, "movie.mkv"), "wb") as f:
        f.write(b"media")
    server = ApiStandIn().start()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root, "LANG": "C.UTF-8",
           "KYO_ISOLATED_PROFILE_DIR": profile, "KYO_API_URL": server.url, "KYO_TEST_POLL_SCALE_PERCENT": "0"}
    print("kyo-cli submit --wait saving under a proposed name of N characters, %d runs each (seconds)" % runs)
    print("%10s %9s %9s" % ("N", "median", "per MiB"))
    try:
        for length in (1 << 10, 200000, 800000, 4 << 20):
            server.job_plan = [{"status": "completed", "progress": 100, "result_file_name": "n" * length + ".srt"}]
            times = []
            for _ in range(runs):
                start = time.perf_counter()
                proc = subprocess.run([kyo_cli, "submit", "movie.mkv", "--wait"], env=env, cwd=work,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                times.append(time.perf_counter() - start)
                if proc.returncode != 0:
                    raise SystemExit("kyo-cli exited with %d" % proc.returncode)
                for name in os.listdir(work):
                    if name != "movie.mkv":
                        os.unlink(os.path.join(work, name))
            median = statistics.median(times)
            print("%10d %9.3f %9.3f" % (length, median, median / (length / float(1 << 20))))
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
