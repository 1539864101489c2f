"""The server of the same container: kyo-cli reads the port from the command
line of process 1, here a start script run as process 1 of a new PID
namespace (unshare --pid --fork --mount-proc)."""
import os
import shutil
import subprocess
import unittest

from e2e_common import KYO_CLI, CliTestCase, main

ENTRYPOINT = """#!/bin/sh
# Stands in for the image's start script: runs one kyo-cli command.
"$(dirname "$0")/app/kyo-cli" $KYO_TEST_ARGS >"$KYO_TEST_OUT" 2>&1
echo $? >"$KYO_TEST_RC"
"""


def can_unshare_pid():
    if os.geteuid() != 0:
        return False
    return subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                          stderr=subprocess.DEVNULL).returncode == 0


@unittest.skipUnless(can_unshare_pid(), "needs root and unshare --pid --mount-proc")
class ContainerTest(CliTestCase):
    def setUp(self):
        super().setUp()
        self.layout = os.path.join(self.tmp, "layout")
        os.makedirs(os.path.join(self.layout, "app"))
        shutil.copy2(KYO_CLI, os.path.join(self.layout, "app", "kyo-cli"))
        for name, text in (("app/kyo-server", "#!/bin/sh\nexit 0\n"), ("entrypoint.sh", ENTRYPOINT)):
            path = os.path.join(self.layout, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.settings_server = self.server([{"status": 200, "body": "settings"}])
        self.write_ini("[devapi]\nport=%d\n" % self.settings_server.port)

    def in_container(self, *entry_args, args="status", **env_extra):
        out = os.path.join(self.tmp, "out")
        rc_file = os.path.join(self.tmp, "rc")
        env = self.env(KYO_TEST_ARGS=args, KYO_TEST_OUT=out, KYO_TEST_RC=rc_file, **env_extra)
        subprocess.run(["unshare", "--pid", "--fork", "--mount-proc",
                        os.path.join(self.layout, "entrypoint.sh")] + list(entry_args),
                       env=env, check=True, timeout=60)
        with open(out) as f, open(rc_file) as r:
            return int(r.read()), f.read()

    def test_port_of_the_server_started_by_the_entry_script(self):
        server = self.server([{"status": 200, "body": "container"}])
        for entry in (["serve", "--port", str(server.port)], ["watch", "--port", str(server.port)],
                      [os.path.join(self.layout, "app", "kyo-server"), "serve", "--port", str(server.port)]):
            self.assertEqual(self.in_container(*entry), (0, "container\n"), entry)
        self.assertEqual(len(server.requests), 3)
        self.assertEqual(self.settings_server.requests, [])

    def test_no_usable_port_falls_back_to_the_settings(self):
        for entry in ([], ["help", "--port", "1"], ["serve", "--port=1"], ["serve", "--port", "0"]):
            self.assertEqual(self.in_container(*entry), (0, "settings\n"), entry)
        self.assertEqual(len(self.settings_server.requests), 4)

    def test_a_named_server_wins(self):
        named = self.server([{"status": 200, "body": "named"}])
        self.assertEqual(self.in_container("serve", "--port", "1", KYO_API_URL=named.url), (0, "named\n"))
        self.assertEqual(self.in_container("serve", "--port", "1", args="status --port %d" % named.port),
                         (0, "named\n"))

    def test_outside_the_container(self):
        rc, out, err = self.run_cli("status", env=self.env())
        self.assertEqual(rc, 0)
        proc = subprocess.run([os.path.join(self.layout, "app", "kyo-cli"), "status"], env=self.env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout), (0, b"settings\n"))


if __name__ == "__main__":
    main()
