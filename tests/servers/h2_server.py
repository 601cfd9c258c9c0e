"""A scripted HTTP/2 server (cleartext, prior knowledge) on loopback, built on
python3-h2, for what nginx cannot be told to do: answer some streams of a
connection and decline, reset or drop the others. A policy decides, per
request, what happens to it; `log` records (connection number, stream id,
path, what was done) in the order the requests came."""

import socket
import threading
from typing import Callable, List, Tuple

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

from servers.scripted_server import ThreadedTcpServer

# What a policy returns for a request.
ANSWER = "answer"    # 200 with the body of `body_of(path)`
RESET = "reset"      # RST_STREAM with INTERNAL_ERROR
GOAWAY = "goaway"    # answer it, then GOAWAY: later streams are declined
DROP = "drop"        # close the socket at once, nothing answered

# (connection number from 1, index of the request on that connection from 0, path) -> action
Policy = Callable[[int, int, str], str]


def body_of(path: str) -> bytes:
    """A body that names its path, so a mix-up between streams shows."""
    return (f"body of {path}\n" * (1 + len(path) % 7)).encode()


class H2Server(ThreadedTcpServer):
    def __init__(self, policy: Policy, host: str = "127.0.0.1"):
        super().__init__(host)
        self.policy = policy
        self.log: List[Tuple[int, int, str, str]] = []
        self._log_lock = threading.Lock()

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def _serve(self, sock: socket.socket) -> None:
        with self._lock:
            number = self.connections
        sock.settimeout(10)
        try:
            _Session(self, number, sock).run()
        except (OSError, h2.exceptions.ProtocolError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def note(self, *entry) -> None:
        with self._log_lock:
            self.log.append(entry)


class _Session:
    def __init__(self, server: H2Server, number: int, sock: socket.socket):
        self.server = server
        self.number = number
        self.sock = sock
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.requests = 0
        self.going_away = False

    def run(self) -> None:
        self.conn.initiate_connection()
        self.flush()
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    if not self.on_request(event):
                        return
                elif isinstance(event, h2.events.ConnectionTerminated):
                    self.flush()
                    return
            self.flush()

    def flush(self) -> None:
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def on_request(self, event) -> bool:
        """False when the connection is to end now."""
        path = dict(event.headers).get(":path", "")
        stream = event.stream_id
        if self.going_away:
            self.server.note(self.number, stream, path, "declined")
            return True
        action = self.server.policy(self.number, self.requests, path)
        self.requests += 1
        self.server.note(self.number, stream, path, action)
        if action == DROP:
            self.flush()  # what was answered before goes out
            self.sock.shutdown(socket.SHUT_RDWR)
            return False
        if action == RESET:
            self.conn.reset_stream(stream, h2.errors.ErrorCodes.INTERNAL_ERROR)
            return True
        body = body_of(path)
        self.conn.send_headers(stream, [(":status", "200"),
                                        ("content-length", str(len(body)))])
        self.conn.send_data(stream, body, end_stream=True)
        if action == GOAWAY:
            self.conn.close_connection(last_stream_id=stream)
            self.going_away = True
        return True
