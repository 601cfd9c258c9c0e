"""The project's scripted HTTP/1.1 test server.

Replies are chosen by the request: a test registers a script for a path
(exact bytes to send, pauses, a half-close or a reset), or uses one of the
built-in paths. Every request received is logged with its raw bytes, so a
test can check exactly what the client put on the wire.

Runs in-process (ScriptedServer, used by the pytest fixtures) or as its own
process for tests written in other languages:

    scripted_server.py --port-file F [--script scripts.json]

where scripts.json maps paths to lists of steps, e.g.
    {"/a": [{"send": "HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok"}]}
"""

import argparse
import json
import socket
import struct
import threading
import time
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Union

MAX_HEAD = 1 << 20
MAX_BODY = 1 << 28


# ---- reply steps ---------------------------------------------------------

@dataclass
class Send:
    data: bytes


@dataclass
class Sleep:
    seconds: float


@dataclass
class Close:
    """Orderly close after what was sent."""


@dataclass
class Reset:
    """Abortive close: the peer sees a connection reset."""


@dataclass
class Drip:
    """Send data a few bytes at a time with a pause between pieces."""
    data: bytes
    piece: int = 1
    pause: float = 0.05


Step = Union[Send, Sleep, Close, Reset, Drip]


def response(status: int = 200, body: bytes = b"", headers: Optional[Dict[str, str]] = None,
             reason: str = "OK", version: str = "HTTP/1.1") -> bytes:
    """Builds a well-formed response with a Content-Length."""
    lines = [f"{version} {status} {reason}"]
    hdrs = {"Content-Length": str(len(body))}
    hdrs.update(headers or {})
    lines += [f"{k}: {v}" for k, v in hdrs.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


@dataclass
class Request:
    method: str
    target: str
    version: str
    headers: Dict[str, str]
    raw: bytes          # head and body exactly as received
    body: bytes

    def header(self, name: str) -> Optional[str]:
        for k, v in self.headers.items():
            if k.lower() == name.lower():
                return v
        return None


Script = Union[List[Step], Callable[[Request], List[Step]]]


class ThreadedTcpServer:
    """A loopback listener that serves each connection on its own thread
    with `_serve(conn)`; stopping closes the listener and joins the threads."""

    def __init__(self, host: str = "127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._sock = socket.socket(family, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, 0))
        self._sock.listen(64)
        self.host = host
        self.port = self._sock.getsockname()[1]
        self.connections = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads: List[threading.Thread] = []
        self._accept_thread = threading.Thread(target=self._accept_loop, daemon=True)

    def start(self):
        self._accept_thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        try:
            self._sock.close()
        except OSError:
            pass
        self._accept_thread.join(timeout=5)
        for t in self._threads:
            t.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accept_loop(self) -> None:
        self._sock.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.connections += 1
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, conn: socket.socket) -> None:
        raise NotImplementedError


class ScriptedServer(ThreadedTcpServer):
    def __init__(self, host: str = "127.0.0.1"):
        super().__init__(host)
        self.requests: List[Request] = []
        self._routes: Dict[str, List[Script]] = {}

    # -- control --------------------------------------------------------

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}"

    def on(self, path: str, *scripts: Script) -> None:
        """Registers one script, or several used in turn by successive requests."""
        with self._lock:
            self._routes[path] = list(scripts)

    # -- serving --------------------------------------------------------

    def _serve(self, conn: socket.socket) -> None:
        conn.settimeout(10)
        buffered = b""
        try:
            while not self._stop.is_set():
                request, buffered = self._read_request(conn, buffered)
                if request is None:
                    return
                with self._lock:
                    self.requests.append(request)
                keep_open = self._reply(conn, request)
                if not keep_open:
                    return
        except (OSError, ValueError):
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _read_request(self, conn: socket.socket, buffered: bytes):
        while b"\r\n\r\n" not in buffered and b"\n\n" not in buffered:
            if len(buffered) > MAX_HEAD:
                return None, b""
            chunk = conn.recv(65536)
            if not chunk:
                return None, b""
            buffered += chunk
        sep = b"\r\n\r\n" if b"\r\n\r\n" in buffered else b"\n\n"
        head, rest = buffered.split(sep, 1)
        lines = head.decode("latin-1").splitlines()
        method, target, version = (lines[0].split(" ") + ["", "", ""])[:3]
        headers: Dict[str, str] = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip()] = v.strip()
        req = Request(method, target, version, headers, head + sep, b"")
        expect = req.header("Expect")
        if expect and expect.lower() == "100-continue" and not self._wants_no_continue(req):
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        body, rest = self._read_body(conn, req, rest)
        req.body = body
        req.raw += body
        return req, rest

    def _wants_no_continue(self, req: Request) -> bool:
        return req.target.startswith("/no-continue")

    def _read_body(self, conn, req: Request, rest: bytes):
        length = req.header("Content-Length")
        if length is not None:
            n = int(length)
            if n > MAX_BODY:
                raise ValueError("body too large")
            while len(rest) < n:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                rest += chunk
            return rest[:n], rest[n:]
        te = req.header("Transfer-Encoding")
        if te and "chunked" in te.lower():
            body = b""
            while True:
                while b"\r\n" not in rest:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return body, b""
                    rest += chunk
                size_line, rest = rest.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                while len(rest) < size + 2:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return body, b""
                    rest += chunk
                if size == 0:
                    # Skip trailers up to the empty line.
                    while not rest.startswith(b"\r\n") and b"\r\n\r\n" not in rest:
                        rest += conn.recv(65536)
                    if rest.startswith(b"\r\n"):
                        return body, rest[2:]
                    return body, rest.split(b"\r\n\r\n", 1)[1]
                body += rest[:size]
                rest = rest[size + 2:]
        return b"", rest

    def _script_for(self, req: Request) -> Optional[Script]:
        path = req.target.split("?", 1)[0]
        with self._lock:
            scripts = self._routes.get(path)
            if scripts:
                return scripts.pop(0) if len(scripts) > 1 else scripts[0]
        return None

    def _reply(self, conn: socket.socket, req: Request) -> bool:
        script = self._script_for(req)
        if script is None:
            steps = builtin_reply(req)
        elif callable(script):
            steps = script(req)
        else:
            steps = script
        for step in steps:
            if isinstance(step, Send):
                conn.sendall(step.data)
            elif isinstance(step, Sleep):
                time.sleep(step.seconds)
            elif isinstance(step, Drip):
                for i in range(0, len(step.data), step.piece):
                    conn.sendall(step.data[i:i + step.piece])
                    time.sleep(step.pause)
            elif isinstance(step, Close):
                try:
                    conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return False
            elif isinstance(step, Reset):
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return False
        conn_hdr = (req.header("Connection") or "").lower()
        return conn_hdr != "close" and req.version != "HTTP/1.0"


