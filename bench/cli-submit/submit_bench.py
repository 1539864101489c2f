"""kyo-cli submit --wait of single-language jobs against the stateful
loopback stand-in (each job finishes after two polls and offers a 100 KiB
result), beside curl sending the same requests (the POST, two polls and the
result download of every job) in one run. kyo-cli runs once per job, and
once for all jobs (one language each, sent together with --language).

Prints the client CPU time (user + system) per job and the peak memory
(maximum resident set) of each. The one-second poll wait is shortened
through the test hook, so wall time is mostly request time.

usage: submit_bench.py KYO_CLI [JOBS]
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cli-commands"))
from api_standin import ApiStandIn  # noqa: E402

RESULT = (b"1\n00:00:01,000 --> 00:00:02,000\nA line of subtitles for the benchmark.\n\n" * 2000)[:100 * 1024]
PLAN = [{"status": "running", "progress": 50}, {"status": "completed", "progress": 100}]


def timed(argv, env, cwd, figures_file):
    """Runs argv under GNU time; returns (cpu seconds, peak KiB)."""
    proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", figures_file] + argv, env=env, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if proc.returncode != 0:
        raise SystemExit("%s exited with %d" % (" ".join(argv[:3]), proc.returncode))
    with open(figures_file) as f:
        user, system, peak = f.read().split()[-3:]
    return float(user) + float(system), int(peak)


def server():
    return ApiStandIn(state={"job_plan": PLAN, "result_body": RESULT}).start()


def main():
    kyo = os.path.abspath(sys.argv[1])
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    work = tempfile.mkdtemp(prefix="kyo-bench-submit-")
    try:
        figures = os.path.join(work, "figures")
        media = os.path.join(work, "movie.mkv")
        with open(media, "wb") as f:
            f.write(b"media")
        out = os.path.join(work, "out")
        os.makedirs(out)

        api = server()
        env = {"PATH": "/usr/bin:/bin", "HOME": work, "LANG": "C.UTF-8", "KYO_API_KEY": "k",
               "KYO_API_URL": api.url, "KYO_ISOLATED_PROFILE_DIR": os.path.join(work, "profile"),
               "KYO_TEST_POLL_SCALE_PERCENT": "0"}
        kyo_cpu, kyo_peak = 0.0, 0
        for _ in range(jobs):
            cpu, peak = timed([kyo, "submit", media, "--wait"], env, out, figures)
            kyo_cpu += cpu
            kyo_peak = max(kyo_peak, peak)
        saved = len(os.listdir(out))
        api.stop()
        if saved != jobs:
            raise SystemExit("kyo-cli saved %d results for %d jobs" % (saved, jobs))

        # The same jobs from one process: one language each, sent together.
        shutil.rmtree(out)
        os.makedirs(out)
        api = server()
        env["KYO_API_URL"] = api.url
        languages = ",".join(a + b for a in "abcdefghij" for b in "klmnopqrst")[:jobs * 3 - 1]
        together_cpu, together_peak = timed([kyo, "submit", media, "--language", languages, "--wait"], env, out,
                                            figures)
        saved = len(os.listdir(out))
        api.stop()
        if saved != jobs:
            raise SystemExit("kyo-cli saved %d results for %d languages" % (saved, jobs))

        api = server()
        config = os.path.join(work, "curl.cfg")
        with open(config, "w") as f:
            body = '{"file_path":"%s","format":"srt"}' % media
            for job in range(1, jobs + 1):
                base = api.url + "/v1"
                requests = [("POST", base + "/subtitles", body)] + [("GET", "%s/jobs/job-%d" % (base, job), None)] * 2
                requests.append(("GET", "%s/jobs/job-%d/result" % (base, job), None))
                for method, url, data in requests:
                    f.write('next\nurl = "%s"\nrequest = "%s"\nheader = "Authorization: Bearer k"\n'
                            'header = "Content-Type: application/json"\noutput = "/dev/null"\n' % (url, method))
                    if data:
                        f.write("data = %s\n" % json_quote(data))
        curl_cpu, curl_peak = timed(["curl", "-sS", "--fail", "-K", config], env, work, figures)
        served = len(api.requests)
        api.stop()
        if served != jobs * 4:
            raise SystemExit("curl sent %d requests, not %d" % (served, jobs * 4))

        print("submit --wait, %d single-language jobs (2 polls, %d KiB result each)" % (jobs, len(RESULT) // 1024))
        print("%-34s %14s %12s" % ("client", "CPU ms/job", "peak KiB"))
        print("%-34s %14.2f %12d" % ("kyo-cli (one process per job)", kyo_cpu * 1000 / jobs, kyo_peak))
        print("%-34s %14.2f %12d" % ("kyo-cli (all jobs in one process)", together_cpu * 1000 / jobs, together_peak))
        print("%-34s %14.2f %12d" % ("curl (all requests in one run)", curl_cpu * 1000 / jobs, curl_peak))
        if curl_cpu > 0:
            print("kyo-cli / curl CPU per job: %.2fx one process per job, %.2fx in one process"
                  % (kyo_cpu / curl_cpu, together_cpu / curl_cpu))
        print("(GNU time counts CPU in 10 ms steps; curl's figure is one run's total divided by the jobs)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def json_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


if __name__ == "__main__":
    main()
