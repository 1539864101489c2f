"""kyo-cli mcp relaying to a stand-in MCP listener named with KYO_API_URL:
JSON and event-stream replies, headers, 202, 401 then 200, HTTP errors, a
drop in mid-stream, the listener's own request inside a stream, answers that
name no waiting request, replies past 64 MiB, delays and lanes, cancellation,
the listener restarted between calls, a stored key that would break its
header, a call the listener dropped unanswered (never sent twice), compressed
answers, streams kept open after their answer, stray batch answers, and
over-long lines whose id comes last."""
import json
import time
import unittest

from mcp_common import McpTestCase, call, request


class RelayTest(McpTestCase):
    def start(self, **extra):
        self.server = self.listener(token_file=self.write_key("stored-key"))
        return self.bridge(KYO_API_URL=self.server.base_url, **extra)

    def test_json_reply_headers_and_compact_lines(self):
        b = self.start()
        init = b.ask(request(1, "initialize", {"protocolVersion": "2025-06-18"}))
        self.assertEqual(init["result"]["serverInfo"]["name"], "standin")
        # Written compact, every object's members in ascending key order.
        line = b.raw_lines[-1].decode()
        self.assertEqual(line, json.dumps(init, separators=(",", ":"), sort_keys=True) + "\n")
        headers = b.ask(call(2, "echo_headers"))["result"]["structuredContent"]
        self.assertEqual(headers["MCP-Protocol-Version"], "2025-06-18")
        self.assertEqual(headers["Authorization"], "Bearer stored-key")
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(headers["Accept"], "application/json, text/event-stream")
        self.assertTrue(headers["User-Agent"].startswith("Kyo/4.0.18-beta.1 ("), headers["User-Agent"])
        self.assertTrue(headers["User-Agent"].endswith("; cli)"), headers["User-Agent"])
        self.assertNotIn("Mcp-Method", headers)
        meta = {"_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
                          "io.modelcontextprotocol/clientCapabilities": {}}}
        headers = b.ask(call(3, "echo_headers", **meta))["result"]["structuredContent"]
        self.assertEqual(headers["MCP-Protocol-Version"], "2026-07-28")
        self.assertEqual(headers["Mcp-Method"], "tools/call")
        self.assertEqual(headers["Mcp-Name"], "echo_headers")
        # Each method that names what it acts on carries the name in
        # Mcp-Name, as the listener received it.
        named = [("tools/call", {"name": "echo"}, "echo"), ("prompts/get", {"name": "summary"}, "summary"),
                 ("resources/read", {"uri": "kyo://jobs/7"}, "kyo://jobs/7"), ("tools/list", {}, None)]
        for n, (method, params, name) in enumerate(named):
            b.ask(request(10 + n, method, dict(params, **meta)))
            got = self.server.requests[-1]["headers"]
            with self.subTest(method=method):
                self.assertEqual(got.get("Mcp-Method"), method)
                self.assertEqual(got.get("Mcp-Name"), name)
        self.assertEqual(self.server.requests[0]["path"], "/v1/mcp")
        self.assertEqual(b.close(), 0)
        self.assertEqual(b.stderr.count("connected to Kyo at 127.0.0.1:%d" % self.server.port), 1, b.stderr)

    def test_event_stream_notifications_and_missing_id(self):
        b = self.start()
        b.send(call(1, "sse"))
        self.assertEqual(b.recv()["method"], "notifications/progress")
        self.assertEqual(b.recv(), {"id": 1, "jsonrpc": "2.0",
                                    "result": {"content": [{"text": "streamed", "type": "text"}], "isError": False}})
        self.assertEqual(b.ask(call(2, "no_id"))["id"], 2)
        # The id put in takes its place in key order, here after "error".
        error = {"jsonrpc": "2.0", "error": {"message": "m", "code": -1}}
        b.send(call(6, "status", {"code": 200, "body": json.dumps(error)}))
        self.assertEqual(b.recv(), dict(error, id=6))
        self.assertEqual(b.raw_lines[-1], b'{"error":{"code":-1,"message":"m"},"id":6,"jsonrpc":"2.0"}\n')
        self.assertEqual(b.ask(call(5, "twice"))["result"]["content"][0]["text"], "first")
        b.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        batch = b.ask([request(3, "ping"), {"jsonrpc": "2.0", "method": "n"}, request(4, "ping")])
        self.assertEqual([r["id"] for r in batch], [3, 4])
        self.assertTrue(b.no_line())
        self.assertEqual(b.close(), 0)

    def test_202_and_empty_streams_get_no_answer_errors(self):
        b = self.start()
        for msg_id, tool in ((1, "accepted"), (2, "stream_empty")):
            reply = b.ask(call(msg_id, tool))
            self.assertEqual(reply["id"], msg_id)
            self.assert_error(reply, -32603, "Kyo sent no answer.", error_code="kyo_no_answer")
        self.assertEqual(b.close(), 0)

    def test_batch_members_left_unanswered_get_errors(self):
        b = self.start()
        # One line for the batch, in batch order.
        answered = b.ask([request(1, "ping"), call(2, "accepted"), {"jsonrpc": "2.0", "method": "n"}, call(3, "accepted")])
        self.assertEqual([r["id"] for r in answered], [1, 2, 3])
        self.assertIn("result", answered[0])
        for reply in answered[1:]:
            self.assert_error(reply, -32603, "Kyo sent no answer.", error_code="kyo_no_answer")
        self.assertTrue(b.no_line())
        self.assertEqual(b.close(), 0)

    def test_each_request_is_answered_by_exactly_one_line(self):
        b = self.start()
        answer_as = lambda msg_id, **args: call(msg_id, "answer_as", args)
        lines = [answer_as(1, ids=[1]), answer_as(2, ids=[2, 2]), answer_as(3, id=None), answer_as(4, id=99),
                 # the listener swaps the answers of two requests in flight
                 answer_as(5, id=6, seconds=0.5), answer_as(6, id=5, seconds=0.5)]
        for line in lines:
            b.send(line)
        replies = {}
        for _ in lines:
            reply = b.recv()
            msg_id = reply[0]["id"] if isinstance(reply, list) else reply["id"]
            self.assertNotIn(msg_id, replies, reply)
            replies[msg_id] = reply
        self.assertTrue(b.no_line(1))
        self.assertEqual(replies[1], [{"id": 1, "jsonrpc": "2.0",
                                       "result": {"content": [{"text": "as 1", "type": "text"}], "isError": False}}])
        self.assertEqual([r["id"] for r in replies[2]], [2])
        for msg_id in (3, 4, 5, 6):
            self.assert_error(replies[msg_id], -32603, "Kyo sent no answer.", error_code="kyo_no_answer")
        self.assertEqual(b.close(), 0)
        self.assertIn("dropped a second answer from Kyo to request 2", b.stderr)
        for stray in ("null", "99", "5", "6"):
            self.assertIn("dropped an answer from Kyo to no request it was sent (id %s)" % stray, b.stderr)

    def test_reply_past_64_mib_gets_its_error(self):
        b = self.start()
        b.send(call(1, "endless_line"))
        self.assertEqual(b.recv()["method"], "notifications/progress")
        for msg_id, tool in ((1, None), (2, "endless_json"), (3, "huge_length")):
            if tool:
                b.send(call(msg_id, tool))
            reply = b.recv(timeout=60)
            self.assertEqual(reply["id"], msg_id)
            self.assert_error(reply, -32603, "Kyo's answer is larger than 64 MiB.", error_code="kyo_reply_too_large")
        self.assertEqual(b.ask(request(4, "ping")), {"id": 4, "jsonrpc": "2.0", "result": {}})
        self.assertTrue(b.no_line())
        self.assertEqual(b.close(), 0)

    def test_second_401_is_an_error_naming_the_status(self):
        server = self.listener()  # never rewrites the stored key
        b = self.bridge(KYO_API_URL=server.base_url)
        reply = b.ask(call(1, "auth"))
        self.assert_error(reply, -32603, "sign in first", http_status=401)
        self.assertIn("sign in", reply["error"]["data"]["hint"])
        self.assertEqual(len(server.requests), 2)
        self.assertEqual(b.close(), 0)

    def test_401_then_200_reads_the_stored_key_again(self):
        b = self.start()
        reply = b.ask(call(1, "auth"))
        self.assertEqual(reply["result"]["content"][0]["text"], "signed in")
        keys = [r["headers"].get("Authorization") for r in self.server.requests]
        self.assertEqual(keys, ["Bearer stored-key", "Bearer good"])
        self.assertEqual(b.close(), 0)

    def test_http_errors_name_the_status(self):
        b = self.start()
        cases = [
            ({"code": 403, "body": ""}, "Kyo answered HTTP 403.", {"http_status": 403}),
            ({"code": 500, "body": '{"error":"boom","error_code":"disk_full"}'}, "boom",
             {"http_status": 500, "error_code": "disk_full"}),
            ({"code": 404, "body": ""}, "There's no Kyo MCP endpoint at 127.0.0.1:%d (HTTP 404)." % self.server.port,
             {"http_status": 404, "hint": "Update Kyo, or check the address kyo-cli mcp was given."}),
            ({"code": 200, "body": '{"result":1}'}, "Kyo answered HTTP 200.", {"http_status": 200}),
        ]
        for n, (args, message, data) in enumerate(cases):
            reply = b.ask(call(n, "status", args))
            self.assert_error(reply, -32603, message, **data)
            if args["code"] in (403, 500):
                self.assertIn("sign in", reply["error"]["data"]["hint"])
        # A JSON-RPC error sent with an error status is relayed as it is.
        reply = b.ask(call(9, "status", {"code": 400, "body": '{"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"bad"}}'}))
        self.assertEqual(reply["error"], {"code": -32602, "message": "bad"})
        self.assertEqual(b.close(), 0)

    def test_drop_in_mid_stream(self):
        b = self.start()
        b.send(call(1, "drop"))
        self.assertEqual(b.recv()["method"], "notifications/progress")
        reply = b.recv()
        self.assertEqual(reply["id"], 1)
        self.assert_error(reply, -32603)
        # Qt reports the cut either as a closed connection or as a short body.
        self.assertIn(reply["error"]["data"]["error_code"], ("kyo_unreachable", "kyo_no_answer"), reply)
        self.assertEqual(b.ask(request(2, "ping")), {"id": 2, "jsonrpc": "2.0", "result": {}})
        self.assertEqual(b.close(), 0)

    def test_listener_request_inside_a_stream_is_answered_through_the_bridge(self):
        b = self.start()
        b.send(call(1, "ask"))
        asked = b.recv()
        self.assertEqual((asked["id"], asked["method"]), ("srv-1", "elicitation/create"))
        b.send({"jsonrpc": "2.0", "id": "srv-1", "result": {"action": "accept", "content": {"track": 2}}})
        reply = b.recv()
        self.assertEqual(reply["id"], 1)
        self.assertEqual(reply["result"]["structuredContent"]["answer"]["result"]["content"], {"track": 2})
        self.assertTrue(b.no_line())
        self.assertEqual(b.close(), 0)

    def test_slow_tool_call_does_not_hold_back_the_general_lane(self):
        b = self.start()
        b.send(call(1, "slow", {"seconds": 1.5}))
        b.send(request(2, "ping"))
        self.assertEqual(b.recv()["id"], 2)
        self.assertEqual(b.recv(timeout=5)["id"], 1)
        self.assertEqual(b.close(), 0)

    def test_tool_lane_holds_six_calls_in_flight(self):
        b = self.start()
        started = time.monotonic()
        for n in range(8):
            b.send(call(n, "slow", {"seconds": 1}))
        b.send(request(100, "ping"))
        answers = {}
        for _ in range(9):
            reply = b.recv(timeout=10)
            self.assertIn("result", reply)
            self.assertFalse(reply["result"].get("isError"), reply)
            answers[reply["id"]] = time.monotonic() - started
        # The ping passes the queued calls; the seventh and eighth call start
        # only when one of the first six has ended.
        self.assertLess(answers[100], min(answers[n] for n in range(8)))
        self.assertGreater(min(answers[6], answers[7]), 1.9)
        self.assertEqual(b.close(), 0)

    def test_request_without_answer_in_15_seconds_times_out(self):
        b = self.start()
        b.send(request(1, "stand_in/slow", {"seconds": 25}))
        reply = b.recv(timeout=40)
        self.assert_error(reply, -32603, "Kyo didn't answer within 15 seconds.", error_code="kyo_timeout", hint="Try again.")
        self.assertEqual(b.close(), 0)

    def test_end_of_input_waits_for_the_pending_reply(self):
        b = self.start()
        b.send(call(1, "slow", {"seconds": 1}))
        started = time.monotonic()
        self.assertEqual(b.close(), 0)
        self.assertGreater(time.monotonic() - started, 0.8)
        self.assertEqual(json.loads(b.raw_lines[0])["id"], 1)

    def test_cancelled_request_is_never_answered(self):
        b = self.start()
        b.send(call(7, "slow", {"seconds": 1}))
        time.sleep(0.3)
        b.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "7"}})
        b.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 7}})
        self.assertEqual(b.ask(request(8, "ping"))["id"], 8)
        self.assertTrue(b.no_line(1.5))
        self.assertEqual(b.close(), 0)
        # The cancellation itself is not relayed.
        methods = [r["body"].get("method") for r in self.server.requests]
        self.assertNotIn("notifications/cancelled", methods)

    def test_listener_restarted_between_calls(self):
        b = self.start()
        port = self.server.port
        self.assertEqual(b.ask(call(1, "echo", {"n": 1}))["result"]["structuredContent"], {"n": 1})
        self.server.stop()
        self.assert_tool_error(b.ask(call(2, "get_kyo_status")), "kyo_not_open")
        self.assert_tool_error(b.ask(call(3, "get_kyo_status")), "kyo_not_open")
        self.server = self.listener(port=port)
        self.assertEqual(b.ask(call(4, "echo", {"n": 4}))["result"]["structuredContent"], {"n": 4})
        self.assertEqual(b.close(), 0)
        self.assertEqual(b.stderr.count("connected to Kyo at"), 2, b.stderr)
        self.assertEqual(b.stderr.count("Kyo isn't open."), 1, b.stderr)


    def test_key_with_control_characters_is_never_sent(self):
        for key in ("secretkey\r\nX-Injected: yes", "secret\x00key", "secret\x1b[2Jkey", "secret\x7fkey"):
            server = self.listener()
            self.write_key(key)
            b = self.bridge(KYO_API_URL=server.base_url)
            reply = b.ask(call(1, "echo_headers"))
            self.assert_error(reply, -32603, error_code="kyo_bad_api_key")
            self.assertIn("holds a line break or another control character", reply["error"]["message"], key)
            self.assertEqual(reply["id"], 1)
            self.assertEqual(b.close(), 0)
            self.assertEqual(server.requests, [], key)

    def test_call_dropped_unanswered_reaches_the_listener_once(self):
        b = self.start()
        reply = b.ask(call(1, "close_unanswered"), timeout=20)
        self.assertEqual(b.ask(request(2, "ping")), {"id": 2, "jsonrpc": "2.0", "result": {}})
        calls = [r for r in self.server.requests if r["body"].get("method") == "tools/call"]
        self.assertEqual(len(calls), 1, calls)
        self.assertEqual(reply["id"], 1)
        self.assert_error(reply, -32603, error_code="kyo_unreachable")
        self.assertIn("did not send the request again", reply["error"]["message"])
        self.assertTrue(b.no_line())
        self.assertEqual(b.close(), 0)

    def test_large_answer_comes_uncompressed(self):
        b = self.start()
        size = 24 << 20  # compresses about 1000 to 1
        reply = b.ask(call(1, "gzip_big", {"size": size}), timeout=60)
        self.assertEqual(len(reply["result"]["content"][0]["text"]), size)
        self.assertEqual(self.server.requests[-1]["headers"].get("Accept-Encoding"), "identity")
        self.assertEqual(b.close(), 0)

    def test_stream_kept_open_after_its_answer_frees_its_place(self):
        b = self.start()
        for n in range(8):
            b.send(call(n, "keep_open"))
        answered = sorted(b.recv(timeout=10)["id"] for _ in range(8))
        self.assertEqual(answered, list(range(8)))
        b.send(call(8, "echo", {"n": 8}))
        self.assertEqual(b.recv()["result"]["structuredContent"], {"n": 8})
        self.assertTrue(b.no_line())
        self.assertEqual(b.close(), 0)

    def test_stray_answers_in_a_batch_are_dropped(self):
        b = self.start()
        body = json.dumps([
            {"jsonrpc": "2.0", "id": None, "result": {"stray": "null id"}},
            {"jsonrpc": "2.0", "id": 1.5, "result": {"stray": "fraction"}},
            {"jsonrpc": "2.0", "result": {"stray": "no id"}},
            {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "unreadable member"}},
            {"jsonrpc": "2.0", "id": 1, "result": {"ok": True}},
        ])
        # Every member relayed has a usable id, so an error without one
        # answers none of them.
        answered = b.ask([call(1, "status", {"code": 200, "body": body}), request(2, "ping")])
        self.assertEqual(answered[0], {"jsonrpc": "2.0", "id": 1, "result": {"ok": True}})
        self.assertEqual([r["id"] for r in answered], [1, 2])
        self.assert_error(answered[1], -32603, "Kyo sent no answer.")
        self.assertTrue(b.no_line())
        self.assertEqual(b.close(), 0)
        for stray in ("null", "1.5", "none"):
            self.assertIn("dropped an answer from Kyo to no request it was sent (id %s)" % stray, b.stderr)

    def test_over_long_line_is_answered_with_its_id_wherever_it_stands(self):
        b = self.start()
        text = "x" * (5 << 20)
        lines = [
            # the MCP SDK writes the id last
            ('{"method":"tools/call","params":{"name":"echo","arguments":{"text":"%s","id":3}},"jsonrpc":"2.0","id":17}'
             % text, 17),
            ('{"jsonrpc":"2.0","params":{"t":"%s"},"id":"last"}' % text, "last"),
            ('{"jsonrpc":"2.0","params":{"t":"%s"},"id":1.5}' % text, None),
            # past the limit inside a long string, then small objects before
            # the id: every piece of the line must pass the id search
            ('{"jsonrpc":"2.0","method":"tools/call","params":{"text":"%s","items":[%s{}]},"id":17}'
             % ("x" * (4608 << 10), '{"a":[1,{"b":"}"}]},' * 52000), 17),
            # a repeated id: the last, as the parsed line holds it
            ('{"jsonrpc":"2.0","id":1,"params":{"t":"%s"},"id":2}' % text, 2),
            # an id holding a lone surrogate comes back as it came
            ('{"jsonrpc":"2.0","id":"a\\ud800","params":{"t":"%s"}}' % text, "a\ud800"),
        ]
        for line, msg_id in lines:
            reply = b.ask(line.encode())
            self.assert_error(reply, -32600, "Invalid request: a message may be at most 4194304 bytes (4 MiB)")
            self.assertEqual(reply.get("id"), msg_id)
            self.assertEqual("id" in reply, msg_id is not None)
        self.assertIn(b'"id":"a\\ud800"', b.raw_lines[-1])
        self.assertEqual(self.server.requests, [])
        self.assertEqual(b.close(), 0)


if __name__ == "__main__":
    unittest.main()
