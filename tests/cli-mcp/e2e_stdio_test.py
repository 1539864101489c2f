"""kyo-cli mcp on standard input and output while Kyo is not open: the
offline answers, framing, the 4 MiB limit, malformed lines, batches and the
end of input."""
import json
import time
import unittest

from mcp_common import McpTestCase, call, request

LIMIT = 4194304


class StdioTest(McpTestCase):
    def offline(self, **extra):
        # Nothing listens on port 9 of the loopback: every probe fails.
        return self.bridge(KYO_API_URL="http://127.0.0.1:9", **extra)

    def test_offline_session(self):
        b = self.offline()
        init = b.ask(request(1, "initialize", {"protocolVersion": "2025-03-26"}))
        self.assertEqual(init["result"]["protocolVersion"], "2025-03-26")
        self.assertEqual(init["result"]["serverInfo"], {"name": "kyo", "title": "Kyo", "version": "4.0.18-beta.1"})
        tools = b.ask(request(2, "tools/list"))["result"]["tools"]
        self.assertEqual(len(tools), 24)
        self.assertEqual(tools[9]["name"], "get_job")
        reply = b.ask(call(3, "control_playback", {"action": "play"}))
        self.assert_tool_error(reply, "kyo_not_open")
        self.assertEqual(reply["result"]["structuredContent"]["hint"], "Open Kyo, then try again.")
        reply = b.ask(call(4, "control_playback", {"action": "jump"}))
        self.assert_tool_error(reply, "invalid_arguments")
        self.assert_error(b.ask(call(5, "no_such_tool")), -32602, "Unknown tool: no_such_tool")
        self.assertEqual(b.close(), 0)
        self.assertEqual(b.stderr.count("Kyo isn't open. Until it opens"), 1, b.stderr)
        self.assertIn("ready (kyo-cli 4.0.18-beta.1)", b.stderr)
        self.assertNotIn("waiting for MCP messages", b.stderr)

    def test_connection_turned_off(self):
        b = self.offline(KYO_MCP_LISTENER="off")
        self.assert_tool_error(b.ask(call(1, "get_kyo_status")), "connection_off")
        self.assertEqual(b.close(), 0)
        self.assertIn("Kyo's connection for AI apps is turned off", b.stderr)

    def test_malformed_lines_each_get_one_error(self):
        b = self.offline()
        cases = [
            (b"{not json", -32700, None),
            (b"12", -32600, "Invalid request: send one JSON-RPC request object"),
            (b"[]", -32600, "Invalid request: the batch is empty"),
            (b'{"jsonrpc":"2.0","id":{},"method":"ping"}', -32600, "Invalid request: id must be a string or an integer"),
            (b'{"jsonrpc":"2.0","id":1,"method":"tools/list "}', -32601, "Method not found: tools/list "),
            (b'{"jsonrpc":"1.0","method":"ping"}', -32600, 'Invalid request: jsonrpc must be "2.0"'),
        ]
        for line, code, message in cases:
            reply = b.ask(line)
            self.assert_error(reply, code, message)
        b.send(b"")
        b.send(b"   \r")
        b.send(b"\xef\xbb\xbf")
        self.assertEqual(b.ask(b'\xef\xbb\xbf{"jsonrpc":"2.0","id":"a","method":"ping"}\r'), {"id": "a", "jsonrpc": "2.0", "result": {}})
        self.assertTrue(b.no_line())
        self.assertEqual(b.close(), 0)

    def test_batches_offline(self):
        b = self.offline()
        reply = b.ask([request(1, "ping"), {"jsonrpc": "2.0", "method": "notifications/initialized"},
                       call(2, "get_job", {"job_id": "job_1"}), 5])
        self.assertEqual([r.get("id") for r in reply], [1, 2, None])
        self.assert_tool_error(reply[1], "kyo_not_open")
        b.send([{"jsonrpc": "2.0", "method": "a"}, {"jsonrpc": "2.0", "method": "b"}])
        self.assertTrue(b.no_line())
        many = b.ask([request(n, "tools/list") for n in range(2000)], timeout=120)
        self.assertEqual([r["id"] for r in many], list(range(2000)))
        self.assertEqual({len(r["result"]["tools"]) for r in many}, {24})
        self.assertEqual(many[0], many[1999] | {"id": 0})
        self.assertEqual(b.close(), 0)

    def test_size_limit(self):
        b = self.offline()
        head = b'\xef\xbb\xbf  {"jsonrpc":"2.0","id":42,"method":"ping","params":{"pad":"'
        line = head + b"x" * (LIMIT - len(head) - 3) + b'"}}'
        self.assertEqual(len(line), LIMIT)
        self.assertEqual(b.ask(line, timeout=30), {"id": 42, "jsonrpc": "2.0", "result": {}})
        over = line[:-3] + b'x"}}'
        reply = b.ask(over, timeout=30)
        self.assertEqual(reply, {"error": {"code": -32600, "message": "Invalid request: a message may be at most 4194304 bytes (4 MiB)"},
                                 "id": 42, "jsonrpc": "2.0"})
        # The top-level id is found past any length of params, the nested one never taken.
        big = b'{"params":{"id":7,"pad":"' + b"y" * (12 * 1024 * 1024) + b'"},"id":8}'
        reply = b.ask(big, timeout=30)
        self.assertEqual(reply["id"], 8)
        self.assertEqual(reply["error"]["code"], -32600)
        self.assertEqual(b.ask(request(9, "ping"))["id"], 9)
        self.assertEqual(b.close(), 0)

    def test_end_of_input_inside_an_over_long_line(self):
        b = self.offline()
        b.proc.stdin.write(b'{"id":"last","x":"' + b"z" * (LIMIT + 10))
        self.assertEqual(b.close(), 0)
        self.assertEqual(json.loads(b.raw_lines[-1])["id"], "last")

    def test_end_of_input_with_nothing_pending_exits_at_once(self):
        b = self.offline()
        started = time.monotonic()
        self.assertEqual(b.close(), 0)
        self.assertLess(time.monotonic() - started, 3.0)
        self.assertEqual(b.raw_lines, [])

    def test_unanswered_request_ends_five_seconds_after_input(self):
        server = self.listener()
        b = self.bridge(KYO_API_URL=server.base_url)
        b.send(call(1, "slow", {"seconds": 30}))
        time.sleep(0.3)
        started = time.monotonic()
        self.assertEqual(b.close(timeout=20), 0)
        self.assertTrue(4.5 < time.monotonic() - started < 15.0)
        self.assertEqual(b.raw_lines, [])


if __name__ == "__main__":
    unittest.main()
