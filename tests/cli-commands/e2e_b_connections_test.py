"""kyo api connections against the stand-in: requests, texts and the
details view."""
import datetime
import json

from commands_common import CommandTestCase, main


def ago(seconds):
    moment = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def sonarr(**extra):
    record = {"id": "7", "name": "TV\u202e", "kind": "sonarr", "status": "connected",
              "folders": [{"id": "F1", "kyo": "/media/tv", "arr": "/tv"}]}
    record.update(extra)
    return record


class ConnectionsTest(CommandTestCase):
    def test_list_and_unknown_words(self):
        self.api(connections=[sonarr()])
        for words in ([], ["list"], ["LIST"]):
            rc, out, err = self.kyo("connections", *words)
            self.assertEqual((rc, err), (0, ""))
            self.assertTrue(out.startswith("7  TV  Connected"), out)
        rc, out, err = self.kyo("connections", "--json")
        self.assertEqual(json.loads(out)["connections"][0]["id"], "7")
        rc, out, err = self.kyo("connections", "frobnicate")
        self.assertEqual((rc, err), (2, 'Unknown connections command "frobnicate".\n\n'))
        self.assertIn("kyo api connections", out)
        rc, out, err = self.kyo("connections", "show")
        self.assertEqual((rc, out, err), (2, "", "Usage: kyo api connections show ID\n"))
        self.assertEqual(len(self.api_server.requests), 4)

    def test_add_checks(self):
        self.api()
        cases = [
            (["add", "lidarr"], "Usage: kyo api connections add sonarr|radarr --folder DIR [--arr-folder DIR] "
                                "[--language CODES] ...\n"),
            (["add", "sonarr"], "Give the folder that holds your shows with --folder DIR - its path on the server (in "
                                "a container, the path inside Kyo's container, like /media/tv).\n"),
            (["add", "radarr", "--arr-folder", "/movies"], "--arr-folder belongs to a --folder: give --folder DIR "
                                                           "first.\n"),
            (["add", "sonarr", "--folder", "--name", "x"], "--folder needs a folder path.\n"),
            (["add", "sonarr", "--folder", "/m", "--language", "--output", "out"],
             "--language needs language codes, for example en or en,nl.\n"),
            (["add", "sonarr", "--folder", "/m", "--output", "next"],
             "--output must be beside (next to each video) or out (the output folder).\n"),
            (["add", "sonarr", "--folder", "/m", "--target", "moon"], "--target must be local or cloud.\n"),
            (["add", "sonarr", "--folder", "/m", "--run-on", "gpu"], "--run-on must be server, auto or devices.\n"),
            (["add", "sonarr", "--folder", "/m", "--audio", "--no-tidy-up"],
             "--audio needs original, language codes (for example ja,en) or both (original,en).\n"),
        ]
        for words, message in cases:
            self.assertEqual(self.kyo("connections", *words), (2, "", message), words)
        self.assertEqual(self.api_server.requests, [])

    def test_add(self):
        server = self.api()
        rc, out, err = self.kyo("connections", "Add", "SONARR", "--folder", "/media/tv", "--arr-folder", " /tv ",
                                "--folder", "/media/anime", "--name", " Shows ", "--language", "en,,nl",
                                "--output", "OUT", "--target", "local", "--fallback", "--run-on", "Auto",
                                "--audio", "ORIGINAL,ja,server", "--no-tidy-up")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.body_of(server.requests[-1]), {
            "kind": "sonarr", "folders": [{"kyo": "/media/tv", "arr": "/tv"}, {"kyo": "/media/anime"}],
            "name": "Shows", "languages": ["en", "nl"], "output": "out", "target": "local",
            "fallback_to_cloud": True, "run_on": "auto", "prefer_original_audio": True, "audio_language": ["ja"],
            "tidy_up": False})
        self.assertEqual(out, "Added Shows (c-1).\nPaste these into Sonarr (Settings, Connect, +, Webhook):\n"
                              "  Webhook URL: http://<address Sonarr uses to reach this server>/hooks/c-1\n"
                              "  Password:    pw-c-1\nCopy the password now - it won't be shown again.\n"
                              "(With Sonarr in the same compose file as Kyo, the address is http://kyo:%d - use "
                              "Kyo's service name.)\nThen click Test in Sonarr, and Save.\n" % server.port)
        rc, out, err = self.kyo("connections", "add", "radarr", "--folder", "/m", "--audio", ",",
                                "--address", "192.168.1.20:8787/v1/")
        self.assertEqual(self.body_of(server.requests[-1])["audio_language"], [])
        self.assertIn("  Webhook URL: http://192.168.1.20:8787/hooks/c-2\n", out)
        self.assertNotIn("compose", out)
        self.assertIn("Then click Test in Radarr, and Save.\n", out)

    def test_changes_of_one_connection(self):
        server = self.api(connections=[sonarr(), sonarr(id="a/b", name="Films", kind="radarr")])
        expectations = [
            (["pause", "7"], ("PUT", "/v1/connections/7"), {"enabled": False},
             "Paused TV: Sonarr's notifications are kept and handled when you resume.\n"),
            (["RESUME", "7"], ("PUT", "/v1/connections/7"), {"enabled": True}, "Resumed TV.\n"),
            (["password", "7"], ("POST", "/v1/connections/7/password"), None,
             "Made a new password for TV. The old one no longer works.\n  Password:    new-password\n"
             "Copy the password now - it won't be shown again.\nPaste it into the Webhook connection in Sonarr "
             "(Settings, Connect), then click Test and Save.\n"),
            (["retry", "7", "d/1"], ("POST", "/v1/connections/7/deliveries/d%2F1/retry"), None,
             "Running it again. kyo api connections show 7 says how it goes.\n"),
            (["catch-up", "a/b"], ("POST", "/v1/connections/a%2Fb/catch-up"), None,
             "Looking for movies Kyo missed in Films's folders. What Kyo finds shows under Recent (kyo api "
             "connections show a/b).\n"),
            (["catch-up", "7", "--held", "LEAVE"], ("POST", "/v1/connections/7/catch-up"), {"held": "leave"},
             "Left 0 episodes as they are.\n"),
            (["folder", "7", "add", "--folder", "/media/more"], ("PUT", "/v1/connections/7"),
             {"folders": [{"id": "F1", "kyo": "/media/tv", "arr": "/tv"}, {"kyo": "/media/more"}]},
             "Added /media/more to TV.\n"),
            (["folder", "7", "remove", "F1"], ("PUT", "/v1/connections/7"), {"folders": [{"kyo": "/media/more"}]},
             "Removed /media/tv from TV. Subtitles Kyo already made there stay where they are.\n"),
        ]
        for words, request, body, text in expectations:
            rc, out, err = self.kyo("connections", *words)
            self.assertEqual((rc, out, err), (0, text, ""), words)
            self.assertEqual(self.sent()[-1], request, words)
            self.assertEqual(self.body_of(server.requests[-1]), body, words)
        refused = [
            (["retry", "7"], "Usage: kyo api connections retry ID DELIVERY_ID\n"),
            (["catch-up", "7", "--held", "x"], "Usage: kyo api connections catch-up ID [--held make|leave]\n"),
            (["folder", "7", "remove", "F9"], "TV has no folder F9 (kyo api connections show 7 lists them).\n"),
        ]
        for words, message in refused:
            server.requests.clear()
            self.assertEqual(self.kyo("connections", *words), (2, "", message), words)
            self.assertEqual(self.sent(), [("GET", "/v1/connections/7")])
        server.connections[0]["folders"] = [{"id": "F1", "kyo": "/m"}]
        self.assertEqual(self.kyo("connections", "folder", "7", "remove", "F1")[2],
                         "A connection needs at least one folder: add another one first, or remove the connection.\n")
        rc, out, err = self.kyo("connections", "remove", "a/b")
        self.assertEqual(out, "Removed Films. Subtitles Kyo already made stay where they are.\nAlso delete the Kyo "
                              "webhook in Radarr (Settings, Connect), or Radarr keeps trying and shows a warning.\n")
        rc, out, err = self.kyo("connections", "retry", "9", "d")
        self.assertEqual((rc, err), (3, "There is no connection 9.\n"))

    def test_details_view(self):
        connection = sonarr(status="needs_attention", status_message="Check\x1b the folder", pinned=True,
                            hook_path="/hooks/7", password_prefix="ab12", languages=["en", "nl"],
                            target="cloud", fallback_to_cloud=True, prefer_original_audio=True,
                            audio_language=["ja"], tidy_up=False,
                            folders=[{"id": "F1", "kyo": "/media/tv", "arr": "/tv", "learned": True},
                                     {"id": "F2", "kyo": "/m", "arr": "/m", "status": "unreachable",
                                      "status_message": "Not mounted"}],
                            last_test={"app": "", "version": "4.0.12.1", "at": ago(7200)},
                            catching_up=True, catch_up_held={"count": 1})
        deliveries = {"deliveries": [
            {"id": "d1", "status": "nothing", "label": "Show S01E01", "at": ago(30), "message": "Fine", "hint": ""},
            {"id": "d2", "status": "tidied", "event": "rename", "arr_path": "/tv/x.mkv"},
            {"id": "d3", "status": "Done", "label": "y", "hint": "Look"},
            {"id": "d4", "status": "something_longer", "label": "z"}], "ignored_count": 1.9}
        self.api(connections=[connection], deliveries={"7": deliveries})
        rc, out, err = self.kyo("connections", "show", "7")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out.split("\n"), [
            "TV (7) - Needs attention",
            "  Check the folder",
            "  Set where the server starts (KYO_CONNECTIONS): change it there.",
            "  Address:     /hooks/7 on the address Sonarr uses to reach this server",
            "  Password:    ab12 (hidden - kyo api connections password 7 makes a new one)",
            "  Makes:       en, nl subtitles - next to each video - Kyo Cloud - audio: original, ja",
            "  Tidy up:     off",
            "  Folders:     F1  /tv -> /media/tv (learned from the first episode)",
            "               F2  /m - Not mounted",
            "  Last test:   2 hours ago (Sonarr 4.0.12)",
            "  Looking for episodes Kyo missed...",
            "  Held back:   1 episode changed while Kyo was off (kyo api connections catch-up 7 --held make, or "
            "--held leave)",
            "Recent:",
            "  d1  Nothing to do Show S01E01 (just now)",
            "              Fine",
            "  d2  Moved         /tv/x.mkv",
            "  d3  Done          y",
            "              Look",
            "  d4  something_longer z",
            "  1 other notification from Sonarr wasn't needed.",
            ""])
        rc, out, err = self.kyo("connections", "show", "7", "--json")
        self.assertEqual(json.loads(out)["deliveries"][1]["id"], "d2")
        del self.api_server.deliveries["7"]
        del connection["tidy_up"], connection["last_test"], connection["target"]
        connection["folders"] = []
        rc, out, err = self.kyo("connections", "show", "7")
        self.assertIn("  Makes:       en, nl subtitles - next to each video - Kyo Local - Kyo Cloud if Kyo Local "
                      "can't, with a Kyo Cloud plan - audio: original, ja\n"
                      "  Tidy up:     on - Kyo moves or removes its own subtitles after Sonarr\n"
                      "  Last test:   no test yet\n", out)
        self.assertIn("Recent:\n  Nothing yet. Each new episode Sonarr brings in shows up here.\n", out)

    def test_missing_feature(self):
        self.api([{"status": 404, "body": {"error": "Not found"}}])
        rc, out, err = self.kyo("connections")
        self.assertEqual((rc, err), (3, "This Kyo server doesn't have Sonarr and Radarr connections. They need a "
                                        "current kyo-server (the Docker image).\n"))


if __name__ == "__main__":
    main()
