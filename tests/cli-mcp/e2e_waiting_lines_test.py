"""A request's time limit counts from when its line was read, wherever it
waits: lines the reader holds back while the requests pending are at their
bound end within their limit too; only the time a line waits for the AI app
to read the answers before it does not count."""
import json
import subprocess
import time
import unittest

from mcp_common import KYO_CLI, McpTestCase, request

LIMIT = 15  # seconds, for every request but a tool call
SLACK = 6
PENDING_BOUND = 4096


class WaitingLinesTest(McpTestCase):
    def test_lines_held_behind_the_pending_bound_end_within_their_limit(self):
        # The listener holds every request it gets, so the bridge's requests
        # pending reach their bound and the 100 lines after them and a ping
        # wait in the reader. Each of those must end within its limit from
        # when it was written, not from when it was handled: whether the
        # requests ahead end at the same time (requests, and 100 more held
        # behind them) or long after (tool calls, whose limit is 200 s).
        # A batch holding a tool call has the limit of a tool call: held
        # behind requests as long as theirs, it still has most of its limit
        # left and is relayed (only the lane of requests is full).
        hold = lambda msg_id: b'{"jsonrpc":"2.0","id":%s,"method":"stand_in/hold"}\n' % msg_id
        ping = lambda msg_id: b'{"jsonrpc":"2.0","id":%s,"method":"ping"}\n' % msg_id
        call = lambda msg_id: b'{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"hold"}}\n' % msg_id
        batch = b'[{"jsonrpc":"2.0","id":"batch","method":"tools/call","params":{"name":"echo"}}]\n'
        # what the listener holds, what waits behind it, and the batch
        cases = {"requests": (hold, hold, True), "tool calls": (call, ping, False)}
        for name, (held, after, with_batch) in cases.items():
            with self.subTest(held=name):
                server = self.listener()
                b = self.bridge(KYO_API_URL=server.base_url)
                b.proc.stdin.write(b"".join(held(b"%d" % n) for n in range(1, PENDING_BOUND + 1)))
                b.proc.stdin.write(b"".join(after(b'"p%d"' % n) for n in range(100)))
                if with_batch:
                    b.proc.stdin.write(batch)
                b.proc.stdin.flush()
                time.sleep(1)  # the bound is reached; the rest waits in the reader
                b.send(request("ping", "ping"))
                written = time.monotonic()
                behind = {"p%d" % n for n in range(100)} | {"ping"} | ({"batch"} if with_batch else set())
                seen = {}
                while behind - set(seen) and time.monotonic() - written < LIMIT + 2 * SLACK:
                    try:
                        reply = b.recv(timeout=1)
                    except Exception:
                        continue
                    if isinstance(reply, list):
                        self.assertEqual(reply, [{"id": "batch", "jsonrpc": "2.0", "result": {"echo": "tools/call"}}])
                        reply = reply[0]
                    seen.setdefault(reply["id"], []).append(time.monotonic() - written)
                self.assertEqual(behind - set(seen), set(), "no answer within %d s" % (LIMIT + 2 * SLACK))
                late = {msg_id: times[0] for msg_id, times in seen.items() if times[0] > LIMIT + SLACK}
                self.assertEqual(late, {})
                self.assertEqual({len(times) for times in seen.values()}, {1})
                b.kill()
                server.stop()


    def test_a_line_waiting_for_the_ai_app_to_read_keeps_its_limit(self):
        # The AI app reads nothing while an 8 MiB answer waits for it, so
        # the ping it writes then is not handled: that wait is the AI app's,
        # not the listener's. Read later, the ping gets the listener's
        # answer, not a time-out.
        server = self.listener()
        proc = subprocess.Popen([KYO_CLI, "mcp"], env=self.env(KYO_API_URL=server.base_url),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: (proc.kill(), proc.wait(), proc.stdin.close(), proc.stdout.close()))
        proc.stdin.write(json.dumps(request(1, "stand_in/big", {"size": 8 << 20})).encode() + b"\n")
        proc.stdin.flush()
        time.sleep(2)  # the answer waits for the AI app
        proc.stdin.write(json.dumps(request(2, "ping")).encode() + b"\n")
        proc.stdin.flush()
        time.sleep(LIMIT + SLACK)
        replies = {}
        for _ in range(2):
            reply = json.loads(proc.stdout.readline())
            replies[reply["id"]] = reply
        self.assertEqual(len(replies[1].get("result", {}).get("text", "")), 8 << 20, replies[1].get("error"))
        self.assertEqual(replies[2], {"id": 2, "jsonrpc": "2.0", "result": {}})


if __name__ == "__main__":
    unittest.main()
