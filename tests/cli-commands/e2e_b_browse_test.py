"""kyo api browse and kyo api favorites against the stand-in."""
import json

from commands_common import CommandTestCase, main

BROWSE_USAGE = ("Usage: kyo api browse [PATH] [--show folders|media|subtitles|documents|all] [--match TEXT] "
                "[--limit N] (put a path with spaces in quotes)\n")
SHOW = "--show must be folders, media, subtitles, documents or all.\n"
MATCH = "--match needs the text to look for in the names.\n"
LIMIT = "--limit needs a number from 1 to 1000.\n"


class BrowseTest(CommandTestCase):
    def test_option_checks_and_queries(self):
        self.api(folders={"/media/My Movies": {"entries": []}})
        refused = [
            (["/media/My", "Movies"], BROWSE_USAGE), (["--show", "videos"], SHOW), (["x", "--show"], SHOW),
            (["x", "--match"], MATCH), (["x", "--match", "   "], MATCH), (["x", "--match", "--limit"], MATCH),
            (["x", "--limit", "0"], LIMIT), (["x", "--limit", "1001"], LIMIT), (["x", "--limit", "5x"], LIMIT),
            (["x", "--limit"], LIMIT), (["--limit", "99999999999"], LIMIT),
        ]
        for words, message in refused:
            rc, out, err = self.kyo("browse", *words)
            self.assertEqual((rc, out, err), (2, "", message), words)
        self.assertEqual(self.api_server.requests, [])
        accepted = [
            (["/media/My Movies"], "/v1/browse?path=%2Fmedia%2FMy%20Movies&show=media&sizes=1"),
            (["/media/My Movies", "--show", "ALL", "--match", " x", "--limit", " 10 "],
             "/v1/browse?path=%2Fmedia%2FMy%20Movies&show=all&sizes=1&match=%20x&limit=10"),
            (["--show", "documents", "--match", "x", "--limit", "1000"], "/v1/browse"),
            ([""], "/v1/browse"),
        ]
        for words, target in accepted:
            rc, out, err = self.kyo("browse", *words)
            self.assertEqual(rc, 0, (words, err))
            self.assertEqual(self.sent()[-1], ("GET", target))

    def test_listing_view(self):
        self.api(folders={"/m": {
            "summary": {"folders": 2, "videos": 10, "audio": 1, "untagged": 2,
                        "subtitles": {"fr": 3, "en": 8, "de": 3, "ja": 1}},
            "entries": [{"name": "Shows", "kind": "folder"}, {"name": "Old", "kind": "link"},
                        {"name": "a.mkv", "kind": "video", "size": 1500000000, "subtitles": ["en", "", "fr"],
                         "subtitles_untagged": True},
                        {"name": "a.en.srt", "kind": "subtitle", "size": "12", "subtitles": ["en"]}],
            "truncated": True, "total": 950, "incomplete": True},
            "/e": {"entries": [], "hidden": 3}})
        rc, out, err = self.kyo("browse", "/m")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "/m - 2 folders, 10 videos and 1 audio file, 8 with en subtitles, 3 with de subtitles, "
                              "3 with fr subtitles, 2 with subtitles in an unknown language\n"
                              "  Shows/\n  Old (link)\n  a.mkv  1.5 GB  subtitles: en, fr, unknown language\n"
                              "  a.en.srt\nShowing 4 of more than 950. Use --match to narrow the list.\n")
        for words, line in ((["--show", "all"], "Only system files are here. Kyo doesn't show those."),
                            (["--match", "zz\x1b"], 'Nothing here matches "zz".'),
                            ([], "No videos or folders here."), (["--show", "folders"], "No folders here.")):
            rc, out, err = self.kyo("browse", "/e", *words)
            self.assertEqual((rc, out), (0, "/e - no folders, videos or audio files\n  %s\n" % line), words)

    def test_folder_that_cannot_be_listed(self):
        self.api([{"path": "/v1/browse", "times": 1, "body": {
            "state": "missing", "error": "Gone! Kyo seems to have it at /new.", "suggestion": {"path": "/new"}}}])
        rc, out, err = self.kyo("browse", "/old", "--json")
        self.assertEqual((rc, json.loads(out)["state"]), (8, "missing"))
        self.assertEqual(err, "Gone! Kyo seems to have it at /new.\n")
        rc, out, err = self.kyo("browse", "/nothing")
        self.assertEqual((rc, out, err), (8, "", "There is no folder /nothing.\n"))

    def test_places_view(self):
        self.api(places={
            "favorites": [{"id": "3", "name": "Films", "path": "/m/films", "state": "ok", "free_bytes": 1.5e9,
                           "read_only": True, "who": {"members": ["Ann", "", "Bob"]}},
                          {"id": "12", "name": "TV", "path": "/m/tv", "state": "moved", "who": "all"}],
            "recent": [{"name": "x", "path": "/m/x"}, {"name": "longer", "path": "/m/longer"}],
            "places": [{"name": "media", "path": "/media", "state": "ok", "free_bytes": "9"},
                       {"name": "/data", "path": "/data", "state": "Missing"}],
            "manage_favorites": True, "checking": True})
        rc, out, err = self.kyo("browse")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "Favorites\n"
                              "  3   Films  /m/films  1.5 GB free, read-only\n"
                              "    used by: Ann and Bob\n"
                              "  12  TV     /m/tv  Moved\n"
                              "    moved: members can't use it until you run kyo api favorites follow 12\n"
                              "Recent\n  x       /m/x\n  longer  /m/longer\n"
                              "On this server\n  media  /media\n  /data  Missing\n"
                              "Some folders are still being checked. Ask again in a moment for their state.\n")
        self.api_server.places = {"empty_reason": "nothing_shared", "role": "member", "manage_favorites": True}
        rc, out, err = self.kyo("browse")
        self.assertEqual(out, "Favorites\n  None yet.\nRecent\n  None yet.\nOn this server\n"
                              "  No media folders are shared with Kyo yet. Ask the server's owner to add one.\n")
        self.api_server.places = {"scope": "favorites", "empty_reason": "no_shared_favorites"}
        rc, out, err = self.kyo("browse")
        self.assertEqual(out, "Favorites\n  No folders are shared with you yet. Ask the server's owner to share a "
                              "folder with you. You can still upload files.\nRecent\n  None yet.\n")

    def test_missing_feature(self):
        self.api([{"status": 404, "body": {"error": "Not found"}, "times": 1},
                  {"status": 404, "body": {"error": "No favorite 9", "error_code": "unknown_favorite"}}])
        rc, out, err = self.kyo("browse")
        self.assertEqual((rc, err), (3, "This Kyo server can't browse its folders. It needs a current kyo-server "
                                        "(the Docker image).\n"))
        rc, out, err = self.kyo("favorites", "remove", "9")
        self.assertEqual((rc, err), (3, "No favorite 9.\n"))


