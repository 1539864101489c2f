"""A request's time limit counts from when its line was read, wherever it
waits: lines the reader holds back while the requests pending are at their
bound end within their limit too."""
import time
import unittest

from mcp_common import McpTestCase, request

LIMIT = 15  # seconds, for every request but a tool call
SLACK = 6
PENDING_BOUND = 4096


class WaitingLinesTest(McpTestCase):
    def test_lines_held_behind_the_pending_bound_end_within_their_limit(self):
        # The listener holds every request it gets; the bridge's requests
        # pending reach their bound, so the 100 lines after them and a ping
        # wait in the reader. Each line, the ping too, must end within its
        # limit from when it was written, not from when it was handled.
        server = self.listener()
        b = self.bridge(KYO_API_URL=server.base_url)
        held = PENDING_BOUND + 100
        lines = b"".join(b'{"jsonrpc":"2.0","id":%d,"method":"stand_in/hold"}\n' % n for n in range(1, held + 1))
        b.proc.stdin.write(lines)
        b.proc.stdin.flush()
        time.sleep(1)  # the bound is reached; the rest waits in the reader
        b.send(request("ping", "ping"))
        written = time.monotonic()
        seen = {}
        while len(seen) < held + 1 and time.monotonic() - written < LIMIT + 2 * SLACK:
            try:
                reply = b.recv(timeout=1)
            except Exception:
                continue
            seen.setdefault(reply["id"], []).append(time.monotonic() - written)
        self.assertIn("ping", seen, "the ping got no answer within %d s" % (LIMIT + 2 * SLACK))
        self.assertLess(seen["ping"][0], LIMIT + SLACK)
        late = {msg_id: times[0] for msg_id, times in seen.items() if times[0] > LIMIT + SLACK}
        self.assertEqual(late, {})
        self.assertEqual(len(seen), held + 1)
        self.assertEqual({len(times) for times in seen.values()}, {1})


if __name__ == "__main__":
    unittest.main()
