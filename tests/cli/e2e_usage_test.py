"""Help, version, the usage text and command words of the real kyo-cli."""
import os
import re

from e2e_common import CliTestCase, TEST_DIR, VERSION, main

with open(os.path.join(TEST_DIR, "usage.golden"), "rb") as f:
    GOLDEN = f.read().decode("ascii")

UNKNOWN = "Unknown or incomplete command.\n\n"


class UsageTest(CliTestCase):
    def test_usage_text_layout(self):
        self.assertTrue(GOLDEN.endswith("\n"))
        for line in GOLDEN.split("\n"):
            self.assertLessEqual(len(line), 82, line)
            self.assertFalse(line.endswith(" "), line)
        self.assertTrue(GOLDEN.startswith("Kyo Developer API command line\n\nUsage:\n  kyo login "))
        self.assertIn("\n\nConnection options:\n  --url URL       ", GOLDEN)
        self.assertIn("\n\nAuthentication:\n  ", GOLDEN)
        # Every command word that is dispatched stands in the text, and no other.
        dispatched = {"status", "quality", "languages", "voices", "whoami", "keys", "devices", "jobs", "job",
                      "choose", "retry", "cancel", "download", "tracks", "submit", "connections", "lanterna",
                      "sessions", "invites", "diagnostics", "speed-test", "support", "browse", "favorites",
                      "mcp", "login", "logout"}
        listed = set(re.findall(r"^  kyo api ([a-z-]+)", GOLDEN, re.M))
        self.assertEqual(listed, dispatched)

    def test_help_forms_print_the_usage_text(self):
        server = self.server()
        for args in ([], ["api"], ["help"], ["--help"], ["status", "-h"], ["api", "jobs", "--help"],
                     ["api", "-h", "--port", str(server.port)]):
            rc, out, err = self.run_cli(*args)
            self.assertEqual((rc, err), (0, ""), args)
            self.assertEqual(out, GOLDEN, args)
        self.assertEqual(server.requests, [])

    def test_unknown_or_incomplete_commands(self):
        server = self.server()
        for args in (["HELP"], ["api", "api", "status"], ["--url"], ["frobnicate"], ["api", "--json"],
                     ["--port", str(server.port), "Api"], ["--port", str(server.port)], ["--json", "api"]):
            rc, out, err = self.run_cli(*args)
            self.assertEqual(rc, 2, args)
            self.assertEqual(err, UNKNOWN, args)
            self.assertEqual(out, GOLDEN, args)
        self.assertEqual(server.requests, [])

    def test_version(self):
        for args in (["--version"], ["-V"], ["api", "--version"], ["--json", "-V"]):
            self.assertEqual(self.run_cli(*args), (0, "kyo-cli %s\n" % VERSION, ""), args)
        server = self.server([{"status": 200, "body": {"ok": True}}])
        rc, out, err = self.run_cli("status", "--version", "--port", str(server.port))
        self.assertEqual(rc, 0)
        self.assertEqual([r["target"] for r in server.requests], ["/v1/health"])

    def test_connection_options_before_the_command_word(self):
        server = self.server([{"status": 200, "body": {"ok": True}}])
        port = str(server.port)
        for args in (["--json", "status", "--port", port], ["--port", port, "api", "status"],
                     ["api", "--port", port, "status"], ["--json", "--port", port, "STATUS"],
                     ["--url", server.url, "--json", "status"]):
            rc, out, err = self.run_cli(*args)
            self.assertEqual((rc, out, err), (0, '{\n    "ok": true\n}\n', ""), args)
        self.assertEqual(len(server.requests), 5)


if __name__ == "__main__":
    main()
