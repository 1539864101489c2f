"""kyo api support against the stand-in, with terminal conversations on a
pseudo-terminal and the proof files of the local server."""
import json
import os

from commands_common import CommandTestCase, KYO_CLI, main, run_in_terminal

USAGE = "Usage: kyo api support [status | request [JOB_ID] | approve | end] [--json]\n"
OFFER = "Ask Kyo support for remote help with this server.\n"
WAITING = {"state": "awaiting_approval", "staff_name": "Sam\u202e", "ticket_ref": "T-9", "available": True}


class SupportTest(CommandTestCase):
    def local(self, port=None):
        """Makes the stand-in the local server this profile records, with its
        proof files; returns the support folder."""
        server = self.api_server
        self.write_ini("[devapi]\nport=%d\n" % (port or server.port))
        folder = os.path.join(self.profile, "data", "Kyo", "Kyo", "support")
        os.makedirs(folder, exist_ok=True)
        for name, proof in (("request-proof", b"  request-secret\n"), ("approval-proof", b"approval-secret" + b"x" * 300)):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(proof)
        return folder

    def terminal(self, *args, typed=b""):
        env = self.env(KYO_API_KEY="k", KYO_TEST_POLL_SCALE_PERCENT="0")
        return run_in_terminal([KYO_CLI, "--url", self.api_server.url] + list(args), env, self.tmp, typed)

    def test_status_end_and_usage(self):
        self.api(support={"state": "active", "staff_name": "Sam", "connected_seconds": 125})
        for words in ([], ["STATUS"]):
            rc, out, err = self.kyo("support", *words)
            self.assertEqual((rc, out, err), (0, "Sam from Kyo support is connected (2 min). End it with: kyo-cli "
                                                 "support end\n", ""))
        rc, out, err = self.kyo("support", "end", "--json")
        self.assertEqual((rc, json.loads(out)["state"]), (0, "ended"))
        for words in (["request", "12", "34"], ["approve", "x"], ["open"]):
            self.assertEqual(self.kyo("support", *words), (2, "", USAGE))
        self.assertEqual(self.sent(), [("GET", "/v1/support/session")] * 2 + [("DELETE", "/v1/support/session")])
        self.api([{"status": 404, "body": {"error": "Not found"}}])
        self.assertEqual(self.kyo("support")[::2], (3, "This Kyo server doesn't offer remote help. It needs a current "
                                                      "kyo-server (the Docker image), with KYO_SUPPORT_SESSIONS not set "
                                                      "to 0.\n"))

    def test_request_from_a_script(self):
        server = self.api(support_plan=[{"state": "creating"}] * 20)
        self.local()
        rc, out, err = self.kyo("support", "request", "job 7")
        self.assertEqual((rc, out), (0, "Asking Kyo support for remote help.\n"))
        self.assertEqual(self.body_of(server.requests[0]), {"job_id": "job 7"})
        self.assertEqual(self.sent(), [("POST", "/v1/support/session")] + [("GET", "/v1/support/session")] * 15)

    def test_request_on_the_servers_terminal(self):
        server = self.api(support_plan=[{"state": "idle", "available": True}, {"state": "pending", "code": "C1"}])
        self.local()
        rc, out, err = self.terminal("support", "request", typed=b"maybe\ny\n")
        self.assertEqual(rc, 0, out + err)
        self.assertIn(OFFER, out)
        self.assertEqual(out.count("Send the request? Type yes or no: "), 2)
        self.assertTrue(out.endswith("Waiting for Kyo support to connect. Give them this code: C1\n"), out)
        self.assertEqual([m + " " + t for m, t in self.sent()],
                         ["GET /v1/support/session", "POST /v1/support/session/request-proof",
                          "POST /v1/support/session", "GET /v1/support/session"])
        self.assertEqual(self.body_of(server.requests[2]), {"request_proof": "request-secret"})

    def test_request_elsewhere_sends_no_proof(self):
        server = self.api(support_plan=[{"state": "idle", "available": True}, {"state": "pending"}])
        self.local(port=1)  # the profile's local server is on another port
        rc, out, err = self.terminal("support", "request", "--json", typed=b"")
        self.assertEqual(rc, 0, out + err)
        self.assertIn("This terminal can't read the server's own files", err)
        self.assertEqual(self.sent(), [("GET", "/v1/support/session"), ("POST", "/v1/support/session"),
                                       ("GET", "/v1/support/session")])
        self.assertEqual(self.body_of(server.requests[1]), {})
        self.assertNotIn(b"secret", b"".join(r["body"] for r in server.requests))

    def test_declined_request_and_end_of_input(self):
        self.api(support={"state": "failed", "available": True})
        self.local()
        rc, out, err = self.terminal("support", "request", typed=b" No \n")
        self.assertEqual(rc, 0)
        self.assertTrue(out.endswith("No request was sent.\n"), out)
        rc, out, err = self.terminal("support", "request", typed=b"\x04")
        self.assertEqual(rc, 2)
        self.assertTrue(out.endswith("Send the request? Type yes or no: \n"), out)
        self.assertEqual(self.sent(), [("GET", "/v1/support/session")] * 2)

    def test_approve(self):
        server = self.api(support_plan=[{"state": "pending"}, {"state": "creating"}, WAITING])
        self.local()
        rc, out, err = self.terminal("support", "approve", typed=b"yes\n")
        self.assertEqual(rc, 0, out + err)
        self.assertIn("Waiting for Kyo support to connect.\nThis waits until they connect. Press Ctrl+C to stop "
                      "waiting; the request stays open.\nSam from Kyo support wants to connect to this server "
                      "(support reference T-9).\nOnce you let them in, they can:\n", out)
        self.assertTrue(out.endswith("Sam from Kyo support can connect now. End remote help at any time with: kyo-cli "
                                     "support end\n"), out)
        self.assertEqual(out.count("This waits until they connect."), 1)
        self.assertEqual(self.body_of(server.requests[-1]),
                         {"proof": "approval-secret" + "x" * 241, "staff_name": "Sam\u202e"})

    def test_approve_refusals(self):
        server = self.api(support=WAITING)
        rc, out, err = self.kyo("support", "approve")
        self.assertEqual((rc, err), (2, "Approve remote help in an interactive terminal on the server itself (for "
                                        "Docker: docker exec -it CONTAINER kyo-cli support approve). It never approves "
                                        "from a script or a pipe.\n"))
        self.assertEqual(server.requests, [])
        self.local(port=1)
        for typed in (b"y\n", b"n\n"):
            rc, out, err = self.terminal("support", "approve", typed=typed)
            self.assertEqual(rc, 2, out + err)
            self.assertIn("is not the address and port this profile records for it", err)
        self.assertEqual(self.sent(), [])
        self.local()
        os.remove(os.path.join(self.profile, "data", "Kyo", "Kyo", "support", "approval-proof"))
        rc, out, err = self.terminal("support", "approve", typed=b"y\n")
        self.assertEqual((rc, err), (3, "Run this on the server itself, as the user kyo-server runs as (in Docker: "
                                        "docker exec -it CONTAINER kyo-cli support approve): only the server's own "
                                        "files can let Kyo support in.\n"))
        rc, out, err = self.terminal("support", "approve", typed=b"n\n")
        self.assertEqual(rc, 0)
        self.assertTrue(out.endswith("Kyo support was not let in.\n"), out)
        self.assertEqual(self.sent()[-1], ("DELETE", "/v1/support/session"))
        server.support = {"state": "active", "staff_name": "Sam"}
        rc, out, err = self.terminal("support", "approve")
        self.assertEqual((rc, err), (3, "Nothing to approve. Sam from Kyo support is connected. End it with: kyo-cli "
                                        "support end\n"))
        self.assertNotIn(b"secret", b"".join(r["body"] for r in server.requests))


if __name__ == "__main__":
    main()
