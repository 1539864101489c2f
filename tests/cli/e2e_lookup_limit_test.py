"""The request's time limit holds while a host name is being looked up and
the resolver never answers: kyo-cli ends at the limit, directly, through a
socks5:// proxy (this side looks the target up) and through a proxy whose
own name does not resolve, and blames the proxy only where the way through
it was not open. A socks5:// proxy that sends its success while the target
is still being looked up is refused at once, without the request.

kyo-cli runs in a network and mount namespace of its own, whose
/etc/resolv.conf names a resolver on 127.0.0.1:53 that reads every query and
answers none (with a resolver time-out far longer than the request's). The
30-second limit is kyo-cli's own and fixed, so the test waits for it, once
for all rows, which run side by side."""
import base64
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from e2e_common import KYO_CLI, CliTestCase, main
from proxy_standin import PlayedSocksProxy, take_greeting

LIMIT = "Request timed out after 30 seconds"
URL = "http://kyo.test:8080"


def can_isolate():
    try:
        return subprocess.run(["unshare", "-n", "-m", "true"], stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def greets(proxy, conn):
    """Takes the greeting and accepts "no sign-in"."""
    take_greeting(proxy, conn)
    conn.sendall(b"\x05\x00")


def succeeds_early(proxy, conn):
    """Then sends its success after 0.3 s, without waiting for the request."""
    greets(proxy, conn)
    time.sleep(0.3)
    conn.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90")


def inside(folder):
    """Runs in the namespace: loopback up, the files of folder mounted over
    the system's, the silent resolver and the proxies started, then every
    row of folder/rows.json at once; prints the results as JSON."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        # SIOCSIFFLAGS: IFF_UP | IFF_LOOPBACK | IFF_RUNNING
        fcntl.ioctl(s, 0x8914, struct.pack("16sH22x", b"lo", 0x1 | 0x8 | 0x40))
    for name in ("resolv.conf", "nsswitch.conf", "hosts"):
        subprocess.run(["mount", "--bind", os.path.join(folder, name), "/etc/" + name], check=True)
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 53))
    queries = []

    def drop():
        while True:
            queries.append(len(silent.recv(4096)))

    threading.Thread(target=drop, daemon=True).start()
    proxies = {"greets": PlayedSocksProxy(greets, timeout=100),
               "early": PlayedSocksProxy(succeeds_early, timeout=100)}
    with open(os.path.join(folder, "rows.json")) as f:
        rows = json.load(f)
    results = {}

    def run(name, env):
        env = {key: value.replace("{greets}", str(proxies["greets"].port)).replace(
            "{early}", str(proxies["early"].port)) for key, value in env.items()}
        started = time.monotonic()
        proc = subprocess.run([KYO_CLI, "jobs", "--url", URL], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=200)
        results[name] = {"rc": proc.returncode, "out": proc.stdout.decode(), "err": proc.stderr.decode(),
                         "seconds": time.monotonic() - started}

    threads = [threading.Thread(target=run, args=(name, env)) for name, env in rows.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results["ports"] = {name: proxy.port for name, proxy in proxies.items()}
    results["got"] = {name: base64.b64encode(proxy.got).decode() for name, proxy in proxies.items()}
    results["queries"] = len(queries)
    print(json.dumps(results))


@unittest.skipUnless(can_isolate(), "needs a private network and mount namespace")
class LookupLimitTest(CliTestCase):
    def test_the_limit_holds_during_a_lookup(self):
        folder = os.path.join(self.tmp, "ns")
        os.makedirs(folder)
        files = {
            # The resolver would give up after minutes, not seconds.
            "resolv.conf": "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n",
            "nsswitch.conf": "hosts: files dns\n",
            "hosts": "127.0.0.1 localhost\n",
        }
        for name, text in files.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        self.write_token("secret-key")
        rows = {
            "directly": self.env(),
            "socks5, the target looked up here": self.env(all_proxy="socks5://127.0.0.1:{greets}"),
            "a proxy whose name does not resolve": self.env(http_proxy="http://proxy.test:3128"),
            "socks5, its success before the request": self.env(all_proxy="socks5://127.0.0.1:{early}"),
        }
        with open(os.path.join(folder, "rows.json"), "w") as f:
            json.dump(rows, f)
        proc = subprocess.run(["unshare", "-n", "-m", sys.executable, os.path.abspath(__file__), "--inside", folder],
                              env=os.environ, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=280)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        results = json.loads(proc.stdout)
        self.assertGreater(results["queries"], 0)
        early = "socks5://127.0.0.1:%d" % results["ports"]["early"]
        expected = {
            # (kyo-cli's standard error, at least and at most the seconds it ran)
            "directly": ("Could not reach Kyo at %s/v1. %s\nOpen Kyo, then start the Developer API from the API "
                         "screen.\n" % (URL, LIMIT), 29, 45),
            # The proxy was not yet asked for the way: it is not blamed.
            "socks5, the target looked up here": ("Could not reach Kyo at %s/v1. %s\nOpen Kyo, then start the "
                                                  "Developer API from the API screen.\n" % (URL, LIMIT), 29, 45),
            # A proxy never reached is.
            "a proxy whose name does not resolve": (
                "Could not reach Kyo at %s/v1. The proxy that http_proxy names (http://proxy.test:3128) did not open "
                "the way to kyo.test:8080 within 30 seconds.\n" % URL, 29, 45),
            "socks5, its success before the request": (
                "Could not reach Kyo at %s/v1. The proxy that all_proxy names (%s) did not answer the request for a "
                "tunnel to kyo.test:8080 in SOCKS5.\n" % (URL, early), 0, 20),
        }
        for name, (err, least, most) in expected.items():
            with self.subTest(name):
                got = results[name]
                self.assertEqual((got["rc"], got["out"], got["err"]), (3, "", err))
                self.assertGreaterEqual(got["seconds"], least)
                self.assertLess(got["seconds"], most)
        for name, got in results["got"].items():
            # Nothing but the greeting went to either proxy: no request, no key.
            self.assertEqual(base64.b64decode(got), b"\x05\x01\x00", name)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
    else:
        main()
