"""Shared pieces of the kyo-cli end-to-end tests: running the real program
with a clean environment, profiles, and the loopback stand-in server."""
import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_server import StandIn, header  # noqa: E402,F401

KYO_CLI = os.environ["KYO_CLI"]
TEST_DIR = os.environ.get("KYO_CLI_TEST_DIR", os.path.dirname(os.path.abspath(__file__)))
VERSION = "4.0.18-beta.1"
# What a refused key (HTTP 401) prints.
AUTH_FAILED = ("Authentication failed. Get an API key - in the Kyo app from Kyo > API > API keys, or for "
               "kyo-server from its owner (People in the server's dashboard) - then run `kyo api login`.\n")


class LoopbackListener:
    """A listener on a free loopback port (self.port) that gives each
    connection to self._handle(conn) on a thread of its own, until stop().
    A subclass sets its own fields before it calls this __init__."""

    def __init__(self, backlog):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.running = True
        threading.Thread(target=self._serve, daemon=True).start()

    def stop(self):
        self.running = False
        self.sock.close()

    def _serve(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()


class CliTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kyo-cli-e2e-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.profile = os.path.join(self.tmp, "profile")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        subprocess.run(["umount", "-R", "-q", self.tmp], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def server(self, script=None):
        server = StandIn(script).start()
        self.servers.append(server)
        return server

    def env(self, profile=True, **extra):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "LANG": "C.UTF-8",
        }
        if profile:
            env["KYO_ISOLATED_PROFILE_DIR"] = self.profile if profile is True else profile
        for key, value in extra.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def run_cli(self, *args, env=None, cwd=None, prefix=(), timeout=60, stdin=None, **env_extra):
        """Runs kyo-cli; stdin: bytes for its standard input, which then
        ends."""
        if env is None:
            env = self.env(**env_extra)
        proc = subprocess.run(list(prefix) + [KYO_CLI] + list(args), env=env, cwd=cwd or self.tmp, input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")

    # Profile files
    def ini_path(self, profile=None):
        return os.path.join(profile or self.profile, "settings", "Kyo", "Kyo.ini")

    def write_ini(self, text, profile=None):
        path = self.ini_path(profile)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def token_path(self, profile=None):
        return os.path.join(profile or self.profile, "config", "Kyo", "Kyo", "cli-token")

    def write_token(self, key, path=None, trailer=""):
        path = path or self.token_path()
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(base64.b64encode(key.encode()).decode() + trailer)
        os.chmod(path, 0o600)

    def read_token(self, path=None):
        with open(path or self.token_path()) as f:
            return f.read()

    def read_only_bind(self, folder, command):
        """The shell command that runs `command` with `folder` bind-mounted
        read-only in a private mount namespace."""
        return ["unshare", "-m", "sh", "-c",
                'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"',
                "sh", folder] + list(command)


def can_unshare():
    try:
        return subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def main():
    unittest.main(verbosity=2)
