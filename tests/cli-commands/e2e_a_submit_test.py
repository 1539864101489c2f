"""kyo api submit: the file and option checks, the request body, the audio
track check, language lists, refusals, and one POST per send."""
import json
import os

from commands_common import CommandTestCase, error, main


class SubmitTest(CommandTestCase):
    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(os.path.join(self.work, "folder"))
        self.movie = os.path.join(self.work, "movie.mkv")
        with open(self.movie, "wb") as f:
            f.write(b"media")

    def submit(self, *args, **kw):
        return self.kyo("submit", "movie.mkv", *args, cwd=self.work, **kw)

    def posted(self):
        return [json.loads(r["body"]) for r in self.api_server.requests
                if (r["method"], r["target"]) == ("POST", "/v1/subtitles")]

    def test_plain_submit_sends_path_and_format(self):
        self.api()
        rc, out, err = self.submit()
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.posted(), [{"file_path": self.movie, "format": "srt"}])
        self.assertEqual(json.loads(out), {"job_id": "job-1", "mode_id": "standard", "status": "queued"})

    def test_options_make_the_body(self):
        self.api(inspect={"audio_tracks": [{"id": 1}, {"id": 2}]})
        cases = [
            (["--quality", "best", "--model", "pebble"], {"quality": "best"}),
            (["--model", "pebble"], {"quality": "pebble"}),
            (["--format", "vtt", "--coverage", "extended", "--task", "audiobook", "--voice", "v1"],
             {"format": "vtt", "coverage": "extended", "task": "audiobook", "voice": "v1"}),
            (["--target", " CLOUD ", "--run-on", "Devices"], {"target": "cloud", "run_on": "devices"}),
            (["--subtitle-track", "3"], {"subtitle_source": "embedded", "embedded_track_id": 3}),
            (["--subtitle-track", "3", "--language", "de"], {"subtitle_track": 3, "target_language": "de"}),
            (["--subtitle-track", "3", "--language", "Auto"], {"subtitle_source": "embedded", "embedded_track_id": 3,
                                                             "target_language": "Auto"}),
            (["--subtitle-track", "None", "--subtitle-language", " en "],
             {"subtitle_track": "none", "subtitle_source_language": "en"}),
            (["--audio-track", "2"], {"audio_track_id": 2}),
            (["--audio-track", "default", "--audio-language", " ja "], {"audio_track": "default",
                                                                       "audio_language": "ja"}),
            (["--audio-track", "ask"], {"audio_track": "ask"}),
            (["--language", "en,"], {"target_language": "en,"}),
            (["--language", "en, EN ,ja", "--output", "x.srt"], None),
        ]
        for args, members in cases:
            self.api_server.requests.clear()
            rc, out, err = self.submit(*args)
            self.assertEqual((rc, err), (0, ""), args)
            posted = self.posted()
            if members is None:
                self.assertEqual([p["target_language"] for p in posted], ["en", "ja"], args)
                self.assertEqual([p["languages_together"] for p in posted], [["en", "ja"]] * 2, args)
                continue
            expected = {"file_path": self.movie, "format": "srt"}
            expected.update(members)
            self.assertEqual(posted, [expected], args)
            asked = [r["target"] for r in self.api_server.requests if r["target"] == "/v1/subtitles/inspect"]
            self.assertEqual(len(asked), 1 if "--audio-track" in args and "ask" not in args else 0, args)

    def test_checks_send_nothing(self):
        self.api()
        cases = [
            (["nothing.mkv"], "Input file not found: %s\n" % os.path.join(self.work, "nothing.mkv")),
            (["folder"], "Input file not found: %s\n" % os.path.join(self.work, "folder")),
            (["movie.mkv", "--target"], "--target must be local or cloud.\n"),
            (["movie.mkv", "--run-on", "here"], "--run-on must be server, auto or devices.\n"),
            (["movie.mkv", "--audio-track", "none"],
             "--audio-track needs a track id from `kyo api tracks FILE`, default or ask.\n"),
            (["movie.mkv", "--audio-track", "2", "--audio-language", "ja"],
             "Use --audio-track ID or --audio-language, not both (--audio-language with --audio-track default "
             "or ask is fine).\n"),
            (["movie.mkv", "--audio-language", "--wait"],
             "--audio-language needs language codes, for example ja or ja,en.\n"),
            (["movie.mkv", "--subtitle-track", "first"],
             "--subtitle-track needs a track id from `kyo api tracks FILE`, default, ask or none.\n"),
            (["movie.mkv", "--subtitle-language", " "],
             "--subtitle-language needs language codes, for example en or en,ja.\n"),
            (["movie.mkv", "--language", "en,ja", "--wait", "--output", "x.srt"],
             "--output names one file, and --language asks for subtitles in 2 languages. Leave out --output to "
             "save each language's subtitles under its own name.\n"),
        ]
        for args, message in cases:
            rc, out, err = self.kyo("submit", *args, cwd=self.work)
            self.assertEqual((rc, out, err), (2, "", message), args)
        self.assertEqual(self.api_server.requests, [])
        rc, out, err = self.kyo("submit", cwd=self.work)
        self.assertEqual(rc, 2)
        self.assertTrue(err.startswith("Unknown or incomplete command.\n"))

    def test_audio_track_check(self):
        self.api(inspect={"audio_tracks": [{"id": 1}, {"id": 2}]})
        rc, out, err = self.submit("--audio-track", "7")
        self.assertEqual((rc, out), (2, ""))
        self.assertEqual(err, "Audio track 7 isn't in this file. Run `kyo api tracks %s` to list its audio "
                              "tracks.\n" % self.movie)
        self.assertEqual(self.sent(), [("POST", "/v1/subtitles/inspect")])
        self.assertEqual(json.loads(self.api_server.requests[0]["body"]), {"file_path": self.movie})
        self.api_server.inspect = {"embedded_tracks": []}
        rc, out, err = self.submit("--audio-language", "ja")
        self.assertEqual((rc, err), (2, "This Kyo server can't choose an audio track yet - update it, or leave out "
                                        "--audio-track and --audio-language.\n"))
        self.api(script=[{"path": "/v1/subtitles/inspect", "status": 401}])
        rc, out, err = self.submit("--audio-track", "1")
        self.assertEqual((rc, out), (4, ""))
        self.assertEqual(self.sent(), [("POST", "/v1/subtitles/inspect")])

    def test_refusals(self):
        not_media = error(415, "This is a subtitle file", "subtitle_file_not_media")
        self.api(script=[dict(not_media, path="/v1/subtitles", times=1)])
        rc, out, err = self.submit()
        self.assertEqual(rc, 3)
        self.assertEqual(err, "This is a subtitle file. kyo api submit makes subtitles from a video or audio file, so "
                              "give it the video. To translate this subtitle, use Translate in the dashboard or in "
                              "the Kyo app.\n")
        self.assertEqual(json.loads(out), not_media["body"])
        self.api(script=[dict(error(422, "Nope", "subtitle_file_not_media"), path="/v1/subtitles")])
        rc, out, err = self.submit()
        self.assertEqual((rc, err), (3, "Kyo API returned HTTP 422.\nNope.\n"))
        self.api(script=[{"path": "/v1/subtitles", "status": 202, "body": {"status": "queued"}}])
        rc, out, err = self.submit("--wait")
        self.assertEqual((rc, out, err), (3, "", "Kyo accepted the request but did not return a job id.\n"))

    def test_a_closed_connection_sends_the_job_once(self):
        self.api(script=[{"path": "/v1/subtitles", "close": True}])
        rc, out, err = self.submit("--wait")
        self.assertEqual((rc, out), (3, ""))
        self.assertTrue(err.startswith("Could not reach Kyo at %s/v1. " % self.api_server.url), err)
        self.assertEqual(self.sent(), [("POST", "/v1/subtitles")])


if __name__ == "__main__":
    main()
