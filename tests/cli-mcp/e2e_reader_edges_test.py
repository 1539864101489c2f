"""The reader's edges as the bridge meets them: replies framed so that their
end is unclear, or ended by a reset, are no answer; an answer the listener
sent before reading the whole request, then reset, is passed on; a status
line past the head bound fails at once; and a listener's JSON-RPC error with
"id": null in an HTTP failure is that request's error, with the status."""
import json
import socket
import struct
import threading

import e2e_answers_test as answers
from mcp_common import McpTestCase, call, request


def reset(conn):
    """Makes the close of conn a reset rather than an orderly close."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class HeadListener(answers.RawListener):
    """A loopback listener that reads only each request's head, then calls
    respond(conn, head); the connection is closed after it. Its window is
    small, so that a large request is still being written when it closes."""

    def __init__(self, respond):
        super().__init__(respond=respond)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)

    def _handle(self, conn):
        with conn:
            try:
                data = b""
                while b"\r\n\r\n" not in data:
                    more = conn.recv(4096)
                    if not more:
                        return  # the bridge's probe
                    data += more
                self.respond(conn, data.partition(b"\r\n\r\n")[0])
            except OSError:
                pass


class ReaderEdgesTest(McpTestCase):
    def test_unclear_or_reset_replies_are_no_answer(self):
        def head(*fields):
            return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + b"".join(f + b"\r\n" for f in fields) + \
                b"\r\n"

        def chunk(data):
            return b"%x\r\n%s\r\n" % (len(data), data)

        refused = {
            "conflicting lengths": lambda a: (head(b"Content-Length: %d" % len(a), b"Content-Length: %d" % (len(a) - 3))
                                              + a, False),
            "listed lengths that disagree": lambda a: (head(b"Content-Length: %d, 9" % len(a)) + a, False),
            "a folded length": lambda a: (head(b"X-Note: a", b"  Content-Length: 9", b"Content-Length: %d" % len(a))
                                          + a, False),
            "a signed length": lambda a: (head(b"Content-Length: +%d" % len(a)) + a, False),
            "a blank before a length's colon": lambda a: (head(b"Content-Length : %d" % len(a)) + a, False),
            "a blank before a coding's colon": lambda a: (head(b"Transfer-Encoding : chunked") + chunk(a)
                                                          + b"0\r\n\r\n", False),
            "gzip, chunked": lambda a: (head(b"Transfer-Encoding: gzip, chunked") + chunk(a) + b"0\r\n\r\n", False),
            "xchunked": lambda a: (head(b"Transfer-Encoding: xchunked") + chunk(a) + b"0\r\n\r\n", False),
            "a signed chunk size": lambda a: (head(b"Transfer-Encoding: chunked") + b"+" + chunk(a) + b"0\r\n\r\n",
                                              False),
            "a 0x chunk size": lambda a: (head(b"Transfer-Encoding: chunked") + b"0x" + chunk(a) + b"0\r\n\r\n",
                                          False),
            "a last chunk of -0": lambda a: (head(b"Transfer-Encoding: chunked") + chunk(a) + b"-0\r\n\r\n", False),
            "no CRLF after the last chunk": lambda a: (head(b"Transfer-Encoding: chunked") + chunk(a) + b"0\r\n",
                                                       False),
            "unframed, then a reset": lambda a: (head() + a, True),
        }
        mode = {}

        def respond(conn, head_bytes, body):
            answer = b'{"id":%d,"jsonrpc":"2.0","result":{"final":true}}' % json.loads(body)["id"]
            raw, with_reset = mode["make"](answer)
            conn.sendall(raw)
            if with_reset:
                reset(conn)

        server = answers.RawListener(respond=respond)
        self.cleanups.append(server.stop)
        b = self.bridge(KYO_API_URL=server.base_url)
        for msg_id, (name, make) in enumerate(refused.items(), start=1):
            mode["make"] = make
            with self.subTest(reply=name):
                self.assert_error(b.ask(call(msg_id, "echo"), timeout=20), -32603, error_code="kyo_unreachable")
        self.assertEqual(b.close(), 0)

    def test_an_early_answer_before_a_reset_is_passed_on(self):
        # The listener answers after the head, without reading the large
        # body, and closes: the kernel resets the connection while the
        # bridge still writes. The answer had arrived and is passed on.
        def respond(conn, head):
            answer = b'{"jsonrpc":"2.0","id":7,"result":{"early":true}}'
            conn.sendall(answers.http_reply(200, answer, length=len(answer)))
            reset(conn)

        server = HeadListener(respond)
        self.cleanups.append(server.stop)
        b = self.bridge(KYO_API_URL=server.base_url)
        for run in range(20):
            with self.subTest(run=run):
                reply = b.ask(call(7, "echo", {"text": "x" * (3 << 20)}), timeout=30)
                self.assertEqual(reply, {"jsonrpc": "2.0", "id": 7, "result": {"early": True}})
        self.assertEqual(b.close(), 0)

    def test_an_endless_status_line_fails_at_once(self):
        # Past the head bound with no line end, the reply is refused as it
        # stands: the tool call's limit (200 s) is never waited out. The
        # listener holds the connection open meanwhile.
        done = threading.Event()
        self.cleanups.append(done.set)

        def respond(conn, head):
            conn.sendall(b"HTTP/1.1 200 " + b"x" * 70000)
            done.wait(60)

        server = HeadListener(respond)
        self.cleanups.append(server.stop)
        b = self.bridge(KYO_API_URL=server.base_url)
        self.assert_error(b.ask(call(1, "echo"), timeout=30), -32603, error_code="kyo_unreachable")
        self.assertEqual(b.close(), 0)

    def test_json_that_stops_early_says_so(self):
        # Whole by its length, or chunked with its last chunk, yet the JSON
        # stops early: the error says the answer broke off, not "Kyo
        # answered HTTP 200.".
        mode = {}

        def respond(conn, head, body):
            answer = b'{"id":%d,"jsonrpc":"2.0","result":{"text":"abc' % json.loads(body)["id"]
            if mode["chunked"]:
                conn.sendall(answers.http_reply(200, b"%x\r\n%s\r\n0\r\n\r\n" % (len(answer), answer),
                                                extra=b"Transfer-Encoding: chunked\r\n"))
            else:
                conn.sendall(answers.http_reply(200, answer, length=len(answer)))

        server = answers.RawListener(respond=respond)
        self.cleanups.append(server.stop)
        b = self.bridge(KYO_API_URL=server.base_url)
        for msg_id, chunked in enumerate((False, True), start=1):
            mode["chunked"] = chunked
            with self.subTest(chunked=chunked):
                self.assert_error(b.ask(call(msg_id, "echo"), timeout=20), -32603,
                                  "Kyo's answer broke off: its JSON stops before its end.",
                                  error_code="kyo_unreachable", http_status=200)
        self.assertEqual(b.close(), 0)

    def test_a_null_id_error_is_that_requests_error(self):
        # A 4xx whose body is a JSON-RPC error the listener could not tie to
        # a request: passed on as this request's error, with its code and
        # message, its data kept and the HTTP status added.
        bodies = {
            400: b'{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Bad request line",'
                 b'"data":{"why":"x"}}}',
            422: b'{"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"Bad params"}}',
        }
        status = {}

        def respond(conn, head, body):
            conn.sendall(answers.http_reply(status["now"], bodies[status["now"]], length=len(bodies[status["now"]])))

        server = answers.RawListener(respond=respond)
        self.cleanups.append(server.stop)
        b = self.bridge(KYO_API_URL=server.base_url)
        status["now"] = 400
        self.assertEqual(b.ask(request(5, "ping"), timeout=20),
                         {"jsonrpc": "2.0", "id": 5, "error": {"code": -32600, "message": "Bad request line",
                                                               "data": {"why": "x", "http_status": 400}}})
        status["now"] = 422
        self.assertEqual(b.ask(call("a", "echo"), timeout=20),
                         {"jsonrpc": "2.0", "id": "a", "error": {"code": -32602, "message": "Bad params",
                                                                 "data": {"http_status": 422}}})
        self.assertEqual(b.close(), 0)


if __name__ == "__main__":
    import unittest
    unittest.main()
