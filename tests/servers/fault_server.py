"""Fault injection: a loopback listener that hands each connection, raw, to a
scenario. A scenario is a function of the socket; the helpers below read what
the client sends and build the hostile replies the fault tests need: short
bodies, resets, stalls, drips, compression bombs, cookie floods, interim
replies at the wrong moment, broken HTTP/2 frames, lying SOCKS and CONNECT
proxies."""

import gzip
import socket
import struct
import time
import zlib
from typing import Callable, Iterable, List, Optional, Tuple

from servers.scripted_server import ThreadedTcpServer

Scenario = Callable[[socket.socket], None]


class FaultServer(ThreadedTcpServer):
    """Runs `scenario(conn)` for every connection; `connections` counts them."""

    def __init__(self, scenario: Scenario, host: str = "127.0.0.1"):
        super().__init__(host)
        self.scenario = scenario
        self.heads: List[bytes] = []  # request heads the scenarios read, in order

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def _serve(self, conn: socket.socket) -> None:
        conn.settimeout(15)
        try:
            self.scenario(conn)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


# ---- reading what the client sends ---------------------------------------

def read_head(conn: socket.socket, buffered: bytes = b"") -> Tuple[bytes, bytes]:
    """The request head up to its blank line, and what came after it."""
    while b"\r\n\r\n" not in buffered:
        chunk = conn.recv(65536)
        if not chunk:
            return buffered, b""
        buffered += chunk
    head, rest = buffered.split(b"\r\n\r\n", 1)
    return head + b"\r\n\r\n", rest


def read_exactly(conn: socket.socket, n: int, buffered: bytes = b"") -> bytes:
    while len(buffered) < n:
        chunk = conn.recv(65536)
        if not chunk:
            break
        buffered += chunk
    return buffered


def drain(conn: socket.socket, seconds: float) -> None:
    """Reads and drops whatever arrives for a while (keeps the client's
    sends from failing)."""
    conn.settimeout(0.2)
    end = time.time() + seconds
    while time.time() < end:
        try:
            if not conn.recv(65536):
                return
        except socket.timeout:
            continue


def reset(conn: socket.socket) -> None:
    """Abortive close: the client sees a connection reset."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def head(status: int, fields: Iterable[Tuple[str, str]] = (), reason: str = "Fault") -> bytes:
    lines = [f"HTTP/1.1 {status} {reason}"] + [f"{k}: {v}" for k, v in fields]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


# ---- HTTP/1.1 scenarios ----------------------------------------------------

def short_body(declared: int, sent: bytes) -> Scenario:
    def run(conn):
        read_head(conn)
        conn.sendall(head(200, [("Content-Length", str(declared))]) + sent)
    return run


def body_framing(request: bytes) -> Tuple[int, bool, bool]:
    """(Content-Length, chunked, expects 100-continue) of a request head."""
    length, chunked, expects = 0, False, False
    for line in request.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"transfer-encoding" and b"chunked" in value.lower():
            chunked = True
        elif name == b"expect" and b"100-continue" in value.lower():
            expects = True
    return length, chunked, expects


def read_body(conn: socket.socket, request: bytes, rest: bytes) -> bytes:
    """The body after `request`: Content-Length bytes, or a chunked body decoded."""
    length, chunked, _ = body_framing(request)
    if not chunked:
        return read_exactly(conn, length, rest)[:length]
    body = b""
    while True:
        while b"\r\n" not in rest:
            chunk = conn.recv(65536)
            if not chunk:
                return body
            rest += chunk
        size_line, rest = rest.split(b"\r\n", 1)
        size = int(size_line.split(b";")[0], 16)
        rest = read_exactly(conn, size + 2, rest)
        if size == 0:
            return body
        body += rest[:size]
        rest = rest[size + 2:]


def echo_body() -> Scenario:
    """Answers a request with its body."""
    def run(conn):
        request, rest = read_head(conn)
        body = read_body(conn, request, rest)
        conn.sendall(head(200, [("Content-Length", str(len(body)))]) + body)
    return run


def swallow(seconds: float) -> Scenario:
    """Reads the request and whatever follows, and never answers."""
    def run(conn):
        read_head(conn)
        drain(conn, seconds)
    return run


def smtp_until_data(seconds: float) -> Scenario:
    """An SMTP server that says yes to everything up to DATA, then only
    listens for a while."""
    def run(conn):
        conn.sendall(b"220 fault ESMTP\r\n")
        lines = conn.makefile("rb")
        for _ in range(20):
            line = lines.readline()
            if not line:
                return
            verb = line.split(b" ")[0].split(b":")[0].strip().upper()
            if verb == b"DATA":
                conn.sendall(b"354 go on\r\n")
                drain(conn, seconds)
                return
            conn.sendall(b"221 bye\r\n" if verb == b"QUIT" else b"250 ok\r\n")
    return run


def reset_in_body(declared: int, sent: bytes) -> Scenario:
    def run(conn):
        read_head(conn)
        conn.sendall(head(200, [("Content-Length", str(declared))]) + sent)
        time.sleep(0.1)
        reset(conn)
    return run


def stall_after_head(seconds: float, first: bytes = b"") -> Scenario:
    def run(conn):
        read_head(conn)
        conn.sendall(head(200, [("Content-Length", "1000000")]) + first)
        drain(conn, seconds)
    return run


def drip(body: bytes, pause: float) -> Scenario:
    def run(conn):
        read_head(conn)
        conn.sendall(head(200, [("Content-Length", str(len(body)))]))
        for i in range(len(body)):
            conn.sendall(body[i:i + 1])
            time.sleep(pause)
    return run


def gzip_bomb(decoded_bytes: int) -> Tuple[Scenario, int]:
    """A small gzip body that inflates to `decoded_bytes` zeros; also gives
    the compressed size."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    parts = [compressor.compress(block) for _ in range(decoded_bytes >> 20)]
    parts.append(compressor.flush())
    body = b"".join(parts)

    def run(conn):
        read_head(conn)
        conn.sendall(head(200, [("Content-Encoding", "gzip"), ("Content-Length", str(len(body)))]))
        conn.sendall(body)
    return run, len(body)


