"""The proxy kyo-cli uses, from http_proxy, https_proxy, all_proxy and
no_proxy, side by side with curl: stand-in proxies and a stand-in target on
loopback record who was spoken to. The test host names resolve to the
target through a private /etc/hosts (kyo-cli) and --resolve (curl). The API
key goes only where the request goes: never to a proxy that no_proxy
bypasses, and never into a CONNECT."""
import os
import shutil
import subprocess
import tempfile
import unittest

from e2e_common import CliTestCase, can_unshare, main
from proxy_standin import HeadRecorder

NAMES = ["kyo.test", "api.kyo.test", "xkyo.test", "other.test"]


def proxy_rows(a, b, s, t):
    """(variables, url, who is spoken to) with proxies A, B (HTTP) and S
    (SOCKS) at the addresses a, b, s and the target at port t."""
    http = "http://kyo.test:%d" % t
    https = "https://kyo.test:%d" % t
    return [
        # (variables, url, who is spoken to)
        ({"http_proxy": "http://" + a}, http, "A"),
        ({"http_proxy": a}, http, "A"),
        ({"HTTP_PROXY": "http://" + a}, http, "target"),
        ({"http_proxy": "http://" + a}, https, "target"),
        ({"https_proxy": "http://" + a}, https, "A"),
        ({"HTTPS_PROXY": a}, https, "A"),
        ({"https_proxy": "http://" + a}, http, "target"),
        ({"all_proxy": b}, http, "B"),
        ({"ALL_PROXY": "http://" + b}, https, "B"),
        ({"http_proxy": a, "all_proxy": b}, http, "A"),
        ({"http_proxy": "", "all_proxy": b}, http, "B"),
        ({"all_proxy": "socks5h://" + s}, https, "S"),
        ({"all_proxy": "socks5://" + s}, http, "S"),
        ({"http_proxy": a, "no_proxy": "kyo.test"}, http, "target"),
        ({"https_proxy": a, "NO_PROXY": "kyo.test"}, https, "target"),
        ({"http_proxy": a, "no_proxy": "kyo.test"}, "http://api.kyo.test:%d" % t, "target"),
        ({"http_proxy": a, "no_proxy": ".kyo.test"}, "http://api.kyo.test:%d" % t, "target"),
        ({"http_proxy": a, "no_proxy": ".kyo.test"}, http, "target"),
        ({"http_proxy": a, "no_proxy": "kyo.test"}, "http://xkyo.test:%d" % t, "A"),
        ({"http_proxy": a, "no_proxy": "KYO.TEST"}, http, "target"),
        ({"http_proxy": a, "no_proxy": "*"}, http, "target"),
        ({"https_proxy": a, "no_proxy": "*"}, https, "target"),
        ({"http_proxy": a, "no_proxy": "other.test,*"}, http, "A"),
        ({"http_proxy": a, "no_proxy": " other.test , kyo.test "}, http, "target"),
        ({"http_proxy": a, "no_proxy": "other.test kyo.test"}, http, "target"),
        ({"http_proxy": a, "no_proxy": "kyo.test:%d" % t}, http, "A"),
        ({"http_proxy": a, "no_proxy": "other.test", "NO_PROXY": "kyo.test"}, http, "A"),
    ]


class Recorder(HeadRecorder):
    """A loopback listener that notes each connection's first request (its
    head, or "socks" / "tls" for a SOCKS greeting or a TLS hello) and
    answers a plain GET with a small JSON reply, a CONNECT with 403."""

    def __init__(self, label):
        self.label = label
        super().__init__()

    def _handle(self, conn):
        with conn:
            got = self.read_head(conn, {b"\x05": "socks", b"\x16": "tls"})
            if got is None:
                return
            head = got[0]
            try:
                if head.startswith("GET "):
                    body = b'{"status":"ok","version":"4.0.18"}'
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                                 b"Connection: close\r\n\r\n%s" % (len(body), body))
                elif head.startswith("CONNECT "):
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            except OSError:
                pass


@unittest.skipUnless(can_unshare() and shutil.which("curl"), "needs a private mount namespace and curl")
class ProxyTest(CliTestCase):
    def setUp(self):
        super().setUp()
        self.recorders = {label: Recorder(label) for label in ("A", "B", "S", "target")}
        self.hosts = os.path.join(self.tmp, "hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost %s\n" % " ".join(NAMES))
        self.write_token("secret-key")

    def tearDown(self):
        for recorder in self.recorders.values():
            recorder.stop()
        super().tearDown()

    def address(self, label):
        return "127.0.0.1:%d" % self.recorders[label].port

    def who(self):
        """Who was spoken to since the last call: {label: [heads]}."""
        found = {}
        for label, recorder in self.recorders.items():
            seen = recorder.take()
            if seen:
                found[label] = seen
        return found

    def run_kyo(self, url, variables):
        env = self.env(**variables)
        command = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/hosts && shift && exec "$@"', "sh",
                   self.hosts]
        self.run_cli("jobs", "--url", url, env=env, prefix=command, timeout=60)
        return self.who()

    def run_curl(self, url, variables):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}
        env.update(variables)
        port = self.recorders["target"].port
        resolve = []
        for name in NAMES:
            resolve += ["--resolve", "%s:%d:127.0.0.1" % (name, port)]
        subprocess.run(["curl", "-q", "-s", "-o", "/dev/null", "--max-time", "20"] + resolve + [url], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        return self.who()

    def test_proxy_variables_against_curl(self):
        rows = proxy_rows(self.address("A"), self.address("B"), self.address("S"), self.recorders["target"].port)
        for variables, url, expected in rows:
            with self.subTest(variables=variables, url=url):
                kyo = self.run_kyo(url, variables)
                curl = self.run_curl(url, variables)
                self.assertEqual(list(kyo), [expected], kyo)
                self.assertEqual(list(curl), [expected], curl)
                for label, heads in kyo.items():
                    for head in heads:
                        sent_key = "secret-key" in head
                        # The key goes to the target, or in the request a
                        # proxy the user chose forwards; never in a CONNECT.
                        self.assertEqual(sent_key, head.startswith("GET "), (label, head))

    def test_this_computer_is_reached_directly(self):
        # kyo-cli's own rule, where curl would use the proxy: a key meant
        # for this computer never leaves it.
        t = self.recorders["target"].port
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                url = "http://%s:%d" % (host, t)
                self.assertEqual(list(self.run_kyo(url, {"http_proxy": self.address("A")})), ["target"])
                self.assertEqual(list(self.run_curl(url, {"http_proxy": self.address("A")})), ["A"])

    def test_an_unusable_proxy_fails_the_request(self):
        url = "https://kyo.test:%d" % self.recorders["target"].port
        env = self.env(https_proxy="socks4://user:pw@" + self.address("S"))
        rc, out, err = self.run_cli("jobs", "--url", url, env=env)
        self.assertEqual((rc, out), (3, ""))
        # The way to Kyo failed: no advice to start the Developer API, and no
        # password shown.
        self.assertEqual(err, "Could not reach Kyo at %s/v1. The proxy that https_proxy names (socks4://%s) can't be "
                              "used: kyo-cli uses only http://, socks5:// and socks5h:// proxies.\n"
                         % (url, self.address("S")))
        self.assertEqual(self.who(), {})


if __name__ == "__main__":
    main()
