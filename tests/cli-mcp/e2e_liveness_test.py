"""Every request kyo-cli mcp reads ends, answered or with one error, within
its time limit, whatever the listener does: a listener held still, one that
trickles a byte now and then under a large announced length, streams kept
open with comments only and requests queued behind them, replies waiting for
the memory budget, a tool call that takes longer than another request may,
an AI app that stops reading, and notifications whose streams stay open."""
import json
import subprocess
import time
import unittest

from mcp_common import KYO_CLI, McpTestCase, call, request

LIMIT = 15  # seconds, for every request but a tool call
SLACK = 6


class LivenessTest(McpTestCase):
    def answers(self, b, ids, timeout):
        """Reads lines until every id in ids has its answer, or timeout
        seconds pass; returns {id: [(reply, seconds after start)]}."""
        start = time.monotonic()
        got = {}
        while set(ids) - set(got) and time.monotonic() - start < timeout:
            try:
                reply = b.recv(timeout=max(0.1, timeout - (time.monotonic() - start)))
            except Exception:
                break
            if "id" in reply and "method" not in reply:
                got.setdefault(reply["id"], []).append((reply, time.monotonic() - start))
        return got

    def test_every_request_ends_within_its_limit_whatever_the_listener_does(self):
        server = self.listener()
        b = self.bridge(KYO_API_URL=server.base_url)
        # Six requests fill the lane and are never answered: one gets
        # nothing at all, one a byte every 2 s of an announced 64 MiB, four
        # an event stream of comments only. Two more wait in the lane's
        # queue behind them. A tool call meanwhile takes longer than those
        # may, and less than a tool call may.
        held = {1: request(1, "stand_in/hold"), 2: request(2, "stand_in/trickle"),
                3: request(3, "stand_in/comments"), 4: request(4, "stand_in/comments"),
                5: request(5, "stand_in/comments"), 6: request(6, "stand_in/comments")}
        queued = {7: request(7, "ping"), 8: request(8, "initialize", {"protocolVersion": "2025-06-18"})}
        for message in list(held.values()) + list(queued.values()) + [call(9, "slow", {"seconds": LIMIT + 2})]:
            b.send(message)
        got = self.answers(b, range(1, 10), LIMIT + 2 + SLACK)
        for msg_id in held:
            self.assertIn(msg_id, got, "request %d got no answer within %d s" % (msg_id, LIMIT + SLACK))
            reply, seconds = got[msg_id][0]
            self.assert_error(reply, -32603, "Kyo didn't answer within 15 seconds.", error_code="kyo_timeout")
            self.assertLess(seconds, LIMIT + SLACK)
        for msg_id in queued:
            # Its limit runs from when it was read: whether the listener
            # answers it just as the lane frees or not, it ends in time.
            self.assertIn(msg_id, got, "queued request %d got no answer within %d s" % (msg_id, LIMIT + SLACK))
            self.assertLess(got[msg_id][0][1], LIMIT + SLACK)
        self.assertIn(9, got, "the tool call got no answer")
        self.assertEqual(got[9][0][0]["result"]["content"][0]["text"], "slow done", got[9][0][0])
        self.assertTrue(b.no_line(1.0))
        self.assertEqual({msg_id: len(replies) for msg_id, replies in got.items()}, {n: 1 for n in range(1, 10)})

    def test_announced_lengths_hold_back_no_other_reply(self):
        # Three tool calls' replies announce 64 MiB each, more than the
        # replies may hold together, and trickle. What they announce is not
        # yet held: a 24 MiB reply beside them arrives whole, in its limit.
        server = self.listener()
        b = self.bridge(KYO_API_URL=server.base_url)
        for msg_id in (1, 2, 3):
            b.send(call(msg_id, "trickle", {"length": 64 << 20}))
        time.sleep(1)
        b.send(request(4, "stand_in/big", {"size": 24 << 20}))
        got = self.answers(b, [4], LIMIT + SLACK)
        self.assertIn(4, got)
        reply, seconds = got[4][0]
        self.assertEqual(len(reply.get("result", {}).get("text", "")), 24 << 20, reply.get("error"))
        self.assertLess(seconds, LIMIT)

    def test_replies_waiting_for_the_budget_go_on_when_an_event_is_dropped(self):
        # Two tool calls each hold an event of 63 MiB, so two 8 MiB replies
        # after them wait for the budget. The events turn out to be no
        # JSON-RPC message and are dropped: what they held is free, and the
        # waiting replies must read on, though nothing else ends.
        server = self.listener()
        b = self.bridge(KYO_API_URL=server.base_url)
        b.send(call(1, "dropped_event", {"size": 63 << 20}))
        b.send(call(2, "dropped_event", {"size": 63 << 20}))
        deadline = time.monotonic() + 60
        while server.gated < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(server.gated, 2)
        time.sleep(1.5)  # the bridge reads what was sent
        b.send(request(3, "stand_in/big", {"size": 8 << 20}))
        b.send(request(4, "stand_in/big", {"size": 8 << 20}))
        time.sleep(1.5)  # they read until the budget stops them
        server.gate.set()
        got = self.answers(b, [3, 4], LIMIT + SLACK)
        for msg_id in (3, 4):
            self.assertIn(msg_id, got)
            reply = got[msg_id][0][0]
            self.assertEqual(len(reply.get("result", {}).get("text", "")), 8 << 20, reply.get("error"))

    def test_time_the_ai_app_takes_to_read_is_not_counted(self):
        # The first answer fills the output past its bound while the AI app
        # reads nothing; the second arrives 2 s later and is held back in
        # the bridge. It is held longer than a request's limit, and must
        # still arrive whole.
        server = self.listener()
        proc = subprocess.Popen([KYO_CLI, "mcp"], env=self.env(KYO_API_URL=server.base_url),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: (proc.kill(), proc.wait(), proc.stdin.close(), proc.stdout.close()))
        size = 8 << 20
        for message in (request(1, "stand_in/slow", {"seconds": 2, "size": size}),
                        request(2, "stand_in/big", {"size": size})):
            proc.stdin.write(json.dumps(message).encode() + b"\n")
        proc.stdin.flush()
        time.sleep(LIMIT + SLACK)
        replies = {}
        for _ in range(2):
            reply = json.loads(proc.stdout.readline())
            replies[reply["id"]] = reply
        for msg_id in (1, 2):
            self.assertEqual(len(replies[msg_id].get("result", {}).get("text", "")), size, replies[msg_id].get("error"))

    def test_notifications_whose_streams_stay_open_hold_no_place(self):
        # A stream with nothing after its headers, and one of comments: a
        # notification is done once the status is in, so more of them than
        # the lane holds leave room for the request after them.
        for mode in ("silent", True):
            server = self.listener(hold_notifications=mode)
            b = self.bridge(KYO_API_URL=server.base_url)
            for _ in range(8):
                b.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
            reply = b.ask(request(1, "tools/list"), timeout=LIMIT + SLACK)
            self.assertEqual(reply.get("result", {}).get("tools", [{}])[0].get("name"), "echo", (mode, reply))
            self.assertEqual(b.close(), 0)


if __name__ == "__main__":
    unittest.main()
