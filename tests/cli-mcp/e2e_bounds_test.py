"""kyo-cli mcp against a listener that sends at loopback speed: replies that
never end get their error (also when input ends meanwhile), a flood of
events holds the listener back while the AI app does not read, and a large
answer of many small objects arrives whole while other requests are
answered."""
import json
import os
import subprocess
import sys
import time
import unittest

from mcp_common import HERE, KYO_CLI, McpTestCase, call, request


class BoundsTest(McpTestCase):
    def start(self):
        """A bridge and a stand-in listener in a process of its own, so that
        it sends at full speed whatever this process does."""
        listener = subprocess.Popen([sys.executable, os.path.join(HERE, "standin_listener.py")],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.cleanups.append(lambda: (listener.stdin.close(), listener.wait(), listener.stdout.close()))
        port = int(listener.stdout.readline())
        return self.bridge(KYO_API_URL="http://127.0.0.1:%d" % port)

    def test_endless_replies_at_full_speed_get_their_error(self):
        for tool in ("endless_json", "endless_line"):
            b = self.start()
            b.send(call(1, tool, {"fast": True}))
            reply = b.recv(timeout=60)
            if tool == "endless_line":
                self.assertEqual(reply["method"], "notifications/progress")
                reply = b.recv(timeout=60)
            self.assertEqual(reply["id"], 1, tool)
            self.assert_error(reply, -32603, "Kyo's answer is larger than 64 MiB.", error_code="kyo_reply_too_large")
            self.assertEqual(b.ask(request(2, "ping")), {"id": 2, "jsonrpc": "2.0", "result": {}})
            self.assertEqual(b.close(), 0)

    def test_input_ending_during_an_endless_reply_still_gets_the_answer(self):
        # The stand-in holds its endless reply 1 MiB short of the bound until
        # input has ended, so what is left to read within the grace is the
        # same small amount however fast the machine is.
        for tool in ("endless_json", "endless_line"):
            server = self.listener()
            b = self.bridge(KYO_API_URL=server.base_url)
            b.send(call(1, tool, {"fast": True, "gate_at": (64 << 20) - (1 << 20)}))
            self.assertTrue(server.at_gate.wait(120), tool)
            b.proc.stdin.close()
            time.sleep(0.5)  # the end of input reaches the bridge first
            server.gate.set()
            self.assertEqual(b.proc.wait(timeout=30), 0)
            time.sleep(0.1)
            replies = [json.loads(line) for line in b.raw_lines]
            answers = [r for r in replies if "id" in r]
            self.assertEqual(len(answers), 1, (tool, replies[:3]))
            self.assert_error(answers[0], -32603, error_code="kyo_reply_too_large")

    def test_flood_of_events_waits_for_the_ai_app(self):
        self.server = self.listener()
        # An AI app that reads only when the test says so.
        proc = subprocess.Popen([KYO_CLI, "mcp"], env=self.env(KYO_API_URL=self.server.base_url),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: (proc.kill(), proc.wait(), proc.stdin.close(), proc.stdout.close()))
        proc.stdin.write(json.dumps(call(1, "flood", {"total": 2 << 30})).encode() + b"\n")
        proc.stdin.flush()
        # Nothing is read for a while: the listener must be held back well
        # before it has sent everything.
        time.sleep(6)
        held = self.server.flood_sent
        self.assertLess(held, 40 << 20, held)
        self.assertIsNone(proc.poll())
        # Reading again lets the stream go on.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.server.flood_sent < held + (64 << 20):
            for _ in range(10000):
                self.assertEqual(json.loads(proc.stdout.readline())["method"], "notifications/progress")
        self.assertGreater(self.server.flood_sent, held + (64 << 20))

    def test_answer_of_many_small_objects_arrives_whole(self):
        b = self.start()
        count = 400000
        b.send(call(1, "many_objects", {"count": count}))
        b.send(request(2, "ping"))
        replies = {}
        for _ in range(2):
            reply = b.recv(timeout=60)
            replies[reply["id"]] = reply
        items = replies[1]["result"]["structuredContent"]["items"]
        self.assertEqual(len(items), count)
        self.assertEqual(items[0], {"a": 1})
        self.assertEqual(items[-1], {"a": 1})
        self.assertEqual(replies[2]["result"], {})
        self.assertEqual(b.close(), 0)


if __name__ == "__main__":
    unittest.main()
