"""kyo-cli mcp --print-config for each AI app."""
import json
import os
import shutil
import subprocess
import unittest

from mcp_common import KYO_CLI, McpTestCase


class SetupTest(McpTestCase):
    def print_config(self, *args, program=KYO_CLI, **extra):
        proc = subprocess.run([program, "mcp", "--print-config"] + list(args), env=self.env(**extra),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def test_usage(self):
        for args in ([], ["Cursor"], ["vscode"]):
            status, out, err = self.print_config(*args)
            self.assertEqual(status, 2)
            self.assertEqual(out, "")
            self.assertEqual(err, "kyo-cli mcp: usage: kyo-cli mcp --print-config claude-desktop|claude-code|cursor\n")

    def test_json_apps(self):
        program = os.path.realpath(KYO_CLI)
        for app, hint in (("cursor", "Cursor's mcp.json"), ("claude-desktop", "claude_desktop_config.json")):
            status, out, err = self.print_config(app, "--port", "9000")
            self.assertEqual(status, 0, err)
            self.assertIn(hint, err)
            self.assertEqual(len(out.splitlines()), 8)
            self.assertEqual(json.loads(out), {"mcpServers": {"kyo": {"command": program, "args": ["mcp", "--port", "9000"]}}})
            self.assertIn('"args": ["mcp", "--port", "9000"]', out)
        status, out, _ = self.print_config("cursor", "--url", "http://h:1", "--port", "9000")
        self.assertEqual(json.loads(out)["mcpServers"]["kyo"]["args"], ["mcp", "--url", "http://h:1", "--port", "9000"])
        status, out, _ = self.print_config("cursor", KYO_API_URL="http://127.0.0.1:7000/")
        self.assertEqual(json.loads(out)["mcpServers"]["kyo"]["args"], ["mcp", "--url", "http://127.0.0.1:7000/v1"])

    def test_claude_code_line(self):
        folder = os.path.join(self.tmp, "it's here")
        os.makedirs(folder)
        program = os.path.join(folder, "kyo-cli")
        shutil.copy(KYO_CLI, program)
        status, out, err = self.print_config("claude-code", program=program, KYO_API_KEY="secret-key",
                                             KYO_ISOLATED_PROFILE_DIR=None)
        self.assertEqual(status, 0, err)
        quoted = "'" + program.replace("'", "'\\''") + "'"
        self.assertEqual(out, "claude mcp add kyo -- %s mcp\n" % quoted)
        self.assertLess(err.index("doesn't carry KYO_API_KEY"), err.index("run this in a terminal:"))
        self.assertNotIn("secret-key", out + err)

    def test_appimage(self):
        image = os.path.join(self.tmp, "Kyo.AppImage")
        with open(image, "w") as f:
            f.write("")
        _, out, _ = self.print_config("cursor", APPIMAGE=image)
        self.assertEqual(json.loads(out)["mcpServers"]["kyo"], {"command": image, "args": ["api", "mcp"]})
        _, out, _ = self.print_config("cursor", APPIMAGE=os.path.join(self.tmp, "missing"))
        self.assertEqual(json.loads(out)["mcpServers"]["kyo"]["args"], ["mcp"])

    def test_cellar_path_prints_the_opt_path(self):
        cellar = os.path.join(self.tmp, "brew", "Cellar", "kyo-cli", "4.0", "bin")
        os.makedirs(cellar)
        program = os.path.join(cellar, "kyo-cli")
        shutil.copy(KYO_CLI, program)
        _, out, _ = self.print_config("cursor", program=program)
        self.assertEqual(json.loads(out)["mcpServers"]["kyo"]["command"], program)
        opt = os.path.join(self.tmp, "brew", "opt")
        os.makedirs(opt)
        os.symlink(os.path.join(self.tmp, "brew", "Cellar", "kyo-cli", "4.0"), os.path.join(opt, "kyo-cli"))
        _, out, _ = self.print_config("cursor", program=program)
        self.assertEqual(json.loads(out)["mcpServers"]["kyo"]["command"], os.path.join(opt, "kyo-cli", "bin", "kyo-cli"))


if __name__ == "__main__":
    unittest.main()
