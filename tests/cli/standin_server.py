"""A small loopback stand-in for the Kyo HTTP API, for the kyo-cli tests.

It records every request raw (method, undecoded target, header lines in
order, body bytes) and answers from a script: a list of rules, each matched
by optional "method" and "path" (the target without its query) and used at
most "times" times. A rule gives "status", "headers", "body" (text, or any
JSON value, sent as JSON), "delay" (seconds before answering) or "close"
(close the connection without answering), "raw" (text whose characters are
the bytes to send verbatim, Latin-1, then close: replies cut short or
broken; with "reset", the close is a reset, SO_LINGER 0) or "endless" (a 200 chunked reply that never ends). Unmatched
requests get 404.

A "raw" rule may name how the connection ends after its bytes have reached
the client (the kernel holds none of them unacknowledged): "end" is "fin"
(an orderly close; over TLS a bare one, without close_notify), "reset",
"fin-reset" (an orderly close, then a reset "gap" seconds later), "notify"
(TLS close_notify, then an orderly close) or "notify-reset" (close_notify,
then a reset). "end": "reset-now" resets at once instead, without waiting:
the bytes leave at once (TCP_NODELAY) and the reset follows them before the
client has read them. (A "reset" rule without "end" may lose its bytes in
the server's own kernel: over TLS they can wait there behind the session
tickets until the client acknowledges those, and the reset throws them
away.)

With tls_dir the server speaks TLS with a certificate for 127.0.0.1 and
localhost that it makes there (cert.pem, key.pem; openssl).

As a program: standin_server.py SCRIPT.json LOG.jsonl [--tls DIR] prints the
port on standard output and serves until standard input closes; each request
is appended to LOG.jsonl as one JSON line (body in base64).
"""
import array
import base64
import fcntl
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import termios
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and localhost in folder
    (cert.pem, key.pem), made once; returns the two paths."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def wait_delivered(conn, limit=5.0):
    """Waits until the peer's kernel has acknowledged every byte sent on
    conn (at most limit seconds), so that what follows cannot drop them."""
    deadline = time.monotonic() + limit
    held = array.array("i", [0])
    while time.monotonic() < deadline:
        fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, held)
        if held[0] == 0:
            return
        time.sleep(0.0005)


def send_close_notify(conn):
    """Sends TLS close_notify on conn without waiting for the peer's."""
    if not isinstance(conn, ssl.SSLSocket):
        return
    conn.setblocking(False)
    try:
        conn.unwrap()
    except (ssl.SSLError, OSError, ValueError):
        pass  # the peer's close_notify is not waited for
    conn.setblocking(True)


def end_connection(conn, end, gap=0.0):
    """Ends conn the way a raw rule's "end" names, after its bytes arrived
    (for "reset-now": as soon as they are sent)."""
    if end != "reset-now":
        wait_delivered(conn)
    if end in ("notify", "notify-reset"):
        send_close_notify(conn)
        wait_delivered(conn)
    if end in ("fin", "notify", "fin-reset"):
        conn.shutdown(socket.SHUT_WR)  # on a TLS socket: no close_notify
    if end == "fin-reset":
        time.sleep(gap)
    if end in ("reset", "reset-now", "fin-reset", "notify-reset"):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        record = {
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body,
        }
        server = self.server
        rule = server.owner._take_rule(self.command, self.path, record)
        server.owner._record(record)
        if rule is None:
            rule = {"status": 404, "body": {"error": "Not found"}}
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "raw" in rule:
            self.close_connection = True
            try:
                if rule.get("end"):
                    self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.wfile.write(rule["raw"].encode("latin-1"))
                self.wfile.flush()
                if rule.get("end"):
                    end_connection(self.connection, rule["end"], float(rule.get("gap", 0)))
                elif rule.get("reset"):
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.connection.close()
                else:
                    self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if rule.get("endless"):
            self.close_connection = True
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n")
            chunk = b"%x\r\n%s\r\n" % (1 << 20, b"[" * (1 << 20))
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        payload = rule.get("body", "")
        headers = dict(rule.get("headers", {}))
        if isinstance(payload, (bytes, bytearray)):
            data = bytes(payload)
        elif isinstance(payload, str):
            data = payload.encode("utf-8")
        else:
            data = json.dumps(payload).encode("utf-8")
            headers.setdefault("Content-Type", "application/json")
        self.send_response(int(rule.get("status", 200)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


class StandIn:
    def __init__(self, script=None, on_request=None, tls_dir=None):
        self.rules = [dict(r) for r in (script or [])]
        self.requests = []
        self.on_request = on_request
        self._lock = threading.Lock()
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.tls = tls_dir is not None
        if self.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*make_certificate(tls_dir))
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.httpd.daemon_threads = True
        self.httpd.owner = self
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.port)

    def _take_rule(self, method, target, record=None):
        path = target.split("?", 1)[0]
        with self._lock:
            for rule in self.rules:
                if "method" in rule and rule["method"] != method:
                    continue
                if "path" in rule and rule["path"] != path:
                    continue
                if "times" in rule:
                    if rule["times"] <= 0:
                        continue
                    rule["times"] -= 1
                return rule
        return None

    def _record(self, record):
        with self._lock:
            self.requests.append(record)
        if self.on_request:
            self.on_request(record)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def header(record, name):
    for key, value in record["headers"]:
        if key.lower() == name.lower():
            return value
    return None


def request_log_writer(paths):
    """A request callback that appends each record as one JSON line (body in
    base64) to the first of paths; a callback that keeps nothing without one."""
    log = open(paths[0], "a") if paths else None
    lock = threading.Lock()

    def write(record):
        if log is None:
            return
        line = dict(record, body=base64.b64encode(record["body"]).decode())
        with lock:
            log.write(json.dumps(line) + "\n")
            log.flush()

    return write


def main():
    with open(sys.argv[1]) as f:
        script = json.load(f)
    tls_dir = sys.argv[sys.argv.index("--tls") + 1] if "--tls" in sys.argv else None
    logs = [a for a in sys.argv[2:3] if a != "--tls"]
    server = StandIn(script, on_request=request_log_writer(logs), tls_dir=tls_dir).start()
    print(server.port, flush=True)
    sys.stdin.read()
    server.stop()


if __name__ == "__main__":
    main()
