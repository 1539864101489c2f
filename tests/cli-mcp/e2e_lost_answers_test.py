"""Answers that must not get lost between kyo-cli mcp and a listener: a
listener whose idle time-out closes a kept-alive connection just as the next
request arrives, an AI app that stops reading for longer than a request's
time-out, and event streams that a listener keeps open on notifications."""
import json
import subprocess
import time
import unittest

from mcp_common import KYO_CLI, McpTestCase, call, request


class LostAnswersTest(McpTestCase):
    def unread_bridge(self, server, messages):
        # A bridge sent the messages at once by an AI app that reads nothing
        # until the test does.
        proc = subprocess.Popen([KYO_CLI, "mcp"], env=self.env(KYO_API_URL=server.base_url),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: (proc.kill(), proc.wait(), proc.stdin.close(), proc.stdout.close()))
        for message in messages:
            proc.stdin.write(json.dumps(message).encode() + b"\n")
        proc.stdin.flush()
        return proc

    def test_idle_close_of_a_kept_alive_connection_loses_no_request(self):
        # Every request after the first would go out on a connection that
        # the listener closes unread. Every request gets a connection of its
        # own and reaches the listener exactly once.
        server = self.listener(close_reused=True)
        b = self.bridge(KYO_API_URL=server.base_url)
        msg_id = 0
        for round_number in range(3):
            for message in (request(0, "initialize", {"protocolVersion": "2025-06-18"}), request(0, "tools/list"),
                            request(0, "ping"), call(0, "echo", {"round": round_number}),
                            call(0, "echo", {"round": round_number, "again": True})):
                msg_id += 1
                message["id"] = msg_id
                reply = b.ask(message)
                self.assertEqual(reply["id"], msg_id)
                self.assertIn("result", reply, reply)
            b.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        self.assertEqual(b.close(), 0)
        self.assertEqual(server.closed_unread, 0)  # no request went out on a kept-alive connection
        calls = [r["body"]["id"] for r in server.requests if r["body"].get("method") == "tools/call"]
        self.assertEqual(sorted(calls), sorted(set(calls)))
        self.assertEqual(len(calls), 6)
        ids = [r["body"]["id"] for r in server.requests if "id" in r["body"]]
        self.assertEqual(sorted(ids), list(range(1, msg_id + 1)))  # each once
        self.assertNotIn("did not send the request again", b.stderr)

    def test_a_request_the_listener_read_is_not_sent_again(self):
        # Like a tool call, a request that changes nothing reaches the
        # listener once: the listener read it before it closed the
        # connection, so it is not sent again, and its error says so.
        server = self.listener()
        b = self.bridge(KYO_API_URL=server.base_url)
        reply = b.ask(request(1, "stand_in/drop"), timeout=20)
        self.assert_error(reply, -32603, error_code="kyo_unreachable")
        self.assertIn("did not send the request again", reply["error"]["message"])
        drops = [r for r in server.requests if r["body"].get("method") == "stand_in/drop"]
        self.assertEqual(len(drops), 1)
        self.assertEqual(b.ask(request(2, "ping")), {"id": 2, "jsonrpc": "2.0", "result": {}})
        self.assertEqual(b.close(), 0)

    def test_an_ai_app_that_stops_reading_for_longer_than_a_time_out_gets_every_answer(self):
        # The first answer fills the output beyond its bound, so the second
        # is held back in the bridge while the AI app does not read. That
        # time is not the listener's silence: when the AI app reads again,
        # every answer arrives.
        server = self.listener()
        size = 8 << 20
        proc = self.unread_bridge(server, (request(1, "stand_in/big", {"size": size}),
                                           request(2, "stand_in/big", {"size": size}), request(3, "ping")))
        time.sleep(20)  # longer than the 15 s of a request that is no tool call
        replies = {}
        for _ in range(3):
            reply = json.loads(proc.stdout.readline())
            replies[reply["id"]] = reply
        self.assertEqual(len(replies[1]["result"]["text"]), size, replies[1].get("error"))
        self.assertEqual(len(replies[2]["result"]["text"]), size, replies[2].get("error"))
        self.assertEqual(replies[3]["result"], {})
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=15), 0)

    def test_an_answer_that_ends_while_the_ai_app_is_behind_is_passed_on(self):
        # The first answer fills the output beyond its bound; the second
        # comes whole while the AI app is still not reading, so the bridge
        # never reads a byte of it before it has ended. It is still the
        # listener's answer, not a failure of HTTP 200.
        server = self.listener()
        size = 8 << 20
        proc = self.unread_bridge(server, (request(1, "stand_in/big", {"size": size}),
                                           request(2, "stand_in/slow", {"seconds": 3, "size": 5})))
        deadline = time.monotonic() + 10
        while not [r for r in server.requests if r["body"].get("method") == "stand_in/slow"] \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(5)  # the slow answer has come and gone meanwhile
        replies = {}
        for _ in range(2):
            reply = json.loads(proc.stdout.readline())
            replies[reply["id"]] = reply
        self.assertEqual(len(replies[1]["result"]["text"]), size, replies[1].get("error"))
        self.assertEqual(replies[2].get("result"), {"text": "xxxxx"}, replies[2].get("error"))
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=15), 0)

    def test_streams_kept_open_on_notifications_hold_no_place(self):
        # Each notification is answered with an event stream that the
        # listener keeps open with comments. Once its status is in, a POST
        # that owes no answer is done: more of them than a lane holds leave
        # room for the request after them.
        server = self.listener(hold_notifications=True)
        b = self.bridge(KYO_API_URL=server.base_url)
        for _ in range(8):
            b.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        b.send({"jsonrpc": "2.0", "id": "srv-1", "result": {}})  # an answer of the AI app's own
        self.assertEqual(b.ask(request(1, "tools/list"))["result"]["tools"][0]["name"], "echo")
        self.assertEqual(b.close(), 0)
        deadline = time.monotonic() + 10
        while server.held_ended < server.held_open and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(server.held_open, 9)
        self.assertEqual(server.held_ended, 9)


if __name__ == "__main__":
    unittest.main()
