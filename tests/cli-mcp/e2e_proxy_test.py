"""kyo-cli mcp relaying to a Kyo that is not on this computer goes through
the proxy the environment names, as the API commands do: a plain http
request whole to the proxy (which forwards it to the stand-in listener), an
https one through a tunnel; this computer is reached directly whatever the
proxy variables say."""
import socket
import unittest

from mcp_common import McpTestCase, request
from proxy_standin import HeadRecorder, splice


class ForwardingProxy(HeadRecorder):
    """An HTTP proxy stand-in: notes each request head; forwards a plain
    request to the listener at port (its target made a path), answers a
    CONNECT with 403."""

    def __init__(self, port):
        self.forward_port = port
        super().__init__()

    def _handle(self, conn):
        with conn:
            got = self.read_head(conn)
            if got is None:
                return
            head, rest = got
            try:
                if head.startswith("CONNECT "):
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                    return
                line, fields = head.encode("latin-1").split(b"\r\n", 1)
                method, target, version = line.split(b" ")
                path = b"/" + target.split(b"://", 1)[1].split(b"/", 1)[1]
                with socket.create_connection(("127.0.0.1", self.forward_port), timeout=10) as upstream:
                    upstream.sendall(b"%s %s %s\r\n%s\r\n\r\n%s" % (method, path, version, fields, rest))
                    splice(conn, upstream)
            except (OSError, ValueError, IndexError):
                pass


class AnsweringProxy(HeadRecorder):
    """An HTTP proxy stand-in that answers every request itself with
    answer, then closes (with stay, once the peer has closed)."""

    def __init__(self, answer, stay=False):
        self.answer = answer
        self.stay = stay
        super().__init__()

    def _handle(self, conn):
        with conn:
            if self.read_head(conn) is not None:
                try:
                    conn.sendall(self.answer)
                    conn.settimeout(60)
                    while self.stay and conn.recv(65536):
                        pass
                except OSError:
                    pass


