"""Replies that do not arrive whole, or are too large, are failed requests."""
import os

from e2e_common import CliTestCase, main

CUT = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"status\":"
BROKEN_CHUNKS = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n{\"status\""
# Whole chunks whose JSON stops early (no Content-Type, like BROKEN_CHUNKS)
CUT_IN_WHOLE_CHUNKS = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{\"status\"\r\n0\r\n\r\n"


SRT = "1\n00:00:01,000 --> 00:00:02,000\nHello\n"
OLD = b"the result saved before\n"
SRT_HEAD = "HTTP/1.1 200 OK\r\nContent-Type: application/x-subrip\r\n"
SRT_CHUNKED = SRT_HEAD + "Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n" % (len(SRT), SRT)


class CutShortTest(CliTestCase):
    def download(self, raw, end):
        """Runs download --output over an old file, the result's reply raw
        and ended as end names; (rc, out, err, url, the file's bytes, the
        folder's names)."""
        server = self.server([{"path": "/v1/jobs/J/result", "raw": raw, "end": end}])
        work = os.path.join(self.tmp, "work")
        os.makedirs(work, exist_ok=True)
        target = os.path.join(work, "out.srt")
        with open(target, "wb") as f:
            f.write(OLD)
        rc, out, err = self.run_cli("download", "J", "--output", target, "--url", server.url, cwd=work,
                                    KYO_API_KEY="k")
        with open(target, "rb") as f:
            kept = f.read()
        return rc, out, err, server.url, kept, sorted(os.listdir(work))

    def test_a_result_cut_at_its_end_leaves_the_output_file_alone(self):
        cut = [
            ("the last chunk's line, then a close", SRT_CHUNKED + "0\r\n", "fin"),
            ("the last chunk's line, then a reset", SRT_CHUNKED + "0\r\n", "reset"),
            ("one byte short of its length", SRT_HEAD + "Content-Length: %d\r\n\r\n%s" % (len(SRT) + 1, SRT), "fin"),
        ]
        for name, raw, end in cut:
            with self.subTest(name):
                rc, out, err, url, kept, names = self.download(raw, end)
                self.assertEqual((rc, out, kept, names), (3, "", OLD, ["out.srt"]), err)
                self.assertRegex(err, r"^Kyo at %s/v1 sent a reply that kyo-cli could not use\. The reply broke off "
                                      r"before all of it arrived \(the connection (closed|was reset) before the "
                                      r"reply ended\)\.\n$" % url)
        # The same replies whole replace it.
        for name, raw in (("chunks", SRT_CHUNKED + "0\r\n\r\n"),
                          ("length", SRT_HEAD + "Content-Length: %d\r\n\r\n%s" % (len(SRT), SRT))):
            with self.subTest(name):
                rc, out, err, url, kept, names = self.download(raw, "fin")
                self.assertEqual((rc, err, kept, names), (0, "", SRT.encode(), ["out.srt"]))

    def test_status_of_a_reply_cut_short(self):
        for raw in (CUT, BROKEN_CHUNKS, CUT_IN_WHOLE_CHUNKS):
            server = self.server([{"raw": raw}])
            rc, out, err = self.run_cli("status", "--url", server.url)
            self.assertEqual((rc, out), (3, ""))
            self.assertTrue(err.startswith("Kyo at %s/v1 sent a reply that kyo-cli could not use. The reply broke "
                                           "off" % server.url), err)
            self.assertNotIn("API screen", err)

    def test_a_reply_kyo_cli_cannot_use_says_what_was_wrong(self):
        # The server answered: the message names what was wrong with the
        # reply, and does not send the user to start the Developer API.
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        cases = [
            ("HTTP/1.1 200 " + "x" * 70000, "The reply's head is longer than 65536 bytes."),
            (head + "X-Note: " + "a" * 70000 + "\r\n\r\n{}", "The reply's head is longer than 65536 bytes."),
            (head + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd",
             "The reply came compressed (gzip), which kyo-cli did not ask for."),
            (head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
             "The reply holds an unreadable chunk size."),
            (head + "Content-Length : 2\r\n\r\n{}", "The reply holds a header line without a name."),
            (head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
             "The reply's end is unclear: its Content-Length is not one decimal number."),
            (head + "Content-Length: 8\r\n\r\n{\"a\":[1,", "The reply broke off before all of it arrived (its JSON "
             "stops early)."),
            ("SSH-2.0-OpenSSH_9.2\r\n\r\n", "The reply is not HTTP."),
        ]
        for raw, reason in cases:
            with self.subTest(reason=reason):
                server = self.server([{"raw": raw}])
                rc, out, err = self.run_cli("status", "--url", server.url)
                self.assertEqual((rc, out), (3, ""))
                self.assertEqual(err, "Kyo at %s/v1 sent a reply that kyo-cli could not use. %s\n"
                                 % (server.url, reason))
        # Nothing listening keeps its advice.
        rc, out, err = self.run_cli("status", "--url", "http://127.0.0.1:1")
        self.assertEqual(rc, 3)
        self.assertTrue(err.endswith("\nOpen Kyo, then start the Developer API from the API screen.\n"), err)

    def test_login_does_not_store_a_key_after_a_reply_cut_short(self):
        server = self.server([{"path": "/v1/health", "status": 200, "body": {"ok": True}}, {"raw": CUT}])
        rc, out, err = self.run_cli("login", "new-key", "--url", server.url)
        self.assertEqual(rc, 3, err)
        self.assertFalse(os.path.exists(self.token_path()))

    def test_an_endless_reply_is_refused(self):
        server = self.server([{"endless": True}])
        rc, out, err = self.run_cli("jobs", "--url", server.url, KYO_API_KEY="k")
        self.assertEqual((rc, out), (3, ""))
        self.assertEqual(err, "Kyo at %s/v1 sent a reply larger than 64 MiB, so kyo-cli stopped reading it and "
                              "did not use it.\n" % server.url)


if __name__ == "__main__":
    main()
