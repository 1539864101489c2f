"""Requests whose replies kyo-cli mcp holds back: the time limit of one held
back while the AI app is behind on reading runs again once the AI app has
read; the limit of one that waits for the memory budget never stops; a body
that ends with its connection, closed while held back, arrives whole; and a
request that ends while it waits in its lane leaves nothing behind."""
import json
import os
import queue
import socket
import subprocess
import threading
import time
import unittest

import e2e_answers_test as answers
from mcp_common import KYO_CLI, McpTestCase, call, request

LIMIT = 15  # seconds, for every request but a tool call
SLACK = 6


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS for %d" % pid)


class HeldRepliesTest(McpTestCase):
    def answers(self, b, ids, timeout):
        """Reads lines until every id in ids has its answer, or timeout
        seconds pass; returns {id: reply}."""
        deadline = time.monotonic() + timeout
        got = {}
        while set(ids) - set(got) and time.monotonic() < deadline:
            try:
                reply = b.recv(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                break
            if "id" in reply and "method" not in reply:
                self.assertNotIn(reply["id"], got, reply)
                got[reply["id"]] = reply
        return got

    def test_the_limit_runs_again_once_the_ai_app_has_read(self):
        # A stream of comments, never answered, is held back while the AI
        # app reads nothing after an 8 MiB answer; its limit stands still
        # meanwhile. Once the AI app has read, the limit runs on and the
        # request ends with its time-out.
        server = self.listener()
        proc = subprocess.Popen([KYO_CLI, "mcp"], env=self.env(KYO_API_URL=server.base_url),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: (proc.kill(), proc.wait(), proc.stdin.close(), proc.stdout.close()))
        lines = queue.Queue()
        reading = threading.Event()

        def read_out():
            reading.wait()
            for line in proc.stdout:
                lines.put(json.loads(line))

        threading.Thread(target=read_out, daemon=True).start()
        start = time.monotonic()
        for message in (request(1, "stand_in/comments"),
                        request(2, "stand_in/slow", {"seconds": 1, "size": 8 << 20})):
            proc.stdin.write(json.dumps(message).encode() + b"\n")
        proc.stdin.flush()
        behind = 4  # seconds the AI app reads nothing
        time.sleep(behind)
        reading.set()
        replies = {}
        deadline = start + LIMIT + behind + SLACK
        while len(replies) < 2 and time.monotonic() < deadline:
            try:
                reply = lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                break
            replies[reply["id"]] = reply
        self.assertEqual(len(replies.get(2, {}).get("result", {}).get("text", "")), 8 << 20, replies.get(2, {}).get("error"))
        self.assertIn(1, replies, "the held-back request got no answer once the AI app had read (answered: %s)"
                      % sorted(replies))
        self.assert_error(replies[1], -32603, "Kyo didn't answer within 15 seconds.", error_code="kyo_timeout")

    def test_the_limit_runs_while_a_reply_waits_for_the_budget(self):
        # Two tool calls hold an event of 63 MiB each, unfinished for as
        # long as the test runs; a request's 32 MiB reply after them waits
        # for the budget, which nothing frees. Its limit runs meanwhile.
        server = self.listener()
        self.cleanups.append(server.gate.set)
        b = self.bridge(KYO_API_URL=server.base_url)
        b.send(call(1, "dropped_event", {"size": 63 << 20}))
        b.send(call(2, "dropped_event", {"size": 63 << 20}))
        deadline = time.monotonic() + 60
        # Sent, and held by the bridge.
        while (server.gated < 2 or rss_mib(b.proc.pid) < 126) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(server.gated, 2)
        self.assertGreaterEqual(rss_mib(b.proc.pid), 126)
        b.send(request(3, "stand_in/big", {"size": 32 << 20}))
        got = self.answers(b, [3], LIMIT + SLACK)
        self.assertIn(3, got, "the request waiting for the budget got no answer within its limit")
        self.assert_error(got[3], -32603, "Kyo didn't answer within 15 seconds.", error_code="kyo_timeout")

    def test_a_body_until_the_close_held_back_arrives_whole(self):
        # An answer of 8 MiB the AI app does not read yet puts the output
        # behind; then a reply with neither length nor chunks comes and its
        # connection closes while the bridge holds it back: more than the
        # 1 MiB read ahead waits. Its end is the close, so the rest is read
        # once the AI app reads, and the answer arrives whole.
        first_read = threading.Event()
        closed = threading.Event()
        size = (1 << 20) + (30 << 10)

        def respond(conn, head, body):
            message = json.loads(body)
            if message["method"] == "stand_in/big":
                data = json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": {"text": "x" * (8 << 20)}}).encode()
                conn.sendall(answers.http_reply(200, data, length=len(data)))
                try:
                    conn.recv(1)  # the bridge has read it all and closed
                except OSError:
                    pass
                first_read.set()
                return
            first_read.wait(30)
            time.sleep(0.2)
            data = b'{"id":%d,"jsonrpc":"2.0","result":{"text":"%s"}}' % (message["id"], b"x" * size)
            conn.sendall(answers.http_reply(200, data))
            conn.shutdown(socket.SHUT_WR)
            closed.set()

        server = answers.RawListener(respond=respond)
        self.cleanups.append(server.stop)
        proc = subprocess.Popen([KYO_CLI, "mcp"], env=self.env(KYO_API_URL=server.base_url),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: (proc.kill(), proc.wait(), proc.stdin.close(), proc.stdout.close()))
        for message in (request(1, "stand_in/big"), request(2, "stand_in/until_close")):
            proc.stdin.write(json.dumps(message).encode() + b"\n")
        proc.stdin.flush()
        self.assertTrue(closed.wait(30))
        time.sleep(0.5)  # the bridge sees the close
        replies = {}
        for _ in range(2):
            reply = json.loads(proc.stdout.readline())
            replies[reply["id"]] = reply
        self.assertEqual(len(replies[1].get("result", {}).get("text", "")), 8 << 20, replies[1].get("error"))
        self.assertEqual(len(replies[2].get("result", {}).get("text", "")), size, replies[2].get("error"))

    def test_a_request_that_ends_in_its_lanes_queue_is_let_go(self):
        # Six calls the listener holds fill the tool calls' lane; 200 calls
        # of 1 MiB each wait behind them and are cancelled there. Each one
        # cancelled is let go: the bridge holds no more than a few of them.
        # ("localhost" is reached without a probe, so each call is in the
        # queue before its cancellation is read.)
        server = self.listener()
        b = self.bridge(KYO_API_URL="http://localhost:%d" % server.port)
        for msg_id in range(1, 7):
            b.send(call(msg_id, "hold"))
        pad = "x" * (1 << 20)
        count = 200
        for msg_id in range(100, 100 + count):
            b.send(call(msg_id, "echo", {"pad": pad}))
            b.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": msg_id}})
        # Answered after every line before it has been handled.
        reply = b.ask(request("last", "ping"), timeout=LIMIT)
        self.assertEqual(reply.get("result"), {}, reply)
        held = rss_mib(b.proc.pid)
        self.assertLess(held, count / 2, "%d MiB held after %d cancelled calls of 1 MiB" % (held, count))
        self.assertTrue(b.no_line(0.5))


if __name__ == "__main__":
    unittest.main()
