"""Isolated profiles: the folders made at start and the refusal to start."""
import os
import stat
import unittest

from e2e_common import CliTestCase, VERSION, can_unshare, main

VERSION_LINE = "kyo-cli %s\n" % VERSION


def refusal(profile):
    return ("kyo-cli: KYO_ISOLATED_PROFILE_DIR is set to %s, but that folder cannot be made; Kyo does not start "
            "rather than use the profile of this computer's user\n" % profile)


class ProfileTest(CliTestCase):
    def test_folders_made_at_start(self):
        self.assertEqual(self.run_cli("--version"), (0, VERSION_LINE, ""))
        for folder in ("settings", "settings/system", "temp", "runtime"):
            self.assertTrue(os.path.isdir(os.path.join(self.profile, folder)), folder)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.profile, "runtime")).st_mode), 0o700)
        self.assertFalse(os.path.exists(os.path.join(self.profile, "cache")))
        self.assertFalse(os.path.exists(os.path.join(self.profile, "config")))
        self.assertEqual(os.listdir(self.home), [])

    def test_profile_value_is_cleaned_and_made_absolute(self):
        cwd = os.path.join(self.tmp, "work")
        os.makedirs(cwd)
        self.assertEqual(self.run_cli("-V", cwd=cwd, profile=" rel/prof ")[0], 0)
        self.assertTrue(os.path.isdir(os.path.join(cwd, "rel", "prof", "runtime")))
        self.assertEqual(self.run_cli("-V", profile=os.path.join(self.tmp, "p") + "/./x/../")[0], 0)
        self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "p"))), ["runtime", "settings", "temp"])
        # A blank value is no profile at all.
        self.assertEqual(self.run_cli("-V", profile="   ")[0], 0)
        self.assertEqual(self.run_cli("logout", profile="   ")[0], 0)

    def test_profile_in_the_way_stops_every_command(self):
        os.makedirs(self.profile)
        with open(os.path.join(self.profile, "settings"), "w") as f:
            f.write("not a folder")
        for args in (["--version"], ["help"], ["status", "--port", "1"], []):
            self.assertEqual(self.run_cli(*args), (78, "", refusal(self.profile)), args)
        self.assertFalse(os.path.exists(os.path.join(self.profile, "temp")))

    @unittest.skipUnless(can_unshare(), "needs unshare -m")
    def test_read_only_profile_parent(self):
        parent = os.path.join(self.tmp, "ro")
        os.makedirs(parent)
        profile = os.path.join(parent, "profile")
        rc, out, err = self.run_cli("-V", profile=profile, prefix=self.read_only_bind(parent, []))
        self.assertEqual((rc, out, err), (78, "", refusal(profile)))
        self.assertEqual(os.listdir(parent), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
    def test_profile_of_another_user(self):
        os.chmod(self.tmp, 0o755)
        os.makedirs(self.profile, mode=0o755)
        os.chmod(self.profile, 0o755)
        rc, out, err = self.run_cli("-V", prefix=["setpriv", "--reuid", "1000", "--regid", "1000",
                                                  "--clear-groups"])
        self.assertEqual((rc, out, err), (78, "", refusal(self.profile)))


if __name__ == "__main__":
    main()
