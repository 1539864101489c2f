"""kyo-cli with an http:// Kyo address through real HTTP proxies from Debian,
squid and tinyproxy, each run on loopback by the test with a configuration
it writes: a proxy's rule that refuses the target, a target that is down
and, for tinyproxy, its BasicAuth with a wrong password or none. Each
answer the proxy makes itself names the proxy, with its status and reason,
and never reads as Kyo's (no "Get an API key", no key refused by `login`);
Kyo's own answers through the same proxies stay Kyo's. The daemons run in
the foreground, as root in CI (squid drops to its own user), and are
stopped by the test."""
import base64
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from e2e_common import AUTH_FAILED, CliTestCase, can_unshare, main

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
        self.down = free_port()
        self.hosts = os.path.join(self.tmp, "hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost kyo.test denied.test\n")
        self.daemons = []
        self.write_token("stored-key")

    def tearDown(self):
        for daemon in self.daemons:
            daemon.stop()
        super().tearDown()

    def squid(self):
        # squid reads its hosts file as its own user: a folder it may read.
        folder = tempfile.mkdtemp(prefix="kyo-cli-squid-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        hosts = shutil.copy(self.hosts, folder)
        os.chmod(hosts, 0o644)
        port = free_port()
        conf = os.path.join(folder, "squid.conf")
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
                "http_access allow all",
            ]) + "\n")
        daemon = Daemon(["squid", "-N", "-f", conf], port, os.path.join(self.tmp, "squid.log"))
        self.daemons.append(daemon)
        return daemon

    def tinyproxy(self):
        port = free_port()
        conf, rules = os.path.join(self.tmp, "tinyproxy.conf"), os.path.join(self.tmp, "filter")
        with open(rules, "w") as f:
            f.write("denied\\.test\n")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\nBasicAuth user pw\n"
                    "Filter \"%s\"\nFilterDefaultDeny No\n" % (port, rules))
        # tinyproxy looks names up through the system: the test's hosts file.
        command = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/hosts && exec tinyproxy -d -c "$2"', "sh",
                   self.hosts, conf]
        daemon = Daemon(command, port, os.path.join(self.tmp, "tinyproxy.log"))
        self.daemons.append(daemon)
        return daemon

    def run_kyo(self, proxy, *words):
        env = self.env(http_proxy=proxy)
        command = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/hosts && shift && exec "$@"', "sh",
                   self.hosts]
        return self.run_cli(*words, env=env, prefix=command, timeout=60)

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

    @staticmethod
    def token_text(key):
        return base64.b64encode(key.encode()).decode()


if __name__ == "__main__":
    main()