def builtin_reply(req: Request) -> List[Step]:
    """Paths every test can use without registering a script."""
    path, _, query = req.target.partition("?")
    params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
    if path.startswith("/status/"):
        code = int(path.rsplit("/", 1)[1])
        return [Send(response(code, f"status {code}\n".encode(), reason="Status"))]
    if path == "/echo":
        # The request exactly as received, as the body.
        return [Send(response(200, req.raw, {"Content-Type": "application/octet-stream"}))]
    if path == "/drip":
        n = int(params.get("n", "10"))
        pause = float(params.get("pause", "0.1"))
        body = b"x" * n
        return [Send(response(200, b"", {"Content-Length": str(n)})), Drip(body, 1, pause)]
    if path == "/empty-reply":
        return [Close()]
    if path == "/reset":
        return [Reset()]
    return [Send(response(404, b"not found\n", reason="Not Found"))]


def steps_from_json(items) -> List[Step]:
    steps: List[Step] = []
    for item in items:
        if "send" in item:
            steps.append(Send(item["send"].encode("latin-1")))
        elif "sleep" in item:
            steps.append(Sleep(float(item["sleep"])))
        elif "drip" in item:
            steps.append(Drip(item["drip"].encode("latin-1"), int(item.get("piece", 1)),
                              float(item.get("pause", 0.05))))
        elif item.get("close"):
            steps.append(Close())
        elif item.get("reset"):
            steps.append(Reset())
    return steps


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--script", help="JSON file mapping paths to reply steps")
    parser.add_argument("--log", help="file that receives every request, raw")
    parser.add_argument("--lifetime", type=float, default=600, help="seconds before exiting")
    args = parser.parse_args()
    server = ScriptedServer(args.host)
    if args.script:
        with open(args.script) as f:
            for path, scripts in json.load(f).items():
                if scripts and isinstance(scripts[0], list):
                    server.on(path, *[steps_from_json(s) for s in scripts])
                else:
                    server.on(path, steps_from_json(scripts))
    server.start()
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.port))
    import os
    os.replace(args.port_file + ".tmp", args.port_file)
    deadline = time.time() + args.lifetime
    logged = 0
    try:
        while time.time() < deadline:
            time.sleep(0.1)
            if args.log and len(server.requests) > logged:
                with open(args.log, "ab") as f:
                    for r in server.requests[logged:]:
                        f.write(r.raw)
                logged = len(server.requests)
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()


if __name__ == "__main__":
    main()
