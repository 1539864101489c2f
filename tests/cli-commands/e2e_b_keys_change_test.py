"""kyo api keys role and kyo api keys folders: one PATCH of the key."""
from commands_common import CommandTestCase, main

FOLDERS_USAGE = "Usage: kyo api keys folders KEY_ID favorites|everywhere [--favorites all|none|ID,...]\n"
ROLE_USAGE = "Usage: kyo api keys role KEY_ID owner|member\n"


def member(**extra):
    record = {"id": "k/1", "label": "Ann\u202e", "role": "member", "browse_scope": "everywhere"}
    record.update(extra)
    return record


class KeysChangeTest(CommandTestCase):
    def test_usage_errors_send_nothing(self):
        self.api()
        cases = [
            (["keys", "role", "k1"], ROLE_USAGE),
            (["keys", "folders", "k1"], FOLDERS_USAGE),
            (["keys", "role", "k1", "owner", "--favorites", "all"], "--favorites goes with kyo api keys folders.\n"),
            (["keys", "role", "k1", "boss"], "The role must be owner or member.\n"),
            (["keys", "folders", "k1", "everywhere", "--favorites", "3"], "--favorites goes with favorites.\n"),
            (["keys", "folders", "k1", "somewhere"], "The folders must be favorites or everywhere.\n"),
            (["keys", "folders", "k1", "favorites", "--favorites"],
             "--favorites needs all, none or favorite ids (kyo api favorites lists them).\n"),
        ]
        for words, message in cases:
            rc, out, err = self.kyo(*words)
            self.assertEqual((rc, out, err), (2, "", message), words)
        self.assertEqual(self.api_server.requests, [])

    def test_role_changes(self):
        server = self.api(keys={"k/1": member(), "k2": {"role": "member"}})
        rc, out, err = self.kyo("keys", "role", "--url", self.api_server.url, "k/1", " OWNER ")
        self.assertEqual((rc, out, err), (0, "Ann is an owner now.\n", ""))
        self.assertEqual(self.sent()[-1], ("PATCH", "/v1/keys/k%2F1"))
        self.assertEqual(self.body_of(server.requests[-1]), {"role": "owner"})
        rc, out, err = self.kyo("keys", "ROLE", "k2", "member")
        self.assertEqual((rc, out, err), (0, "k2 is a member again.\n", ""))
        server.keys["k/1"].update(browse_scope="favorites", favorites_access="chosen", favorite_ids=["1", "2"])
        rc, out, err = self.kyo("keys", "role", "k/1", "member")
        self.assertEqual(out, "Ann is a member again.\nCan browse: 2 favorite folders.\n")
        rc, out, err = self.kyo("keys", "role", "k2", "owner", "--json")
        self.assertEqual((rc, out), (0, '{\n    "role": "owner"\n}\n'))

    def test_folder_changes(self):
        server = self.api(keys={"k1": member()})
        rc, out, err = self.kyo("keys", "folders", "k1", "favorites", "--favorites", " a, b ,a,")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "Ann can now browse the favorite folders only.\nCan browse: 2 favorite folders.\n")
        self.assertEqual(self.body_of(server.requests[-1]), {"browse_scope": "favorites", "favorite_ids": ["a", "b"]})
        rc, out, err = self.kyo("keys", "folders", "k1", "favorites", "--favorites", "NONE")
        self.assertEqual(self.body_of(server.requests[-1]), {"browse_scope": "favorites", "favorite_ids": []})
        self.assertEqual(out, "Ann can now browse the favorite folders only.\n"
                              "Can browse: no server folder yet (uploading works).\n")
        rc, out, err = self.kyo("keys", "folders", "k1", "Everywhere")
        self.assertEqual((rc, out), (0, "Ann can now browse everywhere.\n"))
        self.assertEqual(self.body_of(server.requests[-1]), {"browse_scope": "everywhere"})

    def test_server_that_ignores_the_scope(self):
        server = self.api(keys={"k1": member()}, key_scope_honoured=False)
        rc, out, err = self.kyo("keys", "folders", "k1", "favorites", "--favorites", "all", "--json")
        self.assertEqual(rc, 3)
        self.assertIn('"browse_scope": "everywhere"', out)
        self.assertEqual(err, "This Kyo server can't change which folders members can use. Update it first.\n")
        rc, out, err = self.kyo("keys", "role", "nobody", "owner")
        self.assertEqual(rc, 3)
        self.assertEqual(err, "Kyo API returned HTTP 404.\nNo such key.\n")


if __name__ == "__main__":
    main()
