"""The API key: environment, login KEY and the stored file cli-token."""
import base64
import os
import stat
import unittest

from e2e_common import AUTH_FAILED, CliTestCase, can_unshare, header, main

STORED = "Connected to Kyo. The API key is stored for this user.\n"
NOT_STORED = "The key is valid, but Kyo could not store it securely. Use KYO_API_KEY instead.\n"


def accepting():
    return [{"path": "/v1/health", "status": 200, "body": {"ok": True}},
            {"path": "/v1/jobs", "status": 200, "body": {"jobs": []}},
            {"status": 200, "body": {"quality": []}}]


class KeysTest(CliTestCase):
    def auth(self, server):
        return [header(r, "Authorization") for r in server.requests]

    def test_login_stores_the_key_base64_owner_only(self):
        server = self.server(accepting())
        rc, out, err = self.run_cli("login", "  s3cr\u00e9t/key+  ", "--port", str(server.port))
        self.assertEqual((rc, out, err), (0, STORED, ""))
        key = "s3cr\u00e9t/key+".encode("utf-8")
        self.assertEqual(self.auth(server), ["Bearer " + key.decode("latin-1")] * 2)
        self.assertEqual([r["target"] for r in server.requests], ["/v1/health", "/v1/jobs"])
        self.assertEqual(self.read_token(), base64.b64encode(key).decode())
        self.assertEqual(stat.S_IMODE(os.stat(self.token_path()).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.token_path()))), ["cli-token"])
        # Later commands send the stored key; status sends none.
        server.requests.clear()
        self.assertEqual(self.run_cli("quality", "--port", str(server.port))[0], 0)
        self.assertEqual(self.run_cli("status", "--port", str(server.port))[0], 0)
        self.assertEqual(self.auth(server), ["Bearer " + key.decode("latin-1"), None])

    def test_login_word_forms(self):
        server = self.server(accepting())
        rc, out, err = self.run_cli("Login", "k1", "--port", str(server.port))
        self.assertEqual(rc, 0)
        self.assertEqual(base64.b64decode(self.read_token()), b"k1")
        rc, out, err = self.run_cli("login", "  ", "--port", str(server.port))
        self.assertEqual((rc, out, err), (2, "", "No API key was provided.\n"))
        # "login --json" has no key word: without KYO_API_KEY it is the account sign-in.
        server.requests.clear()
        rc, out, err = self.run_cli("login", "--json", "--port", str(server.port))
        self.assertEqual(rc, 2)
        self.assertIn("`kyo login` signs in interactively", err)
        self.assertEqual(server.requests, [])
        self.assertEqual(base64.b64decode(self.read_token()), b"k1")

    def test_a_key_with_control_characters_is_refused_where_it_is_read(self):
        server = self.server(accepting())
        port = str(server.port)
        tail = " holds a line break or another control character, so kyo-cli won't send it. An API key is one " \
               "line of printable characters."
        cases = [
            (["quality", "--port", port], {"profile": False, "KYO_API_KEY": "k\r\nX-Extra: 1"}, "KYO_API_KEY" + tail),
            (["login", "k\nX-Extra: 1", "--port", port], {}, "The API key given to login" + tail),
            (["login", "k\x7f", "--port", port], {}, "The API key given to login" + tail),
        ]
        for args, env, message in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_cli(*args, **env), (2, "", message + "\n"))
        self.write_token("k\tX-Extra: 1")
        self.assertEqual(self.run_cli("quality", "--port", port),
                         (2, "", "The stored API key in " + self.token_path() + tail
                          + " Run `kyo api login` with the key again.\n"))
        self.assertEqual(server.requests, [])
        self.assertEqual(base64.b64decode(self.read_token()), b"k\tX-Extra: 1")

    def test_refused_key_is_not_stored(self):
        self.write_token("old-key")
        server = self.server([{"path": "/v1/health", "status": 200, "body": {}},
                              {"path": "/v1/jobs", "status": 401, "body": {"error": "no", "hint": "h"}}])
        rc, out, err = self.run_cli("login", "bad", "--port", str(server.port))
        self.assertEqual((rc, out, err), (4, "", AUTH_FAILED))
        self.assertEqual(base64.b64decode(self.read_token()), b"old-key")
        server = self.server([{"path": "/v1/health", "status": 204}])
        rc, out, err = self.run_cli("login", "bad", "--port", str(server.port))
        self.assertEqual((rc, out), (3, ""))
        self.assertEqual(err, "Kyo API returned HTTP 204.\n")
        self.assertEqual(len(server.requests), 1)
        rc, out, err = self.run_cli("login", "bad", "--port", "1")
        self.assertEqual(rc, 3)
        self.assertEqual(base64.b64decode(self.read_token()), b"old-key")

    def test_environment_key(self):
        server = self.server(accepting())
        port = str(server.port)
        # Under an isolated profile KYO_API_KEY is ignored, also by login.
        self.write_token("stored")
        self.assertEqual(self.run_cli("quality", "--port", port, KYO_API_KEY="env")[0], 0)
        rc, out, err = self.run_cli("login", "--port", port, KYO_API_KEY="env")
        self.assertEqual(rc, 2)
        self.assertEqual(self.auth(server), ["Bearer stored"])
        # Without a profile the trimmed environment key wins over the stored one...
        home_token = os.path.join(self.home, ".config", "Kyo", "Kyo", "cli-token")
        self.write_token("home-stored", path=home_token)
        server.requests.clear()
        self.assertEqual(self.run_cli("quality", "--port", port, profile=False, KYO_API_KEY="  env  ")[0], 0)
        self.assertEqual(self.run_cli("quality", "--port", port, profile=False, KYO_API_KEY=" ")[0], 0)
        self.assertEqual(self.auth(server), ["Bearer env", "Bearer home-stored"])
        # ...and login without a key word stores it after the same two checks.
        server.requests.clear()
        rc, out, err = self.run_cli("login", "--port", port, profile=False, KYO_API_KEY=" env ")
        self.assertEqual((rc, out, err), (0, STORED, ""))
        self.assertEqual(self.auth(server), ["Bearer env", "Bearer env"])
        self.assertEqual(base64.b64decode(self.read_token(home_token)), b"env")

    def test_stored_key_file_forms(self):
        server = self.server(accepting())
        self.write_token("with-newline", trailer="\n")
        self.assertEqual(self.run_cli("quality", "--port", str(server.port))[0], 0)
        with open(self.token_path(), "w") as f:
            f.write("  a2V5!!LTI=\n\n")
        self.assertEqual(self.run_cli("voices", "--port", str(server.port))[0], 0)
        os.remove(self.token_path())
        self.assertEqual(self.run_cli("languages", "--port", str(server.port))[0], 0)
        self.assertEqual(self.auth(server), ["Bearer with-newline", "Bearer key-2", None])

    def test_logout_removes_the_stored_key(self):
        self.write_token("k")
        rc, out, err = self.run_cli("logout", KYO_API_KEY="env")
        self.assertEqual((rc, out, err), (0, "Kyo API credential removed.\n", ""))
        self.assertFalse(os.path.exists(self.token_path()))
        self.assertEqual(self.run_cli("LOGOUT"), (0, "Kyo API credential removed.\n", ""))

    @unittest.skipUnless(can_unshare(), "needs unshare -m")
    def test_key_that_cannot_be_stored(self):
        self.write_token("old-key")
        folder = os.path.dirname(self.token_path())
        server = self.server(accepting())
        rc, out, err = self.run_cli("login", "new-key", "--port", str(server.port),
                                    prefix=self.read_only_bind(folder, []))
        self.assertEqual((rc, out, err), (5, "", NOT_STORED))
        self.assertEqual(base64.b64decode(self.read_token()), b"old-key")
        self.assertEqual(sorted(os.listdir(folder)), ["cli-token"])
        # A configuration folder that cannot be made at all.
        os.remove(self.token_path())
        os.rmdir(folder)
        config = os.path.join(self.profile, "config")
        rc, out, err = self.run_cli("login", "new-key", "--port", str(server.port),
                                    prefix=self.read_only_bind(config, []))
        self.assertEqual((rc, out, err), (5, "", NOT_STORED))
        self.assertFalse(os.path.exists(folder))


if __name__ == "__main__":
    main()
