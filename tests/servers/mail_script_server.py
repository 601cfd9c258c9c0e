"""A scripted line server for mail tests that need a misbehaving peer (a
server without STARTTLS, one that injects bytes after agreeing to it): it
sends a greeting, then answers each received line with the reply of the
first rule whose prefix matches, or with the default reply.

    with LineScriptServer(b"220 hi\\r\\n", [(b"EHLO", b"250 ok\\r\\n")]) as s: s.port, s.received
"""

import socket
import threading

TIMEOUT = 10.0


class LineScriptServer:
    def __init__(self, greeting: bytes, rules, default: bytes = b"500 unknown\r\n", host: str = "127.0.0.1"):
        self.greeting = greeting
        self.rules = rules
        self.default = default
        self.received = []
        self._listener = socket.create_server((host, 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def _reply_for(self, line: bytes) -> bytes:
        for prefix, reply in self.rules:
            if line.upper().startswith(prefix.upper()):
                return reply
        return self.default

    def _serve_one(self, conn: socket.socket) -> None:
        conn.settimeout(TIMEOUT)
        conn.sendall(self.greeting)
        pending = b""
        while not self._stop.is_set():
            data = conn.recv(4096)
            if not data:
                return
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                line = line.rstrip(b"\r")
                self.received.append(line)
                reply = self._reply_for(line)
                if reply:
                    conn.sendall(reply)

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                try:
                    self._serve_one(conn)
                except OSError:
                    pass

    def start(self):
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(timeout=TIMEOUT)
        self._listener.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
