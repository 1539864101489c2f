"""kyo api keys and kyo api devices end to end."""
import json

from commands_common import CommandTestCase, main

KEYS_USAGE = ("Usage: kyo api keys [create NAME [--role owner|member] [--folders favorites|everywhere] "
              "[--favorites all|none|ID,...] | folders KEY_ID favorites|everywhere [--favorites all|none|ID,...] | "
              "role KEY_ID owner|member | revoke KEY_ID | reissue KEY_ID]\n")
DEVICES_USAGE = "Usage: kyo api devices [add ADDRESS | remove ID | allow REQUEST_ID [--always] | deny REQUEST_ID]\n"


def new_key_text(label, role_words, key_id, scope=None):
    text = ("Added %s (%s). Their API key:\n\n  kyo_%s\n\nCopy it now - it won't be shown again. Key id: %s\n"
            % (label, role_words, key_id, key_id))
    return text + (scope + "\n" if scope else "")


class KeysTest(CommandTestCase):
    def last_body(self):
        return json.loads(self.api_server.requests[-1]["body"])

    def test_create_list_revoke_reissue(self):
        self.api()
        rc, out, err = self.kyo("keys", "create", "Ana")
        self.assertEqual((rc, out, err), (0, new_key_text("Ana", "member", "key-1"), ""))
        self.assertEqual(self.last_body(), {"label": "Ana", "role": "member"})
        rc, out, err = self.kyo("keys", "create", "Bo", "--role", "OWNER")
        self.assertEqual((rc, out), (0, new_key_text("Bo", "can manage this server", "key-2")))
        self.assertEqual(self.last_body(), {"label": "Bo", "role": "owner"})
        rc, out, err = self.kyo("keys", "create", "Cy", "--favorites", " a1, ,B2,a1 ")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, new_key_text("Cy", "member", "key-3", "Can browse: 2 favorite folders."))
        self.assertEqual(self.last_body(), {"label": "Cy", "role": "member", "browse_scope": "favorites",
                                            "favorite_ids": ["a1", "B2"]})
        rc, out, err = self.kyo("keys", "create", "Di", "--folders", "Everywhere")
        self.assertEqual(out, new_key_text("Di", "member", "key-4", "Can browse: everywhere."))
        rc, out, err = self.kyo("keys", "create", "Ed", "--favorites", "none")
        self.assertEqual(self.last_body()["favorite_ids"], [])
        self.assertIn("Can browse: no server folder yet (uploading works).\n", out)
        rc, out, err = self.kyo("keys", "--json")
        self.assertEqual((rc, len(json.loads(out)["keys"])), (0, 5))
        self.assertEqual(self.sent()[-1], ("GET", "/v1/keys"))
        rc, out, err = self.kyo("keys", "reissue", "key-1")
        self.assertEqual((rc, out), (0, "A new key for Ana:\n\n  kyo_new_key-1\n\nCopy it now - it won't be shown "
                                        "again. Their old key stopped working; the browsers they signed in on stay "
                                        "signed in.\n"))
        self.assertEqual(self.sent()[-1], ("POST", "/v1/keys/key-1/key"))
        rc, out, err = self.kyo("keys", "revoke", "key-2")
        self.assertEqual((rc, json.loads(out)), (0, {"revoked": "key-2"}))

    def test_a_success_without_a_key_is_not_shown_as_one(self):
        replies = [{"label": "Ana", "role": "member", "id": "key-9"}, {"label": "Ana", "key": " \u0007 "},
                   {"label": "Ana", "key": 7}]
        for reply in replies:
            self.api(script=[{"method": "POST", "status": 200, "body": reply}])
            for args in (["keys", "create", "Ana"], ["keys", "reissue", "key-9"]):
                with self.subTest(reply=reply, args=args):
                    rc, out, err = self.kyo(*args)
                    self.assertEqual((rc, err), (3, "Kyo accepted the request but did not return a key.\n"))
                    self.assertEqual(json.loads(out), reply)

    def test_scope_the_server_does_not_honour(self):
        self.api(key_scope_honoured=False)
        rc, out, err = self.kyo("keys", "create", "\u200bAna", "--favorites", "all")
        self.assertEqual(rc, 3)
        self.assertEqual(out, new_key_text("Ana", "member", "key-1"))
        self.assertEqual(err, "Ana was added, but this Kyo server can't set which folders they can use. "
                              "Update it first.\n")

    def test_usage_errors_send_nothing(self):
        self.api()
        owners = "Owners always use every folder: leave out --folders and --favorites.\n"
        cases = [
            (["keys", "create"], KEYS_USAGE), (["keys", "create", "--role", "owner"], KEYS_USAGE),
            (["keys", "reissue", "--x"], KEYS_USAGE), (["keys", "revoke"], KEYS_USAGE),
            (["keys", "revoke", "--key-2"], KEYS_USAGE),
            (["keys", "rename", "x"], KEYS_USAGE),
            (["keys", "create", "A", "--role", "admin"], "--role must be owner or member.\n"),
            (["keys", "create", "A", "--role", "owner", "--folders", "favorites"], owners),
            (["keys", "create", "A", "--folders", "some"], "--folders must be favorites or everywhere.\n"),
            (["keys", "create", "A", "--folders", "everywhere", "--favorites", "all"],
             "--favorites goes with favorites.\n"),
            (["keys", "create", "A", "--favorites", ","],
             "--favorites needs all, none or favorite ids (kyo api favorites lists them).\n"),
        ]
        for args, message in cases:
            self.assertEqual(self.kyo(*args), (2, "", message), args)
        self.assertEqual(self.api_server.requests, [])


