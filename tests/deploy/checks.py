"""An origin and the client checks that the deployment tests share: forwarded
GETs and CONNECT tunnels whose every byte is verified, each telling which
address the origin saw (so, behind a balancer, which instance served it).
Standard library only; every socket operation has a timeout."""
import hashlib
import os
import socket
import socketserver
import threading
import time

TIMEOUT = 5.0


def body_for(token, size):
    """The bytes the origin sends for a token: a hash chain, so a byte that is
    lost, repeated or moved shows."""
    out = bytearray()
    block = token.encode()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(TIMEOUT)
        peer = self.client_address[0]
        try:
            if self.server.mode == "echo":
                self._echo(peer)
            else:
                self._http(peer)
        except OSError:
            pass  # a client or proxy that went away: the client side tells

    def _echo(self, peer):
        # The tunnel's far end: names the address it was reached from, then echoes.
        self.request.sendall(("peer %s\n" % peer).encode())
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)

    def _http(self, peer):
        buffer = b""
        while True:
            while b"\r\n\r\n" not in buffer:
                data = self.request.recv(65536)
                if not data:
                    return
                buffer += data
            head, buffer = buffer.split(b"\r\n\r\n", 1)
            target = head.split(b"\r\n", 1)[0].split(b" ")[1].decode()
            # /blob/<size>/<token>
            _, _, size, token = target.split("/", 3)
            body = body_for(token, int(size))
            with self.server.lock:
                self.server.seen[peer] = self.server.seen.get(peer, 0) + 1
            self.request.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Seen-Peer: %s\r\n\r\n"
                                  % (len(body), peer)).encode() + body)


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024


def start_server(host, port, mode):
    """An HTTP origin ("http") or a tunnel far end ("echo") on host:port (0: any)."""
    server = _Server((host, port), _Handler)
    server.mode = mode
    server.seen = {}
    server.lock = threading.Lock()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def _connect(proxy, source):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(TIMEOUT)
    if source:
        sock.bind((source, 0))
    sock.connect(proxy)
    return sock


def _read_head(sock):
    buffer = b""
    while b"\r\n\r\n" not in buffer:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed before the response head")
        buffer += data
        if len(buffer) > 65536:
            raise ConnectionError("response head too long")
    head, rest = buffer.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return status, fields, rest


def _read_exactly(sock, rest, size):
    chunks, have = [rest], len(rest)
    while have < size:
        data = sock.recv(min(65536, size - have))
        if not data:
            raise ConnectionError("closed after %d of %d bytes" % (have, size))
        chunks.append(data)
        have += len(data)
    return b"".join(chunks)


def forwarded_get(proxy, origin, size=4096, source=None):
    """One forwarded GET on a new connection; returns the address the origin saw.
    Raises on any failure or on a byte that differs."""
    token = os.urandom(8).hex()
    with _connect(proxy, source) as sock:
        sock.sendall(("GET http://%s:%d/blob/%d/%s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
                      % (origin[0], origin[1], size, token, origin[0], origin[1])).encode())
        status, fields, rest = _read_head(sock)
        if status != 200:
            raise ConnectionError("status %d" % status)
        body = _read_exactly(sock, rest, int(fields["content-length"]))
    if body != body_for(token, size):
        raise ValueError("forwarded body differs")
    return fields["x-seen-peer"]


class Tunnel:
    """A CONNECT tunnel to an echo far end, kept open; each round sends random
    bytes and checks that the same come back."""

    def __init__(self, proxy, target, source=None):
        self.sock = _connect(proxy, source)
        self.sock.sendall(("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (target * 2)).encode())
        status, _, rest = _read_head(self.sock)
        if status != 200:
            self.sock.close()
            raise ConnectionError("CONNECT status %d" % status)
        while b"\n" not in rest:
            data = self.sock.recv(4096)
            if not data:
                raise ConnectionError("tunnel closed before the far end spoke")
            rest += data
        line, self.rest = rest.split(b"\n", 1)
        self.peer = line.decode().split(" ", 1)[1]
        self.verified = 0

    def round(self, size=65536):
        data = os.urandom(size)
        self.sock.sendall(data)
        echoed = _read_exactly(self.sock, self.rest, size)
        self.rest = b""
        if echoed != data:
            raise ValueError("tunnel bytes differ")
        self.verified += size

    def close(self):
        self.sock.close()


def wait_listening(address, deadline_s=10.0):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        try:
            socket.create_connection(address, timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError("nothing listens on %s:%d" % address)