class ProxyTest(McpTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.listener(token_file=self.write_key("stored-key"))
        self.proxy = ForwardingProxy(self.server.port)
        self.cleanups.append(self.proxy.stop)

    def test_the_proxy_the_environment_names(self):
        port = self.server.port
        proxy = "127.0.0.1:%d" % self.proxy.port
        rows = [
            # (base URL, variables, the head line the proxy sees, or None)
            ("http://kyo.test:%d" % port, {"http_proxy": proxy}, "POST http://kyo.test:%d/v1/mcp HTTP/1.1" % port),
            ("http://kyo.test:%d" % port, {"all_proxy": "http://" + proxy, "http_proxy": " "},
             "POST http://kyo.test:%d/v1/mcp HTTP/1.1" % port),
            ("https://kyo.test:%d" % port, {"https_proxy": proxy}, "CONNECT kyo.test:%d HTTP/1.1" % port),
            ("http://kyo.test:%d" % port, {"http_proxy": proxy, "no_proxy": "other.test, .kyo.test"}, None),
            ("http://0.0.0.0:%d" % port, {"http_proxy": proxy}, None),
        ]
        for base, variables, seen in rows:
            with self.subTest(base=base, variables=variables):
                self.server.requests.clear()
                b = self.bridge(KYO_API_URL=base, **variables)
                reply = b.ask(request(1, "ping"), timeout=20)
                heads = self.proxy.take()
                if seen is None:
                    self.assertEqual(heads, [])
                    continue
                self.assertEqual([head.split("\r\n")[0] for head in heads], [seen])
                if seen.startswith("CONNECT"):
                    # No key in a tunnel request; the proxy is named.
                    self.assertNotIn("stored-key", heads[0])
                    self.assert_error(reply, -32603, "Couldn't reach Kyo: The proxy that https_proxy names (http://%s)"
                                      " could not open the way to kyo.test:%d (HTTP 403 Forbidden)." % (proxy, port))
                else:
                    self.assertEqual(reply.get("result"), {}, reply)
                    self.assertEqual([r["path"] for r in self.server.requests], ["/v1/mcp"])

    def test_a_proxys_own_answer_is_not_kyos(self):
        port = self.server.port
        rows = [
            # (what the proxy answers, the message after "Couldn't reach Kyo: " and the proxy's name)
            (b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\n<html>",
             "likely answered the request for kyo.test:%d itself (HTTP 403 Forbidden): the answer is not Kyo's, "
             "whose errors are JSON." % port),
            (b"HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Tinyproxy\"\r\n\r\n",
             "asks for a user name and password (HTTP 401 Unauthorized): give them in its address, as in "
             "http://USER:PASSWORD@proxy.example:3128."),
            (b"", "closed the connection before it answered the request for kyo.test:%d." % port),
            (b"HTTP/1.1 502 Bad Gateway\r\nContent-Ty",
             "sent part of the head of an answer to the request for kyo.test:%d, then closed the connection." % port),
            (b"HTTP/1.1 504 Gateway Timeout\r\nContent-Type: text/html\r\n\r\n<html>",
             "could not open the way to kyo.test:%d (HTTP 504 Gateway Timeout)." % port),
            # Pages that begin as JSON does and are none.
            (b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 33\r\n\r\n"
             b"[error] Access denied by policy.\n",
             "likely answered the request for kyo.test:%d itself (HTTP 403 Forbidden): the answer is not Kyo's, "
             "whose errors are JSON." % port),
            (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n\r\n"
             b"{upstream} is down\n",
             "likely answered the request for kyo.test:%d itself (HTTP 503 Service Unavailable): the answer is not "
             "Kyo's, whose errors are JSON." % port),
        ]
        page = b"<html><body>Bad gateway here.</body></html>"
        stops = [
            # (the part of an answer after which the proxy sends nothing more, the message as above)
            (b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: 42\r\n\r\n" + page[:20],
             "could not open the way to kyo.test:%d (HTTP 502 Bad Gateway)." % port),
            (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n\r\nThe service is",
             "likely answered the request for kyo.test:%d itself (HTTP 503 Service Unavailable): the answer is not "
             "Kyo's, whose errors are JSON." % port),
            (b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 33\r\n\r\n[error] Acc",
             "likely answered the request for kyo.test:%d itself (HTTP 403 Forbidden): the answer is not Kyo's, "
             "whose errors are JSON." % port),
            # Part of a head, when the request's 15 seconds run out.
            (b"HTTP/1.1 502 Bad Gateway\r\nContent-Ty",
             "sent part of the head of an answer to the request for kyo.test:%d, then nothing more within 15 seconds."
             % port),
        ]
        for answer, message, stay in [row + (False,) for row in rows] + [row + (True,) for row in stops]:
            with self.subTest(answer=answer):
                proxy = AnsweringProxy(answer, stay)
                self.cleanups.append(proxy.stop)
                b = self.bridge(KYO_API_URL="http://kyo.test:%d" % port, http_proxy="127.0.0.1:%d" % proxy.port)
                reply = b.ask(request(1, "ping"), timeout=25)
                self.assert_error(reply, -32603, "Couldn't reach Kyo: The proxy that http_proxy names "
                                  "(http://127.0.0.1:%d) %s" % (proxy.port, message), error_code="kyo_unreachable")
                self.assertNotIn("http_status", reply["error"]["data"])
                self.assertEqual(len(proxy.take()), 1)
        self.assertEqual(self.server.requests, [])

    def test_a_body_that_began_as_json_and_stops_is_judged_by_its_start(self):
        # Through a proxy, an answer that began as JSON and never ends is
        # Kyo's once the request's 15 seconds run out, as directly: not the
        # proxy's, and no wait beyond the limit.
        answers = [b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n{\"error\":\"Kyo is",
                   b"HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n[1, 2\r\n"]
        bridges = []
        for answer in answers:
            proxy = AnsweringProxy(answer, stay=True)
            self.cleanups.append(proxy.stop)
            b = self.bridge(KYO_API_URL="http://kyo.test:%d" % self.server.port, http_proxy="127.0.0.1:%d" % proxy.port)
            b.send(request(1, "ping"))
            bridges.append(b)
        for answer, b in zip(answers, bridges):
            with self.subTest(answer=answer):
                self.assert_error(b.recv(timeout=25), -32603, "Kyo didn't answer within 15 seconds.",
                                  error_code="kyo_timeout")

    def test_kyos_answer_through_a_proxy_stays_kyos(self):
        # A Bearer challenge, or JSON without a type, is Kyo's: its 401 asks
        # for the key again (the bridge reads it once more, then answers).
        refusal = b'{"error":"Invalid API key","error_code":"unauthorized"}'
        busy = b'{"error":"Kyo is busy.","error_code":"busy"}'
        rows = [
            (b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: %d\r\n\r\n%s"
             % (len(refusal), refusal), "Invalid API key", 401, "unauthorized", 2),
            (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\n\r\n" + busy,
             "Kyo is busy.", 503, "busy", 1),
        ]
        for answer, message, status, code, asked in rows:
            with self.subTest(status=status):
                proxy = AnsweringProxy(answer)
                self.cleanups.append(proxy.stop)
                b = self.bridge(KYO_API_URL="http://kyo.test:%d" % self.server.port,
                                http_proxy="127.0.0.1:%d" % proxy.port)
                reply = b.ask(request(1, "ping"), timeout=20)
                self.assert_error(reply, -32603, message, http_status=status, error_code=code)
                self.assertEqual(len(proxy.take()), asked)


if __name__ == "__main__":
    unittest.main(verbosity=2)
