"""The server information commands and the report of a failed request."""
import json

from e2e_common import AUTH_FAILED, CliTestCase, header, main


class CommandsTest(CliTestCase):
    def run_against(self, script, *args, **kw):
        server = self.server(script)
        return (server,) + self.run_cli(*(list(args) + ["--port", str(server.port)]), **kw)

    def test_paths_and_keys(self):
        self.write_token("k")
        server = self.server([{"status": 200, "body": {"b": [1, {"c": None}], "a": "x"}}])
        for command, path in (("status", "/v1/health"), ("quality", "/v1/quality"), ("languages", "/v1/languages"),
                              ("voices", "/v1/voices"), ("whoami", "/v1/session"), ("WhoAmI", "/v1/session"),
                              ("STATUS", "/v1/health")):
            server.requests.clear()
            rc, out, err = self.run_cli(command, "extra", "words", "--json", "--port", str(server.port))
            self.assertEqual((rc, err), (0, ""), command)
            self.assertEqual(out, '{\n    "a": "x",\n    "b": [\n        1,\n        {\n            "c": null\n'
                                  '        }\n    ]\n}\n')
            self.assertEqual([(r["method"], r["target"]) for r in server.requests], [("GET", path)])
            expected = None if path == "/v1/health" else "Bearer k"
            self.assertEqual(header(server.requests[0], "Authorization"), expected, command)

    def test_status_without_any_key(self):
        server, rc, out, err = self.run_against([{"status": 200, "body": "up"}], "status")
        self.assertEqual((rc, out, err), (0, "up\n", ""))
        self.assertIsNone(header(server.requests[0], "Authorization"))

    def test_reply_bodies_are_made_safe(self):
        _, rc, out, err = self.run_against([{"status": 200, "body": "line\r\n\x1b]0;title\x07red\x1b[31m\u202eok\tend\n"}],
                                           "quality")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "line\n]0;titlered[31mok\tend\n")
        _, rc, out, err = self.run_against(
            [{"status": 200, "body": '{"name":"a\\u009b2J\\u200b\\u202e\\u001b[2Jb","\\u0085k":1}'}], "whoami")
        self.assertEqual(rc, 0)
        self.assertEqual(out, '{\n    "name": "a\\u009b2J\\u200b\\u202e\\u001b[2Jb",\n    "\\u0085k": 1\n}\n')
        self.assertEqual(json.loads(out)["name"], "a\u009b2J\u200b\u202e\u001b[2Jb")
        _, rc, out, err = self.run_against([{"status": 200, "body": ""}], "voices")
        self.assertEqual((rc, out), (0, "\n"))

    def test_failed_requests(self):
        _, rc, out, err = self.run_against([{"status": 401, "body": {"error": "bad key", "hint": "h"}}], "quality")
        self.assertEqual((rc, out, err), (4, "", AUTH_FAILED))
        _, rc, out, err = self.run_against([{"status": 500, "body": ""}], "languages")
        self.assertEqual((rc, out, err), (3, "", "Kyo API returned HTTP 500.\n"))
        body = {"error": "Thing\x1b[31m went\u200b wrong", "hint": "Try\nagain.", "error_code": "x"}
        _, rc, out, err = self.run_against([{"status": 400, "body": body}], "whoami")
        self.assertEqual(rc, 3)
        self.assertEqual(err, "Kyo API returned HTTP 400.\nThing[31m went wrong. Tryagain.\n")
        self.assertEqual(json.loads(out), body)
        _, rc, out, err = self.run_against([{"status": 409, "body": {"error": "Really?", "hint": "Yes."}}], "whoami")
        self.assertEqual(err, "Kyo API returned HTTP 409.\nReally? Yes.\n")
        _, rc, out, err = self.run_against([{"status": 409, "body": {"hint": "only a hint"}}], "whoami")
        self.assertEqual(err, "Kyo API returned HTTP 409.\n")
        self.assertIn("only a hint", out)
        _, rc, out, err = self.run_against([{"status": 503, "body": "down\x1b[2J"}], "status")
        self.assertEqual((rc, out, err), (3, "down[2J\n", "Kyo API returned HTTP 503.\n"))
        rc, out, err = self.run_cli("quality", "--port", "1")
        self.assertEqual((rc, out), (3, ""))
        self.assertRegex(err, r"^Could not reach Kyo at http://127\.0\.0\.1:1/v1\. .+\n"
                              r"Open Kyo, then start the Developer API from the API screen\.\n$")
        self.assertEqual(self.run_against([{"close": True}], "status")[1], 3)

    def test_redirects(self):
        other = self.server([{"status": 200, "body": "other"}])
        server, rc, out, err = self.run_against(
            [{"status": 302, "headers": {"Location": other.url + "/v1/health"}}], "status")
        self.assertEqual((rc, err), (3, "Kyo API returned HTTP 302.\n"))
        self.assertEqual(other.requests, [])
        server, rc, out, err = self.run_against(
            [{"path": "/v1/quality", "status": 301, "headers": {"Location": "/v1/moved"}},
             {"path": "/v1/moved", "status": 200, "body": "moved"}], "quality")
        self.assertEqual((rc, out, err), (0, "moved\n", ""))

    def test_mcp_config_usage_sends_nothing(self):
        server = self.server()
        rc, out, err = self.run_cli("mcp", "--print-config", "vim", "--port", str(server.port))
        self.assertEqual((rc, out, err), (2, "", "kyo-cli mcp: usage: kyo-cli mcp --print-config claude-desktop|claude-code|cursor\n"))
        self.assertEqual(server.requests, [])


if __name__ == "__main__":
    main()