FAVORITES_USAGE = ("Usage: kyo api favorites [add PATH [--name NAME] | rename ID NAME | remove ID | who ID "
                   "[--allow KEY_ID,...] [--deny KEY_ID,...] | follow ID]\n")


class FavoritesTest(CommandTestCase):
    def favorites(self):
        return [{"id": "3", "name": "Films", "path": "/m/films"}, {"id": "12", "name": "TV", "path": "/m/tv"}]

    def test_list_for_owner_and_member(self):
        server = self.api(favorites=self.favorites(), places={"favorites": [
            {"id": "3", "state": "moved", "new_place_usable": False}, {"id": "12", "state": "not_allowed"}]})
        for sub in ([], ["list"], ["LIST"]):
            rc, out, err = self.kyo("favorites", *sub)
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(out, "Favorites\n  3   Films  /m/films\n"
                                  "    moved: it now leads to a folder members can't use, so they can't use it until "
                                  "it leads back to the folder it was saved with\n"
                                  "  12  TV     /m/tv\nRecent\n  None yet.\n")
        self.assertEqual(self.sent()[:2], [("GET", "/v1/browse/favorites"), ("GET", "/v1/browse")])
        server.browse_owner = False
        server.requests.clear()
        rc, out, err = self.kyo("favorites")
        self.assertEqual(self.sent(), [("GET", "/v1/browse/favorites")])
        self.assertNotIn("moved", out)
        server.favorites = []
        self.assertEqual(self.kyo("favorites")[1], "Favorites\n  None yet.\nRecent\n  None yet.\n")
        server.browse_owner = True
        self.assertEqual(self.kyo("favorites")[1], "Favorites\n  None yet. Add one with kyo api favorites add PATH "
                                                   "--name NAME.\nRecent\n  None yet.\n")
        self.assertEqual(self.kyo("favorites", "list", "extra")[:3:2], (2, "Usage: kyo api favorites\n"))

    def test_changes(self):
        server = self.api(favorites=self.favorites())
        rc, out, err = self.kyo("favorites", "Add", "/media/My TV", "--name", "  Shows  ")
        self.assertEqual((rc, out, err), (0, "Added Shows to favorites (id fav-1).\n", ""))
        self.assertEqual(self.body_of(server.requests[-1]), {"path": "/media/My TV", "name": "Shows"})
        for words in (["add", "/m", "--name"], ["add", "/m", "--name", "--json"]):
            rc, out, err = self.kyo("favorites", *words)
            self.assertEqual((rc, err), (2, "--name needs a name, for example --name Movies.\n"))
        rc, out, err = self.kyo("favorites", "rename", "3", "Saturday", "Morning", "Cartoons")
        self.assertEqual((rc, out), (0, "Renamed 3 to Saturday Morning Cartoons.\n"))
        self.assertEqual(self.body_of(server.requests[-1]), {"name": "Saturday Morning Cartoons"})
        self.assertEqual(self.kyo("favorites", "rename", "3")[::2], (2, "Usage: kyo api favorites rename ID NAME\n"))
        rc, out, err = self.kyo("favorites", "who", "3", "--allow", "k1,,k2", "--deny", "k3")
        self.assertEqual((rc, out), (0, "k1 and k2 can use Saturday Morning Cartoons.\n"))
        self.assertEqual(self.body_of(server.requests[-1]), {"members": {"k1": True, "k2": True, "k3": False}})
        who_usage = "Usage: kyo api favorites who ID [--allow KEY_ID,...] [--deny KEY_ID,...]\n"
        for words, message in ((["--allow", "k1", "--deny", "k1"], "A member can't be in both --allow and --deny.\n"),
                               ([], who_usage), (["--allow", ","], who_usage)):
            self.assertEqual(self.kyo("favorites", "who", "3", *words)[::2], (2, message), words)
        self.assertEqual(self.kyo("favorites", "who", "3", "--allow", "k1,k1")[0], 0)
        server.favorites.append({"id": "a b", "name": "AB"})
        rc, out, err = self.kyo("favorites", "remove", "a b", "--json")
        self.assertEqual((rc, out, err), (0, "", ""))
        self.assertEqual(self.sent()[-1], ("DELETE", "/v1/browse/favorites/a%20b"))
        rc, out, err = self.kyo("favorites", "remove", "3")
        self.assertEqual(out, "Removed 3 from favorites. The folder itself isn't changed.\n")
        rc, out, err = self.kyo("favorites", "share", "7")
        self.assertEqual((rc, out, err), (2, "", 'Unknown favorites command "share".\n' + FAVORITES_USAGE))

    def test_follow(self):
        server = self.api(favorites=self.favorites())
        rc, out, err = self.kyo("favorites", "follow", "3")
        self.assertEqual((rc, out, err), (0, "Members can use the new place of Films now.\n", ""))
        self.assertEqual(self.body_of(server.requests[-1]), {"use_new_place": True})
        cases = [
            ({"state": "unresponsive"}, None, 8,
             "Kyo couldn't look at Films just now (Not responding), so nothing changed. Try again in a moment.\n"),
            ({"state": "ok"}, None, 0, "Films still leads to the folder it was saved with, so there is no new place "
                                       "to use.\n"),
            ({"state": "missing"}, "Busy", 8, "Nothing changed for Films: Busy. Later.\n"),
            ({"state": "odd"}, None, 8, "Kyo couldn't tell where Films leads now (odd), so nothing changed.\n"),
        ]
        for favorite, message, status, line in cases:
            server.follow_reply = {"used_new_place": False, "favorite": favorite}
            if message:
                server.follow_reply.update(error=message, hint="Later.")
            rc, out, err = self.kyo("favorites", "follow", "3")
            self.assertEqual((rc, out + err), (status, line), favorite)
            self.assertEqual(bool(out), status == 0)
        rc, out, err = self.kyo("favorites", "follow", "3", "--json")
        self.assertEqual((rc, json.loads(out)["used_new_place"]), (8, False))
        self.assertTrue(err.startswith("Kyo couldn't tell where Films"))


if __name__ == "__main__":
    main()
