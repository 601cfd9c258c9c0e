"""A small SOCKS4/SOCKS4a proxy for tests.

Every request is logged with its exact bytes and decoded fields. The server
checks the version (4) and command (1, connect), optionally the user id,
then either refuses (reply code 91) or connects to the target and relays
bytes both ways. Targets are reached on loopback only: a name sent the
SOCKS4a way is resolved here but must map to a loopback address.
"""

import ipaddress
import select
import socket
from dataclasses import dataclass
from typing import List, Optional

from servers.scripted_server import ThreadedTcpServer

GRANTED = 90
REJECTED = 91


@dataclass
class Socks4Request:
    raw: bytes
    version: int
    command: int
    port: int
    ip: str
    user: str
    host: Optional[str]   # the name after the user id, SOCKS4a only


class Socks4Server(ThreadedTcpServer):
    def __init__(self, refuse: bool = False, expect_user: Optional[str] = None):
        super().__init__("127.0.0.1")
        self.refuse = refuse
        self.expect_user = expect_user
        self.requests: List[Socks4Request] = []

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    @staticmethod
    def _read_until_nul(conn: socket.socket, buffered: bytes, limit: int = 1024):
        while b"\0" not in buffered:
            if len(buffered) > limit:
                raise ValueError("field too long")
            chunk = conn.recv(1024)
            if not chunk:
                raise ValueError("closed mid-request")
            buffered += chunk
        field, rest = buffered.split(b"\0", 1)
        return field, rest

    def _read_request(self, conn: socket.socket) -> Socks4Request:
        data = b""
        while len(data) < 8:
            chunk = conn.recv(1024)
            if not chunk:
                raise ValueError("closed mid-request")
            data += chunk
        fixed, rest = data[:8], data[8:]
        user, rest = self._read_until_nul(conn, rest)
        raw = fixed + user + b"\0"
        ip = socket.inet_ntoa(fixed[4:8])
        host = None
        if fixed[4:7] == b"\0\0\0" and fixed[7] != 0:
            name, rest = self._read_until_nul(conn, rest)
            raw += name + b"\0"
            host = name.decode("latin-1")
        if rest:
            raise ValueError("data before the reply")
        return Socks4Request(raw, fixed[0], fixed[1], int.from_bytes(fixed[2:4], "big"), ip,
                             user.decode("latin-1"), host)

    def _allowed(self, req: Socks4Request) -> bool:
        return (not self.refuse and req.version == 4 and req.command == 1
                and (self.expect_user is None or req.user == self.expect_user))

    @staticmethod
    def _loopback_target(req: Socks4Request) -> Optional[str]:
        address = req.ip
        if req.host is not None:
            try:
                address = socket.gethostbyname(req.host)
            except OSError:
                return None
        return address if ipaddress.ip_address(address).is_loopback else None

    def _serve(self, conn: socket.socket) -> None:
        conn.settimeout(10)
        upstream = None
        try:
            req = self._read_request(conn)
            self.requests.append(req)
            target = self._loopback_target(req) if self._allowed(req) else None
            if target is not None:
                try:
                    upstream = socket.create_connection((target, req.port), timeout=5)
                except OSError:
                    upstream = None
            code = GRANTED if upstream else REJECTED
            conn.sendall(bytes([0, code]) + req.port.to_bytes(2, "big") + socket.inet_aton(target or "0.0.0.0"))
            if upstream:
                self._relay(conn, upstream)
        except (OSError, ValueError):
            pass
        finally:
            for s in (conn, upstream):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass

    def _relay(self, a: socket.socket, b: socket.socket) -> None:
        peers = {a: b, b: a}
        idle_rounds = 0
        while not self._stop.is_set() and idle_rounds < 100:
            readable, _, _ = select.select(list(peers), [], [], 0.1)
            if not readable:
                idle_rounds += 1
                continue
            idle_rounds = 0
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                peers[s].sendall(data)
