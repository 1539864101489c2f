"""Answers that must be the right ones: a call whose upload the listener cut
is no sign that Kyo is closed, ids are echoed as written and compared by
their exact value, malformed batch members are answered by the bridge, text
that is not JSON is refused, and a reply that broke off is no answer."""
import json
import socket
import time
import unittest

from mcp_common import LoopbackListener, McpTestCase, call, request

CLOSED_PORT_URL = "http://127.0.0.1:9"


class RawListener(LoopbackListener):
    """A loopback listener that speaks HTTP by hand, so it can misbehave:
    `respond(conn, head, body)` gets each request whole (unless `read_only`
    bytes are read, after which the connection is closed unanswered)."""

    def __init__(self, respond=None, read_only=None):
        self.respond = respond
        self.read_only = read_only
        self.bodies = []
        super().__init__(64)

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    def _handle(self, conn):
        with conn:
            try:
                if self.read_only is not None:
                    got = 0
                    while got < self.read_only:
                        data = conn.recv(self.read_only - got)
                        if not data:
                            break
                        got += len(data)
                    if got:
                        self.bodies.append(None)
                    return  # closed with the rest of the request unread
                data = b""
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        return  # the bridge's probe
                    data += more
                head, _, body = data.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(body) < length:
                    body += conn.recv(65536)
                self.bodies.append(body)
                self.respond(conn, head, body)
            except OSError:
                pass


def http_reply(status, body, content_type="application/json", length=None, extra=b""):
    head = b"HTTP/1.1 %d X\r\nContent-Type: %s\r\nConnection: close\r\n" % (status, content_type.encode())
    if length is not None:
        head += b"Content-Length: %d\r\n" % length
    return head + extra + b"\r\n" + body


def raw_id(line):
    """The id member of a compact JSON line, as written."""
    text = line.decode()
    at = text.index('"id":') + 5
    end = at
    depth = 0
    while end < len(text) and (depth or text[end] not in ",}"):
        depth += text[end] in "[{"
        depth -= text[end] in "]}"
        end += 1
    return text[at:end]


