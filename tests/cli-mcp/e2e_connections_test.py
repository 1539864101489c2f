"""How requests go out and replies come in: each request on a connection of
its own, none sent again once the listener has read it, a few threads
whatever the number of requests, a failure of kyo-cli's own (out of sockets)
an error that says so, never the answer of a closed Kyo, and interim replies
skipped for the final one and every framing read by its letter, whether the
listener is named 127.0.0.1 or localhost."""
import collections
import json
import os
import socket
import struct
import subprocess
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import e2e_answers_test as answers
from mcp_common import McpTestCase, call, request


# A listener on this computer, named by address or by name: both are read
# by the bridge's own reader, with the same verdicts.
LOOPBACK_NAMES = ("127.0.0.1", "localhost")


def reset(conn):
    """Closes the connection with a reset rather than an orderly close."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class ConnectionsTest(McpTestCase):
    def test_a_request_the_listener_read_is_never_sent_again(self):
        # The listener reads each request whole, then breaks off: whatever
        # the request, it reaches the listener once, and the AI app is told
        # Kyo could not be reached.
        endings = {
            "20 bytes, then a reset": lambda conn: (conn.sendall(b"HTTP/1.1 200 OK\r\nCon"), reset(conn)),
            "a reset": reset,
            "a close": lambda conn: None,
        }
        ending = {}
        server = answers.RawListener(respond=lambda conn, head, body: endings[ending["now"]](conn))
        self.cleanups.append(server.stop)
        b = self.bridge(KYO_API_URL=server.base_url)
        msg_id = 0
        for name in endings:
            for message in (request(0, "ping"), request(0, "tools/list"), call(0, "echo"), [request(0, "ping")]):
                msg_id += 1
                (message[0] if isinstance(message, list) else message)["id"] = msg_id
                ending["now"] = name
                before = len(server.bodies)
                reply = b.ask(message, timeout=20)
                reply = reply[0] if isinstance(reply, list) else reply
                with self.subTest(ending=name, message=message):
                    self.assert_error(reply, -32603, error_code="kyo_unreachable")
                    self.assertEqual(len(server.bodies) - before, 1)
        self.assertEqual(b.close(), 0)

    def test_each_request_has_a_connection_of_its_own_and_few_threads(self):
        # Requests in a row, and tool calls cancelled and started again in
        # waves: each request reaches the listener on a new connection
        # (which no idle time-out can close under it), and the threads stay
        # few however many requests come and go.
        server = self.listener()
        b = self.bridge(KYO_API_URL=server.base_url)
        for msg_id in range(1, 31):
            message = call(msg_id, "echo") if msg_id % 3 == 0 else request(msg_id, "tools/list" if msg_id % 2 else "ping")
            self.assertEqual(b.ask(message)["id"], msg_id)
        peers = [r["peer"] for r in server.requests]
        self.assertEqual(len(peers), 30)
        self.assertEqual(len(set(peers)), 30)
        tasks = "/proc/%d/task" % b.proc.pid
        peak = [0]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                try:
                    peak[0] = max(peak[0], len(os.listdir(tasks)))
                except OSError:
                    return
                time.sleep(0.001)

        sampler = threading.Thread(target=sample)
        sampler.start()
        msg_id = 100
        for wave in range(6):
            for n in range(40):
                b.send(call(msg_id + n, "hold") if n % 2 else request(msg_id + n, "stand_in/hold"))
            time.sleep(0.3)
            for n in range(40):
                b.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": msg_id + n}})
            msg_id += 40
        self.assertEqual(b.ask(request(1, "ping")), {"id": 1, "jsonrpc": "2.0", "result": {}})
        sampling.set()
        sampler.join()
        # The main thread, the input reader, the note writer and the output
        # writer (4 here), and room for one thread of Qt's per lane, which
        # only an HTTPS endpoint needs.
        self.assertLessEqual(peak[0], 6)
        self.assertEqual(b.close(), 0)

    def test_a_failure_of_its_own_is_no_closed_app(self):
        # With hardly a file descriptor to spare, most requests find no
        # socket. The listener runs: none of them may be answered as if Kyo
        # were closed (the offline tool list, "Unknown tool"); each gets the
        # listener's answer or an error saying kyo-cli could not send it.
        server = self.listener()
        for spare in (-1, 1, 3):  # -1: not a descriptor left, not even for the probe
            b = self.bridge(KYO_API_URL=server.base_url)
            # Both lanes have run (Qt's threads need descriptors to start),
            # then the descriptors run short.
            self.assertIn("result", b.ask(request(0, "ping")))
            self.assertIn("result", b.ask(call(0, "echo")))
            time.sleep(0.5)  # their connections close
            in_use = len(os.listdir("/proc/%d/fd" % b.proc.pid))
            subprocess.run(["prlimit", "--pid", str(b.proc.pid), "--nofile=%d" % (in_use + spare)], check=True)
            for n in range(1, 41):
                b.send(call(n, "x", {"n": n}) if n % 2 else request(n, "tools/list"))
            replies = [b.recv(timeout=30) for _ in range(40)]
            kinds = collections.Counter()
            with self.subTest(spare=spare):
                self.assertEqual(sorted(r["id"] for r in replies), list(range(1, 41)))
                for reply in replies:
                    if "error" in reply:
                        self.assert_error(reply, -32603, error_code="kyo_cli_failure")
                        self.assertTrue(reply["error"]["message"].startswith("kyo-cli could not send the request to "
                                                                             "Kyo: "), reply)
                        kinds["own failure"] += 1
                    elif reply["id"] % 2:
                        self.assertEqual(reply["result"]["structuredContent"], {"n": reply["id"]}, reply)
                    else:
                        self.assertEqual([t["name"] for t in reply["result"]["tools"]], ["echo"], reply)
                self.assertGreater(kinds["own failure"], 0)  # the limit did bite
                self.assertTrue(b.no_line(0.5))
            self.assertEqual(b.close(), 0)
            self.assertNotIn("Kyo isn't open", b.stderr)


    def test_interim_replies_are_skipped(self):
        # 1xx replies before the final one are no answer, however many come
        # and however they are cut.
        continue_ = b"HTTP/1.1 100 Continue\r\n\r\n"
        hints = b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
        cases = {
            "100, 103, then the answer": [continue_, hints],
            "103 three times": [hints, hints, hints],
            "103 cut in pieces": [hints[:7], hints[7:30], hints[30:]],
            "102 Processing": [b"HTTP/1.1 102 Processing\r\n\r\n"],
        }
        mode = {}

        def respond(conn, head, body):
            message = json.loads(body)
            answer = b'{"jsonrpc":"2.0","id":%d,"result":{"final":true}}' % message["id"]
            for piece in cases[mode["case"]]:
                conn.sendall(piece)
                time.sleep(0.05)
            if mode["stream"]:
                data = b"data: " + answer + b"\n\n"
                conn.sendall(answers.http_reply(200, data, "text/event-stream", length=len(data)))
            else:
                conn.sendall(answers.http_reply(200, answer, length=len(answer)))

        server = answers.RawListener(respond=respond)
        self.cleanups.append(server.stop)
        msg_id = 0
        for host in LOOPBACK_NAMES:
            b = self.bridge(KYO_API_URL="http://%s:%d" % (host, server.port))
            for name in cases:
                for stream in (False, True):
                    for message in (request(0, "ping"), call(0, "echo")):
                        msg_id += 1
                        message["id"] = msg_id
                        mode.update(case=name, stream=stream)
                        with self.subTest(host=host, case=name, stream=stream, method=message["method"]):
                            self.assertEqual(b.ask(message, timeout=20),
                                             {"id": msg_id, "jsonrpc": "2.0", "result": {"final": True}})
            self.assertEqual(b.close(), 0)


    def test_each_framing_of_a_reply_is_read_or_refused(self):
        # The listener's reply read by its letter: every framing HTTP allows
        # gives the answer, whatever pieces it comes in; a reply that breaks
        # HTTP is no answer and no closed Kyo: Kyo could not be reached.
        def pieces(data, size):
            return [data[n:n + size] for n in range(0, len(data), size)]

        def chunked(answer, extra=b"", data_end=b"\r\n"):
            body = b"".join(b"%x;ext=1\r\n%s%s" % (len(part), part, data_end) for part in pieces(answer, 5))
            return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n" + \
                body + b"0\r\n" + extra + b"\r\n"

        def chunk_line(size):
            """The size line of a 5-byte chunk, CR LF included, padded to
            `size` bytes with an extension."""
            return b"5;ext=" + b"x" * (size - 8) + b"\r\n"

        answered = {
            "HTTP/1.0 until the close": lambda a: b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + a,
            "chunks of 5 bytes with extensions": lambda a: chunked(a),
            "chunks and a trailer": lambda a: chunked(a, b"X-Trailer: 1\r\n"),
            "names in any case": lambda a: b"HTTP/1.1 200 OK\r\ncontent-LENGTH:%d\r\nCONTENT-TYPE: application/json"
                                           b"\r\n\r\n%s" % (len(a), a),
            "an event stream": lambda a: b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: %d"
                                         b"\r\n\r\ndata: %s\n\n" % (len(a) + 8, a),
            # the body ends at its length: what follows is no part of it
            "bytes past the length": lambda a: b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: "
                                               b"application/json\r\n\r\n%s,\"x\":1}" % (len(a), a),
            "a chunk-size line of 4 KiB": lambda a: chunked(a).replace(b"5;ext=1\r\n", chunk_line(4096), 1),
        }
        refused = {
            "no HTTP status line": lambda a: b"HTCPCP/1.0 418 I'm a teapot\r\n\r\n" + a,
            "a header without a name": lambda a: b"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n" + a,
            "headers past 64 KiB": lambda a: b"HTTP/1.1 200 OK\r\nX-Pad: " + b"x" * 70000 + b"\r\n\r\n" + a,
            "a negative length": lambda a: b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n" + a,
            "a chunk size that is no number": lambda a: chunked(a).replace(b"5;ext=1", b"zz", 1),
            "chunks with a byte too many": lambda a: chunked(a, data_end=b"X\r\n"),
            "a chunk-size line over 4 KiB": lambda a: chunked(a).replace(b"5;ext=1\r\n", chunk_line(4097), 1),
        }
        mode = {}

        def respond(conn, head, body):
            answer = b'{"id":%d,"jsonrpc":"2.0","result":{"final":true}}' % json.loads(body)["id"]
            for n, piece in enumerate(pieces(mode["framing"](answer), mode["piece"])):
                conn.sendall(piece)
                if n < 100:
                    time.sleep(0.002)  # the first pieces arrive apart

        server = answers.RawListener(respond=respond)
        self.cleanups.append(server.stop)
        msg_id = 0
        for host in LOOPBACK_NAMES:
            b = self.bridge(KYO_API_URL="http://%s:%d" % (host, server.port))
            for table, good in ((answered, True), (refused, False)):
                for name, framing in table.items():
                    for piece in (1 << 20, 7):
                        msg_id += 1
                        mode.update(framing=framing, piece=piece)
                        reply = b.ask(call(msg_id, "echo"), timeout=20)
                        with self.subTest(host=host, framing=name, piece=piece):
                            if good:
                                self.assertEqual(reply, {"id": msg_id, "jsonrpc": "2.0", "result": {"final": True}})
                            else:
                                self.assert_error(reply, -32603, error_code="kyo_unreachable")
            self.assertEqual(b.close(), 0)
            self.assertNotIn("Kyo isn't open", b.stderr)


    def test_a_listener_on_the_ipv6_loopback_gets_its_host(self):
        # The Host header names an IPv6 address in brackets, as HTTP writes
        # it, so the listener can read it.
        hosts = []

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                hosts.append(self.headers.get("Host"))
                message = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                data = json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": {}}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        class Server(ThreadingHTTPServer):
            address_family = socket.AF_INET6
            daemon_threads = True

        server = Server(("::1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.cleanups.append(lambda: (server.shutdown(), server.server_close()))
        port = server.server_address[1]
        b = self.bridge(KYO_API_URL="http://[::1]:%d" % port)
        self.assertEqual(b.ask(request(1, "ping")), {"id": 1, "jsonrpc": "2.0", "result": {}})
        self.assertEqual(hosts, ["[::1]:%d" % port])
        self.assertEqual(b.close(), 0)


if __name__ == "__main__":
    unittest.main()
