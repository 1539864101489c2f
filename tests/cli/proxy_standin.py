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


def recv_exactly(conn, count):
    """count bytes from conn, or fewer when the peer closes first."""
    data = b""
    while len(data) < count:
        more = conn.recv(count - len(data))
        if not more:
            break
        data += more
    return data


class SocksProxy(HeadRecorder):
    """A SOCKS5 proxy stand-in. Without credentials it takes only "no
    sign-in"; with credentials ("user:password") only that user name and
    password. It notes the address of each CONNECT ("name kyo.test:443" or
    "address 127.0.0.1:443") and answers it with reply, a SOCKS5 reply code:
    0 opens the way to the target port, whatever address was asked for;
    any other code is sent as the answer, and the connection closed."""

    def __init__(self, target_port=0, credentials=None, reply=0):
        self.target_port = target_port
        self.credentials = credentials
        self.reply = reply
        super().__init__()

    def _handle(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                self._negotiate(conn)
            except OSError:
                pass

    def _negotiate(self, conn):
        version, count = recv_exactly(conn, 2).ljust(2, b"\0")
        methods = recv_exactly(conn, count)
        if version != 5:
            return
        wanted = 2 if self.credentials else 0
        if wanted not in methods:
            conn.sendall(b"\x05\xff")
            return
        conn.sendall(bytes([5, wanted]))
        if self.credentials:
            _, size = recv_exactly(conn, 2).ljust(2, b"\0")
            user = recv_exactly(conn, size)
            size = recv_exactly(conn, 1).ljust(1, b"\0")[0]
            password = recv_exactly(conn, size)
            if user + b":" + password != self.credentials.encode():
                conn.sendall(b"\x01\x01")
                return
            conn.sendall(b"\x01\x00")
        version, command, _, kind = recv_exactly(conn, 4).ljust(4, b"\0")
        if kind == 1:
            host = socket.inet_ntop(socket.AF_INET, recv_exactly(conn, 4))
        elif kind == 4:
            host = "[%s]" % socket.inet_ntop(socket.AF_INET6, recv_exactly(conn, 16))
        elif kind == 3:
            host = recv_exactly(conn, recv_exactly(conn, 1)[0]).decode("latin-1")
        else:
            return
        port = int.from_bytes(recv_exactly(conn, 2), "big")
        with self.lock:
            self.seen.append("%s %s:%d" % ("name" if kind == 3 else "address", host, port))
        bound = b"\x01\x7f\x00\x00\x01" + (1080).to_bytes(2, "big")
        if version != 5 or command != 1 or self.reply:
            conn.sendall(bytes([5, self.reply or 7, 0]) + bound)
            return
        with socket.create_connection(("127.0.0.1", self.target_port), timeout=10) as target:
            conn.sendall(b"\x05\x00\x00" + bound)
            splice(conn, target)


class PlayedSocksProxy(LoopbackListener):
    """A SOCKS5 stand-in whose every connection plays play(self, conn);
    self.got holds all the bytes it was sent, read on until the peer closed
    once the play ended (or nothing came for timeout seconds)."""

    def __init__(self, play, target_port=0, timeout=10):
        self.play = play
        self.target_port = target_port
        self.timeout = timeout
        self.got = b""
        super().__init__(16)

    def read(self, conn, count):
        data = recv_exactly(conn, count)
        self.got += data
        return data

    def _handle(self, conn):
        with conn:
            conn.settimeout(self.timeout)
            try:
                self.play(self, conn)
                while True:
                    more = conn.recv(65536)
                    if not more:
                        break
                    self.got += more
            except OSError:
                pass


def take_greeting(proxy, conn):
    _, count = proxy.read(conn, 2)
    proxy.read(conn, count)
