"""kyo api lanterna, kyo api sessions and kyo api invites against the
stand-in."""
import datetime
import json
import time

from commands_common import CommandTestCase, main

INVITES_USAGE = ("Usage: kyo api invites create NAME [--role owner|member] [--folders favorites|everywhere] "
                 "[--favorites all|none|ID,...] | link KEY_ID\n")
REVOKE_USAGE = "Usage: kyo api sessions revoke ID | revoke --person KEY_ID\n"


def iso_in(seconds):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


class LanternaTest(CommandTestCase):
    def test_list_view(self):
        hour_ago_ms = int((time.time() - 3700) * 1000)
        self.api(lanterna={
            "servers": [{"id": "p1", "name": "Living room", "kind": "plex", "status": "connected",
                         "libraries": [{"name": "Films", "selected": True}, {"name": "Music"},
                                       {"name": "TV\u200b", "selected": True}],
                         "last_sync_ms": hour_ago_ms, "pinned": True},
                        {"id": "jelly-2", "name": "Den", "kind": "mediabrowser", "status": "Connected",
                         "libraries": [], "last_sync_ms": 0}],
            "processing": {"effective": "cloud", "choice": "account"},
            "credits_hold": {"active": True, "held_items": 3, "reason": "allowance_reset"}})
        for words in ([], ["list"], ["LIST"]):
            rc, out, err = self.kyo("lanterna", *words)
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(out, "p1       Living room  Plex      Connected             Films, TV  looked 1 hour "
                                  "ago  (set where the server starts)\n"
                                  "jelly-2  Den          mediabrowser  Something went wrong  no libraries chosen  not "
                                  "looked yet\n"
                                  "New videos are made with Kyo Cloud (this server's Kyo account's choice).\n"
                                  "Your Kyo Cloud allowance is used up for now. 3 new videos wait until it resets; "
                                  "nothing is lost.\n")
        self.assertEqual(set(self.sent()), {("GET", "/v1/lanterna/servers")})

    def test_sync_and_refusals(self):
        self.api(lanterna={"servers": [{"id": "a b/c"}]})
        rc, out, err = self.kyo("lanterna", "Sync", "a b/c")
        self.assertEqual((rc, out, err), (0, "Kyo is looking for new videos on a b/c.\n", ""))
        self.assertEqual(self.sent()[-1], ("POST", "/v1/lanterna/servers/a%20b%2Fc/sync"))
        rc, out, err = self.kyo("lanterna", "sync")
        self.assertEqual((rc, out), (0, "Kyo is looking for new videos on every server.\n"))
        self.assertEqual(self.sent()[-1], ("POST", "/v1/lanterna/sync"))
        rc, out, err = self.kyo("lanterna", "sync", "nope")
        self.assertEqual((rc, err), (3, "There is no media server nope.\n"))
        rc, out, err = self.kyo("lanterna", "Refresh")
        self.assertEqual((rc, out, err), (2, "", 'Unknown lanterna command "refresh".\n'
                                                 "Usage: kyo api lanterna [list] | kyo api lanterna sync [ID]\n"))
        self.assertEqual(len(self.api_server.requests), 3)
        self.api([{"status": 404, "body": "not json"}])
        rc, out, err = self.kyo("lanterna")
        self.assertEqual((rc, out, err), (3, "", "This Kyo server doesn't have Plex, Jellyfin, Emby and Ostrel servers "
                                                 "turned on: it was started with KYO_ENABLE_LANTERNA=0 or --no-watch, "
                                                 "or it is older than 4.0.17.\n"))


