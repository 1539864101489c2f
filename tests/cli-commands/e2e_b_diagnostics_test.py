"""kyo api diagnostics and kyo api speed-test against the stand-in."""
from commands_common import CommandTestCase, error, header, main

NO_DIAGNOSTICS = ("This Kyo server doesn't have diagnostics or the connection test. They need a current "
                  "kyo-server (the Docker image).\n")


class DiagnosticsTest(CommandTestCase):
    def test_paths_and_lines(self):
        self.api(diagnostics={"text": "Kyo 4.0\n\n   \nGPU:\x1b[31m none\r\n\u202eend  "},
                 job_diagnostics={"a/b": {"text": "job a/b"}})
        rc, out, err = self.kyo("diagnostics")
        self.assertEqual((rc, out, err), (0, "Kyo 4.0\n\n\nGPU:[31m none\nend\n", ""))
        rc, out, err = self.kyo("diagnostics", "a/b")
        self.assertEqual((rc, out, err), (0, "job a/b\n", ""))
        rc, out, _ = self.kyo("diagnostics", "--json")
        self.assertEqual(rc, 0)
        self.assertIn('"text": "Kyo 4.0', out)
        self.assertEqual(self.sent(), [("GET", "/v1/diagnostics"), ("GET", "/v1/jobs/a%2Fb/diagnostics"),
                                       ("GET", "/v1/diagnostics")])
        self.assertEqual({header(r, "Authorization") for r in self.api_server.requests}, {"Bearer k"})

    def test_refusals(self):
        self.api([{"path": "/v1/jobs/old/diagnostics", "status": 404, "body": {"error": "Not found"}},
                  {"path": "/v1/diagnostics", "status": 404, "body": {"error": "Not found"}, "times": 1}])
        rc, out, err = self.kyo("diagnostics", "one", "two")
        self.assertEqual((rc, out, err), (2, "", "Usage: kyo api diagnostics [JOB_ID]\n"))
        rc, out, err = self.kyo("diagnostics", "gone")
        self.assertEqual((rc, err), (3, "Unknown job gone. Run `kyo api jobs` to list them.\n"))
        rc, out, err = self.kyo("diagnostics", "old")
        self.assertEqual((rc, err), (3, "This Kyo server can't copy a job's diagnostics yet. Update it to the "
                                        "current kyo-server (or Kyo app), then try again.\n"))
        rc, out, err = self.kyo("diagnostics")
        self.assertEqual((rc, out, err), (3, "", NO_DIAGNOSTICS))
        self.assertEqual(len(self.api_server.requests), 3)


RESULT = {
    "running": False, "last": {}, "tested_text": "Tested just now.",
    "figures": {"download": {"text": "80 Mbit/s", "lower_bound": True}, "upload": {"note": "skipped"},
                "latency": {}},
    "summary": {"lines": ["Fine for\x1b Kyo."]},
    "services": [{"label": "Cloud", "state": "offline", "host": "cloud.example"},
                 {"label": "Auth", "state": "ok", "host": "auth.example"},
                 {"label": "Odd", "state": "weird", "host": "x"}],
}
RESULT_VIEW = ("Download: 80 Mbit/s or faster\nUpload:   skipped\nLatency:  Not measured\nTested just now.\n"
               "\nWhat this means for Kyo:\n  Fine for Kyo.\n"
               "\nKyo's services from this server:\n  Cloud: Offline (cloud.example)\n  Auth: Reachable\n")


class SpeedTestTest(CommandTestCase):
    def test_status_never_tested_and_stop_idle(self):
        self.api()
        rc, out, err = self.kyo("speed-test", "--status")
        self.assertEqual((rc, out, err), (0, "Not tested yet.\n", ""))
        rc, out, err = self.kyo("speed-test", "--stop")
        self.assertEqual((rc, out, err), (0, "No connection test is running.\n", ""))
        self.assertEqual(self.sent(), [("GET", "/v1/connection-test?refresh=1"), ("GET", "/v1/connection-test")])

    def test_start_follow_and_result(self):
        self.api(speed_plan=[{"running": True, "progress_text": "Download 12.5 Mbit/s so far"},
                             {"running": True, "progress_text": "Upload"},
                             {"running": True, "progress_text": ""},
                             dict(RESULT, services_checking=True),
                             dict(RESULT, last_message="Done.")])
        rc, out, err = self.kyo("speed-test")
        self.assertEqual((rc, out), (0, RESULT_VIEW))
        self.assertEqual(err, "Testing this server's connection to Kyo (up to about 25 MB, a minute at most).\n"
                              "\rStarting\rDownload 12.5 Mbit/s so far\rUpload                     "
                              "\rTesting\r       \rDone.\n")
        self.assertEqual([m for m, _ in self.sent()], ["GET", "POST", "GET", "GET", "GET", "GET", "GET"])
        self.assertEqual(self.api_server.requests[1]["body"], b"{}")

    def test_following_a_test_that_fails(self):
        self.api(speed={"running": True},
                 speed_plan=[{"running": True, "progress_text": "Latency"}, dict(RESULT, last_message="It failed.", last_message_kind="error")])
        rc, out, err = self.kyo("speed-test")
        self.assertEqual((rc, out), (6, RESULT_VIEW))
        self.assertEqual(err, "Following the connection test that is running.\n\rLatency\r       \rIt failed.\n")
        self.assertNotIn("POST", [m for m, _ in self.sent()])
        # Shown later with --status, a failed test is no failure of the run.
        rc, out, err = self.kyo("speed-test", "--status")
        self.assertEqual((rc, out, err), (0, RESULT_VIEW, ""))

    def test_services_checking_stops_after_ten_polls(self):
        self.api(speed=dict(RESULT, services_checking=True))
        rc, out, _ = self.kyo("speed-test", "--status")
        self.assertEqual((rc, out), (0, RESULT_VIEW))
        self.assertEqual(len(self.api_server.requests), 11)

    def test_refused_starts(self):
        test = {"running": False}
        self.api([{"method": "POST", "status": 429, "body": error(429, "Too soon.", "too_soon", test=test)["body"],
                   "times": 1},
                  {"method": "POST", "status": 429, "body": {"error": "Too soon.", "error_code": "too_soon"}}])
        rc, out, err = self.kyo("speed-test", "--json")
        self.assertEqual((rc, out, err), (6, '{\n    "running": false\n}\n', "Too soon.\n"))
        rc, out, err = self.kyo("speed-test")
        self.assertEqual((rc, err), (3, "Too soon.\n"))

    def test_stop_and_failed_poll(self):
        self.api(speed={"running": True, "progress_text": "Upload"})
        rc, out, err = self.kyo("speed-test", "--stop")
        self.assertEqual((rc, out), (0, "Stopped the connection test. What it measured so far is kept.\n"))
        self.assertEqual(self.sent()[-1], ("DELETE", "/v1/connection-test"))
        self.api([{"method": "GET", "times": 1, "status": 200, "body": {"running": True, "progress_text": "Up"}},
                  {"method": "GET", "status": 500, "body": {"error": "Broken"}}])
        rc, out, err = self.kyo("speed-test")
        self.assertEqual((rc, err), (3, "Following the connection test that is running.\n\rUp\nBroken.\n"))


if __name__ == "__main__":
    main()
