"""What happens on the way through a proxy, side by side with curl: https
through an HTTP proxy's tunnel (an IPv6 target, credentials sent up front
to a proxy that closes after its 407, a wrong password), blank proxy
variables, the spellings of this computer that never go to a proxy, and
the messages when the proxy or the certificate fails; and the way through
a SOCKS5 proxy, and what kyo-cli says for each of its refusals and for a
SOCKS5 proxy that answers out of turn, breaks off or closes. Stand-in
proxies and a TLS stand-in target run on loopback; kyo-cli trusts the
target's certificate through a private /etc/ssl/certs, curl through
--cacert."""
import base64
import os
import shutil
import socket
import struct
import subprocess
import time
import unittest

from e2e_common import AUTH_FAILED, CliTestCase, StandIn, can_unshare, main
from proxy_standin import HeadRecorder, PlayedSocksProxy, SocksProxy, splice, take_greeting

JOBS = [{"method": "GET", "path": "/v1/jobs", "body": {"jobs": []}}]
NAMES = ["kyo.test", "other.test", "sub.localhost"]


class TunnelProxy(HeadRecorder):
    """An HTTP proxy stand-in that notes each request head. With credentials
    it wants them in Proxy-Authorization and otherwise answers 407 and
    closes; with answer it answers that and closes (with stay, once the
    peer closed; with reset, at once with a reset); else a CONNECT is tunnelled to the target port, whatever
    host it names, with early sent right after its 200, and a plain request
    gets a small JSON reply."""

    def __init__(self, target_port=0, credentials=None, answer=None, stay=False, early=b"", reset=False):
        self.target_port = target_port
        self.credentials = credentials
        self.answer = answer
        self.stay = stay
        self.reset = reset
        self.early = early
        super().__init__()

    def _handle(self, conn):
        with conn:
            got = self.read_head(conn)
            if got is None:
                return
            head = got[0]
            fields = {line.split(":", 1)[0].lower(): line.split(":", 1)[1].strip()
                      for line in head.split("\r\n")[1:] if ":" in line}
            try:
                if self.credentials:
                    wanted = "Basic " + base64.b64encode(self.credentials.encode()).decode()
                    if fields.get("proxy-authorization") != wanted:
                        conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                                     b"realm=\"stand-in\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                        return
                if self.answer:
                    conn.sendall(self.answer)
                    while self.stay and conn.recv(65536):
                        pass
                    if self.reset:
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                if not head.startswith("CONNECT "):
                    body = b'{"jobs":[]}'
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                                 b"Connection: close\r\n\r\n%s" % (len(body), body))
                    return
                with socket.create_connection(("127.0.0.1", self.target_port), timeout=10) as target:
                    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n" + self.early)
                    splice(conn, target)
            except OSError:
                pass


def take_request(proxy, conn):
    head = proxy.read(conn, 4)
    kind = head[3:4][0] if len(head) == 4 else 0
    proxy.read(conn, {1: 4, 4: 16}.get(kind) or proxy.read(conn, 1)[0])
    proxy.read(conn, 2)


