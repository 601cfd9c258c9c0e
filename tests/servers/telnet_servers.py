"""TELNET servers for tests: inetutils' telnetd under socat (one telnetd per
connection, on the accepted socket, with the real /bin/login), a local
user for it that exists only while the fixture runs, and a scripted
server that sends exact bytes (commands split across writes, IAC IAC in
data) and records everything the client sends.

    with LoginUser(home) as user, Telnetd(workdir) as server: ...
    with ScriptedTelnetServer([b"\\xff\\xfd", Pause(0.2), b"\\x18"]) as server: ...
"""

import secrets
import shutil
import socket
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import List, Union

from servers.ports import ServerProcess, free_port
from servers.scripted_server import ThreadedTcpServer

TELNETD = "/usr/sbin/telnetd"
SOCAT = shutil.which("socat") or "/usr/bin/socat"


class LoginUser:
    """A throw-away local account with a random password (needs root)."""

    def __init__(self, home: Path):
        self.name = f"zarnt{secrets.randbelow(10**6):06d}"
        self.password = secrets.token_hex(8)
        self.home = Path(home)

    def __enter__(self):
        self.home.mkdir(parents=True, exist_ok=True)
        subprocess.run(["useradd", "-M", "-d", str(self.home), "-s", "/bin/sh", self.name],
                       check=True)
        try:
            subprocess.run(["chpasswd"], input=f"{self.name}:{self.password}\n".encode(),
                           check=True)
            shutil.chown(self.home, self.name)
        except Exception:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        # Sessions end with their connections; -f removes the account even
        # if a login is still winding down.
        subprocess.run(["userdel", "-f", self.name], check=False, stderr=subprocess.DEVNULL)


class Telnetd(ServerProcess):
    def __init__(self, workdir: Path):
        super().__init__()
        self.dir = Path(workdir) / "telnetd"

    def url(self) -> str:
        return f"telnet://127.0.0.1:{self.port}"

    def start(self):
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        # Variables sent with NEW-ENVIRON reach the session only when
        # accepted: ZARN_PROBE shows in the shell, USER names the login.
        server = f"{TELNETD} --no-hostinfo --accept-env=ZARN_PROBE --accept-env=USER"
        self._spawn([SOCAT, f"TCP-LISTEN:{self.port},bind=127.0.0.1,reuseaddr,fork",
                     f"EXEC:{server},nofork"], self.dir / "socat.log")
        return self


@dataclass
class Pause:
    seconds: float


@dataclass
class Expect:
    """Wait until the client has sent these bytes (anywhere in what it sent)."""
    data: bytes
    timeout: float = 5.0


ScriptStep = Union[bytes, Pause, Expect]


class ScriptedTelnetServer(ThreadedTcpServer):
    """Plays `script` to each connection, then closes it (or, with
    hold_open, keeps it open and silent). `received` holds what each
    connection's client sent."""

    def __init__(self, script: List[ScriptStep], hold_open: float = 0.0):
        super().__init__("127.0.0.1")
        self.script = script
        self.hold_open = hold_open
        self.received: List[bytes] = []

    def url(self) -> str:
        return f"telnet://127.0.0.1:{self.port}"

    def _serve(self, conn: socket.socket) -> None:
        got = bytearray()
        self.received.append(b"")
        index = len(self.received) - 1
        conn.settimeout(0.05)

        def drain(until: float, want: bytes = b"") -> None:
            while time.monotonic() < until:
                if want and want in got:
                    return
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    return
                got.extend(chunk)
                self.received[index] = bytes(got)

        try:
            for step in self.script:
                if isinstance(step, bytes):
                    conn.sendall(step)
                    drain(time.monotonic() + 0.05)  # each write reaches the client on its own
                elif isinstance(step, Pause):
                    drain(time.monotonic() + step.seconds)
                else:
                    drain(time.monotonic() + step.timeout, step.data)
            drain(time.monotonic() + (self.hold_open or 0.2))
        except OSError:
            pass
        finally:
            self.received[index] = bytes(got)
            conn.close()
