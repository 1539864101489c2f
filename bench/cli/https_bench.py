"""Verdicts on replies over https (and the plain-HTTP rows beside them), by
how the server ends the connection: RUNS requests per row through kyo-cli's
request function (kyo-cli-https-verdicts), and RUNS through curl, idle and
with every core busy (`yes` on each).

Rows marked "after delivery" end the connection only once the client's
kernel has acknowledged every byte; the rows "as sent" reset at once after
writing, as a server that closes with SO_LINGER 0 does: over TLS 1.3 the
reply may then still sit unsent behind the session tickets (Nagle) and is
thrown away by the server's own kernel, so no client can read it (kyo-cli
then says the reply broke off). The rows "at once" reset as soon as the
bytes are written with TCP_NODELAY: they leave, and the reset follows them.

usage: https_bench.py VERDICTS_PROGRAM [RUNS] [--busy]
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cli"))
import bench_load  # noqa: E402
from standin_server import StandIn  # noqa: E402

BODY = '{"status":"ok","text":"%s"}' % ("a" * 300)
HEAD = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
LENGTH = HEAD + "Content-Length: %d\r\n\r\n%s" % (len(BODY), BODY)
UNFRAMED = HEAD + "\r\n" + BODY

# A 3 KB JSON reply, with a length and chunked, and cut after half its body.
BODY3 = '{"status":"ok","text":"%s"}' % ("b" * 3000)
LENGTH3 = HEAD + "Content-Length: %d\r\n\r\n%s" % (len(BODY3), BODY3)
CHUNKED3 = HEAD + "Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(BODY3), BODY3)
HALF3 = HEAD + "Content-Length: %d\r\n\r\n%s" % (len(BODY3), BODY3[:len(BODY3) // 2])

# (name, tls, rule, whole expected)
ROWS = [
    ("https: 3 KB length, reset as sent", True, {"raw": LENGTH3, "reset": True}, None),
    ("https: 3 KB chunked, reset as sent", True, {"raw": CHUNKED3, "reset": True}, None),
    ("https: 3 KB length, reset at once", True, {"raw": LENGTH3, "end": "reset-now"}, True),
    ("https: 3 KB chunked, reset at once", True, {"raw": CHUNKED3, "end": "reset-now"}, True),
    ("https: 3 KB half a body, reset as sent", True, {"raw": HALF3, "reset": True}, False),
    ("https: 3 KB half a body, reset at once", True, {"raw": HALF3, "end": "reset-now"}, False),
    ("http: 3 KB length, reset as sent", False, {"raw": LENGTH3, "reset": True}, True),
    ("https: length, reset as sent", True, {"raw": LENGTH, "reset": True}, None),
    ("https: length, reset after delivery", True, {"raw": LENGTH, "end": "reset"}, True),
    ("https: unframed, bare FIN", True, {"raw": UNFRAMED, "end": "fin"}, False),
    ("https: unframed, close_notify", True, {"raw": UNFRAMED, "end": "notify"}, True),
    ("https: unframed, close_notify, reset", True, {"raw": UNFRAMED, "end": "notify-reset"}, True),
    ("https: unframed, FIN, reset 0 ms", True, {"raw": UNFRAMED, "end": "fin-reset", "gap": 0}, False),
    ("https: unframed, FIN, reset 5 ms", True, {"raw": UNFRAMED, "end": "fin-reset", "gap": 0.005}, False),
    ("http: length, reset after delivery", False, {"raw": LENGTH, "end": "reset"}, True),
    ("http: unframed, FIN", False, {"raw": UNFRAMED, "end": "fin"}, True),
    ("http: unframed, reset", False, {"raw": UNFRAMED, "end": "reset"}, False),
    ("http: unframed, FIN, reset 0 ms", False, {"raw": UNFRAMED, "end": "fin-reset", "gap": 0}, True),
    ("http: unframed, FIN, reset 5 ms", False, {"raw": UNFRAMED, "end": "fin-reset", "gap": 0.005}, True),
]


def curl_whole(url, cert, runs):
    whole = 0
    for _ in range(runs):
        proc = subprocess.run(["curl", "-q", "-s", "-o", "/dev/null", "--max-time", "20", "--cacert", cert, url],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        whole += proc.returncode == 0
    return whole


def main():
    program = os.path.abspath(sys.argv[1])
    runs = bench_load.runs()
    folder = tempfile.mkdtemp(prefix="kyo-https-bench-")
    with bench_load.busy_cores() as busy:
        print("%-40s %10s %10s %10s   (whole answers of %d runs%s)"
              % ("row", "kyo-cli", "expected", "curl", runs, ", every core busy" if busy else ""))
        for name, tls, rule, expected in ROWS:
            server = StandIn([rule], tls_dir=folder if tls else None).start()
            try:
                url = server.url + "/v1/health"
                cert = os.path.join(folder, "cert.pem")
                out = subprocess.run([program, url, cert, str(runs)], stdout=subprocess.PIPE, timeout=3600).stdout
                result = json.loads(out)
                curl = curl_whole(url, cert, runs)
            finally:
                server.stop()
            want = "-" if expected is None else str(runs if expected else 0)
            print("%-40s %10d %10s %10d" % (name, result["whole"], want, curl), flush=True)
            for text, count in sorted(result["texts"].items()):
                print("%-40s   %d x %s" % ("", count, text))

if __name__ == "__main__":
    main()
