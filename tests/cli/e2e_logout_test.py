"""kyo logout: the stored key, the signed-in record in the settings, and the
report when the settings cannot be written."""
import os
import unittest

from e2e_common import CliTestCase, can_unshare, main

REMOVED = "Kyo API credential removed.\n"
SIGNED_OUT = "Signed out. The account credential and any stored API key were removed.\n"
SIGNED_IN_INI = ("[person]\nid=p-1\nemail=a@example.org\nrole=owner\n[account]\nrecordEmail=a@example.org\n"
                 "[devapi]\nport=1234\n")


class LogoutTest(CliTestCase):
    def test_without_an_account(self):
        server = self.server()
        env = self.env(KYO_ACCESS_ENDPOINT=server.url + "/access/v1")
        self.assertEqual(self.run_cli("logout", env=env), (0, REMOVED, ""))
        self.write_token("k")
        self.assertEqual(self.run_cli("api", "LOGOUT", "--json", env=env), (0, REMOVED, ""))
        self.assertFalse(os.path.exists(self.token_path()))
        self.assertEqual(server.requests, [])

    def test_with_an_account_signed_in(self):
        server = self.server()
        self.write_ini(SIGNED_IN_INI)
        self.write_token("k")
        rc, out, err = self.run_cli("logout", KYO_ACCESS_ENDPOINT=server.url + "/access/v1")
        self.assertEqual((rc, out, err), (0, SIGNED_OUT, ""))
        with open(self.ini_path()) as f:
            ini = f.read()
        self.assertNotIn("person", ini)
        self.assertNotIn("recordEmail", ini)
        self.assertIn("port=1234", ini)
        self.assertFalse(os.path.exists(self.token_path()))
        # No credential is stored for this profile, so nothing is sent.
        self.assertEqual(server.requests, [])

    @unittest.skipUnless(can_unshare(), "needs unshare -m")
    def test_read_only_settings(self):
        self.write_ini(SIGNED_IN_INI)
        self.write_token("k")
        folder = os.path.dirname(self.ini_path())
        rc, out, err = self.run_cli("logout", prefix=self.read_only_bind(folder, []))
        self.assertEqual(rc, 6)
        self.assertEqual(out, "")
        self.assertEqual(err, "Kyo couldn't remove the saved sign-in from %s: %s is on a read-only mount.\n"
                              "Mount %s read-write. Then run kyo logout again.\n"
                              % (self.ini_path(), folder, folder))
        self.assertFalse(os.path.exists(self.token_path()))
        with open(self.ini_path()) as f:
            self.assertIn("id=p-1", f.read())
        # Without an account the same folder is no failure.
        self.write_ini("[devapi]\nport=1\n")
        rc, out, err = self.run_cli("logout", prefix=self.read_only_bind(folder, []))
        self.assertEqual((rc, out, err), (0, REMOVED, ""))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
    def test_settings_of_another_user(self):
        self.assertEqual(self.run_cli("-V")[0], 0)
        self.write_ini(SIGNED_IN_INI)
        for root, dirs, files in os.walk(self.tmp):
            os.chmod(root, 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o644)
        folder = os.path.dirname(self.ini_path())
        rc, out, err = self.run_cli("logout", prefix=["setpriv", "--reuid", "1000", "--regid", "1000",
                                                      "--clear-groups"])
        self.assertEqual((rc, out), (6, ""))
        self.assertEqual(err, "Kyo couldn't remove the saved sign-in from %s: %s is owned by uid 0, but Kyo runs "
                              "as uid 1000.\nGive the user Kyo runs as (uid 1000) write access to %s, for example: "
                              "sudo chown -R 1000:1000 %s. Then run kyo logout again.\n"
                              % (self.ini_path(), folder, folder, folder))


if __name__ == "__main__":
    main()
