"""kyo-cli with an http:// Kyo address through real HTTP proxies from Debian,
squid and tinyproxy, each run on loopback by the test with a configuration
it writes: a proxy's rule that refuses the target, a target that is down
and, for tinyproxy, its BasicAuth with a wrong password or none. Each
answer the proxy makes itself names the proxy, with its status and reason,
and never reads as Kyo's (no "Get an API key", no key refused by `login`);
Kyo's own answers through the same proxies stay Kyo's. A table of answers
(each status and kind of body, whole, cut or stopping, framed by length,
by chunks or by the close) is read directly and through both proxies. The
daemons run in the foreground, as root in CI (squid drops to its own
user), and are stopped by the test."""
import base64
import concurrent.futures
import gzip
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from e2e_common import AUTH_FAILED, CliTestCase, LoopbackListener, can_unshare, main

JOBS = [{"method": "GET", "path": "/v1/health", "body": {"status": "ok"}},
        {"method": "GET", "path": "/v1/jobs", "body": {"jobs": []}}]
REFUSES_KEY = [{"method": "GET", "path": "/v1/jobs", "status": 401,
                "body": {"error": "Invalid API key", "error_code": "unauthorized"}}]
# Kyo's refusal with its Bearer challenge and JSON but no Content-Type, and
# an error of Kyo's in JSON without one.
REFUSES_KEY_UNTYPED = [{"method": "GET", "path": "/v1/health", "body": {"status": "ok"}},
                       {"method": "GET", "path": "/v1/jobs", "status": 401, "headers": {"WWW-Authenticate": "Bearer"},
                        "body": '{"error": "Invalid API key", "error_code": "unauthorized"}'}]
UNTYPED_ERROR = [{"method": "GET", "path": "/v1/jobs", "status": 409,
                  "body": '{"error": "Busy", "hint": "Try again later."}'}]
KYOS_409 = "Kyo API returned HTTP 409.\nBusy. Try again later.\n"
# Kyo's error to the MCP bridge, in JSON without a type.
MCP_UNTYPED_ERROR = [{"method": "POST", "path": "/v1/mcp", "status": 409,
                      "body": '{"error": "Busy", "hint": "Try again later."}'}]
# The proxies' own pages as their operators may write them (squid's
# error_directory, tinyproxy's ErrorFile): text that begins as JSON does,
# and, for squid, JSON that its mark (X-Squid-Error) tells is its own.
DENIED_PAGE = b"[error] Access denied by policy.\n"
DOWN_PAGE = b"{upstream} is down\n"
JSON_PAGE = b'{"error": "Access denied by policy."}\n'


class RawTarget(LoopbackListener):
    """A target that answers each request with steps: bytes are sent, then
    "close" closes and "stall" sends nothing more until the peer closes."""

    def __init__(self, steps):
        self.steps = steps
        super().__init__(16)

    def _handle(self, conn):
        with conn:
            conn.settimeout(120)
            try:
                data = b""
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                for step in self.steps:
                    if step == "stall":
                        while conn.recv(65536):
                            pass
                    elif step != "close":
                        conn.sendall(step)
            except OSError:
                pass


