"""How kyo-cli mcp finds the Kyo app's listener: the settings keys mcp/port
and mcp/pid naming a live process called kyo, the agent token beside the
stored key, the connection for AI apps turned off, and a desktop install."""
import os
import shutil
import subprocess
import unittest

from mcp_common import KYO_CLI, McpTestCase, call, request


class DiscoveryTest(McpTestCase):
    def fake_app(self, name="kyo"):
        """A live process whose executable is called `name`."""
        folder = os.path.join(self.tmp, "app-" + name)
        os.makedirs(folder)
        program = os.path.join(folder, name)
        shutil.copy("/bin/sleep", program)
        proc = subprocess.Popen([program, "60"])
        self.cleanups.append(lambda: (proc.kill(), proc.wait()))
        return proc.pid

    def announce(self, port, pid, extra=""):
        self.write_settings("[mcp]\nport=%d\npid=%d\n%s" % (port, pid, extra))

    def write_agent_token(self, text):
        os.makedirs(self.config_dir(), exist_ok=True)
        with open(os.path.join(self.config_dir(), "agent-token"), "w") as f:
            f.write(text)

    def test_listener_of_a_running_app_with_agent_token(self):
        server = self.listener()
        self.announce(server.port, self.fake_app())
        self.write_key("stored-key")
        self.write_agent_token("kat_Secret-123\n")
        b = self.bridge()
        headers = b.ask(call(1, "echo_headers"))["result"]["structuredContent"]
        self.assertEqual(server.requests[0]["path"], "/v1/mcp")
        self.assertEqual(headers["X-Kyo-Agent-Token"], "kat_Secret-123")
        self.assertNotIn("Authorization", headers)
        self.assertEqual(b.close(), 0)
        self.assertNotIn("kat_Secret-123", b.stderr)

    def test_explicit_url_of_the_listener(self):
        server = self.listener()
        self.announce(server.port, self.fake_app())
        self.write_key("stored-key")
        self.write_agent_token("kat_abc")
        for host, token in (("127.0.0.1", "kat_abc"), ("localhost", None)):
            b = self.bridge(KYO_API_URL="http://%s:%d" % (host, server.port))
            headers = b.ask(call(1, "echo_headers"))["result"]["structuredContent"]
            self.assertEqual(headers.get("X-Kyo-Agent-Token"), token, host)
            self.assertEqual(headers["Authorization"], "Bearer stored-key")
            self.assertEqual(b.close(), 0)

    def test_bad_agent_tokens_send_the_key_instead(self):
        server = self.listener()
        self.announce(server.port, self.fake_app())
        self.write_key("stored-key")
        for token in ("kat_a b", "xyz_abc", "kat_" + "a" * 253):
            self.write_agent_token(token)
            b = self.bridge()
            headers = b.ask(call(1, "echo_headers"))["result"]["structuredContent"]
            self.assertNotIn("X-Kyo-Agent-Token", headers, token)
            self.assertEqual(headers["Authorization"], "Bearer stored-key")
            self.assertEqual(b.close(), 0)

    def test_environment_key_never_reads_the_agent_token(self):
        # KYO_API_KEY counts only outside an isolated profile.
        server = self.listener()
        config = os.path.join(self.home, ".config")
        os.makedirs(os.path.join(config, "Kyo", "Kyo"))
        with open(os.path.join(config, "Kyo", "Kyo.conf"), "w") as f:
            f.write("[mcp]\nport=%d\npid=%d\n" % (server.port, self.fake_app()))
        with open(os.path.join(config, "Kyo", "Kyo", "agent-token"), "w") as f:
            f.write("kat_abc")
        b = self.bridge(KYO_API_KEY="env-key", KYO_ISOLATED_PROFILE_DIR=None, XDG_CONFIG_HOME=config)
        headers = b.ask(call(1, "echo_headers"))["result"]["structuredContent"]
        self.assertNotIn("X-Kyo-Agent-Token", headers)
        self.assertEqual(headers["Authorization"], "Bearer env-key")
        self.assertEqual(b.close(), 0)
        self.assertIn("KYO_API_KEY is set: Kyo gets that key and no other credential.", b.stderr)
        self.assertNotIn("env-key", b.stderr)

    def test_a_process_not_called_kyo_is_no_listener(self):
        server = self.listener()
        self.announce(server.port, self.fake_app("sleeper"))
        b = self.bridge(KYO_API_URL=None)
        self.assert_tool_error(b.ask(call(1, "get_kyo_status"), timeout=15), "kyo_not_open")
        self.assertEqual(b.close(), 0)
        self.assertEqual(server.requests, [])

    def test_404_while_the_connection_is_off_is_answered_offline(self):
        server = self.listener(not_found=True)
        self.announce(server.port, self.fake_app(), "listenerEnabled=\" OFF \"\n")
        b = self.bridge()
        self.assert_tool_error(b.ask(call(1, "get_kyo_status")), "connection_off")
        self.assertEqual(len(b.ask(request(2, "tools/list"))["result"]["tools"]), 24)
        self.assertEqual(b.close(), 0)
        self.assertEqual(b.stderr.count("turned off on this computer. Until"), 1, b.stderr)

    def test_desktop_install_without_listener_answers_offline(self):
        # Outside a desktop install the same request goes to the server that
        # devapi/port names.
        server = self.listener()
        self.write_settings("[devapi]\nport=%d\n" % server.port)
        folder = os.path.join(self.tmp, "install")
        os.makedirs(folder)
        program = os.path.join(folder, "kyo-cli")
        shutil.copy(KYO_CLI, program)
        b = self.bridge(program=program)
        self.assertEqual(b.ask(call(1, "echo", {"n": 1}))["result"]["structuredContent"], {"n": 1})
        self.assertEqual(b.close(), 0)
        self.assertEqual(len(server.requests), 1)
        with open(os.path.join(folder, "kyo"), "w") as f:
            f.write("#!/bin/sh\n")
        b = self.bridge(program=program)
        self.assert_tool_error(b.ask(call(2, "get_kyo_status"), timeout=5), "kyo_not_open")
        self.assertEqual(b.close(), 0)
        self.assertEqual(len(server.requests), 1)

if __name__ == "__main__":
    unittest.main()
