"""Shared pieces of the kyo-cli mcp end-to-end tests: the real kyo-cli mcp
run with a clean environment and an isolated profile, fed and read line by
line."""
import json
import os
import queue
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
from e2e_common import CliTestCase, LoopbackListener  # noqa: E402,F401
from standin_listener import Listener  # noqa: E402,F401

KYO_CLI = os.environ["KYO_CLI"]


def request(msg_id, method, params=None):
    message = {"jsonrpc": "2.0", "id": msg_id, "method": method}
    if params is not None:
        message["params"] = params
    return message


def call(msg_id, name, arguments=None, **params):
    return request(msg_id, "tools/call", dict({"name": name, "arguments": arguments or {}}, **params))


class Bridge:
    """One running `kyo-cli mcp`."""

    def __init__(self, env, args=(), program=KYO_CLI):
        self.proc = subprocess.Popen([program, "mcp"] + list(args), env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.raw_lines = []
        self.stderr_chunks = []
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_out(self):
        for line in self.proc.stdout:
            self.raw_lines.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def _read_err(self):
        for chunk in self.proc.stderr:
            self.stderr_chunks.append(chunk)

    def send(self, message):
        data = message if isinstance(message, bytes) else json.dumps(message).encode()
        self.proc.stdin.write(data + b"\n")
        self.proc.stdin.flush()

    def recv(self, timeout=10):
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise EOFError("kyo-cli mcp closed its standard output")
        return json.loads(line)

    def no_line(self, wait=0.5):
        try:
            line = self.lines.get(timeout=wait)
        except queue.Empty:
            return True
        raise AssertionError("unexpected line: %r" % line)

    def ask(self, message, timeout=10):
        self.send(message)
        return self.recv(timeout)

    def close(self, timeout=15):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        status = self.proc.wait(timeout=timeout)
        time.sleep(0.05)
        return status

    @property
    def stderr(self):
        return b"".join(self.stderr_chunks).decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass


class McpTestCase(CliTestCase):
    """kyo-cli's end-to-end test case (a temporary home and isolated
    profile) with stand-in listeners and running bridges."""

    def setUp(self):
        super().setUp()
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()
        super().tearDown()

    def listener(self, **kwargs):
        listener = Listener(**kwargs).start()
        self.cleanups.append(listener.stop)
        return listener

    def bridge(self, env=None, args=(), program=KYO_CLI, **extra):
        bridge = Bridge(env if env is not None else self.env(**extra), args, program)
        self.cleanups.append(bridge.kill)
        return bridge

    def config_dir(self):
        return os.path.join(self.profile, "config", "Kyo", "Kyo")

    def write_key(self, key):
        self.write_token(key)
        return self.token_path()

    def write_settings(self, text):
        self.write_ini(text)

    def assert_error(self, reply, code, message=None, **data):
        self.assertIn("error", reply, reply)
        self.assertEqual(reply["error"]["code"], code, reply)
        if message is not None:
            self.assertEqual(reply["error"]["message"], message)
        for key, value in data.items():
            self.assertEqual(reply["error"]["data"].get(key), value, reply)

    def assert_tool_error(self, reply, code):
        result = reply["result"]
        self.assertTrue(result["isError"], reply)
        self.assertEqual(result["structuredContent"]["error_code"], code, reply)
