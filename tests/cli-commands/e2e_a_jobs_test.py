"""The job commands: jobs, job, choose, retry, cancel, download and tracks."""
import json
import os

from commands_common import AUTH_FAILED, CommandTestCase, error, header, main

UNKNOWN = "Unknown or incomplete command.\n"


class JobCommandsTest(CommandTestCase):
    def test_paths_and_bodies(self):
        self.api()
        self.api_server.jobs["a b/c"] = {"polls": 0}
        cases = [
            (["jobs"], "GET", "/v1/jobs", None),
            (["job", "a b/c"], "GET", "/v1/jobs/a%20b%2Fc", None),
            (["retry", "J"], "POST", "/v1/jobs/J/retry", None),
            (["cancel", "J"], "DELETE", "/v1/jobs/J", None),
            (["choose", "J", "--subtitle-file", " 2 ", "--audio-track", "default"], "POST",
             "/v1/jobs/J/subtitle-file", {"subtitle_file": 2}),
            (["choose", "J", "--subtitle-track", "None"], "POST", "/v1/jobs/J/tracks", {"subtitle_track": "none"}),
            (["choose", "J", "--audio-track", "2", "--subtitle-track", "default"], "POST", "/v1/jobs/J/tracks",
             {"audio_track": 2, "subtitle_track": "default"}),
        ]
        for args, method, target, body in cases:
            self.api_server.requests.clear()
            rc, out, err = self.kyo(*args)
            self.assertEqual((rc, err), (0, ""), args)
            self.assertEqual(self.sent(), [(method, target)], args)
            record = self.api_server.requests[0]
            self.assertEqual(json.loads(record["body"]) if record["body"] else None, body, args)
            self.assertTrue(json.loads(out), args)

    def test_usage_and_incomplete_forms(self):
        self.api()
        cases = [
            (["job"], UNKNOWN),
            (["retry", "--json"], UNKNOWN),
            (["choose", "--audio-track", "1"], UNKNOWN),
            (["tracks"], UNKNOWN),
            (["choose", "J"], "Usage: kyo api choose JOB_ID [--audio-track ID|default] "
                              "[--subtitle-track ID|default|none]\n"),
            (["choose", "J", "--subtitle-file", "0"], "--subtitle-file needs a file number from the job's list.\n"),
            (["choose", "J", "--subtitle-file", "two"], "--subtitle-file needs a file number from the job's list.\n"),
            (["choose", "J", "--subtitle-file", "2147483648"],
             "--subtitle-file needs a file number from the job's list.\n"),
            (["choose", "J", "--audio-track", "ask"], "--audio-track needs a track id from the job's list or "
                                                      "default.\n"),
            (["choose", "J", "--audio-track", "none"], "--audio-track needs a track id from the job's list or "
                                                       "default.\n"),
            (["choose", "J", "--subtitle-track", "ask"], "--subtitle-track needs a track id from the job's list, "
                                                         "default or none.\n"),
        ]
        for args, message in cases:
            rc, out, err = self.kyo(*args)
            self.assertEqual(rc, 2, args)
            if message == UNKNOWN:
                self.assertTrue(err.startswith(message) and out.startswith("Kyo Developer API"), (args, err))
            else:
                self.assertEqual((out, err), ("", message), args)
        self.assertEqual(self.api_server.requests, [])

    def test_failures(self):
        self.api(script=[{"path": "/v1/jobs", "status": 500},
                         dict(error(404, "No such job", "unknown_job", hint="List them."), path="/v1/jobs/J")])
        rc, out, err = self.kyo("jobs")
        self.assertEqual((rc, out, err), (3, "", "Kyo API returned HTTP 500.\n"))
        rc, out, err = self.kyo("job", "J")
        self.assertEqual((rc, err), (3, "Kyo API returned HTTP 404.\nNo such job. List them.\n"))
        self.assertEqual(json.loads(out)["error_code"], "unknown_job")
        # A key the server refuses: the stored key went out, and the answer is
        # the sign-in advice with status 4.
        self.write_token("refused")
        server = self.api(script=[{"status": 401, "body": {"error": "Bad key"}}])
        rc, out, err = self.kyo("jobs", server=server)
        self.assertEqual((rc, out, err), (4, "", AUTH_FAILED))
        self.assertEqual([header(r, "Authorization") for r in server.requests], ["Bearer refused"])

    def test_a_changing_request_is_sent_once_and_its_redirect_is_the_answer(self):
        commands = [(["cancel", "J"], "DELETE", "/v1/jobs/J"), (["retry", "J"], "POST", "/v1/jobs/J/retry"),
                    (["keys", "reissue", "K"], "POST", "/v1/keys/K/key"),
                    (["devices", "remove", "D"], "DELETE", "/v1/devices/D")]
        for status in (301, 302, 303, 307, 308):
            self.api(script=[{"method": method, "path": path, "status": status,
                              "headers": {"Location": "/v1/jobs/J"}} for _, method, path in commands])
            for args, method, path in commands:
                with self.subTest(status=status, args=args):
                    self.api_server.requests.clear()
                    rc, out, err = self.kyo(*args)
                    self.assertEqual((rc, out, err), (3, "", "Kyo API returned HTTP %d.\n" % status))
                    self.assertEqual(self.sent(), [(method, path)])

    def test_an_error_answer_cut_short_keeps_its_status(self):
        cut = "HTTP/1.1 %s\r\nContent-Length: 500\r\n\r\n{\"error\":"
        self.api(script=[{"path": "/v1/jobs", "raw": cut % "500 Oops", "times": 1},
                         {"path": "/v1/jobs", "raw": cut % "404 Not Found"}])
        self.assertEqual(self.kyo("jobs"), (3, "", "Kyo API returned HTTP 500.\n"))
        self.assertEqual(self.kyo("jobs"), (3, "", "Kyo API returned HTTP 404.\n"))

    def test_ids_that_name_another_path_are_never_sent(self):
        # The network layer folds "." and ".." into the path: DELETE /jobs/..
        # would reach /v1 itself, so such an id stops the command instead.
        self.api()
        cases = [["cancel", ".."], ["job", "."], ["retry", ".."], ["download", ".."], ["diagnostics", ".."],
                 ["keys", "revoke", ".."], ["devices", "remove", "."]]
        for args in cases:
            rc, out, err = self.kyo(*args)
            self.assertEqual((rc, out), (2, ""), args)
            self.assertEqual(err, "An id of \".\" or \"..\" can't be sent to Kyo: in an address it is a step within "
                                  "the path and would name something else. Nothing was sent.\n", args)
        # An empty or blank id would name the list (DELETE /jobs/) or another path.
        cases = [["cancel", ""], ["cancel", " "], ["retry", ""], ["job", "\t"], ["download", ""],
                 ["diagnostics", " "], ["keys", "revoke", ""], ["keys", "reissue", " "], ["keys", "role", "", "owner"],
                 ["devices", "remove", " "], ["devices", "allow", ""], ["sessions", "revoke", ""]]
        for args in cases:
            rc, out, err = self.kyo(*args)
            self.assertEqual((rc, out, err), (2, "", "An empty or blank id can't be sent to Kyo: in an address it "
                                                     "would name something else. Nothing was sent.\n"), args)
        self.assertEqual(self.api_server.requests, [])
        self.api_server.jobs["a..b"] = {"polls": 0}
        rc, out, err = self.kyo("job", "a..b")
        self.assertEqual((rc, self.sent()), (0, [("GET", "/v1/jobs/a..b")]))

    def test_an_id_given_as_an_empty_word_is_refused_where_it_stands_last(self):
        # An empty id typed last is an id all the same: it never turns into
        # "every server" or "no job", nor goes out in a body.
        self.api()
        in_address = ("An empty or blank id can't be sent to Kyo: in an address it would name something else. "
                      "Nothing was sent.\n")
        in_body = "An empty or blank id can't be sent to Kyo. Nothing was sent.\n"
        cases = [(["lanterna", "sync", ""], in_address), (["lanterna", "sync", " "], in_address),
                 (["lanterna", "sync", "", "--json"], in_address), (["invites", "link", ""], in_body),
                 (["invites", "link", " "], in_body), (["support", "request", ""], in_body),
                 (["support", "request", "\t"], in_body)]
        for args, text in cases:
            rc, out, err = self.kyo(*args)
            self.assertEqual((rc, out, err), (2, "", text), args)
        self.assertEqual(self.api_server.requests, [])
        rc, out, err = self.kyo("lanterna", "sync")
        self.assertEqual((rc, out, self.sent()), (0, "Kyo is looking for new videos on every server.\n",
                                                  [("POST", "/v1/lanterna/sync")]))

    def test_download(self):
        self.api(result_headers={"Content-Disposition": "attachment; filename=\"a.srt\"; "
                                                       "filename*=UTF-8''Caf%C3%A9.en.srt"})
        self.api_server.jobs["J"] = {"polls": 0}
        work = os.path.join(self.tmp, "work")
        os.makedirs(work)
        rc, out, err = self.kyo("download", "J", cwd=work)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, os.path.join(work, "Caf\u00e9.en.srt") + "\n")
        rc, out, err = self.kyo("download", "J", cwd=work)
        self.assertEqual(out, os.path.join(work, "Caf\u00e9 (2).en.srt") + "\n")
        target = os.path.join(work, "out.srt")
        with open(target, "w") as f:
            f.write("old")
        rc, out, err = self.kyo("download", "J", "--output", "out.srt", cwd=work)
        self.assertEqual((rc, out, err), (0, target + "\n", ""))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), self.api_server.result_body)
        self.assertEqual(self.sent()[-1], ("GET", "/v1/jobs/J/result"))
        rc, out, err = self.kyo("download", "gone", cwd=work)
        self.assertEqual(rc, 3)
        self.assertEqual(sorted(os.listdir(work)), ["Caf\u00e9 (2).en.srt", "Caf\u00e9.en.srt", "out.srt"])

    def test_tracks(self):
        inspect = {
            "audio_tracks": [
                {"id": 1, "language_name": "English", "language_code": "en", "title": "Main", "codec": "aac",
                 "channels": 6, "channel_layout": "7.1", "default": True},
                {"id": 1234, "language_code": "ja", "title": "T" * 24, "codec": "opus", "channels": 0},
                {"id": 3, "language": "de\x07", "codec": "ac3", "channels": 3, "commentary": True,
                 "audio_description": True}],
            "embedded_tracks": [
                {"id": 7, "language_name": "Portuguese", "language_code": "pt", "title": "Full", "default": True,
                 "forced": True},
                {"id": 8, "language_name": "EN", "language_code": "en", "hearing_impaired": True}],
            "default_audio_track": 1,
        }
        self.api(inspect=inspect)
        work = os.path.join(self.tmp, "work")
        os.makedirs(work)
        with open(os.path.join(work, "movie.mkv"), "wb") as f:
            f.write(b"m")
        rc, out, err = self.kyo("tracks", "movie.mkv", cwd=work)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out.splitlines(), [
            "Audio tracks",
            "  1    English (en)           Main                     aac      5.1        default",
            "  1234 ja                     " + "T" * 24 + " opus                " + "",
            "  3    de                                              ac3      3 channels commentary, audio description",
            "Subtitle tracks",
            "  7    Portuguese (pt)        Full                     default, forced",
            "  8    EN                                              SDH",
            "This file has 3 audio tracks: name one with --audio-track ID, or --audio-track default for track 1 "
            "(the video's default).",
            "It has 2 subtitle tracks: when a job uses one, name it with --subtitle-track ID (or default for the "
            "best match).",
        ])
        self.assertEqual(json.loads(self.api_server.requests[0]["body"]),
                         {"file_path": os.path.join(work, "movie.mkv")})
        rc, out, err = self.kyo("tracks", "elsewhere.mkv", "--json", cwd=work)
        self.assertEqual(json.loads(out), inspect)
        self.assertEqual(json.loads(self.api_server.requests[1]["body"]), {"file_path": "elsewhere.mkv"})
        self.api_server.inspect = {}
        rc, out, err = self.kyo("tracks", "movie.mkv", cwd=work)
        self.assertEqual(out, "Audio tracks\n  This Kyo server doesn't list audio tracks - update it to choose one.\n"
                              "Subtitle tracks\n  none\n")


if __name__ == "__main__":
    main()