class SessionsTest(CommandTestCase):
    def test_sessions(self):
        self.api(browser_sessions=[{"id": "s1", "person_id": "k 1/x", "person_label": "Ann", "browser": "Firefox",
                                    "method": "link", "current": True},
                                   {"id": "s2", "person_id": "k 1/x"}, {"id": "s3", "person_id": "k9"}])
        rc, out, err = self.kyo("SESSIONS")
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("s1        Ann - Firefox, with a sign-in link (this one)\n"), out)
        self.assertEqual(self.kyo("sessions", "LIST")[1], out)
        for words in (["revoke"], ["revoke", "--person"], ["revoke", "--person", "--json"], ["revoke", "s1", "s2"],
                      ["revoke", "s1", "--person", "k9"], ["revoke", "--person", "  "]):
            self.assertEqual(self.kyo("sessions", *words), (2, "", REVOKE_USAGE), words)
        self.assertEqual(self.kyo("sessions", "kill"),
                         (2, "", "Usage: kyo api sessions [revoke ID | revoke --person KEY_ID]\n"))
        self.assertEqual(len(self.api_server.requests), 2)
        rc, out, err = self.kyo("sessions", "revoke", "--person", " k 1/x ")
        self.assertEqual((rc, out), (0, "Signed out 2 browsers.\n"))
        self.assertEqual(self.sent()[-1], ("DELETE", "/v1/sessions?person_id=k%201%2Fx"))
        self.assertEqual(self.kyo("sessions", "revoke", "--person", "k9")[1], "Signed out 1 browser.\n")
        self.assertEqual(self.kyo("sessions", "revoke", "--person", "k9")[1],
                         "No browser was signed in as that person.\n")
        self.assertEqual(self.kyo("sessions", "revoke", "s9")[::2], (3, "There is no session s9.\n"))

    def test_invites_list_and_cancel(self):
        self.api(invites=[{"id": "i1", "person_label": "Ann", "role": "owner", "expires_at": iso_in(90)},
                          {"id": "longer-id-1", "person_label": "Bob", "role": "member", "expires_at": "soon"},
                          {"id": "i3", "person_label": "Cid", "expires_at": iso_in(3 * 86400 + 60)}])
        rc, out, err = self.kyo("invites")
        self.assertEqual(out, "i1        Ann (can manage this server) - runs out in 1 minute\n"
                              "longer-id-1 Bob (member)\n"
                              "i3        Cid (member) - runs out in 3 days\n")
        self.assertEqual(self.kyo("invites", "cancel", "i1"), (0, "Canceled that sign-in link.\n", ""))
        self.assertEqual(self.kyo("invites", "cancel"), (2, "", "Usage: kyo api invites cancel ID\n"))
        self.api_server.invites = []
        self.assertEqual(self.kyo("invites", "list")[1], "No sign-in link is waiting to be used.\n")

    def test_create_and_link(self):
        server = self.api(keys={"k7": {"label": "Dee"}})
        rc, out, err = self.kyo("invites", "create", "Ann Lee", "--role", "Owner")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.body_of(server.requests[-1]), {"label": "Ann Lee", "role": "owner"})
        self.assertEqual(out, "Added Ann Lee (can manage this server). Their sign-in link:\n\n"
                              "  %s/#invite=tok-inv-1\n\n"
                              "Send it only to Ann Lee: it works once, within 24 hours, and signs in one browser. It "
                              "won't be shown again. Link id: inv-1\n"
                              "The link starts with the address this command used. If people open the dashboard at "
                              "another address, put that address in front of /#invite= instead (or set KYO_PUBLIC_URL "
                              "on the server).\n" % server.url)
        server.public_url = "https://kyo.example.com/v1/"
        rc, out, err = self.kyo("invites", "create", "Bob", "--favorites", "3,4")
        self.assertEqual(self.body_of(server.requests[-1]),
                         {"label": "Bob", "role": "member", "browse_scope": "favorites", "favorite_ids": ["3", "4"]})
        self.assertIn("  https://kyo.example.com/#invite=tok-inv-2\n", out)
        self.assertTrue(out.endswith("Link id: inv-2\nCan browse: 2 favorite folders.\n"), out)
        rc, out, err = self.kyo("invites", "link", " k7 ")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("A new sign-in link for Dee:\n\n"), out)
        self.assertEqual(self.body_of(server.requests[-1]), {"person_id": "k7"})
        refused = [
            (["create", "Ann", "--role", "admin"], "--role must be owner or member.\n"),
            (["create", "Ann", "--role", "owner", "--folders", "everywhere"],
             "Owners always use every folder: leave out --folders and --favorites.\n"),
            (["link", "k7", "--favorites", "all"], "--folders and --favorites are for someone new. Change what "
                                                   "someone already added can use with kyo api keys folders.\n"),
            (["create"], INVITES_USAGE), (["link", "a", "b"], INVITES_USAGE),
        ]
        server.requests.clear()
        for words, message in refused:
            self.assertEqual(self.kyo("invites", *words), (2, "", message), words)
        self.assertEqual(server.requests, [])

    def test_scope_the_server_does_not_set(self):
        self.api(invite_scope_honoured=False)
        rc, out, err = self.kyo("invites", "create", "Eve", "--favorites", "3,4", "--json")
        self.assertEqual((rc, json.loads(out)["person"]["label"]), (3, "Eve"))
        self.assertEqual(err, "Eve was added, but this Kyo server can't set which folders they can use. Update it "
                              "first.\n")
        self.api([{"status": 404, "body": {"error": "Not found"}}])
        self.assertEqual(self.kyo("invites")[::2], (3, "This Kyo server doesn't have browser sign-ins and sign-in "
                                                      "links. They need a current kyo-server (the Docker image).\n"))


if __name__ == "__main__":
    main()
