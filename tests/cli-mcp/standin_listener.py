"""A loopback stand-in for the Kyo app's MCP listener, for the kyo-cli mcp
tests and benchmark. It answers JSON-RPC POSTs with JSON or event-stream
replies; what a tools/call does is chosen by the tool's name:

  echo_headers   the request headers, as structured content
  sse            an event stream: a progress notification, then the response
                 split over two data: lines
  twice          an event stream answering the request twice
  no_id          a JSON response without "id"
  accepted       202 with an empty body, even for a request with an id
  stream_empty   an event stream that ends without any event
  drop           an event stream that is cut after its first event
  slow           the reply after arguments.seconds
  ask            an event stream holding the listener's own request; the
                 response follows once the AI app's answer has been posted
  status         HTTP arguments.code with the body arguments.body
  auth           401 until the key is "good" (then the stored key file is
                 rewritten to "good", so a second read of it finds it)
  big            a result whose text is arguments.size bytes
  answer_as      after arguments.seconds (default 0), a response with the id
                 arguments.id (null too); with arguments.ids, a JSON array of
                 one response per id listed
  endless_json   a chunked JSON body that never ends
  endless_line   an event stream: a progress notification, then a data:
                 line that never ends
                 (arguments.fast: at full speed; arguments.gate_at: the
                 reply waits after that many bytes, with `at_gate` set,
                 until `gate` is set)
  huge_length    a JSON body announced as 100 MiB of which a few bytes come
  close_unanswered  reads the call and closes the connection without an answer
  gzip_big       a result whose text is arguments.size bytes, sent gzip-compressed
                 when the request offers gzip
  keep_open      an event stream holding the response, then kept open
                 (up to 30 s, until the client goes away)
  flood          an event stream of progress notifications at full speed,
                 arguments.total bytes of them, then the response; the bytes
                 sent so far are counted in `flood_sent`
  many_objects   a result whose structured content holds arguments.count
                 small objects {"a":1}
  exact_size     a JSON response of exactly arguments.size bytes
  ask_flood      an event stream of arguments.count requests of the
                 listener's own (ids "srv-<id>-<n>", followed by
                 arguments.id_size x's), then the response
  shaped         about arguments.size bytes of reply in one of the shapes
                 of shaped_reply (arguments.shape), as a JSON body or,
                 with arguments.event, as one event (with HTTP
                 arguments.status, 200 by default)
  trickle        as the method "stand_in/trickle" below, with the arguments
  hold           reads the call and sends nothing, until the client goes away
                 (counted in `held_ended`)
  dropped_event  an event stream: one event of about arguments.size bytes
                 that is no JSON-RPC message, whose end waits until `gate`
                 is set (`gated` counts the streams waiting there); then the
                 stream stays open and silent
  ask_array      a JSON array of arguments.count requests of the
                 listener's own, then the response
  anything else  its arguments echoed back

The method "stand_in/slow" answers after params.seconds (with a text of
params.size bytes); "stand_in/big" answers with a result whose text is
params.size bytes; "stand_in/drop" reads the request and closes the
connection without an answer. A listener held still: "stand_in/hold" sends
nothing; "stand_in/trickle" announces params.length bytes (64 MiB) and sends
one every params.every seconds (2); "stand_in/comments" sends an event
stream of comments only.

Listener(close_reused=True) acts out an idle time-out that closes a
kept-alive connection just as the next request arrives on it: each
connection answers its first request, and a later one is met by the close
unread (counted in `closed_unread`). Listener(hold_notifications=True)
answers a notification, or an answer of the AI app, with an event stream
that it keeps open with comments until the client goes away (`held_open`
counts those streams, `held_ended` those the client ended);
hold_notifications="silent" keeps them open without a byte after the
headers.

A batch holding a tools/call of "status" is answered with that call's
status and body alone; a batch whose first member's method is
"stand_in/reverse" is answered in reverse order.

Every request is recorded (headers, body and the client's address) in
`requests`."""
import base64
import gzip
import json
import os
import select
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _Server(ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 128  # probes and parallel calls arrive together

    def handle_error(self, request, client_address):
        pass  # a client that went away (a cancelled or dropped request)


def _result(msg_id, result):
    return {"jsonrpc": "2.0", "id": msg_id, "result": result}


class Listener:
    def __init__(self, port=0, token_file=None, not_found=False, close_reused=False, hold_notifications=False):
        self.port = port
        self.close_reused = close_reused
        self.closed_unread = 0
        self.hold_notifications = hold_notifications
        self.held_open = 0
        self.held_ended = 0
        self.gate = threading.Event()
        self.at_gate = threading.Event()
        self.token_file = token_file  # the stored key file rewritten by "auth"
        self.not_found = not_found    # answer 404 to everything
        self.requests = []
        self.answers = {}
        self.answer_posted = threading.Condition()
        self.connections = set()
        self.flood_sent = 0
        self.gated = 0
        self.server = None

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        listener = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True  # headers and body leave at once

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                listener.connections.add(self.connection)

            def finish(self):
                listener.connections.discard(self.connection)
                super().finish()

            def handle(self):
                self.handle_one_request()
                while not self.close_connection:
                    if listener.close_reused:
                        # The idle close meets the next request: closed
                        # with the request unread.
                        readable, _, _ = select.select([self.connection], [], [], 60)
                        if readable:
                            with listener.answer_posted:
                                listener.closed_unread += 1
                        self.close_connection = True
                        return
                    self.handle_one_request()

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = None
                listener.requests.append({"path": self.path, "headers": dict(self.headers.items()), "body": body,
                                          "peer": self.client_address})
                if listener.not_found:
                    return self.send_json(404, {"error": "no MCP here"})
                listener.handle(self, body)

            def send_json(self, code, value, raw=None):
                data = raw if raw is not None else json.dumps(value).encode()
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def send_empty(self, code):
                self.send_response(code)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def start_stream(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()

            def chunk(self, text):
                data = text.encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

            def hold_until_gone(self):
                """Keeps the connection open until the client goes away."""
                try:
                    while self.connection.recv(1):
                        pass
                except OSError:
                    pass
                self.close_connection = True

            def end_stream(self):
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()

        self.server = _Server(("127.0.0.1", self.port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        """Stops like a closed app: no new connections, kept-alive ones cut."""
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None
        for connection in list(self.connections):
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def hold_open(self, h):
        """An event stream kept open with comments until the client goes away."""
        with self.answer_posted:
            self.held_open += 1
        try:
            h.start_stream()
            if self.hold_notifications == "silent":
                h.hold_until_gone()
                raise OSError("gone")
            while True:
                h.chunk(": keep-alive\n\n")
                time.sleep(0.1)
        except OSError:
            with self.answer_posted:
                self.held_ended += 1
            h.close_connection = True

    def trickle(self, h, params):
        """Announces params.length bytes (64 MiB) and sends one every
        params.every seconds (2)."""
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(int(params.get("length", 64 << 20))))
        h.end_headers()
        try:
            h.wfile.write(b"{")
            while True:
                h.wfile.flush()
                time.sleep(float(params.get("every", 2)))
                h.wfile.write(b" ")
        except OSError:
            h.close_connection = True

    # Replies
    def handle(self, h, body):
        if isinstance(body, list):
            for m in body:
                params = (m.get("params") or {}) if isinstance(m, dict) else {}
                if params.get("name") == "status":
                    args = params.get("arguments") or {}
                    return h.send_json(int(args["code"]), None, raw=args.get("body", "").encode())
            # A batch member calling "accepted" gets no answer.
            replies = [_result(m["id"], {"echo": m.get("method")}) for m in body
                       if isinstance(m, dict) and "id" in m and "method" in m
                       and (m.get("params") or {}).get("name") != "accepted"]
            if body and isinstance(body[0], dict) and body[0].get("method") == "stand_in/reverse":
                replies.reverse()
            return h.send_json(200, replies) if replies else h.send_empty(202)
        if not isinstance(body, dict):
            return h.send_json(400, {"error": "not JSON-RPC"})
        if "method" not in body:
            with self.answer_posted:
                self.answers[json.dumps(body.get("id"))] = body
                self.answer_posted.notify_all()
            return self.hold_open(h) if self.hold_notifications else h.send_empty(202)
        if "id" not in body:
            return self.hold_open(h) if self.hold_notifications else h.send_empty(202)
        msg_id, method = body["id"], body["method"]
        params = body.get("params") or {}
        if method == "initialize":
            return h.send_json(200, _result(msg_id, {
                "protocolVersion": params.get("protocolVersion", "2025-06-18"),
                "capabilities": {"tools": {"listChanged": False}},
                "serverInfo": {"name": "standin", "version": "1"}}))
        if method == "ping":
            return h.send_json(200, _result(msg_id, {}))
        if method == "stand_in/slow":
            time.sleep(float(params.get("seconds", 1)))
            return h.send_json(200, _result(msg_id, {"text": "x" * int(params["size"])} if "size" in params else {}))
        if method == "stand_in/hold":
            return h.hold_until_gone()
        if method == "stand_in/trickle":
            return self.trickle(h, params)
        if method == "stand_in/comments":
            try:
                h.start_stream()
                while True:
                    h.chunk(": still here\n\n")
                    time.sleep(0.1)
            except OSError:
                h.close_connection = True
            return None
        if method == "stand_in/drop":
            h.close_connection = True
            h.connection.shutdown(socket.SHUT_RDWR)
            return None
        if method == "stand_in/big":
            return h.send_json(200, _result(msg_id, {"text": "x" * int(params.get("size", 16))}))
        if method == "tools/list":
            return h.send_json(200, _result(msg_id, {"tools": [
                {"name": "echo", "description": "Echoes its arguments.", "inputSchema": {"type": "object"}}]}))
        if method != "tools/call":
            return h.send_json(200, {"jsonrpc": "2.0", "id": msg_id,
                                     "error": {"code": -32601, "message": "Method not found: " + method}})
        name = params.get("name")
        args = params.get("arguments") or {}
        content = lambda text, extra=None: dict({"content": [{"type": "text", "text": text}], "isError": False}, **(extra or {}))
        if name == "echo_headers":
            headers = dict(h.headers.items())
            return h.send_json(200, _result(msg_id, content(json.dumps(headers), {"structuredContent": headers})))
        if name == "sse":
            h.start_stream()
            h.chunk('event: message\r\ndata: {"jsonrpc":"2.0","method":"notifications/progress",'
                    '"params":{"progress":1}}\r\n\r\n')
            response = json.dumps(_result(msg_id, content("streamed")))
            half = response.index(', "result"') + 1
            h.chunk("data: %s\ndata:%s\n\n" % (response[:half], response[half:]))
            return h.end_stream()
        if name == "twice":
            h.start_stream()
            for text in ("first", "second"):
                h.chunk("data: %s\n\n" % json.dumps(_result(msg_id, content(text))))
            return h.end_stream()
        if name == "no_id":
            return h.send_json(200, {"jsonrpc": "2.0", "result": content("no id")})
        if name == "accepted":
            return h.send_empty(202)
        if name == "stream_empty":
            h.start_stream()
            return h.end_stream()
        if name == "drop":
            h.start_stream()
            h.chunk('data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}}\n\n')
            h.wfile.write(b"40\r\ndata: {\"jsonrpc\"")
            h.wfile.flush()
            h.connection.shutdown(socket.SHUT_RDWR)
            h.close_connection = True
            return None
        if name == "slow":
            time.sleep(float(args.get("seconds", 1)))
            return h.send_json(200, _result(msg_id, content("slow done")))
        if name == "ask":
            ask_id = "srv-%s" % msg_id
            h.start_stream()
            h.chunk("data: %s\n\n" % json.dumps({"jsonrpc": "2.0", "id": ask_id, "method": "elicitation/create",
                                                  "params": {"message": "Which track?", "requestedSchema": {
                                                      "type": "object", "properties": {"track": {"type": "number"}}}}}))
            key = json.dumps(ask_id)
            with self.answer_posted:
                self.answer_posted.wait_for(lambda: key in self.answers, timeout=10)
                answer = self.answers.get(key)
            h.chunk("data: %s\n\n" % json.dumps(_result(msg_id, content("answered", {"structuredContent": {"answer": answer}}))))
            return h.end_stream()
        if name == "status":
            return h.send_json(int(args["code"]), None, raw=args.get("body", "").encode())
        if name == "auth":
            if h.headers.get("Authorization") != "Bearer good":
                if self.token_file:
                    with open(self.token_file, "w") as f:
                        f.write(base64.b64encode(b"good").decode())
                return h.send_json(401, {"error": "sign in first"})
            return h.send_json(200, _result(msg_id, content("signed in")))
        if name == "answer_as":
            time.sleep(float(args.get("seconds", 0)))
            if "ids" in args:
                return h.send_json(200, [_result(i, content("as %s" % i)) for i in args["ids"]])
            return h.send_json(200, _result(args.get("id"), content("as %s" % args.get("id"))))
        if name in ("endless_json", "endless_line"):
            filler = "x" * 65536
            h.send_response(200)
            h.send_header("Content-Type", "application/json" if name == "endless_json" else "text/event-stream")
            h.send_header("Transfer-Encoding", "chunked")
            h.end_headers()
            gate_at = args.get("gate_at")
            sent = 0
            try:
                if name == "endless_json":
                    h.chunk('{"jsonrpc":"2.0","id":%s,"result":{"text":"' % json.dumps(msg_id))
                else:
                    h.chunk('data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}}\n\n')
                    h.chunk('data: {"jsonrpc":"2.0","id":%s,"result":{"text":"' % json.dumps(msg_id))
                while True:
                    for _ in range(16):
                        h.chunk(filler)
                        sent += len(filler)
                        if gate_at is not None and sent >= gate_at and not self.at_gate.is_set():
                            self.at_gate.set()
                            self.gate.wait(120)
                    if not args.get("fast"):
                        time.sleep(0.05)  # 20 MB/s: slow enough for the client's reader to drain the socket
            except OSError:
                h.close_connection = True
                return None
        if name == "huge_length":
            h.send_response(200)
            h.send_header("Content-Type", "application/json")
            h.send_header("Content-Length", str(100 << 20))
            h.end_headers()
            h.wfile.write(b'{"jsonrpc":"2.0"')
            h.wfile.flush()
            return h.hold_until_gone()
        if name == "close_unanswered":
            h.close_connection = True
            h.connection.shutdown(socket.SHUT_RDWR)
            return None
        if name == "gzip_big":
            data = json.dumps(_result(msg_id, content("x" * int(args.get("size", 16))))).encode()
            offered = "gzip" in h.headers.get("Accept-Encoding", "")
            if offered:
                data = gzip.compress(data)
            h.send_response(200)
            h.send_header("Content-Type", "application/json")
            if offered:
                h.send_header("Content-Encoding", "gzip")
            h.send_header("Content-Length", str(len(data)))
            h.end_headers()
            h.wfile.write(data)
            return None
        if name == "keep_open":
            h.start_stream()
            h.chunk("data: %s\n\n" % json.dumps(_result(msg_id, content("kept open"))))
            h.connection.settimeout(30)
            return h.hold_until_gone()
        if name == "flood":
            event = b'data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}}\n\n'
            block = event * (65536 // len(event))
            chunk = b"%x\r\n%s\r\n" % (len(block), block)
            h.start_stream()
            total = int(args.get("total", 1 << 20))
            try:
                while self.flood_sent < total:
                    h.wfile.write(chunk)
                    self.flood_sent += len(block)
                h.chunk("data: %s\n\n" % json.dumps(_result(msg_id, content("flood done"))))
                h.end_stream()
            except OSError:
                h.close_connection = True
            return None
        if name == "many_objects":
            count = max(1, int(args.get("count", 10)))
            data = (b'{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"many"}],"isError":false,'
                    b'"structuredContent":{"items":[%s{"a":1}]}}}' % (json.dumps(msg_id).encode(), b'{"a":1},' * (count - 1)))
            return h.send_json(200, None, raw=data)
        if name == "exact_size":
            head = b'{"jsonrpc":"2.0","id":%s,"result":{"isError":false,"content":[{"type":"text","text":"' % (
                json.dumps(msg_id).encode())
            tail = b'"}]}}'
            size = int(args["size"])
            return h.send_json(200, None, raw=head + b"x" * (size - len(head) - len(tail)) + tail)
        if name == "ask_flood":
            h.start_stream()
            try:
                block = []
                pad = "x" * int(args.get("id_size", 0))
                for n in range(int(args.get("count", 1))):
                    block.append('data: {"jsonrpc":"2.0","id":"srv-%s-%d%s","method":"sampling/createMessage"}\n\n'
                                 % (msg_id, n, pad))
                    if len(block) == 1000 or pad:
                        h.chunk("".join(block))
                        block = []
                block.append("data: %s\n\n" % json.dumps(_result(msg_id, content("asked"))))
                h.chunk("".join(block))
                h.end_stream()
            except OSError:
                h.close_connection = True
            return None
        if name == "shaped":
            data = shaped_reply(args.get("shape"), msg_id, int(args.get("size", 1 << 20)))
            if not args.get("event"):
                return h.send_json(int(args.get("status", 200)), None, raw=data)
            h.send_response(int(args.get("status", 200)))
            h.send_header("Content-Type", "text/event-stream")
            h.send_header("Content-Length", str(len(data) + 8))
            h.end_headers()
            try:
                h.wfile.write(b"data: " + data + b"\n\n")
            except OSError:
                h.close_connection = True
            return None
        if name == "trickle":
            return self.trickle(h, args)
        if name == "hold":
            h.hold_until_gone()
            with self.answer_posted:
                self.held_ended += 1
            return None
        if name == "dropped_event":
            try:
                h.start_stream()
                h.chunk('data: {"x":"')
                left = int(args.get("size", 1 << 20))
                while left > 0:
                    h.chunk("x" * min(left, 1 << 20))
                    left -= 1 << 20
                with self.answer_posted:
                    self.gated += 1
                self.gate.wait(120)
                h.chunk('"}\n\n')
                h.wfile.write(b"")
            except OSError:
                h.close_connection = True
                return None
            return h.hold_until_gone()
        if name == "ask_array":
            asks = [{"jsonrpc": "2.0", "id": "srv-%s-%d" % (msg_id, n), "method": "sampling/createMessage"}
                    for n in range(int(args.get("count", 1)))]
            return h.send_json(200, asks + [_result(msg_id, content("asked"))])
        if name == "big":
            return h.send_json(200, _result(msg_id, content("x" * int(args.get("size", 16)))))
        return h.send_json(200, _result(msg_id, content(json.dumps(args), {"structuredContent": args})))


def shaped_reply(shape, msg_id, size):
    """About `size` bytes of one JSON reply of the given shape:
    "array"       [0,0,...,response]: a top-level array of tiny elements
    "rpc_array"   [notification,...,response]: many small JSON-RPC messages
    "objects"     a response holding many small objects {"a":1}
    "members"     a response holding one object of many members, keys in
                  descending order
    "string"      a response holding one long string
    "rpc_tiny"    [{"jsonrpc":"2.0"},...,response]: many tiny JSON-RPC objects
    "escaped"     a response holding one object of many members whose keys
                  hold an escape, in random order"""
    head = b'{"jsonrpc":"2.0","id":%s,"result":' % json.dumps(msg_id).encode()
    if shape == "rpc_tiny":
        return b"[" + b'{"jsonrpc":"2.0"},' * (size // 18) + head + b"{}}]"
    if shape == "escaped":
        import random
        count = size // 21
        order = list(range(count))
        random.Random(7).shuffle(order)
        return head + b"{" + b",".join(b'"\\u0061k%08d":0' % n for n in order) + b"}}"
    if shape == "array":
        return b"[" + b"0," * (size // 2) + head + b"{}}]"
    if shape == "rpc_array":
        note = b'{"jsonrpc":"2.0","method":"n"},'
        return b"[" + note * (size // len(note)) + head + b"{}}]"
    if shape == "objects":
        return head + b'{"items":[' + b'{"a":1},' * (size // 8) + b'{"a":1}]}}'
    if shape == "members":
        count = size // 14
        return head + b"{" + b",".join(b'"k%08d":0' % (count - n) for n in range(count)) + b"}}"
    return head + b'{"text":"' + b"x" * size + b'"}}'


def serve_commands():
    """Runs a listener driven by lines on standard input ("stop", "start",
    "quit"); prints its port, then "ok" after each command."""
    import sys
    listener = Listener().start()
    print(listener.port, flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command == "stop":
            listener.stop()
        elif command == "start":
            listener.start()
        elif command == "quit":
            break
        print("ok", flush=True)
    listener.stop()


if __name__ == "__main__":
    serve_commands()