class DevicesTest(CommandTestCase):
    def test_changes(self):
        self.api()
        cases = [
            (["devices", "add", "  10.0.0.5 "], ("POST", "/v1/devices"), {"address": "10.0.0.5"},
             "Added 10.0.0.5.\n"),
            (["devices", "remove", " a/b "], ("DELETE", "/v1/devices/a%2Fb"), None, "Removed.\n"),
            (["devices", "allow", "R", "--always"], ("POST", "/v1/devices/requests/R"),
             {"allow": True, "always": True},
             "Allowed from now on: that computer can send its jobs to this server.\n"),
            (["devices", "ALLOW", "R"], ("POST", "/v1/devices/requests/R"), {"allow": True, "always": False},
             "Allowed until the server restarts.\n"),
            (["devices", "deny", "R", "--always"], ("POST", "/v1/devices/requests/R"),
             {"allow": False, "always": False}, "Declined.\n"),
        ]
        for args, request, body, text in cases:
            rc, out, err = self.kyo(*args)
            self.assertEqual((rc, out, err), (0, text, ""), args)
            self.assertEqual(self.sent()[-1], request, args)
            record = self.api_server.requests[-1]
            self.assertEqual(json.loads(record["body"]) if record["body"] else None, body, args)
        rc, out, err = self.kyo("devices", "allow", "R", "--json")
        self.assertEqual(json.loads(out), {"id": "R", "status": "allowed"})

    def test_add_outcomes(self):
        self.api(device_add_reply={"address": "pc.local", "found": True,
                                   "device": {"name": "Desk\x1b[31m", "device_code": "AB-12", "address": "10.0.0.9"}})
        rc, out, err = self.kyo("devices", "add", "pc.local")
        self.assertEqual(out, "Found Desk[31m at pc.local (device code AB-12, answering from 10.0.0.9). Choose Use "
                              "this computer in the dashboard's Nearby tab, then allow this server on that "
                              "computer.\n")
        self.api_server.device_add_reply = {"address": "pc.local", "found": "yes", "hint": "Open Kyo there."}
        rc, out, err = self.kyo("devices", "add", "pc.local")
        self.assertEqual(out, "Added pc.local. Open Kyo there.\n")
        self.api(script=[{"path": "/v1/devices/requests/R", "body": {"status": "ALLOWED"}}])
        rc, out, err = self.kyo("devices", "allow", "R")
        self.assertEqual(out, "Declined.\n")

    def test_usage_and_json(self):
        self.api(devices={"enabled": True, "run_on": "auto", "run_on_chosen": False})
        for args in (["devices", "remove"], ["devices", "add", "--json"], ["devices", "pair", "x"]):
            self.assertEqual(self.kyo(*args), (2, "", DEVICES_USAGE), args)
        self.assertEqual(self.api_server.requests, [])
        rc, out, err = self.kyo("devices", "--json")
        self.assertEqual(json.loads(out), self.api_server.devices)
        rc, out, err = self.kyo("devices")
        self.assertEqual(out, "Use your devices: on\nJobs run: on my computers when free - otherwise here (not chosen "
                              "yet - choose it in the dashboard's Nearby tab)\nYour computers\n  none yet - open Kyo "
                              "on your computer, turn on Settings > Nearby > Available to Nearby devices, then add its "
                              "address.\n")
        self.assertEqual(self.sent(), [("GET", "/v1/devices")] * 2)
        # A reply that is no JSON object reads as an empty one.
        self.api(script=[{"path": "/v1/devices", "body": "[1, 2]"}, {"path": "/v1/keys", "body": "not json"}])
        rc, out, err = self.kyo("devices")
        self.assertEqual((rc, out.splitlines()[:2]), (0, ["Use your devices: off", "Jobs run: on this server only"]))
        # Such a reply holds no key: it is shown, not the key text.
        rc, out, err = self.kyo("keys", "create", "Ana")
        self.assertEqual((rc, out, err), (3, "not json\n", "Kyo accepted the request but did not return a key.\n"))


if __name__ == "__main__":
    main()
