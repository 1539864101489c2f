"""kyo-cli's person credential in a real desktop keyring (gnome-keyring on a
private session bus): stored and removed there, a locked keyring never
unlocked, a keyring that never answers costs one 3000 ms wait, and a
libsecret lacking a function leaves the credential to the files."""
import os
import time
import unittest

from keyring_session import Keyring, SilentOwner, run_on_private_bus, scoped_service, stub_library
from login_common import LoginTestCase, SIGNED_IN, code_sent, credential, header, main, person, revoked, verified

NO_ANSWER = "keyring: no answer within 3000 ms; Kyo carries on without the desktop keyring\n"


class KeyringTest(LoginTestCase):
    def setUp(self):
        super().setUp()
        self.keyring = None

    def tearDown(self):
        try:
            if self.keyring:
                self.keyring.stop()
        finally:
            super().tearDown()
        if isinstance(self.keyring, Keyring):
            # The keyring's folder (its login keyring inside) goes with it.
            self.assertFalse(os.path.exists(self.keyring.home), self.keyring.home)

    def login_env(self, **extra):
        return super().login_env(DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"], **extra)

    def entry(self):
        return {"service": scoped_service(self.profile), "account": self.installation_id()}

    def test_sign_in_keeps_the_credential_in_the_keyring(self):
        self.keyring = Keyring()
        token = credential(1)
        self.endpoint([code_sent(), verified(person(token=token)), revoked(204)])
        rc, out, err = self.login("a@example.org", "1")
        self.assertEqual((rc, out, err), (0, SIGNED_IN % "a@example.org", ""))
        self.assertEqual(self.keyring.lookup(self.entry()), token)
        self.assertIsNone(self.stored_credential())
        self.assertEqual(self.setting("personCredential", "newestStore\\" + self.installation_id()), "libsecret")
        # The default profile's entry is another one.
        self.assertIsNone(self.keyring.lookup({"service": "Kyo/PersonCredential",
                                               "account": self.installation_id()}))

        rc, out, err = self.run_cli("logout", env=self.login_env())
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "Signed out. The account credential and any stored API key were removed.\n")
        self.assertEqual(header(self.requests_to("DELETE", "/person-credentials/current")[0],
                                "X-Kyo-Person-Credential"), token)
        self.assertIsNone(self.keyring.lookup(self.entry()))

    def test_a_malformed_keyring_entry_gives_way_to_the_file(self):
        self.keyring = Keyring()
        device = "KYO-00000000-0000-4000-8000-000000000001"
        self.write_ini("[recommendations]\ndeviceId=%s\n[person]\nid=p-1\n" % device)
        entry = dict(self.entry(), **{"xdg:schema": "app.kyo.Kyo.PersonCredential"})
        self.keyring.store(entry, credential(1)[:47])
        os.makedirs(self.credential_folder(), mode=0o700)
        with open(self.credential_file(), "w") as f:
            f.write(credential(2))
        self.endpoint([revoked(204)])
        rc, out, err = self.run_cli("logout", env=self.login_env())
        self.assertEqual(rc, 0)
        self.assertEqual(err, "person credential: removed a malformed entry from the libsecret store\n")
        self.assertEqual(header(self.requests_to("DELETE", "/person-credentials/current")[0],
                                "X-Kyo-Person-Credential"), credential(2))
        self.assertIsNone(self.keyring.lookup(entry))
        self.assertIsNone(self.stored_credential())

    def test_a_locked_keyring_is_never_unlocked(self):
        self.keyring = Keyring()
        token = credential(1)
        self.endpoint([code_sent(), verified(person(token=token)), revoked(204)])
        self.assertEqual(self.login("a@example.org", "1")[0], 0)
        self.keyring.lock()
        rc, out, err = self.run_cli("logout", env=self.login_env())
        self.assertEqual(rc, 0)
        self.assertEqual(out, "Signed out. Any stored API key was removed; the Kyo sign-in stays in the locked "
                              "keyring.\n")
        self.assertIn("This machine is signed out of Kyo. The keyring that keeps its Kyo sign-in is still locked",
                      err)
        self.assertIn("person credential: the libsecret store could not remove the entry\n", err)
        self.assertEqual(self.requests_to("DELETE", "/person-credentials/current"), [])

        # Signing in while the keyring is locked keeps the new credential in a file.
        rc, out, err = self.login("a@example.org", "1")
        self.assertEqual(rc, 0, err)
        self.assertIn("person credential: the libsecret store refused the entry\n", err)
        self.assertEqual(self.stored_credential(), token)
        self.assertEqual(self.setting("personCredential", "newestStore\\" + self.installation_id()), "file")

    def test_a_keyring_that_never_answers_costs_one_wait(self):
        self.keyring = SilentOwner()
        token = credential(1)
        self.endpoint([code_sent(), verified(person(token=token))])
        started = time.monotonic()
        rc, out, err = self.login("a@example.org", "1")
        elapsed = time.monotonic() - started
        self.assertEqual((rc, out), (0, SIGNED_IN % "a@example.org"))
        self.assertEqual(err.count("keyring: no answer"), 1, err)
        self.assertIn(NO_ANSWER, err)
        self.assertGreaterEqual(elapsed, 3.0)
        self.assertLess(elapsed, 9.0)  # one wait; a second one would also warn twice
        self.assertEqual(self.stored_credential(), token)

    def test_a_libsecret_lacking_a_function_is_not_used(self):
        self.keyring = Keyring()
        stub = stub_library(self.tmp, "secret_item_delete_sync")
        token = credential(1)
        self.endpoint([code_sent(), verified(person(token=token))])
        rc, out, err = self.login("a@example.org", "1", env=self.login_env(LD_LIBRARY_PATH=stub))
        self.assertEqual((rc, out, err), (0, SIGNED_IN % "a@example.org", ""))
        self.assertEqual(self.stored_credential(), token)
        self.assertIsNone(self.keyring.lookup(self.entry()))
        self.assertIsNone(self.setting("personCredential", "newestStore\\" + self.installation_id()))
        self.assertIsNotNone(self.setting("personCredential", "owners"))


if __name__ == "__main__":
    run_on_private_bus()
    main()
