"""kyo-cli login without an API key against a stand-in access endpoint: the
conversation, its requests, every exit status, and the credential kept in
owner-only files (no session bus in these runs)."""
import os
import shutil
import stat
import unittest

from login_common import (LoginTestCase, PREFIX, PREVIOUS_PERSON, SIGNED_IN, UNREACHABLE, can_unshare, code_sent,
                          credential, error_body, header, main, person, revoked, verified)

NOT_INTERACTIVE = ("`kyo login` signs in interactively (it prompts for your email and an\nemailed code), but stdin "
                   "is not a terminal.\n\nTo store a Developer API key instead, run: kyo login <API_KEY>\n")


class SignInTest(LoginTestCase):
    def test_sign_in_keeps_an_owner_only_credential_and_sign_out_releases_it(self):
        token = credential(1)
        self.endpoint([code_sent(" ch-1 "), verified(person(token=token, account_memberships=[
            {"account_id": "acc-1", "account_role": "owner", "extra": 1}, {"account_id": ""}],
            email_address="record@example.org")), revoked(204)])
        rc, out, err = self.login(" a@example.org ", " 123456 ", KYO_CLI_ASSUME_INTERACTIVE=" 1 ")
        self.assertEqual((rc, out, err), (0, SIGNED_IN % "a@example.org", ""))
        device = self.installation_id()
        self.assertRegex(device, r"^KYO-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")

        challenge, = self.requests_to("POST", "/otp-challenges")
        self.assertIsNone(header(challenge, "Authorization"))
        self.assertEqual(self.body_of(challenge), {"email_address": "a@example.org", "installation_id": device,
                                                   "platform": "linux", "issue_person_credential": True})
        check, = self.requests_to("POST", "/otp-verifications")
        self.assertEqual(header(check, "Authorization"), "Bearer " + device)
        self.assertEqual(self.body_of(check), {"email_address": "a@example.org", "code": "123456",
                                               "platform": "linux", "app_version": "4.0.18-beta.1",
                                               "installation_id": device, "issue_person_credential": True,
                                               "challenge_id": "ch-1"})
        self.assertEqual(self.requests_to("DELETE", "/person-credentials/current"), [])

        self.assertEqual(self.setting("person", "id"), "p-1")
        self.assertEqual(self.setting("person", "email"), "a@example.org")
        self.assertEqual(self.setting("person", "credentialId"), "kpc_p-1")
        self.assertEqual(self.setting("account", "recordEmail"), "record@example.org")
        self.assertIn('[{\\"account_id\\":\\"acc-1\\",\\"account_role\\":\\"owner\\"}]',
                      self.setting("person", "memberships"))
        self.assertEqual(self.stored_credential(), token)
        self.assertEqual(stat.S_IMODE(os.stat(self.credential_folder()).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(self.credential_file()).st_mode), 0o600)
        with open(self.ini_path()) as f:
            self.assertNotIn(token, f.read())

        rc, out, err = self.run_cli("logout", env=self.login_env())
        self.assertEqual((rc, out, err), (0, "Signed out. The account credential and any stored API key were "
                                             "removed.\n", ""))
        release, = self.requests_to("DELETE", "/person-credentials/current")
        self.assertEqual(release["target"], PREFIX + "/person-credentials/current"
                                             "?release_device_session=true&release_pin=true")
        self.assertEqual(header(release, "X-Kyo-Person-Credential"), token)
        self.assertEqual(header(release, "Authorization"), "Bearer " + device)
        self.assertIsNone(self.stored_credential())
        self.assertIsNone(self.setting("person", "id"))
        self.assertEqual(self.installation_id(), device)

    def test_input_that_cannot_be_used(self):
        self.endpoint([])
        cases = [
            ({"KYO_CLI_ASSUME_INTERACTIVE": None}, ["a@example.org"], NOT_INTERACTIVE),
            ({"KYO_CLI_ASSUME_INTERACTIVE": "true"}, ["a@example.org"], NOT_INTERACTIVE),
            ({}, ["not-an-address"], "Email: ", "That doesn't look like an email address.\n"),
            ({}, [], "Email: ", "That doesn't look like an email address.\n"),
            ({"KYO_ACCESS_ENDPOINT": "http://account.example.org/access/v1"}, ["a@example.org"],
             "Kyo won't use the account endpoint http://account.example.org/access/v1: it must be an https "
             "address (http only on this machine's loopback address). Check KYO_ACCESS_ENDPOINT.\n"),
        ]
        for case in cases:
            extra, lines, *texts = case
            out_expected, err_expected = (texts if len(texts) == 2 else ("", texts[0]))
            with self.subTest(extra=extra, lines=lines):
                rc, out, err = self.login(*lines, **extra)
                self.assertEqual((rc, out, err), (2, out_expected, err_expected))
        self.assertEqual(self.access.requests, [])

    def test_every_refusal_and_its_status(self):
        cases = [
            ([{"path": PREFIX + "/otp-challenges", "close": True}], 3, "Email: ", UNREACHABLE + "\n"),
            ([{"path": PREFIX + "/otp-challenges", "status": 429, "headers": {"Retry-After": "90"},
               "body": error_body("OTP_EMAIL_RATE_LIMITED", retry_after=5)}], 4, "Email: ",
             "Too many codes were asked for in a short time. Try again in 1:30.\n"),
            ([{"path": PREFIX + "/otp-challenges", "status": 502, "body": "<html>bad gateway</html>"}], 4,
             "Email: ", "Kyo couldn't email a sign-in code (HTTP 502)\n"),
            ([code_sent(), verified(error_body("OTP_INSTALLATION_MISMATCH"), status=400)], 5,
             "Email: We emailed you a code.\nCode: ",
             "This code was requested on another device. Request a new code on this one.\n"),
            ([code_sent(), {"path": PREFIX + "/otp-verifications", "close": True}], 3,
             "Email: We emailed you a code.\nCode: ",
             UNREACHABLE + "\nThe emailed code stays valid. Run `kyo login` again.\n"),
        ]
        for script, status, out_expected, err_expected in cases:
            with self.subTest(status=status, err=err_expected):
                self.endpoint(script)
                rc, out, err = self.login("a@example.org", "123456")
                self.assertEqual((rc, out, err), (status, out_expected, err_expected))
                self.assertIsNone(self.setting("person", "id"))
        # No code typed: nothing is checked.
        self.endpoint([code_sent()])
        self.assertEqual(self.login("a@example.org", ""), (2, "Email: We emailed you a code.\nCode: ",
                                                           "No code was entered.\n"))
        self.assertEqual(self.requests_to("POST", "/otp-verifications"), [])

    @unittest.skipUnless(can_unshare(), "needs unshare -m")
    def test_settings_that_cannot_be_saved(self):
        self.endpoint([code_sent(), verified(person(token=credential(1)))])
        self.write_ini("[recommendations]\ndeviceId=KYO-00000000-0000-4000-8000-000000000001\n")
        folder = os.path.dirname(self.ini_path())
        rc, out, err = self.login("a@example.org", "1", prefix=self.read_only_bind(folder, []))
        self.assertEqual((rc, out), (6, ""))
        self.assertEqual(err, "Kyo can't save your sign-in: %s is on a read-only mount.\nMount %s read-write. "
                              "Then run kyo login again.\n" % (folder, folder))
        self.assertEqual(self.access.requests, [])

    def test_replies_with_less_in_them(self):
        # No usable challenge id: the code check goes without one.
        for challenge_body in ["not json", {}, {"challenge_id": "x" * 129}]:
            with self.subTest(challenge_body=challenge_body):
                self.endpoint([{"path": PREFIX + "/otp-challenges", "body": challenge_body},
                               verified(person(token=credential(1)))])
                rc, out, err = self.login("a@example.org", "1")
                self.assertEqual((rc, out, err), (0, SIGNED_IN % "a@example.org", ""))
                self.assertNotIn("challenge_id", self.body_of(self.requests_to("POST", "/otp-verifications")[0]))
        # A reply without a person for the account signed in here keeps that
        # sign-in, and shows the typed address.
        self.endpoint([code_sent(), verified({"person": {"person_id": "p-1"}})])
        rc, out, err = self.login(" A@example.org ", "1")
        self.assertEqual((rc, out, err), (0, SIGNED_IN % "A@example.org", ""))
        self.assertEqual(self.setting("person", "id"), "p-1")
        self.assertEqual(self.stored_credential(), credential(1))

    def test_a_reply_that_names_nobody_is_a_failed_reply(self):
        choice = {"kind": "own", "account_id": "acc", "selectable": True, "choice_id": "c"}
        self.endpoint([code_sent(), verified("not json")])
        rc, out, err = self.login("a@example.org", "1")
        self.assertEqual((rc, err), (5, "That code wasn't accepted (HTTP 200)\n"))
        self.assertIsNone(self.setting("person", "id"))
        self.assertIsNone(self.stored_credential())

        # Nor does it sign out another account signed in here.
        self.endpoint([code_sent(), verified(person("p-0", "b@example.org", token=credential(1)))])
        self.assertEqual(self.login("b@example.org", "1")[0], 0)
        cases = [
            ([verified("not json")], [], "That code wasn't accepted (HTTP 200)\n"),
            ([verified({"person": {"person_id": "p-1"}, "person_credential": {"token": credential(2)}})], [],
             "That code wasn't accepted (HTTP 200)\n"),
            ([verified({"account_choice_required": True, "selection_token": "t", "choices": [choice]}),
              {"path": PREFIX + "/otp-account-selections", "status": 201, "body": "not json"}], ["1"],
             "Kyo couldn't use that account (HTTP 201)\n"),
        ]
        for rules, lines, err_expected in cases:
            with self.subTest(err=err_expected, rules=rules):
                self.endpoint([code_sent()] + rules)
                rc, out, err = self.login("a@example.org", "1", *lines)
                self.assertEqual((rc, err), (5, err_expected))
                self.assertEqual(self.setting("person", "id"), "p-0")
                self.assertEqual(self.stored_credential(), credential(1))
                self.assertEqual(self.requests_to("DELETE", "/person-credentials/current"), [])

    def test_a_reply_that_names_nobody_signs_nobody_in_without_a_credential_here(self):
        # The settings still name the account, but no credential is held:
        # nothing of that sign-in stays to sign in with.
        self.write_ini("[person]\nid=p-0\nemail=a@example.org\n")
        for reply in ("not json", {"ok": True}):
            with self.subTest(reply=reply):
                self.endpoint([code_sent(), verified(reply)])
                rc, out, err = self.login("a@example.org", "1")
                self.assertEqual((rc, out, err), (5, "Email: We emailed you a code.\nCode: ",
                                                  "That code wasn't accepted (HTTP 200)\n"))
                self.assertIsNone(self.stored_credential())

    @unittest.skipUnless(can_unshare(), "needs unshare -m")
    def test_settings_that_fail_at_the_end_forget_the_new_credential(self):
        import subprocess
        from e2e_common import KYO_CLI
        self.endpoint([code_sent(), verified(person(token=credential(1)), delay=0.5)])
        device = "KYO-00000000-0000-4000-8000-000000000001"
        self.write_ini("[recommendations]\ndeviceId=%s\n" % device)
        ini = self.ini_path()
        proc = subprocess.Popen(["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$1" && shift && exec "$@"', "sh",
                                 ini, KYO_CLI, "login"], env=self.login_env(), cwd=self.tmp, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def settings_file_turns_read_only(record):
            # While the code is checked, the settings file (only) becomes read-only.
            if record["target"].endswith("/otp-verifications"):
                subprocess.run(["nsenter", "-t", str(proc.pid), "-m", "mount", "-o", "remount,ro,bind", ini],
                               check=True)
        self.access.on_request = settings_file_turns_read_only
        out, err = proc.communicate(b"a@example.org\n1\n", timeout=60)
        self.assertEqual((proc.returncode, out.decode()), (6, "Email: We emailed you a code.\nCode: "))
        self.assertEqual(err.decode(), "Signing in worked, but Kyo couldn't save it to %s: %s is on a read-only "
                                       "mount.\nMount %s read-write. Then run kyo login again.\n" % (ini, ini, ini))
        self.assertTrue(os.path.isdir(self.credential_folder()))
        self.assertFalse(os.path.exists(self.credential_file(device)))

    @unittest.skipUnless(can_unshare(), "needs unshare -m")
    def test_a_credential_file_others_can_read_is_not_used(self):
        self.endpoint([revoked(204)])
        device = "KYO-00000000-0000-4000-8000-000000000001"
        self.write_ini("[recommendations]\ndeviceId=%s\n[person]\nid=p-1\n" % device)
        os.makedirs(self.credential_folder(), mode=0o700)
        with open(self.credential_file(device), "w") as f:  # 0644 under the usual umask
            f.write(credential(1))
        self.assertTrue(os.stat(self.credential_file(device)).st_mode & 0o044)
        rc, out, err = self.run_cli("logout", env=self.login_env(),
                                    prefix=self.read_only_bind(self.credential_folder(), []))
        self.assertEqual((rc, out), (0, "Signed out. Any stored API key was removed, but the account credential may "
                                        "still be stored on this machine.\n"))
        self.assertIn("person credential: refusing the credential file %s, which others can still read\n"
                      % self.credential_file(device), err)
        self.assertEqual(self.access.requests, [])

    def test_account_choice_and_join_request(self):
        choices = [
            {"kind": "own", "account_id": "", "account_display_name": "A", "account_owner_email_masked": "a***",
             "selectable": True, "choice_id": "own-1"},
            {"kind": "invitation", "account_display_name": "Bea", "account_owner_email_masked": "b***@x.org",
             "selectable": False, "choice_id": "inv-1"},
            {"kind": "request_to_join", "account_display_name": "Cy\u0007", "account_owner_email_masked": "c***",
             "selectable": True, "choice_id": "join-1"},
        ]
        joined = person(token=credential(2), join_request={
            "join_request_id": " jr-1 ", "account_display_name": "Cy", "account_owner_email_masked": "c***",
            "expires_at": "2030-01-02T03:04:05Z"})
        self.endpoint([code_sent(), verified({"account_choice_required": True, "selection_token": " tok",
                                              "choices": choices}),
                       {"path": PREFIX + "/otp-account-selections", "status": 409, "times": 1,
                        "body": error_body("JOIN_REQUEST_LIMIT")},
                       {"path": PREFIX + "/otp-account-selections", "status": 200, "body": joined}])
        rc, out, err = self.login("a@example.org", "1", "2", " 2 ")
        listing = ("Choose an account:\n  1. Create my own free account\n   -  Join Bea's account (b***@x.org). "
                   "You were invited. (waiting for b***@x.org to confirm you)\n  2. Ask to join Cy's account "
                   "(c***)\nAccount number: ")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "Email: We emailed you a code.\nCode: " + listing + listing
                         + "Signed in as a@example.org.\nAsked to join. You are signed in to your own account until "
                           "the owner approves.\n")
        self.assertEqual(err, "Too many requests to join this account. Try again later. You can choose another "
                              "account.\n")
        selections = self.requests_to("POST", "/otp-account-selections")
        self.assertEqual(len(selections), 2)
        self.assertEqual(self.body_of(selections[0]), {"selection_token": " tok", "choice_id": "join-1",
                                                       "installation_id": self.installation_id()})
        self.assertEqual(self.setting("person", "joinRequestId"), "jr-1")
        self.assertIn('\\"expiresAtMs\\":1893553445000', self.setting("person", "joinRequestAccount"))
        self.assertEqual(self.stored_credential(), credential(2))

    def test_account_choice_refusals(self):
        choice = {"kind": "own", "account_id": "acc", "selectable": True, "choice_id": "c"}
        needs_choice = verified({"account_choice_required": True, "selection_token": "t", "choices": [choice]})
        cases = [
            (["0"], [], 2, "Choose one of the numbers listed.\n"),
            (["two"], [], 2, "Choose one of the numbers listed.\n"),
            (["1"], [{"path": PREFIX + "/otp-account-selections", "close": True}], 3,
             UNREACHABLE + "\nRun `kyo login` again.\n"),
            (["1"], [{"path": PREFIX + "/otp-account-selections", "status": 410,
                      "body": error_body("ACCOUNT_SELECTION_EXPIRED")}], 5,
             "This sign-in has expired. Run `kyo login` again for a new code.\n"),
            (["1"] * 5, [{"path": PREFIX + "/otp-account-selections", "status": 409,
                          "body": error_body("ACCOUNT_CHOICE_UNAVAILABLE")}], 5,
             "That account can't be chosen right now. You can choose another account.\n" * 5
             + "No account was chosen. Run `kyo login` again for a new code.\n"),
        ]
        for lines, rules, status, err_expected in cases:
            with self.subTest(lines=lines, status=status):
                self.endpoint([code_sent(), needs_choice] + rules)
                rc, out, err = self.login("a@example.org", "1", *lines)
                self.assertEqual((rc, err), (status, err_expected))
                self.assertIsNone(self.setting("person", "id"))

    def test_another_person_queues_the_previous_credential(self):
        first, second, third = credential(1), credential(2), credential(3)
        self.endpoint([code_sent(), verified(person("p-1", token=first), times=1),
                       verified(person("p-2", "b@example.org", token=second), times=1),
                       revoked(503, times=1),
                       verified(person("p-3", "c@example.org", token=third)), revoked(204)])
        self.assertEqual(self.login("a@example.org", "1")[0], 0)
        rc, out, err = self.login("b@example.org", "1")
        self.assertEqual((rc, out, err), (0, SIGNED_IN % "b@example.org", PREVIOUS_PERSON))
        owed, = self.requests_to("DELETE", "/person-credentials/current")
        self.assertEqual(owed["target"], PREFIX + "/person-credentials/current"
                                          "?release_device_session=false&release_pin=false")
        self.assertEqual(header(owed, "X-Kyo-Person-Credential"), first)
        marker = self.installation_id() + "-REVOKE-1"
        self.assertEqual(self.stored_credential(marker), first)
        self.assertEqual(stat.S_IMODE(os.stat(self.credential_file(marker)).st_mode), 0o600)
        self.assertEqual(self.setting("personCredential", "pendingRevokes"), "1")
        self.assertEqual(self.stored_credential(), second)

        # The next sign-in sends both owed credentials and settles them. The
        # settings file gets the new person only with the final save.
        people_seen = []
        self.access.on_request = lambda record: people_seen.append(
            (record["method"], self.setting("person", "id"), self.setting("person", "email")))
        rc, out, err = self.login("c@example.org", "1")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(people_seen[-2:], [("DELETE", "p-2", "b@example.org")] * 2)
        self.assertEqual((self.setting("person", "id"), self.setting("person", "email")), ("p-3", "c@example.org"))
        sent = [header(r, "X-Kyo-Person-Credential") for r in self.requests_to("DELETE", "/person-credentials/current")]
        self.assertEqual(sent, [first, first, second])
        self.assertIsNone(self.stored_credential(marker))
        self.assertIsNone(self.setting("personCredential", "pendingRevokes"))
        self.assertEqual(self.stored_credential(), third)

    def test_the_texts_name_which_revocation_stayed_owed(self):
        # b's sign-in leaves a's credential owed. At c's sign-in a's stays
        # owed again while b's (the previous person's) is settled, or the
        # other way round.
        first, second, third = credential(1), credential(2), credential(3)
        earlier = ("The previous person was signed out here, but Kyo couldn't reach your Kyo account to finish an "
                   "earlier sign-out. Kyo tries again the next time you sign in, or when the Kyo app or kyo-server "
                   "starts.\n")
        cases = [([503, 204], earlier, [first]), ([204, 503], PREVIOUS_PERSON, [second])]
        for statuses, text, left in cases:
            with self.subTest(statuses=statuses):
                shutil.rmtree(self.profile, ignore_errors=True)
                self.endpoint([code_sent(), verified(person("p-1", token=first), times=1),
                               verified(person("p-2", "b@example.org", token=second), times=1),
                               revoked(503, times=1),
                               verified(person("p-3", "c@example.org", token=third), times=1)]
                              + [revoked(status, times=1) for status in statuses])
                self.assertEqual(self.login("a@example.org", "1")[0], 0)
                self.assertEqual(self.login("b@example.org", "1")[2], PREVIOUS_PERSON)
                rc, out, err = self.login("c@example.org", "1")
                self.assertEqual((rc, out, err), (0, SIGNED_IN % "c@example.org", text))
                sent = [header(r, "X-Kyo-Person-Credential")
                        for r in self.requests_to("DELETE", "/person-credentials/current")]
                self.assertEqual(sent, [first, first, second])
                folder = self.credential_folder()
                owed = [self.stored_credential(name) for name in sorted(os.listdir(folder)) if "-REVOKE-" in name]
                self.assertEqual(owed, left)

    def test_a_previous_credential_kept_for_this_run_only_is_not_promised_again(self):
        # Four owed revocations fill every marker slot: the previous person's
        # credential can only be kept for this run.
        device = "KYO-00000000-0000-4000-8000-000000000001"
        self.write_ini("[recommendations]\ndeviceId=%s\n[person]\nid=p-0\nemail=z@example.org\n"
                       "[personCredential]\npendingRevokes=1, 2, 3, 4\n" % device)
        os.makedirs(self.credential_folder(), mode=0o700)
        for key, token in [(device, credential(10))] + [(device + "-REVOKE-%d" % n, credential(n)) for n in range(1, 5)]:
            with open(os.open(self.credential_file(key), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(token)
        self.endpoint([code_sent(), verified(person("p-5", "e@example.org", token=credential(5))), revoked(503)])
        rc, out, err = self.login("e@example.org", "1")
        self.assertEqual((rc, out), (0, SIGNED_IN % "e@example.org"))
        self.assertEqual(err, "person credential: the previous person's credential is kept for this run only until "
                              "it is revoked; the file store could not keep it\n"
                              "Kyo couldn't reach your Kyo account to sign the previous person out here. Kyo couldn't "
                              "keep it to tell your Kyo account later, so your Kyo account may still list this "
                              "machine.\n")
        sent = [header(r, "X-Kyo-Person-Credential") for r in self.requests_to("DELETE", "/person-credentials/current")]
        self.assertEqual(sent, [credential(n) for n in (1, 2, 3, 4, 10)])

    def test_same_person_again_replaces_the_credential_without_a_revocation(self):
        self.endpoint([code_sent(), verified(person(token=credential(1)), times=1), verified(person(token=credential(2)))])
        self.assertEqual(self.login("a@example.org", "1")[0], 0)
        self.assertEqual(self.login("A@Example.org", "1")[0], 0)
        self.assertEqual(self.stored_credential(), credential(2))
        self.assertEqual(self.requests_to("DELETE", "/person-credentials/current"), [])

    def test_sign_out_keeps_an_unsettled_revocation_for_the_next_sign_in(self):
        token = credential(1)
        self.endpoint([code_sent(), verified(person(token=token), times=1), revoked(503, times=1),
                       verified(person(token=credential(2))), revoked(204)])
        self.assertEqual(self.login("a@example.org", "1")[0], 0)
        rc, out, err = self.run_cli("logout", env=self.login_env())
        self.assertEqual(rc, 0)
        self.assertEqual(err, "Kyo couldn't tell your Kyo account about this sign-out (HTTP 503). It is removed from "
                              "this machine anyway.\nKyo tells your Kyo account about it the next time you sign in "
                              "here.\n")
        self.assertIsNone(self.stored_credential())
        self.assertEqual(self.stored_credential(self.installation_id() + "-REVOKE-1"), token)
        rc, out, err = self.login("a@example.org", "1")
        self.assertEqual((rc, err), (0, ""))
        retried = self.requests_to("DELETE", "/person-credentials/current")[-1]
        self.assertEqual(header(retried, "X-Kyo-Person-Credential"), token)
        self.assertIsNone(self.stored_credential(self.installation_id() + "-REVOKE-1"))

    def test_a_redirect_from_the_account_settles_nothing_and_is_not_followed(self):
        token = credential(1)
        moved = {"Location": "/other/path"}
        self.endpoint([code_sent(), verified(person(token=token), times=1),
                       revoked(302, headers=moved, times=1), revoked(303, headers=moved, times=1),
                       verified(person(token=credential(2)), times=1), verified(person(token=credential(3))),
                       revoked(204)])
        self.assertEqual(self.login("a@example.org", "1")[0], 0)
        rc, out, err = self.run_cli("logout", env=self.login_env())
        self.assertEqual((rc, err), (0, "Kyo couldn't tell your Kyo account about this sign-out (HTTP 302). It is "
                                        "removed from this machine anyway.\nKyo tells your Kyo account about it the "
                                        "next time you sign in here.\n"))
        marker = self.installation_id() + "-REVOKE-1"
        self.assertEqual(self.stored_credential(marker), token)
        # The owed revocation answered with a redirect stays owed.
        self.assertEqual(self.login("a@example.org", "1")[0], 0)
        self.assertEqual(self.stored_credential(marker), token)
        self.assertEqual(self.login("a@example.org", "1")[0], 0)
        self.assertIsNone(self.stored_credential(marker))
        self.assertEqual([r["target"].split("?")[0] for r in self.access.requests if "/other" in r["target"]], [])
        self.assertEqual(len(self.requests_to("DELETE", "/person-credentials/current")), 3)

    def test_a_conversation_on_a_terminal(self):
        import pty
        import select
        import subprocess
        from e2e_common import KYO_CLI
        self.endpoint([code_sent(), verified(person(token=credential(1)))])
        master, slave = pty.openpty()
        env = self.login_env(KYO_CLI_ASSUME_INTERACTIVE=None)
        proc = subprocess.Popen([KYO_CLI, "login"], env=env, cwd=self.tmp, stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        seen = b""
        answers = [(b"Email: ", b"a@example.org\n"), (b"Code: ", b"123456\n")]
        while True:
            ready, _, _ = select.select([master], [], [], 30)
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
            if answers and seen.endswith(answers[0][0]):
                os.write(master, answers.pop(0)[1])
        self.assertEqual(proc.wait(30), 0)
        os.close(master)
        self.assertIn(b"Signed in as a@example.org.", seen)
        self.assertEqual(self.stored_credential(), credential(1))

    def test_two_sign_ins_at_once_lose_nothing(self):
        import subprocess
        from e2e_common import KYO_CLI
        tokens = [credential(1), credential(2)]
        self.endpoint([code_sent()] + [verified(person(token=t), times=1, delay=0.3) for t in tokens])
        env = self.login_env()
        procs = [subprocess.Popen([KYO_CLI, "login"], env=env, cwd=self.tmp, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in tokens]
        results = [p.communicate(b"a@example.org\n1\n", timeout=60) for p in procs]
        for proc, (out, err) in zip(procs, results):
            self.assertEqual((proc.returncode, out.decode(), err.decode()), (0, SIGNED_IN % "a@example.org", ""))
        ids = {self.body_of(r)["installation_id"] for r in self.access.requests}
        self.assertEqual(ids, {self.installation_id()})
        self.assertIn(self.stored_credential(), tokens)
        self.assertEqual(self.setting("person", "id"), "p-1")
        rc, out, err = self.run_cli("logout", env=env)
        self.assertEqual(rc, 0)
        self.assertIn(header(self.requests_to("DELETE", "/person-credentials/current")[0],
                             "X-Kyo-Person-Credential"), tokens)


if __name__ == "__main__":
    main()