def open_way(proxy, conn, reply, pieces=1):
    """Sends reply in pieces, then passes bytes to and from the target."""
    with socket.create_connection(("127.0.0.1", proxy.target_port), timeout=10) as target:
        step = -(-len(reply) // pieces)
        for at in range(0, len(reply), step):
            conn.sendall(reply[at:at + step])
            time.sleep(0.003)
        splice(conn, target)


BOUND = b"\x01\x7f\x00\x00\x01\x04\x38"
LONGEST = b"\x05\x00\x00\x03\xff" + b"n" * 255 + b"\x04\x38"


def bound_name_of_255_bytes(proxy, conn):
    take_greeting(proxy, conn)
    conn.sendall(b"\x05\x00")
    take_request(proxy, conn)
    open_way(proxy, conn, LONGEST)


def each_answer_byte_by_byte(proxy, conn):
    take_greeting(proxy, conn)
    for byte in b"\x05\x00":
        conn.sendall(bytes([byte]))
        time.sleep(0.01)
    take_request(proxy, conn)
    open_way(proxy, conn, LONGEST, pieces=len(LONGEST))


def bytes_after_the_reply(proxy, conn):
    take_greeting(proxy, conn)
    conn.sendall(b"\x05\x00")
    take_request(proxy, conn)
    conn.sendall(b"\x05\x00\x00" + BOUND + b"HTTP/1.1 200 OK\r\n")


def the_reply_before_the_request(proxy, conn):
    take_greeting(proxy, conn)
    conn.sendall(b"\x05\x00\x05\x00\x00" + BOUND)


def refuses_and_stays(proxy, conn):
    take_greeting(proxy, conn)
    conn.sendall(b"\x05\x00")
    take_request(proxy, conn)
    conn.sendall(b"\x05\x02\x00" + BOUND)


def closes_mid_choice(proxy, conn):
    take_greeting(proxy, conn)
    conn.sendall(b"\x05")
    conn.shutdown(socket.SHUT_WR)


def resets_after_the_request(proxy, conn):
    take_greeting(proxy, conn)
    conn.sendall(b"\x05\x00")
    take_request(proxy, conn)
    conn.sendall(b"\x05\x00\x00\x03\xff")
    time.sleep(0.2)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    raise OSError("reset")


def make_certificate(folder):
    """A certificate for kyo.test, 127.0.0.1 and fd00::2 in folder (its
    key too), and a CA folder that trusts it by its hash name."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=kyo.test",
                    "-addext", "subjectAltName=DNS:kyo.test,IP:127.0.0.1,IP:fd00::2"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cas = os.path.join(folder, "cas")
    os.makedirs(cas)
    name = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", cert], check=True,
                          stdout=subprocess.PIPE).stdout.decode().strip()
    shutil.copy(cert, os.path.join(cas, name + ".0"))
    return cert, cas


@unittest.skipUnless(can_unshare() and shutil.which("curl") and shutil.which("openssl"),
                     "needs a private mount namespace, curl and openssl")
class ProxyWaysTest(CliTestCase):
    def setUp(self):
        super().setUp()
        self.tls_dir = os.path.join(self.tmp, "tls")
        os.makedirs(self.tls_dir)
        self.cert, self.cas = make_certificate(self.tls_dir)
        self.target = StandIn(JOBS, tls_dir=self.tls_dir).start()
        self.servers.append(self.target)
        self.hosts = os.path.join(self.tmp, "hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost %s\n::1 localhost ip6-localhost\n" % " ".join(NAMES))
        self.write_token("secret-key")
        self.proxies = []

    def tearDown(self):
        for proxy in self.proxies:
            proxy.stop()
        super().tearDown()

    def proxy(self, **kw):
        proxy = TunnelProxy(self.target.port, **kw)
        self.proxies.append(proxy)
        return proxy

    def socks(self, target_port=None, **kw):
        proxy = SocksProxy(self.target.port if target_port is None else target_port, **kw)
        self.proxies.append(proxy)
        return proxy

    def run_kyo(self, url, variables, trust=True):
        env = self.env(**variables)
        mounts = 'mount --bind "$1" /etc/hosts && '
        if trust:
            mounts += 'mount --bind "$2" /etc/ssl/certs && '
        command = ["unshare", "-m", "sh", "-c", mounts + 'shift 2 && exec "$@"', "sh", self.hosts, self.cas]
        return self.run_cli("jobs", "--url", url, env=env, prefix=command, timeout=60)

    def run_curl(self, url, variables):
        """curl's exit status and the HTTP status it got ("000" for none)."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}
        env.update(variables)
        resolve = []
        for name in NAMES:
            resolve += ["--resolve", "%s:%d:127.0.0.1" % (name, self.target.port)]
        proc = subprocess.run(["curl", "-q", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                               "--cacert", self.cert] + resolve + [url + "/v1/jobs"],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        return proc.returncode, proc.stdout.decode()

    def test_https_through_the_tunnel_against_curl(self):
        port = self.target.port
        plain = self.proxy()
        wants = self.proxy(credentials="user:pw")
        rows = [
            # (what, url, variables, the proxy, the CONNECT line it must see)
            ("a name", "https://kyo.test:%d" % port, {"https_proxy": "http://127.0.0.1:%d" % plain.port}, plain,
             "CONNECT kyo.test:%d HTTP/1.1" % port),
            ("an IPv6 address", "https://[fd00::2]:%d" % port, {"https_proxy": "127.0.0.1:%d" % plain.port}, plain,
             "CONNECT [fd00::2]:%d HTTP/1.1" % port),
            ("credentials up front", "https://kyo.test:%d" % port,
             {"https_proxy": "http://user:pw@127.0.0.1:%d" % wants.port}, wants,
             "CONNECT kyo.test:%d HTTP/1.1" % port),
            ("a blank https_proxy is unset", "https://kyo.test:%d" % port,
             {"https_proxy": " ", "all_proxy": "http://127.0.0.1:%d" % plain.port}, plain,
             "CONNECT kyo.test:%d HTTP/1.1" % port),
            ("a blank HTTPS_PROXY is unset", "https://kyo.test:%d" % port,
             {"HTTPS_PROXY": " ", "ALL_PROXY": "http://127.0.0.1:%d" % plain.port}, plain,
             "CONNECT kyo.test:%d HTTP/1.1" % port),
        ]
        for what, url, variables, proxy, connect in rows:
            with self.subTest(what):
                self.target.requests.clear()
                rc, out, err = self.run_kyo(url, variables)
                heads = proxy.take()
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(len(heads), 1, heads)
                lines = heads[0].split("\r\n")
                self.assertEqual(lines[0], connect)
                # Host names the same host and port; no key in a CONNECT.
                self.assertIn("Host: " + connect.split(" ")[1], lines)
                self.assertNotIn("secret-key", heads[0])
                self.assertEqual([r["target"] for r in self.target.requests], ["/v1/jobs"])
                curl = self.run_curl(url, variables)
                proxy.take()
                if "blank" in what:
                    self.assertEqual(curl, (5, "000"))  # curl: "Unsupported proxy syntax"
                else:
                    self.assertEqual(curl, (0, "200"))

    def test_what_failed_on_the_way(self):
        port = self.target.port
        wants = self.proxy(credentials="user:pw")
        gateway = self.proxy(answer=b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: 5"
                                    b"\r\nConnection: close\r\n\r\noops!")
        too_late = self.proxy(answer=b"HTTP/1.1 504 Gateway Timeout\r\nContent-Type: text/html\r\n"
                                     b"Content-Length: 6\r\n\r\n<html>")
        forbids = self.proxy(answer=b"HTTP/1.1 403 Forbidden\r\nServer: squid\r\nX-Squid-Error: ERR_ACCESS_DENIED 0"
                                    b"\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<html>no!")
        fails = self.proxy(answer=b"HTTP/1.0 500 Unable to connect\r\nContent-Type: text/html\r\n\r\n<html>")
        basic = self.proxy(answer=b"HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Tinyproxy\"\r\n"
                                  b"Content-Type: text/html\r\nContent-Length: 0\r\n\r\n")
        socks = self.socks()
        half_head = b"HTTP/1.1 502 Bad Gateway\r\nContent-Ty"
        head_closed = self.proxy(answer=half_head)
        head_reset = self.proxy(answer=half_head, reset=True)
        not_http = self.proxy(answer=b"\x05\xff", stay=True)
        early = self.proxy(early=b"\x16\x03\x01")
        endless = self.proxy(answer=b"HTTP/1.1 200 Connection established\r\nX-Pad: " + b"a" * 110000, stay=True)
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        refused = closed.getsockname()[1]
        closed.close()
        https, http = "https://kyo.test:%d" % port, "http://kyo.test:%d" % port

        def named(variable, address):
            return "The proxy that %s names (http://%s)" % (variable, address)

        def at(proxy):
            return "127.0.0.1:%d" % proxy.port

        not_kyos = ": the answer is not Kyo's, whose errors are JSON."
        wants_at = "127.0.0.1:%d" % wants.port
        rows = [
            # A plain request's answer that is the proxy's own, not Kyo's.
            (http, {"http_proxy": at(forbids)},
             named("http_proxy", at(forbids)) + " likely answered the request for kyo.test:%d itself (HTTP 403 "
             "Forbidden; X-Squid-Error: ERR_ACCESS_DENIED 0)" % port + not_kyos, 0),
            (http, {"http_proxy": at(fails)},
             named("http_proxy", at(fails)) + " likely answered the request for kyo.test:%d itself (HTTP 500 "
             "Unable to connect)" % port + not_kyos, 0),
            (http, {"http_proxy": "http://user:wrong@" + at(basic)},
             named("http_proxy", at(basic)) + " did not accept the user name and password in its address "
             "(HTTP 401 Unauthorized).", 0),
            (http, {"http_proxy": at(basic)},
             named("http_proxy", at(basic)) + " asks for a user name and password (HTTP 401 Unauthorized): give "
             "them in its address, as in http://USER:PASSWORD@proxy.example:3128.", 0),
            # Part of a head: a proxy passes a head on whole, so this one is
            # its own (curl takes the status line it got).
            (http, {"http_proxy": at(head_closed)},
             named("http_proxy", at(head_closed)) + " sent part of the head of an answer to the request for "
             "kyo.test:%d, then closed the connection." % port, 0),
            (http, {"http_proxy": at(head_reset)},
             named("http_proxy", at(head_reset)) + " sent part of the head of an answer to the request for "
             "kyo.test:%d, then reset the connection." % port, 56),
            # A SOCKS5 proxy named as an HTTP one; a proxy that speaks
            # something else and stays.
            (http, {"http_proxy": at(socks)},
             named("http_proxy", at(socks)) + " closed the connection before it answered the request for "
             "kyo.test:%d." % port, 56),
            (http, {"http_proxy": at(not_http)},
             named("http_proxy", at(not_http)) + " did not answer the request for kyo.test:%d in HTTP." % port, 1),
            # Bytes after the tunnel's 200, before this side's TLS hello; a
            # head longer than the reader keeps.
            (https, {"https_proxy": at(early)},
             named("https_proxy", at(early)) + " did not answer the request for a tunnel to kyo.test:%d in "
             "HTTP." % port, 35),
            (https, {"https_proxy": at(endless)},
             named("https_proxy", at(endless)) + " did not answer the request for a tunnel to kyo.test:%d in "
             "HTTP." % port, 56),
            # (url, variables, the message after "Could not reach Kyo at URL/v1. ", curl's exit status)
            (https, {"https_proxy": "http://user:wrong@" + wants_at},
             named("https_proxy", wants_at) + " did not accept the user name and password in its address "
             "(HTTP 407 Proxy Authentication Required).", 56),
            (https, {"https_proxy": wants_at},
             named("https_proxy", wants_at) + " asks for a user name and password (HTTP 407 Proxy Authentication "
             "Required): give them in its address, as in http://USER:PASSWORD@proxy.example:3128.", 56),
            (http, {"http_proxy": "http://user:wrong@" + wants_at},
             named("http_proxy", wants_at) + " did not accept the user name and password in its address "
             "(HTTP 407 Proxy Authentication Required).", 0),
            (http, {"http_proxy": "127.0.0.1:%d" % gateway.port},
             named("http_proxy", "127.0.0.1:%d" % gateway.port) + " could not open the way to kyo.test:%d "
             "(HTTP 502 Bad Gateway)." % port, 0),
            (http, {"http_proxy": at(too_late)},
             named("http_proxy", at(too_late)) + " could not open the way to kyo.test:%d "
             "(HTTP 504 Gateway Timeout)." % port, 0),
            (https, {"https_proxy": "127.0.0.1:%d" % gateway.port},
             named("https_proxy", "127.0.0.1:%d" % gateway.port) + " could not open the way to kyo.test:%d "
             "(HTTP 502 Bad Gateway)." % port, 56),
            (http, {"http_proxy": "127.0.0.1:%d" % refused},
             named("http_proxy", "127.0.0.1:%d" % refused) + " could not be reached: Connection refused.", 7),
            (https, {"https_proxy": "127.0.0.1:%d" % refused},
             named("https_proxy", "127.0.0.1:%d" % refused) + " could not be reached: Connection refused.", 7),
            (https, {"all_proxy": "socks5h://127.0.0.1:%d" % refused},
             "The proxy that all_proxy names (socks5h://127.0.0.1:%d) could not be reached: Connection refused."
             % refused, 7),
            (https, {"https_proxy": "http://user:pw@127.0.0.1:abc"},
             "The proxy that https_proxy names (http://127.0.0.1:abc) can't be used: it is not a proxy address "
             "(such as http://proxy.example:3128).", 5),
        ]
        for url, variables, message, curl_rc in rows:
            with self.subTest(url=url, variables=variables):
                rc, out, err = self.run_kyo(url, variables)
                # The proxy is blamed, with no advice to start Kyo, no
                # password shown and no warning of Qt's.
                self.assertEqual((rc, out, err), (3, "", "Could not reach Kyo at %s/v1. %s\n" % (url, message)))
                self.assertEqual(self.run_curl(url, variables)[0], curl_rc)
        for proxy in self.proxies:
            proxy.take()

    def test_kyos_own_error_through_a_proxy_stays_kyos(self):
        body = b'{"error":"No such job","hint":"List them with jobs."}'
        refusal = b'{"error":"Invalid API key","error_code":"unauthorized"}'
        rows = [
            # (what, Kyo's answer as the proxy passes it on, exit status, standard error)
            ("JSON", b"HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
             % (len(body), body), 3, "Kyo API returned HTTP 404.\nNo such job. List them with jobs.\n"),
            ("JSON without a type", b"HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body),
             3, "Kyo API returned HTTP 404.\nNo such job. List them with jobs.\n"),
            ("a Bearer challenge, JSON without a type",
             b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: %d\r\n\r\n%s"
             % (len(refusal), refusal), 4, AUTH_FAILED),
        ]
        url = "http://kyo.test:%d" % self.target.port
        for what, answer, status, message in rows:
            with self.subTest(what):
                proxy = self.proxy(answer=answer)
                rc, out, err = self.run_kyo(url, {"http_proxy": "127.0.0.1:%d" % proxy.port})
                self.assertEqual((rc, err), (status, message))

    def test_an_answer_through_the_tunnel_is_kyos(self):
        # What comes through the tunnel is the target's, whatever it looks
        # like: TLS with Kyo's certificate carries it.
        rows = [
            ("HTML", {"status": 403, "headers": {"Content-Type": "text/html"}, "body": "<html>no</html>"}, 3,
             "Kyo API returned HTTP 403.\n", "<html>no</html>\n"),
            ("a gateway time-out", {"status": 504, "headers": {"Content-Type": "text/html"}, "body": "<html>"}, 3,
             "Kyo API returned HTTP 504.\n", "<html>\n"),
            ("a Basic challenge", {"status": 401, "headers": {"WWW-Authenticate": "Basic realm=\"x\""},
                                   "body": ""}, 4, AUTH_FAILED, ""),
        ]
        for what, rule, status, message, printed in rows:
            with self.subTest(what):
                rule = dict(rule, method="GET", path="/v1/jobs")
                target = StandIn([rule], tls_dir=self.tls_dir).start()
                self.servers.append(target)
                proxy = TunnelProxy(target.port)
                self.proxies.append(proxy)
                rc, out, err = self.run_kyo("https://kyo.test:%d" % target.port,
                                            {"https_proxy": "127.0.0.1:%d" % proxy.port})
                self.assertEqual((rc, err, out), (status, message, printed))
                self.assertEqual([head.split("\r\n")[0] for head in proxy.take()],
                                 ["CONNECT kyo.test:%d HTTP/1.1" % target.port])

    def test_through_a_socks5_proxy(self):
        port = self.target.port
        plain_target = self.server(JOBS)
        plain = self.socks()
        plain_http = self.socks(plain_target.port)
        wants = self.socks(credentials="us@er:p:ss")
        https = "https://kyo.test:%d" % port
        rows = [
            # (what, url, variables, the proxy, the address it is asked for, the target)
            ("the proxy looks the name up", https, {"all_proxy": "socks5h://127.0.0.1:%d" % plain.port}, plain,
             "name kyo.test:%d" % port, self.target),
            ("this computer looks the name up", https, {"https_proxy": "socks5://127.0.0.1:%d" % plain.port}, plain,
             "address 127.0.0.1:%d" % port, self.target),
            ("an IPv6 address", "https://[fd00::2]:%d" % port, {"all_proxy": "socks5h://127.0.0.1:%d" % plain.port},
             plain, "address [fd00::2]:%d" % port, self.target),
            # The certificate is checked against the target's name, never
            # the proxy's (it names 127.0.0.1, not localhost).
            ("the proxy named by name", https, {"all_proxy": "socks5h://localhost:%d" % plain.port}, plain,
             "name kyo.test:%d" % port, self.target),
            ("plain http", "http://kyo.test:%d" % plain_target.port,
             {"http_proxy": "socks5h://127.0.0.1:%d" % plain_http.port}, plain_http,
             "name kyo.test:%d" % plain_target.port, plain_target),
            ("a user name and password", https,
             {"all_proxy": "socks5h://us%%40er:p%%3Ass@127.0.0.1:%d" % wants.port}, wants, "name kyo.test:%d" % port,
             self.target),
        ]
        for what, url, variables, proxy, address, target in rows:
            with self.subTest(what):
                target.requests.clear()
                rc, out, err = self.run_kyo(url, variables)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(proxy.take(), [address])
                self.assertEqual([r["target"] for r in target.requests], ["/v1/jobs"])
                self.assertEqual([r["headers"] for r in target.requests][0][0], ["Host", url.split("//")[1]])

    def test_what_a_socks5_proxy_answered(self):
        port = self.target.port
        https = "https://kyo.test:%d" % port
        meanings = ["general SOCKS server failure", "connection not allowed by its rules", "network unreachable",
                    "host unreachable", "connection refused", "TTL expired", "command not supported",
                    "address type not supported", "a code SOCKS5 does not define"]
        rows = []
        for code, meaning in enumerate(meanings, start=1):
            proxy = self.socks(reply=code)
            rows.append(("socks5h://127.0.0.1:%d" % proxy.port, "socks5h://127.0.0.1:%d" % proxy.port,
                         "could not open the way to kyo.test:%d (SOCKS5 reply %d: %s)." % (port, code, meaning)))
        wants = self.socks(credentials="user:pw")
        at = "127.0.0.1:%d" % wants.port
        rows += [
            ("socks5h://user:wrong@" + at, "socks5h://" + at,
             "did not accept the user name and password in its address (SOCKS5)."),
            ("socks5h://" + at, "socks5h://" + at, "asks for a user name and password (SOCKS5): give them in its "
             "address, as in socks5h://USER:PASSWORD@proxy.example:1080."),
        ]
        for address, shown, message in rows:
            with self.subTest(address):
                rc, out, err = self.run_kyo(https, {"all_proxy": address})
                # The proxy is blamed with what it answered; no advice to
                # start Kyo, no password shown.
                self.assertEqual((rc, out, err), (3, "", "Could not reach Kyo at %s/v1. The proxy that all_proxy names "
                                                         "(%s) %s\n" % (https, shown, message)))
        self.assertEqual(self.target.requests, [])

    def test_a_socks5_proxy_that_misbehaves(self):
        plain_target = self.server(JOBS)
        unreadable = "did not answer the request for a tunnel to kyo.test:%d in SOCKS5."
        closed = "closed the connection before it answered the request for a tunnel to kyo.test:%d."
        rows = [
            # (the play, https or not, the message after the proxy's name; None: the jobs come)
            (bound_name_of_255_bytes, True, None),
            (bound_name_of_255_bytes, False, None),
            (each_answer_byte_by_byte, True, None),
            (bytes_after_the_reply, False, unreadable),
            (the_reply_before_the_request, False, unreadable),
            (refuses_and_stays, False, "could not open the way to kyo.test:%d (SOCKS5 reply 2: connection not "
             "allowed by its rules)."),
            (closes_mid_choice, False, closed),
            (resets_after_the_request, False, closed),
        ]
        for play, tls, message in rows:
            with self.subTest(play.__name__, tls=tls):
                target = self.target if tls else plain_target
                proxy = PlayedSocksProxy(play, target.port)
                self.proxies.append(proxy)
                target.requests.clear()
                url = "%s://kyo.test:%d" % ("https" if tls else "http", target.port)
                address = "socks5h://127.0.0.1:%d" % proxy.port
                rc, out, err = self.run_kyo(url, {"all_proxy": address})
                if message is None:
                    self.assertEqual((rc, err), (0, ""))
                    self.assertEqual([r["target"] for r in target.requests], ["/v1/jobs"])
                    continue
                self.assertEqual((rc, out, err), (3, "", "Could not reach Kyo at %s/v1. The proxy that all_proxy names "
                                                         "(%s) %s\n" % (url, address, message % target.port)))
                self.assertEqual(target.requests, [])
                # Nothing but SOCKS5 went to a proxy that did not open the
                # way: no request, no key.
                self.assertNotIn(b"secret-key", proxy.got)
                self.assertNotIn(b"/v1/jobs", proxy.got)

    def test_certificate_failures_are_not_kyo_being_closed(self):
        port = self.target.port
        for what, url, trust in (("not trusted", "https://kyo.test:%d" % port, False),
                                 ("another host's", "https://other.test:%d" % port, True)):
            with self.subTest(what):
                rc, out, err = self.run_kyo(url, {}, trust=trust)
                self.assertEqual((rc, out), (3, ""))
                self.assertRegex(err, r"^Could not reach Kyo at %s/v1\. SSL handshake failed: [^\n]+\n$" % url)

    def test_this_computer_never_goes_to_a_proxy(self):
        plain_target = self.server(JOBS)
        proxy = self.proxy()
        for host in ("localhost.", "LOCALHOST", "sub.localhost", "0.0.0.0", "[::]", "127.0.0.2", "[::1]",
                     "[::ffff:127.0.0.1]"):
            with self.subTest(host=host):
                url = "http://%s:%d" % (host, plain_target.port)
                self.run_kyo(url, {"http_proxy": "127.0.0.1:%d" % proxy.port, "all_proxy": "127.0.0.1:%d" % proxy.port})
                self.assertEqual(proxy.take(), [])


if __name__ == "__main__":
    main()
