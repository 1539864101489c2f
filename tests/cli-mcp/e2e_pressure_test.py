"""kyo-cli mcp held to its bounds from either side: an AI app that writes
without reading, a paused flood with other answers written meanwhile, a
reply of exactly 64 MiB, a batch whose answers would pass 64 MiB, many
large replies at once, a listener that sends more requests of its own than
the bridge keeps, and ids holding a lone surrogate. Nothing here is timed: waits only find the moment
the bridge has stopped taking more."""
import json
import os
import select
import subprocess
import sys
import threading
import time
import unittest

from mcp_common import HERE, KYO_CLI, McpTestCase, call, request

NOBODY = "http://127.0.0.1:9"  # nothing listens: every request is answered offline


def settle(value, every=2.0, limit=120):
    """Waits until value() stops changing (or the limit passes); returns it."""
    deadline = time.monotonic() + limit
    last = value()
    while time.monotonic() < deadline:
        time.sleep(every)
        now = value()
        if now == last:
            return now
        last = now
    return last


class RawBridge:
    """kyo-cli mcp whose standard output is read only when the test says so."""

    def __init__(self, test, url):
        self.proc = subprocess.Popen([KYO_CLI, "mcp"], env=test.env(KYO_API_URL=url), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        test.cleanups.append(self.kill)
        self.fd = self.proc.stdout.fileno()
        self.buffer = b""

    def send(self, message):
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()

    def write_in_background(self, lines):
        """Writes the lines from a thread of its own; returns the count of
        bytes written so far (a one-element list) and an event set at the end."""
        written = [0]
        done = threading.Event()

        def write():
            try:
                for line in lines:
                    self.proc.stdin.write(line)
                    self.proc.stdin.flush()
                    written[0] += len(line)
            except (OSError, ValueError):
                pass
            done.set()

        threading.Thread(target=write, daemon=True).start()
        return written, done

    def take(self, count):
        """Reads exactly `count` bytes of output, whatever lines they cut."""
        while count > 0:
            count -= len(os.read(self.fd, min(count, 1 << 16)))

    def line(self, timeout=60):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError("no line from kyo-cli mcp within %d s" % timeout)
            data = os.read(self.fd, 1 << 20)
            if not data:
                raise EOFError("kyo-cli mcp closed its standard output")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except (OSError, ValueError):
                pass


class PressureTest(McpTestCase):
    def test_input_waits_while_the_ai_app_reads_no_answers(self):
        b = RawBridge(self, NOBODY)
        count = 3000
        lines = [json.dumps(request(n, "tools/list", {"pad": "x" * 1000})).encode() + b"\n" for n in range(count)]
        total = sum(len(line) for line in lines)
        written, done = b.write_in_background(lines)
        # While its answers are not read, the bridge stops taking lines: the
        # writes stall long before all are taken.
        taken = settle(lambda: written[0])
        self.assertLess(taken, total // 2, "the bridge took %d of %d bytes without its answers being read"
                        % (taken, total))
        # Reading the answers lets the rest through, in order.
        self.assertEqual([b.line()["id"] for _ in range(count)], list(range(count)))
        self.assertTrue(done.wait(60))

    def test_input_waits_while_too_many_requests_are_pending(self):
        server = self.listener()
        b = RawBridge(self, server.base_url)
        # Every request waits a minute for its answer; past the bound of
        # requests pending the bridge stops taking lines.
        lines = [json.dumps(request(n, "stand_in/slow", {"seconds": 60})).encode() + b"\n" for n in range(20000)]
        total = sum(len(line) for line in lines)
        written, _ = b.write_in_background(lines)
        taken = settle(lambda: written[0])
        self.assertLess(taken, total // 2, "the bridge took %d of %d bytes with its requests pending" % (taken, total))

    def test_paused_flood_goes_on_after_other_answers_were_written(self):
        server = self.listener()
        b = RawBridge(self, server.base_url)
        b.send(call(1, "flood", {"total": 48 << 20}))
        # The AI app reads nothing: the listener is held back.
        held = settle(lambda: server.flood_sent, every=1.0)
        self.assertLess(held, 48 << 20)
        # It takes part of what waits, so less than the bound waits, and
        # sends a line that the bridge answers itself...
        b.take(3 << 20)
        b.send({"jsonrpc": "2.0", "id": "local", "method": ""})
        # ...then reads on: the flood must go on to its end.
        seen_local = False
        b.buffer = b""
        while True:
            try:
                reply = b.line()
            except ValueError:
                continue  # the rest of the line cut by take()
            if reply.get("id") == "local":
                seen_local = True
                self.assert_error(reply, -32600)
            elif reply.get("id") == 1:
                self.assertEqual(reply["result"]["content"][0]["text"], "flood done")
                break
        self.assertTrue(seen_local)
        self.assertGreaterEqual(server.flood_sent, 48 << 20)

    def test_reply_of_exactly_64_mib_arrives_and_one_byte_more_does_not(self):
        listener = subprocess.Popen([sys.executable, os.path.join(HERE, "standin_listener.py")],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.cleanups.append(lambda: (listener.stdin.close(), listener.wait(), listener.stdout.close()))
        b = self.bridge(KYO_API_URL="http://127.0.0.1:%d" % int(listener.stdout.readline()))
        limit = 64 << 20
        reply = b.ask(call(1, "exact_size", {"size": limit}), timeout=120)
        self.assertEqual(reply["id"], 1)
        self.assertFalse(reply["result"]["isError"])
        self.assertGreater(len(reply["result"]["content"][0]["text"]), limit - 200)
        reply = b.ask(call(2, "exact_size", {"size": limit + 1}), timeout=120)
        self.assertEqual(reply["id"], 2)
        self.assert_error(reply, -32603, "Kyo's answer is larger than 64 MiB.", error_code="kyo_reply_too_large")
        self.assertEqual(b.close(), 0)

    def test_batch_whose_answers_pass_64_mib_gets_an_error_for_each_request(self):
        b = self.bridge(KYO_API_URL=NOBODY)
        small = b.ask([request(n, "tools/list") for n in range(3)] + [{"jsonrpc": "2.0", "method": "n"}])
        self.assertEqual([r["id"] for r in small], [0, 1, 2])
        each = len(json.dumps(small[0], separators=(",", ":")))
        count = (64 << 20) // each + 50
        big = [request(n, "tools/list") for n in range(count)]
        big.insert(5, {"jsonrpc": "2.0", "method": "n"})
        reply = b.ask(big, timeout=300)
        self.assertEqual([r["id"] for r in reply], list(range(count)))
        for r in reply[:3] + reply[-3:]:
            self.assert_error(r, -32603, "The answers to this batch would be larger than 64 MiB, so none was sent.",
                              error_code="batch_answer_too_large")
        self.assertEqual(b.ask(request("after", "ping")), {"id": "after", "jsonrpc": "2.0", "result": {}})
        self.assertEqual(b.close(), 0)

    def test_many_large_replies_at_once_all_arrive_whole(self):
        # Twelve replies in flight at once, together far more than the
        # replies may hold at a time, one of them near the bound of one
        # reply: some wait for others to be written, and every one must
        # still arrive whole (replies that all waited on each other would
        # leave this hanging). All are tool calls, as the stand-in may serve
        # them more slowly than the 15 s of another request; the longest
        # goes first, so the six in flight together pass the budget.
        server = self.listener()
        b = self.bridge(KYO_API_URL=server.base_url)
        size = 16 << 20
        lengths = {n: (60 << 20) if n == 11 else size for n in range(6, 12)}
        b.send(call(11, "big", {"size": lengths[11]}))
        for n in range(6):
            b.send(call(n, "shaped", {"shape": "members", "size": size, "event": n == 5}))
        for n in range(6, 11):
            b.send(call(n, "big", {"size": lengths[n]}))

        def expected(n):
            if n in lengths:
                return (b'{"id":%d,"jsonrpc":"2.0","result":{"content":[{"text":"' % n + b"x" * lengths[n]
                        + b'","type":"text"}],"isError":false}}\n')
            members = b",".join(b'"k%08d":0' % k for k in range(1, size // 14 + 1))
            return b'{"id":%d,"jsonrpc":"2.0","result":{' % n + members + b"}}\n"

        arrived = {}
        for _ in range(12):
            line = b.lines.get(timeout=300)
            self.assertIsNotNone(line, "kyo-cli mcp closed its standard output")
            msg_id = int(line[6:line.index(b",")])
            arrived[msg_id] = line == expected(msg_id)
            b.raw_lines.clear()
        self.assertEqual(arrived, {n: True for n in range(12)})
        self.assertEqual(b.ask(request("after", "ping")), {"id": "after", "jsonrpc": "2.0", "result": {}})
        self.assertEqual(b.close(), 0)

    def test_requests_of_the_listener_past_the_bound_end_their_reply_with_an_error(self):
        server = self.listener()
        b = self.bridge(KYO_API_URL=server.base_url)
        b.send(call(1, "ask_flood", {"count": 5000}))
        asked = 0
        while True:
            reply = b.recv(timeout=60)
            if "method" not in reply:
                break
            asked += 1
        self.assertEqual(asked, 4096)
        self.assertEqual(reply["id"], 1)
        self.assert_error(reply, -32603, "Kyo sent more than 4096 requests of its own that the AI app has not answered.",
                          error_code="kyo_too_many_requests")
        # That reply has ended: its requests make room for the next ones.
        b.send(call(2, "ask_flood", {"count": 10}))
        self.assertEqual([b.recv()["method"] for _ in range(10)], ["sampling/createMessage"] * 10)
        self.assertEqual(b.recv()["result"]["content"][0]["text"], "asked")
        self.assertEqual(b.ask(request(3, "ping")), {"id": 3, "jsonrpc": "2.0", "result": {}})
        self.assertEqual(b.close(), 0)

    def test_ids_with_a_lone_surrogate_come_back_as_they_came(self):
        lone = "a\ud800"
        server = self.listener()
        relayed = self.bridge(KYO_API_URL=server.base_url)
        offline = self.bridge(KYO_API_URL=NOBODY)
        cases = [
            (relayed, call(lone, "no_id")),  # the bridge puts the id in
            (relayed, call(lone, "accepted")),  # the bridge's own error
            (offline, request(lone, "tools/list")),
            (offline, call(lone, "get_kyo_status")),
            (offline, [request(lone, "ping"), request(1, "ping")]),
        ]
        for bridge, message in cases:
            reply = bridge.ask(message)
            self.assertEqual((reply[0] if isinstance(reply, list) else reply)["id"], lone, message)
            self.assertIn(b'"id":"a\\ud800"', bridge.raw_lines[-1])
        self.assertEqual(relayed.close(), 0)
        self.assertEqual(offline.close(), 0)


if __name__ == "__main__":
    unittest.main()
