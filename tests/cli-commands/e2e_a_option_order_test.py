"""Options before the FILE or id: each command skips its own options and
their values when it picks its positional words, so a value is never sent as
an id or read as the file."""
import json
import os

from commands_common import CommandTestCase, main

UNKNOWN = "Unknown or incomplete command.\n"


class OptionOrderTest(CommandTestCase):
    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)
        self.movie = os.path.join(self.work, "movie.mkv")
        with open(self.movie, "wb") as f:
            f.write(b"media")

    def test_options_before_the_positional_words(self):
        self.api(inspect={"audio_tracks": [{"id": 1}, {"id": 2}], "embedded_tracks": []})
        self.api_server.jobs["J"] = {"polls": 0}
        self.api_server.keys["K"] = {"id": "K", "key": "kyo_K", "label": "Ana", "role": "member"}
        url = self.api_server.url
        port = str(self.api_server.port)
        # (words, requests as (method, target), body of the last request)
        cases = [
            (["submit", "--language", "en", "movie.mkv"], [("POST", "/v1/subtitles")],
             {"file_path": self.movie, "format": "srt", "target_language": "en"}),
            (["submit", "--url", url, "--format", "vtt", "--quality", "best", "--model", "m", "--coverage", "c",
              "--task", "t", "--voice", "v", "--target", "local", "--run-on", "server", "--subtitle-track", "2",
              "--subtitle-language", "en", "--audio-track", "default", "--output", "out.srt", "movie.mkv"],
             [("POST", "/v1/subtitles")],
             {"file_path": self.movie, "format": "vtt", "quality": "best", "coverage": "c", "task": "t",
              "voice": "v", "target": "local", "run_on": "server", "audio_track": "default",
              "subtitle_source": "embedded", "embedded_track_id": 2, "subtitle_source_language": "en"}),
            (["submit", "--audio-track", "2", "movie.mkv"],
             [("POST", "/v1/subtitles/inspect"), ("POST", "/v1/subtitles")],
             {"file_path": self.movie, "format": "srt", "audio_track_id": 2}),
            (["submit", "--audio-language", "ja", "--json", "movie.mkv"],
             [("POST", "/v1/subtitles/inspect"), ("POST", "/v1/subtitles")],
             {"file_path": self.movie, "format": "srt", "audio_language": "ja"}),
            (["job", "--url", url, "J"], [("GET", "/v1/jobs/J")], None),
            (["job", "--port", port, "J"], [("GET", "/v1/jobs/J")], None),
            (["cancel", "--url", url, "J"], [("DELETE", "/v1/jobs/J")], None),
            (["retry", "--url", url, "J"], [("POST", "/v1/jobs/J/retry")], None),
            (["choose", "--audio-track", "2", "J"], [("POST", "/v1/jobs/J/tracks")], {"audio_track": 2}),
            (["choose", "--subtitle-file", "3", "--url", url, "J"], [("POST", "/v1/jobs/J/subtitle-file")],
             {"subtitle_file": 3}),
            (["download", "--output", "J.srt", "J"], [("GET", "/v1/jobs/J/result")], None),
            (["tracks", "--url", url, "movie.mkv"], [("POST", "/v1/subtitles/inspect")],
             {"file_path": self.movie}),
            # A value that is the same text as the id stays the value.
            (["download", "--output", "J", "J"], [("GET", "/v1/jobs/J/result")], None),
            (["keys", "reissue", "--url", url, "K"], [("POST", "/v1/keys/K/key")], None),
            (["keys", "--url", url, "revoke", "K"], [("DELETE", "/v1/keys/K")], None),
            (["keys", "create", "--role", "owner", "Bo"], [("POST", "/v1/keys")], {"label": "Bo", "role": "owner"}),
            (["keys", "create", "--folders", "everywhere", "--json", "Cy"], [("POST", "/v1/keys")],
             {"label": "Cy", "role": "member", "browse_scope": "everywhere"}),
            (["keys", "create", "--favorites", "a1", "Di"], [("POST", "/v1/keys")],
             {"label": "Di", "role": "member", "browse_scope": "favorites", "favorite_ids": ["a1"]}),
            (["devices", "--url", url, "remove", "D"], [("DELETE", "/v1/devices/D")], None),
            (["devices", "add", "--url", url, "10.0.0.5"], [("POST", "/v1/devices")], {"address": "10.0.0.5"}),
            (["devices", "allow", "--always", "--port", port, "R"], [("POST", "/v1/devices/requests/R")],
             {"allow": True, "always": True}),
        ]
        for args, requests, body in cases:
            self.api_server.requests.clear()
            rc, out, err = self.kyo(*args, cwd=self.work)
            self.assertEqual((rc, err), (0, ""), args)
            self.assertEqual(self.sent(), requests, args)
            if body is not None:
                self.assertEqual(self.body_of(self.api_server.requests[-1]), body, args)
        self.assertEqual(sorted(os.listdir(self.work)), ["J", "J.srt", "movie.mkv"])

    def test_option_words_are_never_ids(self):
        # Without a positional word a command is incomplete, whatever option
        # words (known or not) it was given.
        self.api()
        keys_usage = "Usage: kyo api keys ["
        devices_usage = "Usage: kyo api devices ["
        cases = [
            (["submit", "--language", "en"], UNKNOWN),
            (["submit", "--output", "movie.mkv"], UNKNOWN),
            (["job", "--url", self.api_server.url], UNKNOWN),
            (["job", "--odd"], UNKNOWN),
            (["cancel", "--odd"], UNKNOWN),
            (["download", "--output", "J"], UNKNOWN),
            (["keys", "revoke", "--url", self.api_server.url], keys_usage),
            (["keys", "create", "--role", "owner"], keys_usage),
            (["devices", "remove", "--url", self.api_server.url], devices_usage),
        ]
        for args, start in cases:
            rc, out, err = self.kyo(*args, cwd=self.work)
            self.assertEqual(rc, 2, args)
            self.assertTrue(err.startswith(start), (args, err))
        self.assertEqual(self.api_server.requests, [])


if __name__ == "__main__":
    main()
