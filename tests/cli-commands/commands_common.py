"""Shared pieces of the kyo-cli command tests: the real program against the
stateful stand-in API server (api_standin.py), with polling waits shortened."""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
sys.path.insert(0, HERE)
from e2e_common import AUTH_FAILED, KYO_CLI, CliTestCase, can_unshare, header, main  # noqa: E402,F401
from api_standin import ApiStandIn, error, ok  # noqa: E402,F401


class CommandTestCase(CliTestCase):
    """Runs kyo-cli with the stored key "k" against an ApiStandIn."""

    def api(self, script=None, **state):
        if not os.path.exists(self.token_path()):
            self.write_token("k")  # the profile's stored key (an isolated profile ignores KYO_API_KEY)
        server = ApiStandIn(script, state=state).start()
        self.servers.append(server)
        self.api_server = server
        return server

    def kyo(self, *args, server=None, cwd=None, poll_scale="0", **env_extra):
        server = server or self.api_server
        env_extra.setdefault("KYO_API_KEY", "k")
        env_extra.setdefault("KYO_TEST_POLL_SCALE_PERCENT", poll_scale)
        env_extra.setdefault("KYO_API_URL", server.url)
        return self.run_cli(*args, cwd=cwd, **env_extra)

    def sent(self, server=None):
        """(method, target) of every request the server got."""
        return [(r["method"], r["target"]) for r in (server or self.api_server).requests]

    def body_of(self, record):
        return json.loads(record["body"]) if record["body"] else None


def run_in_terminal(argv, env, cwd, typed=b"", timeout=60):
    """Runs argv with standard input and output on a new pseudo-terminal and
    standard error on a pipe; `typed` is what the person types (a line ending
    in b"\\x04" at the start of a line ends the input). Returns (status,
    terminal text with CR LF as LF, standard error)."""
    import pty
    import select
    import subprocess
    import time
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                            close_fds=True)
    os.close(slave)
    if typed:
        os.write(master, typed)
    output = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
        elif proc.poll() is not None:
            break
    os.close(master)
    err = proc.stderr.read()
    proc.wait(timeout=10)
    return proc.returncode, output.decode("utf-8").replace("\r\n", "\n"), err.decode("utf-8")
