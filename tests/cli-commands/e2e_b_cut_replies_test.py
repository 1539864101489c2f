"""Replies cut short or framed so that their end is unclear, each through a
printing command (status), download --output and submit --wait --output:
none is printed or saved, an --output file already there stays whole, and
the same replies sent whole are taken. The stand-in cuts each reply at a
chosen byte and ends it with an orderly close (FIN) or a reset (SO_LINGER
0), so every run sees the same bytes."""
import json
import os

from commands_common import CommandTestCase, main

SRT = "1\n00:00:01,000 --> 00:00:02,000\nHello\n"
JSON = '{"status":"ok","version":"4.0.18","text":"%s"}' % ("a" * 200)
OLD = b"the result saved before\n"


def head(kind, *fields):
    return "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n%s\r\n" % (kind, "".join(f + "\r\n" for f in fields))


def chunk(data):
    return "%x\r\n%s\r\n" % (len(data), data)


# name -> function of (content type, body) giving (raw reply, reset)
CUT = {
    "chunk cut short": lambda t, b: (head(t, "Transfer-Encoding: chunked") + "%x\r\n" % len(b) + b[:len(b) // 2],
                                     False),
    "chunk cut short, reset": lambda t, b: (head(t, "Transfer-Encoding: chunked") + chunk(b)[:len(b) // 2], True),
    "no last chunk": lambda t, b: (head(t, "Transfer-Encoding: chunked") + chunk(b), False),
    "no CRLF after the last chunk": lambda t, b: (head(t, "Transfer-Encoding: chunked") + chunk(b) + "0\r\n",
                                                  False),
    "trailers not ended": lambda t, b: (head(t, "Transfer-Encoding: chunked") + chunk(b) + "0\r\nX-T: 1\r\n",
                                        False),
    "chunked without any chunk": lambda t, b: (head(t, "Transfer-Encoding: chunked"), False),
    "unframed, reset after half": lambda t, b: (head(t) + b[:len(b) // 2], True),
    "unframed, reset after all": lambda t, b: (head(t) + b, True),
    "shorter than its length": lambda t, b: (head(t, "Content-Length: %d" % (len(b) + 10)) + b, False),
    "length, reset after half": lambda t, b: (head(t, "Content-Length: %d" % len(b)) + b[:len(b) // 2], True),
    "conflicting lengths": lambda t, b: (head(t, "Content-Length: %d" % len(b), "Content-Length: %d" % (len(b) - 4))
                                         + b, False),
    "listed lengths that disagree": lambda t, b: (head(t, "Content-Length: %d, %d" % (len(b), len(b) - 4)) + b,
                                                  False),
    "signed length": lambda t, b: (head(t, "Content-Length: +%d" % len(b)) + b, False),
    "hex length": lambda t, b: (head(t, "Content-Length: 0x%x" % len(b)) + b, False),
    "length and chunks": lambda t, b: (head(t, "Content-Length: %d" % len(b), "Transfer-Encoding: chunked")
                                       + chunk(b) + "0\r\n\r\n", False),
    "gzip, chunked": lambda t, b: (head(t, "Transfer-Encoding: gzip, chunked") + chunk(b) + "0\r\n\r\n", False),
    "xchunked": lambda t, b: (head(t, "Transfer-Encoding: xchunked") + chunk(b) + "0\r\n\r\n", False),
    "folded length": lambda t, b: (head(t, "X-Note: a", " Content-Length: 4", "Content-Length: %d" % len(b)) + b,
                                   False),
    "signed chunk size": lambda t, b: (head(t, "Transfer-Encoding: chunked") + "+" + chunk(b) + "0\r\n\r\n", False),
    "0x chunk size": lambda t, b: (head(t, "Transfer-Encoding: chunked") + "0x" + chunk(b) + "0\r\n\r\n", False),
    "last chunk -0": lambda t, b: (head(t, "Transfer-Encoding: chunked") + chunk(b) + "-0\r\n\r\n", False),
    "empty chunk size": lambda t, b: (head(t, "Transfer-Encoding: chunked") + "\r\n" + chunk(b) + "0\r\n\r\n",
                                      False),
}

# The same replies whole: taken as they are.
WHOLE = {
    "length": lambda t, b: head(t, "Content-Length: %d" % len(b)) + b,
    "equal lengths": lambda t, b: head(t, "Content-Length: %d, %d" % (len(b), len(b))) + b,
    "chunks and trailers": lambda t, b: (head(t, "Transfer-Encoding: chunked") + chunk(b[:7]) + chunk(b[7:])
                                         + "0;x=1\r\nX-T: 1\r\n\r\n"),
    "unframed, orderly close": lambda t, b: head(t) + b,
}


class CutRepliesTest(CommandTestCase):
    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)
        with open(os.path.join(self.work, "movie.mkv"), "wb") as f:
            f.write(b"media")

    def output(self):
        return os.path.join(self.work, "result.srt")

    def run_path(self, path, raw, reset):
        """Runs one command whose key reply is raw; returns (rc, out, err)."""
        if path == "status":
            self.api([{"path": "/v1/health", "raw": raw, "reset": reset}])
            return self.kyo("status", cwd=self.work)
        with open(self.output(), "wb") as f:
            f.write(OLD)
        if path == "download":
            self.api([{"path": "/v1/jobs/J/result", "raw": raw, "reset": reset}])
            self.api_server.jobs["J"] = {"polls": 0}
            return self.kyo("download", "J", "--output", self.output(), cwd=self.work)
        self.api([{"path": "/v1/jobs/job-1/result", "raw": raw, "reset": reset}],
                 job_plan=[{"status": "completed", "progress": 100}])
        return self.kyo("submit", "movie.mkv", "--wait", "--output", self.output(), cwd=self.work)

    def check_refused(self, name, path, raw, reset):
        rc, out, err = self.run_path(path, raw, reset)
        what = "%s through %s: %s" % (name, path, err)
        self.assertEqual(rc, 3, what)
        if path == "status":
            self.assertEqual(out, "", what)
        else:
            with open(self.output(), "rb") as f:
                self.assertEqual(f.read(), OLD, what)
            self.assertEqual(sorted(os.listdir(self.work)), ["movie.mkv", "result.srt"], what)
        self.assertRegex(err, r"(broke off|end is unclear|chunk|folded)", what)

    def test_cut_and_unclear_replies_are_refused_on_every_path(self):
        for name, make in CUT.items():
            for path in ("status", "download", "submit"):
                with self.subTest(name=name, path=path):
                    body = JSON if path == "status" else SRT
                    kind = "application/json" if path == "status" else "application/x-subrip"
                    self.check_refused(name, path, *make(kind, body))

    def test_json_that_stops_early_or_is_empty_is_refused_on_every_path(self):
        cut = JSON[:JSON.index('"version"') + 4]
        replies = {
            "unframed JSON cut short": (head("application/json") + cut, False),
            "chunked JSON cut short": (head("application/json", "Transfer-Encoding: chunked") + chunk(cut)
                                       + "0\r\n\r\n", False),
            "untyped JSON cut short": ("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(cut), cut), False),
            "empty JSON": (head("application/json", "Content-Length: 0"), False),
        }
        for name, (raw, reset) in replies.items():
            for path in ("status", "download", "submit"):
                with self.subTest(name=name, path=path):
                    rc, out, err = self.run_path(path, raw, reset)
                    what = "%s through %s: %s" % (name, path, err)
                    self.assertEqual(rc, 3, what)
                    self.assertRegex(err, "(JSON stops early|empty, though it was to hold JSON)", what)
                    if path == "status":
                        self.assertEqual(out, "", what)
                    else:
                        with open(self.output(), "rb") as f:
                            self.assertEqual(f.read(), OLD, what)

    def test_the_same_replies_whole_are_taken(self):
        for name, make in WHOLE.items():
            for path in ("status", "download", "submit"):
                with self.subTest(name=name, path=path):
                    body = JSON if path == "status" else SRT
                    kind = "application/json" if path == "status" else "application/x-subrip"
                    rc, out, err = self.run_path(path, make(kind, body), False)
                    self.assertEqual(rc, 0, "%s through %s: %s" % (name, path, err))
                    if path == "status":
                        self.assertEqual(json.loads(out), json.loads(JSON))
                    else:
                        with open(self.output(), "rb") as f:
                            self.assertEqual(f.read(), SRT.encode())


if __name__ == "__main__":
    main()