def cookie_flood(per_reply: int, hops: int, value_bytes: int = 40) -> Scenario:
    """Every reply sets `per_reply` new cookies and redirects to the next hop."""
    def run(conn):
        buffered = b""
        while True:
            request, buffered = read_head(conn, buffered)
            if not request:
                return
            target = request.split(b" ", 2)[1].decode()
            hop = int(target.rsplit("/", 1)[1] or 0)
            fields = [("Set-Cookie", f"h{hop}c{i}={'v' * value_bytes}; Path=/")
                      for i in range(per_reply)]
            if hop < hops:
                fields += [("Location", f"/flood/{hop + 1}"), ("Content-Length", "0")]
                conn.sendall(head(302, fields))
            else:
                conn.sendall(head(200, fields + [("Content-Length", "4")]) + b"done")
    return run


def continue_then_final(final: bytes) -> Scenario:
    """"100 Continue" at once, then `final` and a close without reading the
    body the client is sending."""
    def run(conn):
        read_head(conn)
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        time.sleep(0.05)
        conn.sendall(final)
        conn.shutdown(socket.SHUT_WR)
        time.sleep(0.3)
        reset(conn)
    return run


def expectation_failed_once(log: List[bytes]) -> Scenario:
    """417 to a request that expects 100-continue; a plain request gets its
    body read and 200."""
    def run(conn):
        buffered = b""
        while True:
            request, buffered = read_head(conn, buffered)
            if not request:
                return
            log.append(request)
            if b"expect: 100-continue" in request.lower():
                conn.sendall(head(417, [("Content-Length", "0")], "Expectation Failed"))
                conn.shutdown(socket.SHUT_WR)
                drain(conn, 1)
                return
            length = 0
            for line in request.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            body = read_exactly(conn, length, buffered)
            buffered = body[length:]
            conn.sendall(head(200, [("Content-Length", str(length))]) + body[:length])
    return run


def unsolicited_switch(log: List[bytes]) -> Scenario:
    def run(conn):
        request, _ = read_head(conn)
        log.append(request)
        conn.sendall(head(101, [("Upgrade", "websocket"), ("Connection", "Upgrade")],
                          "Switching Protocols") + b"\x81\x05hello")
        drain(conn, 2)
    return run


# ---- HTTP/2 (prior knowledge) ----------------------------------------------

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind: int, flags: int, stream: int, payload: bytes = b"") -> bytes:
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


SETTINGS = frame(4, 0, 0)
SETTINGS_ACK = frame(4, 1, 0)


def h2_reply(frames: Callable[[], bytes], keep_open: float = 2.0) -> Scenario:
    """Reads the client preface and what follows it (its SETTINGS and the
    request's HEADERS), then sends what `frames()` gives."""
    def run(conn):
        read_exactly(conn, len(PREFACE))
        conn.settimeout(0.3)
        try:
            while conn.recv(65536):
                pass
        except socket.timeout:
            pass
        conn.settimeout(15)
        conn.sendall(frames())
        drain(conn, keep_open)
    return run


# ---- proxies ---------------------------------------------------------------

def socks5_reply(reply: bytes) -> Scenario:
    """Accepts the no-authentication method, then answers the CONNECT
    request with `reply`."""
    def run(conn):
        greeting = read_exactly(conn, 2)
        if len(greeting) == 2:
            read_exactly(conn, greeting[1])
        conn.sendall(b"\x05\x00")
        conn.recv(512)
        conn.sendall(reply)
        drain(conn, 1)
    return run


def connect_reply(reply: bytes) -> Scenario:
    """An HTTP proxy that answers CONNECT with `reply`."""
    def run(conn):
        read_head(conn)
        conn.sendall(reply)
        drain(conn, 1)
    return run
