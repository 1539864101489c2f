"""Pieces of the stand-in proxies of the kyo-cli tests: a loopback listener
that notes the head of each connection's first request, and the byte pump
of a tunnel."""
import socket
import threading

from e2e_common import LoopbackListener


class HeadRecorder(LoopbackListener):
    """A loopback listener whose subclass's _handle reads each connection's
    first request with read_head, which notes its head; take() returns the
    heads noted since the last call."""

    def __init__(self):
        self.seen = []
        self.lock = threading.Lock()
        super().__init__(16)

    def read_head(self, conn, kinds=None):
        """(head text, bytes after the head) of conn's first request, noted;
        None when the peer sent nothing. kinds maps a first byte to a name
        noted and returned in place of the head (a SOCKS greeting, a TLS
        hello)."""
        conn.settimeout(10)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                more = conn.recv(4096)
                if not more:
                    break
                data += more
                if kinds and data[:1] in kinds:
                    break
        except OSError:
            pass
        if not data:
            return None
        if kinds and data[:1] in kinds:
            head, rest = kinds[data[:1]], b""
        else:
            head, _, rest = data.partition(b"\r\n\r\n")
            head = head.decode("latin-1")
        with self.lock:
            self.seen.append(head)
        return head, rest

    def take(self):
        with self.lock:
            seen, self.seen = self.seen, []
        return seen


def splice(a, b):
    """Passes bytes both ways between the sockets a and b until both ends
    have closed."""

    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    other = threading.Thread(target=pump, args=(b, a), daemon=True)
    other.start()
    pump(a, b)
    other.join(10)
