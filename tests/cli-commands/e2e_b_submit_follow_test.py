"""kyo api submit --wait end to end: following each job, the wait texts,
saving each result under the right free name or to --output."""
import json
import os
import time
import unittest

from commands_common import CommandTestCase, can_unshare, main

SRT = b"1\n00:00:01,000 --> 00:00:02,000\nHello\n"
DONE = {"status": "completed", "progress": 100}


class SubmitFollowTest(CommandTestCase):
    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)
        with open(os.path.join(self.work, "movie.mkv"), "wb") as f:
            f.write(b"media")

    def files(self):
        return sorted(os.listdir(self.work))

    def read(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def submit(self, *args, **kw):
        return self.kyo("submit", "movie.mkv", *args, cwd=self.work, **kw)

    def test_progress_and_save_under_the_header_name(self):
        self.api(job_plan=[{"status": "queued", "progress": 0},
                           {"status": "running", "progress": 42.5, "duration_seconds": 3725.4},
                           {"status": "running", "progress": 99.9, "duration_seconds": 59.9996},
                           dict(DONE, duration_seconds=61, queue_seconds=2, translation_lines_left_out=3,
                                speech_coverage_incomplete=True)],
                 result_headers={"Content-Disposition":
                                 "attachment; filename=\"plain.srt\"; filename*=UTF-8''Caf%C3%A9%20Noir.en.srt"})
        rc, out, err = self.submit("--wait")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, os.path.join(self.work, "Café Noir.en.srt") + "\n")
        self.assertEqual(err, "Job job-1 queued. Waiting for completion...\n"
                              "\rqueued  0%                  "
                              "\rrunning  42%  1:02:05       "
                              "\rrunning  99%  1:00          "
                              "\rcompleted  100%             "
                              "\nCompleted in 1:01 (waited 0:02 in the queue).\n"
                              "A few lines couldn't be translated, so they were left out (3 lines).\n"
                              "Kyo could make subtitles for only part of the speech in this video, so some lines "
                              "are missing.\n")
        self.assertEqual(self.read("Café Noir.en.srt"), SRT)
        self.assertEqual(self.sent(), [("POST", "/v1/subtitles"), ("GET", "/v1/jobs/job-1")] * 1
                         + [("GET", "/v1/jobs/job-1")] * 3 + [("GET", "/v1/jobs/job-1/result")])

    def test_shipped_poll_interval_is_one_second(self):
        self.api(job_plan=[{"status": "running", "progress": 50}] * 2 + [DONE])
        arrivals = []
        self.api_server.on_request = lambda record: arrivals.append((time.monotonic(), record["target"]))
        rc, out, err = self.submit("--wait", KYO_TEST_POLL_SCALE_PERCENT=None)
        self.assertEqual(rc, 0, err)
        # From the submit to each poll: one interval, plus a loopback request.
        times = [t for t, target in arrivals if target in ("/v1/subtitles", "/v1/jobs/job-1")]
        self.assertEqual(len(times), 4)
        gaps = [later - earlier for earlier, later in zip(times, times[1:])]
        self.assertGreaterEqual(min(gaps), 1.0, gaps)
        self.assertLess(min(gaps), 1.5, gaps)

    def test_taken_names_get_numbers_and_server_names_stay_in_this_folder(self):
        self.api(job_plan=[dict(DONE, result_file_name="../../etc/\u009b\u202eMovie.en.srt")])
        for name in ("Movie.en.srt", "Movie (2).en.srt"):
            with open(os.path.join(self.work, name), "wb") as f:
                f.write(b"mine")
        rc, out, err = self.submit("--wait")
        self.assertEqual((rc, out), (0, os.path.join(self.work, "Movie (3).en.srt") + "\n"), err)
        self.assertEqual(self.read("Movie.en.srt"), b"mine")
        self.assertEqual(self.files(), ["Movie (2).en.srt", "Movie (3).en.srt", "Movie.en.srt", "movie.mkv"])
        # No name at all: the job id and an extension guessed from the body.
        self.api_server.job_plan = [DONE]
        self.api_server.result_body = b"\xef\xbb\xbf\n\nWEBVTT\n"
        rc, out, err = self.submit("--wait")
        self.assertEqual((rc, out), (0, os.path.join(self.work, "job-2.vtt") + "\n"), err)

    def test_output_is_replaced_atomically(self):
        self.api(job_plan=[DONE])
        target = os.path.join(self.work, "out.srt")
        with open(target, "wb") as f:
            f.write(b"an older and much longer result" * 100)
        inode = os.stat(target).st_ino
        rc, out, err = self.submit("--wait", "--output", "out.srt")
        self.assertEqual((rc, out), (0, target + "\n"), err)
        self.assertEqual(self.read("out.srt"), SRT)
        self.assertNotEqual(os.stat(target).st_ino, inode)  # a new file moved into place
        self.assertEqual(self.files(), ["movie.mkv", "out.srt"])
        rc, out, err = self.submit("--wait", "--output", "missing/out.srt")
        self.assertEqual((rc, out), (7, ""))
        self.assertEqual(err.splitlines()[-1], "Could not write %s. The folder %s can't be used: No such file or "
                         "directory." % (os.path.join(self.work, "missing/out.srt"), os.path.join(self.work, "missing")))

    @unittest.skipUnless(can_unshare(), "needs a private mount namespace")
    def test_read_only_folder(self):
        self.api(job_plan=[dict(DONE, result_file_name="Movie.en.srt")])
        rc, out, err = self.kyo("submit", os.path.join(self.work, "movie.mkv"), "--wait", cwd=self.work,
                                prefix=self.read_only_bind(self.work, []))
        self.assertEqual((rc, out), (7, ""))
        self.assertEqual(err.splitlines()[-1], "Could not write %s. A new file could not be created in %s: Read-only "
                         "file system." % (os.path.join(self.work, "Movie.en.srt"), self.work))
        self.assertEqual(self.files(), ["movie.mkv"])

    def test_failed_job_and_failed_poll(self):
        self.api(job_plan=[{"status": "failed", "progress": 10, "error": "No audio", "duration_seconds": 5}])
        rc, out, err = self.submit("--wait")
        self.assertEqual(rc, 6)
        self.assertEqual(json.loads(out)["error"], "No audio")
        self.assertTrue(err.endswith("\rfailed  10%                 \nFailed after 0:05.\n"), err)
        # A job that needs a track choice: the job, the track list and how to send it again.
        self.api([{"method": "GET", "path": "/v1/jobs/job-1", "times": 1, "body": "not json"}],
                 job_plan=[{"status": "failed", "error_code": "track_choice_required",
                            "track_choice": {"needed": ["audio"], "audio_tracks": [{"id": 2, "language": "ja"}]}}])
        rc, out, err = self.submit("--wait")
        self.assertEqual(rc, 6)
        self.assertTrue(err.startswith("Job job-1 queued. Waiting for completion...\n\r  0%                        "
                                       "\rfailed  0%                  \n"), err)
        self.assertTrue(err.endswith("Send the job again with --audio-track ID (or default).\n"), err)
        self.assertEqual(json.loads(out[:out.index("\n}\n") + 2])["error_code"], "track_choice_required")
        self.assertEqual([line.rstrip() for line in out[out.index("\n}\n") + 3:].splitlines()],
                         ["Audio tracks", "  2    ja"])
        self.api([{"method": "GET", "status": 404, "body": {"error": "Unknown job"}}])
        rc, out, err = self.submit("--wait")
        self.assertEqual(rc, 3)
        self.assertTrue(err.endswith("Kyo API returned HTTP 404.\nUnknown job.\n"), err)
        self.assertEqual(self.files(), ["movie.mkv"])

    def test_wait_texts_are_shown_once_per_wait(self):
        cloud = {"status": "queued", "stage": "waiting_for_cloud"}
        offline = {"status": "queued", "stage": "waiting_for_connection"}
        other = {"status": "queued", "stage": "queued_locally"}
        keyring = {"status": "queued", "stage": "waiting_for_confirmation",
                   "confirmation_wait": {"reason": "keyring", "state": "waiting"}}
        trying = dict(keyring, confirmation_wait={"reason": "keyring", "state": "trying"})
        self.api(job_plan=[cloud, offline, offline, other, cloud, offline, dict(other, mode_id="fast"),
                           keyring, keyring, trying, keyring, DONE],
                 session={"key_management": False})
        rc, out, err = self.submit("--wait")
        self.assertEqual(rc, 0, err)
        busy = "Kyo Cloud is busy right now."
        no_connection = "Kyo can't reach Kyo Cloud right now."
        self.assertEqual(err.count(busy), 1)
        self.assertEqual(err.count(no_connection), 2)
        self.assertIn("\nKyo Cloud mode standard isn't available right now, so the job uses fast instead.\n", err)
        keyring_text = ("\nThe keyring that keeps your Kyo sign-in on this computer is still locked. Job job-1 starts "
                        "by itself once it's unlocked, or once you confirm it's you in Kyo. Ctrl+C stops following "
                        "it; the job keeps its place.\n")
        self.assertEqual(err.count(keyring_text), 2)
        self.assertEqual(self.sent().count(("GET", "/v1/session")), 1)

    def test_memory_device_and_allowance_waits(self):
        def memory(needed):
            return {"status": "queued", "stage": "local_memory_busy",
                    "memory_wait": {"reason": "free_memory", "needed_gb": needed}}
        device = {"status": "queued", "stage": "waiting_for_device", "job_id": "job-1"}
        resuming = {"status": "queued", "stage": "waiting_for_allowance", "allowance_wait": {"state": "resuming"}}
        signed_out = {"status": "queued", "stage": "waiting_for_allowance", "allowance_wait": {"reason": "signed_out"}}
        # a running poll still in the memory stage keeps the wait explained
        self.api(job_plan=[memory(8), memory(8.04), memory(8.1), dict(memory(8.1), status="running"), memory(8.1),
                           {"status": "running", "stage": "x"}, memory(8.1),
                           device, dict(device, local_failure="No GPU\x1b"), dict(device, local_failure="No GPU."),
                           resuming, resuming, signed_out, signed_out, DONE])
        rc, out, err = self.submit("--wait")
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.count("\nWaiting for free memory"), 3)
        self.assertEqual(err.count("\nWaiting for one of your computers: this server can't run it. No GPU. Job job-1 "
                                   "starts on the first of your computers that takes it. Ctrl+C stops following it; "
                                   "the job keeps its place.\n"), 1)
        self.assertEqual(err.count("\nKyo Cloud has room again. Job job-1 starts after the ones that waited before "
                                   "it.\n"), 1)
        self.assertEqual(err.count("\nThe server isn't connected to its Kyo account any more. Job job-1 starts by "
                                   "itself once the same account is connected again (with another account, retry "
                                   "it). Ctrl+C stops following it; the job keeps its place.\n"), 1)
        self.assertEqual(self.sent().count(("GET", "/v1/session")), 1)

    def test_several_languages(self):
        self.api(job_plans=[[{"status": "failed", "progress": 0}], [dict(DONE, result_file_name="m.de.srt")]])
        rc, out, err = self.submit("--language", "en, DE,en,", "--wait")
        self.assertEqual(rc, 6, err)
        self.assertTrue(out.endswith(os.path.join(self.work, "m.de.srt") + "\n"), out)
        bodies = [self.body_of(r) for r in self.api_server.requests if r["method"] == "POST"]
        self.assertEqual([(b["target_language"], b["languages_together"]) for b in bodies],
                         [("en", ["en", "DE"]), ("DE", ["en", "DE"])])
        rc, out, err = self.submit("--language", "en,de", "--wait", "--output", "x.srt")
        self.assertEqual((rc, out), (2, ""))
        self.assertEqual(err, "--output names one file, and --language asks for subtitles in 2 languages. Leave "
                              "out --output to save each language's subtitles under its own name.\n")

    def test_several_languages_stop_at_the_first_refusal(self):
        self.api([{"method": "POST", "status": 400, "body": {"error": "Unknown language xx"}, "times": 1}])
        rc, out, err = self.submit("--language", "xx,de")
        self.assertEqual((rc, json.loads(out), err),
                         (3, {"error": "Unknown language xx"}, "Kyo API returned HTTP 400.\nUnknown language xx.\n"))
        self.assertEqual(len(self.api_server.requests), 1)
        self.api([{"method": "POST", "status": 400, "body": {"error": "No"}, "times": 1}])
        self.api_server.rules.insert(0, {"method": "POST", "status": 202, "body": {"job_id": "j1"}, "times": 1})
        rc, out, err = self.submit("--language", "en,sr_Latn,x1")
        self.assertEqual(rc, 3)
        self.assertEqual(json.loads(out.split("\n]\n")[0] + "\n]"), [{"job_id": "j1"}])
        self.assertTrue(err.startswith("Submitted before this one:\nKyo API returned HTTP 400.\nNo.\n"), err)
        self.assertEqual([m for m, _ in self.sent()], ["POST", "POST"])
        self.assertEqual(self.body_of(self.api_server.requests[1])["languages_together"], ["en", "sr-Latn"])

    def test_submission_closed_without_answer_is_sent_once(self):
        self.api([{"method": "POST", "close": True}])
        rc, out, err = self.submit("--language", "en,de", "--wait")
        self.assertEqual(rc, 3, err)
        self.assertEqual(self.sent(), [("POST", "/v1/subtitles")])


if __name__ == "__main__":
    main()