class AnswersTest(McpTestCase):
    def raw_listener(self, **kwargs):
        listener = RawListener(**kwargs)
        self.cleanups.append(listener.stop)
        return listener

    def test_an_upload_cut_by_the_listener_is_no_closed_app(self):
        # The listener reads the first 1000 bytes of each call, then closes
        # the connection with the rest unread. The call reached it: the
        # answer says Kyo could not be reached, never that Kyo is closed.
        server = self.raw_listener(read_only=1000)
        b = self.bridge(KYO_API_URL=server.base_url)
        sizes = [50 << 10, 3 << 20, 200 << 10, 1 << 20]
        for n in range(40):
            size = sizes[n % len(sizes)] + n * 997
            reply = b.ask(call(n + 1, "echo", {"text": "x" * size}), timeout=30)
            self.assertEqual(reply["id"], n + 1)
            # (Answered offline, the call would get an error result, or
            # -32602 for a tool the catalogue lacks.)
            self.assertEqual(reply.get("error", {}).get("code"), -32603, "run %d (%d bytes): %r" % (n, size, reply))
            self.assertIn(reply["error"]["data"]["error_code"], ("kyo_unreachable", "kyo_no_answer"), reply)
        self.assertEqual(len(server.bodies), 40)  # each call went out once
        self.assertEqual(b.close(), 0)
        self.assertNotIn("Kyo isn't open", b.stderr)

    def test_ids_are_echoed_as_written(self):
        # The bridge's own answers and errors carry the id exactly as the AI
        # app wrote it, whatever answers: the offline handler, the checks of
        # a line, an over-long line, or a relayed request's error.
        ids = ["12345678901234567890", "1.0", "1e2", "-0", "9007199254740993", '"a\\u0062"']
        offline = self.bridge(KYO_API_URL=CLOSED_PORT_URL)
        server = self.listener()
        relayed = self.bridge(KYO_API_URL=server.base_url)
        cases = [
            (offline, '{"jsonrpc":"2.0","id":%s,"method":"ping"}', "result"),
            (offline, '{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"get_kyo_status"}}', "result"),
            (offline, '[{"jsonrpc":"2.0","id":%s,"method":"nope"}]', "error"),
            (relayed, '{"jsonrpc":"2.0","id":%s,"method":"tools/list "}', "error"),
            (relayed, '{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"accepted"}}', "error"),
            (relayed, '[{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"accepted"}}]', "error"),
            (relayed, '{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"no_id"}}', "result"),
            (relayed, '{"jsonrpc":"2.0","id":%s,"method":"x","params":{"pad":"' + "x" * (5 << 20) + '"}}', "error"),
        ]
        for bridge, template, kind in cases:
            for msg_id in ids:
                bridge.send((template % msg_id).encode())
                reply = bridge.recv(timeout=20)
                line = bridge.raw_lines[-1]
                with self.subTest(template=template[:60], id=msg_id):
                    if isinstance(reply, list):
                        self.assertEqual(len(reply), 1, line)
                        line = line[1:]
                    self.assertIn(kind.encode(), line)
                    self.assertEqual(raw_id(line), msg_id, line)
        self.assertEqual(offline.close(), 0)
        self.assertEqual(relayed.close(), 0)

    def test_a_cancellation_names_one_exact_id(self):
        # Ids that one double cannot tell apart are two requests: cancelling
        # one leaves the other to be answered. Ids of one value, however
        # written, are one request.
        server = self.listener()
        b = self.bridge(KYO_API_URL=server.base_url)
        pairs = [("9007199254740992", "9007199254740993"),
                 ("12345678901234567890", "12345678901234567891"),
                 ('"1"', "1")]
        for cancelled, kept in pairs:
            for msg_id in (cancelled, kept):
                b.send(b'{"jsonrpc":"2.0","id":%s,"method":"stand_in/slow","params":{"seconds":1}}' % msg_id.encode())
            b.send(b'{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":%s}}'
                   % cancelled.encode())
            b.recv(timeout=10)
            self.assertEqual(raw_id(b.raw_lines[-1]), kept)
            b.no_line(1.5)
        b.send(b'{"jsonrpc":"2.0","id":1e2,"method":"stand_in/slow","params":{"seconds":1}}')
        b.send(b'{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":100.0}}')
        b.no_line(2)
        self.assertEqual(b.close(), 0)

    def test_malformed_batch_members_are_answered_by_the_bridge(self):
        # Each member that JSON-RPC owes an answer gets one. A malformed one
        # gets the bridge's error, as it would alone, and never reaches the
        # listener; the batch's answers share one line.
        lines = [b"[1,2,3]", b'[{"foo":1}]', b'[{"jsonrpc":"2.0","id":5}]',
                 b'[{"jsonrpc":"2.0","id":6,"method":"ping"},7,{"jsonrpc":"2.0","method":"n"}]',
                 # errors past the bound of a batch's answers: one error instead
                 b"[" + b"1," * 700000 + b"1]"]
        offline = self.bridge(KYO_API_URL=CLOSED_PORT_URL)
        silent = self.listener()  # answers no member that has no method and id
        relayed = self.bridge(KYO_API_URL=silent.base_url)
        for line in lines:
            offline.send(line)
            expected = offline.recv(timeout=120)
            relayed.send(line)
            got = relayed.recv(timeout=120)
            with self.subTest(line=line[:100]):
                if line.startswith(b'[{"jsonrpc":"2.0","id":6'):
                    # The ping is the listener's to answer; 7 gets the
                    # bridge's error, in its place on the same line.
                    self.assertEqual(got[0], {"id": 6, "jsonrpc": "2.0", "result": {"echo": "ping"}})
                    self.assertEqual(got[1:], expected[1:])
                elif len(line) > 1000:
                    self.assertIsInstance(got, dict, "%d answers" % len(got))
                    self.assertEqual(got, expected)
                    self.assertEqual(got["error"]["data"]["error_code"], "batch_answer_too_large")
                else:
                    self.assertEqual(got, expected)
                    self.assertTrue(all(m["error"]["code"] == -32600 for m in got), got)
                self.assertTrue(relayed.no_line(0.2))
        # Only the well-formed members went to the listener.
        self.assertEqual([r["body"] for r in silent.requests],
                         [[{"jsonrpc": "2.0", "id": 6, "method": "ping"}, {"jsonrpc": "2.0", "method": "n"}]])
        for bridge in (offline, relayed):
            self.assertEqual(bridge.close(), 0)

    def test_raw_control_characters_are_no_json(self):
        # JSON allows a control character inside a string only as an
        # escape. Such a line is a parse error, whether a listener runs or
        # not, and never reaches the listener.
        server = self.listener()
        bridges = [self.bridge(KYO_API_URL=CLOSED_PORT_URL), self.bridge(KYO_API_URL=server.base_url)]
        for raw in (b"\x00", b"\x01", b"\t", b"\x1f"):
            for template in (b'{"jsonrpc":"2.0","id":"a%sb","method":"ping"}',
                             b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"t":"%s"}}}',
                             b'[{"jsonrpc":"2.0","id":1,"method":"ping","params":{"%s":1}}]'):
                line = template % raw
                for bridge in bridges:
                    reply = bridge.ask(line)
                    with self.subTest(line=line[:100]):
                        self.assertIsInstance(reply, dict)
                        self.assertEqual(reply["error"]["code"], -32700, reply)
                        self.assertNotIn("id", reply)
                        self.assertIn("control character", reply["error"]["message"])
        self.assertEqual(server.requests, [])
        # Escaped, the same characters are fine.
        self.assertEqual(bridges[1].ask(b'{"jsonrpc":"2.0","id":"a\\u0000\\tb","method":"ping"}'),
                         {"id": "a\u0000\tb", "jsonrpc": "2.0", "result": {}})
        for bridge in bridges:
            self.assertEqual(bridge.close(), 0)

    def test_a_reply_that_broke_off_is_no_answer(self):
        # Cut after its status and part of its body, a reply is neither an
        # answer from Kyo nor "no answer": Kyo could not be reached.
        cuts = {
            "short of its length": lambda answer: http_reply(200, answer[:30], length=len(answer)),
            "a whole answer short of its length": lambda answer: http_reply(200, answer, length=len(answer) + 10),
            "chunked, cut inside a chunk": lambda answer: http_reply(
                200, b"%x\r\n%s" % (len(answer), answer[:30]), extra=b"Transfer-Encoding: chunked\r\n"),
            "an event stream short of its length": lambda answer: http_reply(
                200, b"data: " + answer + b"\n", "text/event-stream", length=500),
        }
        mode = {}

        def respond(conn, head, body):
            answer = b'{"jsonrpc":"2.0","id":%d,"result":{"content":[],"isError":false}}' % json.loads(body)["id"]
            conn.sendall(cuts[mode["cut"]](answer))
            conn.shutdown(socket.SHUT_WR)
            time.sleep(0.2)

        server = self.raw_listener(respond=respond)
        b = self.bridge(KYO_API_URL=server.base_url)
        for n, name in enumerate(cuts):
            mode["cut"] = name
            reply = b.ask(call(n + 1, "echo"), timeout=20)
            with self.subTest(cut=name):
                self.assert_error(reply, -32603, error_code="kyo_unreachable")
                self.assertTrue(reply["error"]["message"].startswith("Couldn't reach Kyo: "), reply)
        self.assertEqual(b.close(), 0)

    def test_replies_that_end_in_order_then_close_are_whole(self):
        # Replies that end in order, then close their connection. A body
        # with neither a length nor chunks ends with that close, however Qt
        # reports it (for a tool call's body, which it cannot send again,
        # it may report a failed re-send): each of these is whole, every
        # time.
        progress = b'data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}}\n\n'
        chunked = b"Transfer-Encoding: chunked\r\n"
        framings = [
            ("stream until the close", lambda answer: http_reply(200, progress, "text/event-stream")),
            ("stream of a length", lambda answer: http_reply(200, progress, "text/event-stream", length=len(progress))),
            ("chunked stream", lambda answer: http_reply(
                200, b"%x\r\n%s\r\n0\r\n\r\n" % (len(progress), progress), "text/event-stream", extra=chunked)),
            ("JSON until the close", lambda answer: http_reply(200, answer)),
        ]

        def respond(conn, head, body):
            msg_id = json.loads(body)["id"]
            answer = b'{"id":%d,"jsonrpc":"2.0","result":{"content":[],"isError":false}}' % msg_id
            conn.sendall(framings[msg_id % len(framings)][1](answer))

        server = self.raw_listener(respond=respond)
        b = self.bridge(KYO_API_URL=server.base_url)
        for n in range(100 * len(framings)):
            name = framings[n % len(framings)][0]
            b.send(call(n, "echo"))
            if name.startswith("JSON"):
                self.assertEqual(b.recv(timeout=20), {"id": n, "jsonrpc": "2.0",
                                                      "result": {"content": [], "isError": False}}, name)
                continue
            self.assertEqual(b.recv(timeout=20)["method"], "notifications/progress")
            reply = b.recv(timeout=20)
            self.assertEqual(reply.get("error", {}).get("message"), "Kyo sent no answer.", (name, reply))
        self.assertEqual(b.close(), 0)


if __name__ == "__main__":
    unittest.main()
