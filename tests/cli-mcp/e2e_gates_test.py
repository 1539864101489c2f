"""kyo-cli mcp's bounds must never stop what frees them: a session of more
requests than may be pending at once, an AI app's cancellation sent while
that many wait, over-long lines while the AI app reads no answers, a reply
of more requests of the listener's own than are remembered, and an AI app
that never drains standard error."""
import json
import os
import subprocess
import threading
import time
import unittest

from mcp_common import KYO_CLI, McpTestCase, call, request

NOBODY = "http://127.0.0.1:9"  # nothing listens: every request is answered offline


class GatesTest(McpTestCase):
    def test_a_session_of_more_requests_than_may_be_pending(self):
        b = self.bridge(KYO_API_URL=NOBODY)
        count = 4096 + 500
        lines = b"".join(json.dumps(request(n, "ping")).encode() + b"\n" for n in range(count))
        threading.Thread(target=lambda: (b.proc.stdin.write(lines), b.proc.stdin.flush()), daemon=True).start()
        ids = set()
        for _ in range(count):
            ids.add(b.recv(timeout=30)["id"])
        self.assertEqual(ids, set(range(count)))
        self.assertEqual(b.close(), 0)

    def test_a_cancellation_gets_past_the_bound_of_requests_pending(self):
        # More tool calls than may be pending wait on a listener held still.
        # The AI app's cancellation of the first, sent after them all, must
        # still be read: the call's connection is closed.
        server = self.listener()
        b = self.bridge(KYO_API_URL=server.base_url)
        lines = b"".join(json.dumps(call(n, "hold")).encode() + b"\n" for n in range(4096 + 200))
        b.proc.stdin.write(lines)
        b.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 0}})
        deadline = time.monotonic() + 30
        while server.held_ended == 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(server.held_ended, 1)
        self.assertTrue(b.no_line(1.0))  # a cancelled request gets no answer

    def test_over_long_lines_wait_while_the_ai_app_reads_no_answers(self):
        # Offline tool lists the AI app does not read put the output behind;
        # then over-long lines are each answered by the bridge itself. Their
        # notices wait like any line, so the bridge stops taking them.
        proc = subprocess.Popen([KYO_CLI, "mcp"], env=self.env(KYO_API_URL=NOBODY), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: (proc.kill(), proc.wait(), proc.stdin.close(), proc.stdout.close()))
        proc.stdin.write(json.dumps(request(0, "tools/list")).encode() + b"\n")
        proc.stdin.flush()
        each = len(proc.stdout.readline())
        # Just enough tool lists to fill the output and the pipe to the AI
        # app, and a few more: those wait in hand, so there is still room
        # for more lines.
        count = ((4 << 20) + (64 << 10)) // each + 20
        lists = b"".join(json.dumps(request(n, "tools/list")).encode() + b"\n" for n in range(1, count + 1))
        proc.stdin.write(lists)
        proc.stdin.flush()
        line = b"[" + b" " * (4 << 20) + b"]\n"
        total = 150
        written = [0]

        def write():
            try:
                for _ in range(total):
                    proc.stdin.write(line)
                    proc.stdin.flush()
                    written[0] += 1
            except (OSError, ValueError):
                pass

        threading.Thread(target=write, daemon=True).start()
        last, deadline = -1, time.monotonic() + 120
        while written[0] != last and written[0] < total and time.monotonic() < deadline:
            last = written[0]
            time.sleep(2)
        self.assertLess(written[0], 100, "the bridge took %d over-long lines with its answers unread" % written[0])

    def test_a_reply_with_too_many_requests_of_the_listener_stops_where_they_overflow(self):
        server = self.listener()
        b = self.bridge(KYO_API_URL=server.base_url)
        b.send(call(1, "ask_array", {"count": 5000}))
        asked = b.recv(timeout=60)
        self.assertIsInstance(asked, list)
        self.assertEqual(len(asked), 4096)
        self.assertTrue(all(m.get("method") == "sampling/createMessage" for m in asked))
        reply = b.recv(timeout=60)
        self.assertEqual(reply["id"], 1)
        self.assert_error(reply, -32603, "Kyo sent more than 4096 requests of its own that the AI app has not answered.",
                          error_code="kyo_too_many_requests")
        self.assertTrue(b.no_line(1.0))

    def test_an_ai_app_that_never_drains_standard_error(self):
        # 200,000 answers to no request each make a note; standard error is
        # never read. The bridge must go on answering, and the notes stay
        # few: the first ones, then a count now and then.
        server = self.listener()
        proc = subprocess.Popen([KYO_CLI, "mcp"], env=self.env(KYO_API_URL=server.base_url), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.cleanups.append(lambda: (proc.kill(), proc.wait(), proc.stdin.close(), proc.stdout.close(),
                                      proc.stderr.close()))
        strays = ["stray-%d" % n for n in range(200000)]
        for message in (call(1, "answer_as", {"ids": strays + [1]}), request(2, "ping")):
            proc.stdin.write(json.dumps(message).encode() + b"\n")
        proc.stdin.flush()
        replies = {}
        for _ in range(2):
            reply = json.loads(proc.stdout.readline())
            replies[reply[0]["id"] if isinstance(reply, list) else reply["id"]] = reply
        self.assertEqual(replies[1][0]["result"]["content"][0]["text"], "as 1")
        self.assertEqual(replies[2]["result"], {})
        proc.stdin.close()
        notes = proc.stderr.read().decode("utf-8", "replace").splitlines()
        self.assertEqual(proc.wait(timeout=15), 0)
        strayNotes = [n for n in notes if "to no request it was sent" in n]
        self.assertLessEqual(len(strayNotes), 10 + 200, strayNotes[-3:])
        self.assertTrue(any("200000 notes like this so far" in n for n in strayNotes), strayNotes[-3:])


if __name__ == "__main__":
    unittest.main()