def framed(status, fields, body, framing):
    """The steps of an answer: its head ("HTTP/1.1 " status, fields), then
    body whole ("length", "chunked", "close"), or half of it then a close
    ("length cut") or nothing more ("length stall", "chunked stall",
    "close stall")."""
    how, _, end = framing.partition(" ")
    sent = body[:len(body) // 2] if end else body
    head = b"HTTP/1.1 " + status + b"\r\n" + b"".join(field + b"\r\n" for field in fields)
    if how == "length":
        # (an empty body that stops is announced as 10 bytes)
        head += b"Content-Length: %d\r\n" % (max(len(body), 10) if end else len(body))
    elif how == "chunked":
        head += b"Transfer-Encoding: chunked\r\n"
        sent = (b"%x\r\n%s\r\n" % (len(sent), sent) if sent else b"") + (b"" if end else b"0\r\n\r\n")
    else:
        head += b"Connection: close\r\n"
    return [head + b"\r\n" + sent, "stall" if end == "stall" else "close"]


BUSY = b'{"error":"Busy","hint":"Try again later."}'
BUSY_AT_BOUND = BUSY[:-1] + b',"pad":"' + b"x" * (65536 - len(BUSY) - 9) + b'"}'
HTML = b"<html><body><h1>Error</h1><p>The request could not be served.</p></body></html>"
# Each answer of the table: its status, fields and body; what kyo-cli says
# directly when the body came whole, and when the body broke off (None: the
# same); whose it is through a proxy: Kyo's (what it says directly), or the
# proxy's ("login": asking for its login, "itself": its own answer, "way":
# it could not open the way).
KINDS = {
    "200 JSON": (b"200 OK", [b"Content-Type: application/json"], b'{"jobs":[]}', "", "unusable", "kyo"),
    "401 Bearer, JSON without a type": (b"401 Unauthorized", [b"WWW-Authenticate: Bearer"], BUSY, AUTH_FAILED, None,
                                        "kyo"),
    "401 Bearer among challenges": (b"401 Unauthorized", [b'WWW-Authenticate: Bearer, Basic realm="k"'], BUSY,
                                    AUTH_FAILED, None, "kyo"),
    "401 Basic, HTML": (b"401 Unauthorized", [b'WWW-Authenticate: Basic realm="p"', b"Content-Type: text/html"],
                        HTML, AUTH_FAILED, None, "login"),
    "403 HTML": (b"403 Forbidden", [b"Content-Type: text/html"], HTML, "Kyo API returned HTTP 403.\n", None,
                 "itself"),
    "404 JSON without a type": (b"404 Not Found", [], BUSY, "Kyo API returned HTTP 404.\nBusy. Try again later.\n",
                                "Kyo API returned HTTP 404.\n", "kyo"),
    "409 JSON": (b"409 Conflict", [b"Content-Type: application/json"], BUSY,
                 "Kyo API returned HTTP 409.\nBusy. Try again later.\n", "Kyo API returned HTTP 409.\n", "kyo"),
    "409 JSON without a type, compressed": (b"409 Conflict", [b"Content-Encoding: gzip"], gzip.compress(BUSY),
                                            "Kyo API returned HTTP 409.\n", None, "kyo"),
    "409 JSON without a type, byte-order mark": (b"409 Conflict", [], b"\xef\xbb\xbf" + BUSY,
                                                 "Kyo API returned HTTP 409.\nBusy. Try again later.\n",
                                                 "Kyo API returned HTTP 409.\n", "kyo"),
    "500 blank lines, then JSON without a type": (b"500 Internal Server Error", [], b"\r\n \t" + BUSY,
                                                  "Kyo API returned HTTP 500.\nBusy. Try again later.\n",
                                                  "Kyo API returned HTTP 500.\n", "kyo"),
    "400 a brace in plain text": (b"400 Bad Request", [b"Content-Type: text/plain"], b"{oops",
                                  "Kyo API returned HTTP 400.\n", None, "itself"),
    "403 HTML that begins with a bracket": (b"403 Forbidden", [b"Content-Type: text/html"], DENIED_PAGE,
                                            "Kyo API returned HTTP 403.\n", None, "itself"),
    "503 text that begins with a brace": (b"503 Service Unavailable", [b"Content-Type: text/plain"], DOWN_PAGE,
                                          "Kyo API returned HTTP 503.\n", None, "itself"),
    "409 JSON without a type, 65,536 bytes": (b"409 Conflict", [], BUSY_AT_BOUND,
                                              "Kyo API returned HTTP 409.\nBusy. Try again later.\n",
                                              "Kyo API returned HTTP 409.\n", "kyo"),
    "413 JSON without a type, 100,000 bytes": (b"413 Payload Too Large", [],
                                               b'{"error":"Too large","pad":"' + b"x" * 99970 + b'"}',
                                               "Kyo API returned HTTP 413.\nToo large.\n",
                                               "Kyo API returned HTTP 413.\n", "kyo"),
    "500 HTML": (b"500 Internal Server Error", [b"Content-Type: text/html"], HTML,
                 "Kyo API returned HTTP 500.\n", None, "itself"),
    "500 HTML, 140,000 bytes": (b"500 Internal Server Error", [b"Content-Type: text/html"],
                                b"<html>" + b"x" * 139987 + b"</html>", "Kyo API returned HTTP 500.\n", None,
                                "itself"),
    "500 empty, no type": (b"500 Internal Server Error", [], b"", "Kyo API returned HTTP 500.\n", None, "itself"),
    "502 HTML": (b"502 Bad Gateway", [b"Content-Type: text/html"], HTML, "Kyo API returned HTTP 502.\n", None,
                 "way"),
    "503 plain text": (b"503 Service Unavailable", [b"Content-Type: text/plain"], b"Service down, try later\n",
                       "Kyo API returned HTTP 503.\n", None, "itself"),
    "504 HTML": (b"504 Gateway Timeout", [b"Content-Type: text/html"], HTML, "Kyo API returned HTTP 504.\n", None,
                 "way"),
}
WHOLE = ["length", "chunked", "close", "length cut"]
# Answers that stop coming are read through both proxies where what came
# tells whose they are at once; these few (each waits the 30 seconds out,
# all at the same time) show the rest.
SLOW = [("403 HTML", "length stall", "direct"), ("404 JSON without a type", "length stall", "squid"),
        ("404 JSON without a type", "chunked stall", "tinyproxy"), ("500 empty, no type", "length stall", "tinyproxy"),
        ("502 HTML", "length stall", "squid")]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Daemon:
    """A proxy daemon in the foreground, started with command and waited
    for until it accepts connections on port; stop() ends it."""

    def __init__(self, command, port, log):
        self.port = port
        self.log = log
        with open(log, "wb") as out:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        self.stop()
        with open(log, errors="replace") as f:
            raise AssertionError("%s did not start:\n%s" % (command[0], f.read()[-4000:]))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(15)


@unittest.skipUnless(can_unshare() and shutil.which("squid") and shutil.which("tinyproxy"),
                     "needs a private mount namespace, squid and tinyproxy")
class RealProxiesTest(CliTestCase):
    def setUp(self):
        super().setUp()
        self.target = self.server(JOBS)
        self.refusing = self.server(REFUSES_KEY)
        self.refusing_untyped = self.server(REFUSES_KEY_UNTYPED)
        self.untyped_error = self.server(UNTYPED_ERROR)
        self.untyped_mcp_error = self.server(MCP_UNTYPED_ERROR)
        self.down = free_port()
        self.hosts = os.path.join(self.tmp, "hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost kyo.test denied.test json-denied.test\n")
        self.daemons = []
        self.write_token("stored-key")

    def tearDown(self):
        for daemon in self.daemons:
            daemon.stop()
        super().tearDown()

    def squid(self, pages=False):
        """squid; with pages, its error pages are DENIED_PAGE and DOWN_PAGE,
        and json-denied.test is refused with JSON_PAGE."""
        # squid reads its hosts file and pages as its own user: a folder it
        # may read.
        folder = tempfile.mkdtemp(prefix="kyo-cli-squid-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        hosts = shutil.copy(self.hosts, folder)
        os.chmod(hosts, 0o644)
        port = free_port()
        conf = os.path.join(folder, "squid.conf")
        own_pages = []
        if pages:
            errors = os.path.join(folder, "errors")
            templates = "/usr/share/squid/errors/templates"
            if os.path.isdir(templates):
                shutil.copytree(templates, errors)
            else:
                os.mkdir(errors)
            for name, page in [("ERR_ACCESS_DENIED", DENIED_PAGE), ("ERR_CONNECT_FAIL", DOWN_PAGE),
                               ("ERR_JSON_DENIED", JSON_PAGE)]:
                with open(os.path.join(errors, name), "wb") as f:
                    f.write(page)
            for root, dirs, files in os.walk(errors):
                for name in dirs + files:
                    os.chmod(os.path.join(root, name), 0o755 if name in dirs else 0o644)
            os.chmod(errors, 0o755)
            own_pages = ["error_directory %s" % errors, "acl jsondenied dstdomain json-denied.test",
                         "deny_info ERR_JSON_DENIED jsondenied", "http_access deny jsondenied"]
        with open(conf, "w") as f:
            f.write("\n".join([
                "http_port 127.0.0.1:%d" % port,
                "pid_filename none",
                "cache_effective_user proxy",
                "cache deny all",
                "cache_mem 1 MB",
                "access_log none",
                "cache_store_log none",
                "cache_log /dev/stderr",
                "pinger_enable off",
                "shutdown_lifetime 0 seconds",
                "hosts_file %s" % hosts,
                "dns_nameservers 127.0.0.1",
                "acl denied dstdomain denied.test",
                "http_access deny denied",
            ] + own_pages + ["http_access allow all"]) + "\n")
        daemon = Daemon(["squid", "-N", "-f", conf], port, os.path.join(self.tmp, "squid.log"))
        self.daemons.append(daemon)
        return daemon

    def tinyproxy(self, timeout=30, pages=False):
        """tinyproxy; with pages, its refusal (403) is DENIED_PAGE and its
        failure to connect (500) DOWN_PAGE."""
        port = free_port()
        conf, rules = os.path.join(self.tmp, "tinyproxy.conf"), os.path.join(self.tmp, "filter")
        with open(rules, "w") as f:
            f.write("denied\\.test\n")
        own_pages = ""
        if pages:
            for status, page in [(403, DENIED_PAGE), (500, DOWN_PAGE)]:
                path = os.path.join(self.tmp, "tinyproxy-%d" % status)
                with open(path, "wb") as f:
                    f.write(page)
                own_pages += "ErrorFile %d \"%s\"\n" % (status, path)
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout %d\nMaxClients 20\nLogLevel Info\nBasicAuth user pw\n"
                    "Filter \"%s\"\nFilterDefaultDeny No\n%s" % (port, timeout, rules, own_pages))
        # tinyproxy looks names up through the system: the test's hosts file.
        command = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/hosts && exec tinyproxy -d -c "$2"', "sh",
                   self.hosts, conf]
        daemon = Daemon(command, port, os.path.join(self.tmp, "tinyproxy.log"))
        self.daemons.append(daemon)
        return daemon

    def run_kyo(self, proxy, *words, stdin=None, **variables):
        env = self.env(http_proxy=proxy, **variables)
        command = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/hosts && shift && exec "$@"', "sh",
                   self.hosts]
        return self.run_cli(*words, env=env, prefix=command, timeout=60, stdin=stdin)

    def mcp_ping(self, proxy, url):
        """`kyo-cli mcp` relaying one ping to url: its reply and how long it
        ran."""
        start = time.monotonic()
        rc, out, err = self.run_kyo(proxy, "mcp", KYO_API_URL=url,
                                    stdin=b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n')
        lines = out.splitlines()
        self.assertEqual((rc, len(lines)), (0, 1), err)
        return json.loads(lines[0]), time.monotonic() - start

    def check(self, proxy, shown, rows):
        for what, host, port, message in rows:
            with self.subTest(what):
                url = "http://%s:%d" % (host, port)
                rc, out, err = self.run_kyo(proxy, "jobs", "--url", url)
                if message is None:
                    self.assertEqual((rc, err), (0, ""))
                    continue
                if message == AUTH_FAILED:
                    self.assertEqual((rc, out, err), (4, "", AUTH_FAILED))
                    continue
                if message.startswith("Kyo API returned"):
                    self.assertEqual((rc, err), (3, message))
                    continue
                self.assertEqual((rc, out), (3, ""))
                self.assertEqual(err, "Could not reach Kyo at %s/v1. The proxy that http_proxy names (%s) %s\n"
                                 % (url, shown, message % {"authority": "%s:%d" % (host, port)}))

    def test_squid(self):
        squid = self.squid()
        address = "http://127.0.0.1:%d" % squid.port
        itself = "likely answered the request for %(authority)s itself (HTTP "
        not_kyos = "): the answer is not Kyo's, whose errors are JSON."
        self.check(address, address, [
            ("its rule refuses the target", "denied.test", self.target.port,
             itself + "403 Forbidden; X-Squid-Error: ERR_ACCESS_DENIED 0" + not_kyos),
            ("the target is down", "kyo.test", self.down,
             itself + "503 Service Unavailable; X-Squid-Error: ERR_CONNECT_FAIL 111" + not_kyos),
            ("Kyo answers", "kyo.test", self.target.port, None),
            ("Kyo refuses the key", "kyo.test", self.refusing.port, AUTH_FAILED),
            ("Kyo refuses the key, its JSON untyped", "kyo.test", self.refusing_untyped.port, AUTH_FAILED),
            ("Kyo's error, its JSON untyped", "kyo.test", self.untyped_error.port, KYOS_409),
        ])

    def test_tinyproxy(self):
        tiny = self.tinyproxy()
        at = "127.0.0.1:%d" % tiny.port
        signed = "http://user:pw@" + at
        itself = "likely answered the request for %(authority)s itself (HTTP "
        not_kyos = "): the answer is not Kyo's, whose errors are JSON."
        self.check(signed, "http://" + at, [
            ("its filter refuses the target", "denied.test", self.target.port, itself + "403 Filtered" + not_kyos),
            ("the target is down", "kyo.test", self.down, itself + "500 Unable to connect" + not_kyos),
            ("Kyo answers", "kyo.test", self.target.port, None),
            ("Kyo refuses the key", "kyo.test", self.refusing.port, AUTH_FAILED),
            ("Kyo refuses the key, its JSON untyped", "kyo.test", self.refusing_untyped.port, AUTH_FAILED),
            ("Kyo's error, its JSON untyped", "kyo.test", self.untyped_error.port, KYOS_409),
        ])
        self.check("http://user:wrong@" + at, "http://" + at, [
            ("a wrong password", "kyo.test", self.target.port,
             "did not accept the user name and password in its address (HTTP 401 Unauthorized)."),
        ])
        # (tinyproxy answers a plain request without credentials with 407,
        # with wrong ones with 401.)
        self.check(at, "http://" + at, [
            ("no password", "kyo.test", self.target.port,
             "asks for a user name and password (HTTP 407 Proxy Authentication Required): give them in its "
             "address, as in http://USER:PASSWORD@proxy.example:3128."),
        ])

    def test_login_through_tinyproxy(self):
        tiny = self.tinyproxy()
        at = "127.0.0.1:%d" % tiny.port
        url = "http://kyo.test:%d" % self.target.port
        # The proxy's refusal is no verdict on the key: nothing is stored.
        rc, out, err = self.run_kyo("http://user:wrong@" + at, "login", "good-key", "--url", url)
        self.assertEqual((rc, out), (3, ""))
        self.assertEqual(err, "Could not reach Kyo at %s/v1. The proxy that http_proxy names (http://%s) did not "
                              "accept the user name and password in its address (HTTP 401 Unauthorized).\n"
                         % (url, at))
        self.assertEqual(self.read_token(), self.token_text("stored-key"))
        rc, out, err = self.run_kyo("http://user:pw@" + at, "login", "good-key", "--url", url)
        self.assertEqual((rc, out, err), (0, "Connected to Kyo. The API key is stored for this user.\n", ""))
        self.assertEqual(self.read_token(), self.token_text("good-key"))

    def test_proxy_pages_that_begin_with_a_bracket(self):
        # The proxy is named for each, through the API commands, `login` and
        # `mcp`, and at once; nothing is stored. Kyo's own untyped JSON
        # error to `mcp` stays Kyo's, as directly.
        squid, tiny = self.squid(pages=True), self.tinyproxy(pages=True)
        squid_at = "http://127.0.0.1:%d" % squid.port
        tiny_at = "127.0.0.1:%d" % tiny.port
        rows = [
            # (what, proxy, as named, host, port, the proxy's status as shown)
            ("squid refuses", squid_at, squid_at, "denied.test", self.target.port,
             "403 Forbidden; X-Squid-Error: ERR_ACCESS_DENIED 0"),
            ("squid cannot connect", squid_at, squid_at, "kyo.test", self.down,
             "503 Service Unavailable; X-Squid-Error: ERR_CONNECT_FAIL 111"),
            ("squid refuses in JSON", squid_at, squid_at, "json-denied.test", self.target.port,
             "403 Forbidden; X-Squid-Error: ERR_JSON_DENIED 0"),
            ("tinyproxy refuses", "http://user:pw@" + tiny_at, "http://" + tiny_at, "denied.test", self.target.port,
             "403 Filtered"),
            ("tinyproxy cannot connect", "http://user:pw@" + tiny_at, "http://" + tiny_at, "kyo.test", self.down,
             "500 Unable to connect"),
        ]
        for what, proxy, shown, host, port, status in rows:
            url = "http://%s:%d" % (host, port)
            named = ("The proxy that http_proxy names (%s) likely answered the request for %s:%d itself (HTTP %s): the "
                     "answer is not Kyo's, whose errors are JSON." % (shown, host, port, status))
            for words in [("jobs", "--url", url), ("login", "good-key", "--url", url)]:
                with self.subTest(what, command=words[0]):
                    start = time.monotonic()
                    rc, out, err = self.run_kyo(proxy, *words)
                    self.assertEqual((rc, out, err), (3, "", "Could not reach Kyo at %s/v1. %s\n" % (url, named)))
                    self.assertLess(time.monotonic() - start, 10)
                    self.assertEqual(self.read_token(), self.token_text("stored-key"))
            with self.subTest(what, command="mcp"):
                reply, seconds = self.mcp_ping(proxy, url)
                self.assertEqual(reply["error"]["message"], "Couldn't reach Kyo: " + named)
                self.assertNotIn("http_status", reply["error"]["data"])
                self.assertLess(seconds, 10)
        url = "http://kyo.test:%d" % self.untyped_mcp_error.port
        direct, _ = self.mcp_ping("", url)
        self.assertEqual(direct["error"]["data"]["http_status"], 409, direct)
        for proxy in [squid_at, "http://user:pw@" + tiny_at]:
            with self.subTest("Kyo's error to mcp", proxy=proxy):
                self.assertEqual(self.mcp_ping(proxy, url)[0], direct)

    def test_kyos_untyped_refusal_of_a_key(self):
        # Directly and through both proxies, `login` with a key Kyo refuses
        # (Bearer challenge, JSON without a type) says so, and stores nothing.
        url = "http://kyo.test:%d" % self.refusing_untyped.port
        squid = self.squid()
        tiny = self.tinyproxy()
        for what, proxy in [("directly", ""), ("squid", "http://127.0.0.1:%d" % squid.port),
                            ("tinyproxy", "http://user:pw@127.0.0.1:%d" % tiny.port)]:
            with self.subTest(what):
                rc, out, err = self.run_kyo(proxy, "login", "bad-key", "--url", url)
                self.assertEqual((rc, out), (4, ""), err)
                self.assertNotIn("proxy", err)
                self.assertEqual(self.read_token(), self.token_text("stored-key"))

    def test_every_kind_of_answer(self):
        # tinyproxy waits longer than kyo-cli for a target that stops.
        squid, tiny = self.squid(), self.tinyproxy(timeout=120)
        ways = {"direct": ("", ""), "squid": ("http://127.0.0.1:%d" % squid.port, "http://127.0.0.1:%d" % squid.port),
                "tinyproxy": ("http://user:pw@127.0.0.1:%d" % tiny.port, "http://127.0.0.1:%d" % tiny.port)}
        rows = list(SLOW)  # first: their waits run beside the others
        for kind, (status, fields, body, direct, cut, whose) in KINDS.items():
            for framing in WHOLE:
                rows += [(kind, framing, way) for way in ways]
            if whose != "kyo":
                stops = ["length stall", "chunked stall", "close stall"] if kind == "403 HTML" else ["length stall"]
                rows += [(kind, framing, way) for framing in stops for way in ("squid", "tinyproxy")
                         if (kind, framing, way) not in SLOW and not (way == "squid" and whose == "way")
                         and body]
        targets = {}
        for kind, framing, _ in rows:
            if (kind, framing) not in targets:
                status, fields, body = KINDS[kind][:3]
                targets[kind, framing] = RawTarget(framed(status, fields, body, framing))
                self.addCleanup(targets[kind, framing].stop)

        def run(row):
            kind, framing, way = row
            url = "http://kyo.test:%d" % targets[kind, framing].port
            start = time.monotonic()
            rc, out, err = self.run_kyo(ways[way][0], "jobs", "--url", url)
            return rc, err, time.monotonic() - start

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = dict(zip(rows, pool.map(run, rows)))
        for row in rows:
            kind, framing, way = row
            with self.subTest(kind=kind, framing=framing, way=way):
                rc, err, seconds = results[row]
                url = "http://kyo.test:%d" % targets[kind, framing].port
                expected = self.verdict(kind, framing, way, url, ways[way][1])
                self.assertEqual((rc, err), expected)
                # Only what never tells whose it is waits the time out.
                if row in SLOW:
                    self.assertGreater(seconds, 25)
                else:
                    self.assertLess(seconds, 25)

    @staticmethod
    def verdict(kind, framing, way, url, shown):
        status, fields, body, direct, cut, whose = KINDS[kind]
        stopped = framing.endswith("stall")
        proxy = "Could not reach Kyo at %s/v1. The proxy that http_proxy names (%s) " % (url, shown)
        reason = status.decode()
        if way != "direct" and whose == "login":
            # (only tinyproxy's address holds a user and password)
            if way == "tinyproxy":
                return 3, proxy + "did not accept the user name and password in its address (HTTP %s).\n" % reason
            return 3, proxy + ("asks for a user name and password (HTTP %s): give them in its address, as in "
                               "http://USER:PASSWORD@proxy.example:3128.\n" % reason)
        if way == "squid" and whose == "way" and stopped:
            # squid holds a gateway error back until its body ends.
            return 3, ("Could not reach Kyo at %s/v1. Request timed out after 30 seconds\nOpen Kyo, then start the "
                       "Developer API from the API screen.\n" % url)
        if way != "direct" and whose == "way":
            return 3, proxy + "could not open the way to %s (HTTP %s).\n" % (url[len("http://"):], reason)
        if way != "direct" and whose == "itself":
            return 3, proxy + ("likely answered the request for %s itself (HTTP %s): the answer is not Kyo's, whose "
                               "errors are JSON.\n" % (url[len("http://"):], reason))
        if stopped:
            return 3, "Kyo at %s/v1 sent part of a reply, then nothing more. Request timed out after 30 seconds.\n" % url
        if framing == "length cut" and cut == "unusable":
            return 3, ("Kyo at %s/v1 sent a reply that kyo-cli could not use. The reply broke off before all of it "
                       "arrived (the connection closed before the reply ended).\n" % url)
        if framing == "length cut" and cut is not None:
            return (4 if direct == AUTH_FAILED else 3), cut
        return (4 if direct == AUTH_FAILED else 0 if not direct else 3), direct

    @staticmethod
    def token_text(key):
        return base64.b64encode(key.encode()).decode()


if __name__ == "__main__":
    main()
