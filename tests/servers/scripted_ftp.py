"""The project's scripted FTP server, for what real servers will not do:
a passive reply naming another address, replies dribbled across packets,
a data connection closed early, 421 at login, a transient 4xx on RETR, a
stall, and replies a test chooses per command (refusing EPSV, asking for
ACCT, refusing USER). Every command received is logged in order.

    script = FtpScript(files={"/f.bin": b"..."}, replies={"EPSV": "500 no"})
    with ScriptedFtp(script) as server:
        server.url("/f.bin"); server.commands   # ["USER anonymous", ...]

Passive mode listens on the server's own address (127.0.0.1 or ::1); the
address a 227 reply names can be set to another loopback address, where
nothing listens.
"""

import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from servers.scripted_server import ThreadedTcpServer  # noqa: E402


@dataclass
class FtpScript:
    files: Dict[str, bytes] = field(default_factory=dict)
    greeting: str = "220 scripted server ready"
    greeting_delay: float = 0.0        # seconds of silence before the greeting
    # A fixed reply for a command verb ("EPSV", "USER", ...), sent instead of
    # the normal handling. A list is used up one reply per use, then normal.
    replies: Dict[str, object] = field(default_factory=dict)
    pasv_host: str = "127.0.0.1"      # the address 227 replies name
    drip: bool = False                 # replies in pieces of 3 bytes with pauses
    retr_truncate: Optional[int] = None  # bytes of a file sent before the data connection closes
    retr_stall: bool = False           # RETR opens the data connection and then sends nothing
    account: Optional[str] = None      # PASS asks for ACCT, which must equal this
    close_after_transfer: bool = False  # the control connection closes after a 226
    entry_dir: str = "/"


class _Session:
    def __init__(self, server: "ScriptedFtp", conn: socket.socket):
        self.server = server
        self.script = server.script
        self.conn = conn
        self.cwd = self.script.entry_dir
        self.pasv: Optional[socket.socket] = None
        self.active: Optional[tuple] = None
        self.rest = 0
        self.buffer = b""

    def send(self, line: str) -> None:
        data = (line + "\r\n").encode()
        if not self.script.drip:
            self.conn.sendall(data)
            return
        for i in range(0, len(data), 3):
            self.conn.sendall(data[i:i + 3])
            time.sleep(0.01)

    def read_line(self) -> Optional[str]:
        while b"\n" not in self.buffer:
            chunk = self.conn.recv(4096)
            if not chunk:
                return None
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.rstrip(b"\r").decode(errors="replace")

    def path_of(self, arg: str) -> str:
        if arg.startswith("/"):
            return arg
        return self.cwd.rstrip("/") + "/" + arg

    def open_data(self) -> Optional[socket.socket]:
        if self.pasv is not None:
            self.pasv.settimeout(10)
            try:
                data, _ = self.pasv.accept()
            except OSError:
                return None
            finally:
                self.pasv.close()
                self.pasv = None
            return data
        if self.active is not None:
            target, self.active = self.active, None
            return socket.create_connection(target, timeout=10)
        return None

    def fixed_reply(self, verb: str) -> Optional[str]:
        reply = self.script.replies.get(verb)
        if isinstance(reply, list):
            if not reply:
                return None
            return reply.pop(0)
        return reply

    def run(self) -> None:
        if self.script.greeting_delay and self.server.stopping.wait(self.script.greeting_delay):
            return
        self.send(self.script.greeting)
        if self.script.greeting.startswith("421"):
            return
        while True:
            line = self.read_line()
            if line is None:
                return
            self.server.log(line)
            verb, _, arg = line.partition(" ")
            verb = verb.upper()
            fixed = self.fixed_reply(verb)
            if fixed is not None:
                self.send(fixed)
                if fixed.startswith("421"):
                    return
                continue
            handler = getattr(self, "do_" + verb, None)
            if handler is None:
                self.send("502 not implemented here")
                continue
            if handler(arg) == "quit":
                return

    # ---- commands -------------------------------------------------------

    def do_USER(self, arg):
        self.send("331 password please")

    def do_PASS(self, arg):
        if self.script.account:
            self.send("332 account please")
        else:
            self.send("230 logged in")

    def do_ACCT(self, arg):
        self.send("230 account accepted" if arg == self.script.account else "530 wrong account")

    def do_PWD(self, arg):
        self.send(f'257 "{self.cwd}" is the current directory')

    def do_CWD(self, arg):
        target = self.path_of(arg).rstrip("/") or "/"
        prefix = target.rstrip("/") + "/"
        if target == "/" or any(name.startswith(prefix) for name in self.script.files):
            self.cwd = target
            self.send("250 directory changed")
        else:
            self.send("550 no such directory")

    def do_TYPE(self, arg):
        self.send("200 type set")

    def do_NOOP(self, arg):
        self.send("200 ok")

    def do_PRET(self, arg):
        self.send("200 ready for " + arg)

    def do_SIZE(self, arg):
        data = self.script.files.get(self.path_of(arg))
        self.send(f"213 {len(data)}" if data is not None else "550 no such file")

    def do_MDTM(self, arg):
        data = self.script.files.get(self.path_of(arg))
        self.send("213 20200102030405" if data is not None else "550 no such file")

    def do_REST(self, arg):
        self.rest = int(arg)
        self.send(f"350 restarting at {self.rest}")

    def do_EPSV(self, arg):
        self._listen()
        self.send(f"229 Entering Extended Passive Mode (|||{self.pasv.getsockname()[1]}|)")

    def do_PASV(self, arg):
        self._listen()
        port = self.pasv.getsockname()[1]
        numbers = self.script.pasv_host.replace(".", ",")
        self.send(f"227 Entering Passive Mode ({numbers},{port >> 8},{port & 255})")

    def _listen(self):
        if self.pasv is not None:
            self.pasv.close()
        host = self.server.host
        self.pasv = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        self.pasv.bind((host, 0))
        self.pasv.listen(1)

    def do_PORT(self, arg):
        n = [int(x) for x in arg.split(",")]
        self.active = (".".join(map(str, n[:4])), n[4] * 256 + n[5])
        self.send("200 PORT ok")

    def do_EPRT(self, arg):
        parts = arg.split(arg[0])
        self.active = (parts[2], int(parts[3]))
        self.send("200 EPRT ok")

    def do_RETR(self, arg):
        data = self.script.files.get(self.path_of(arg))
        if data is None:
            self.send("550 no such file")
            return
        self.send(f"150 opening data connection ({len(data)} bytes)")
        conn = self.open_data()
        if conn is None:
            self.send("425 no data connection")
            return
        data = data[self.rest:]
        self.rest = 0
        if self.script.retr_stall:
            self.server.stopping.wait(30)
            conn.close()
            return
        if self.script.retr_truncate is not None:
            data = data[:self.script.retr_truncate]
        conn.sendall(data)
        conn.close()
        self.send("226 transfer complete")
        if self.script.close_after_transfer:
            return "quit"

    def do_STOR(self, arg):
        self.send("150 send it")
        conn = self.open_data()
        received = b""
        while conn is not None:
            chunk = conn.recv(65536)
            if not chunk:
                break
            received += chunk
        if conn:
            conn.close()
        self.script.files[self.path_of(arg)] = received
        self.send("226 stored")

    def _listing(self, names_only: bool):
        self.send("150 here it comes")
        conn = self.open_data()
        prefix = self.cwd.rstrip("/") + "/"
        names = sorted({n[len(prefix):].split("/")[0] for n in self.script.files if n.startswith(prefix)})
        if names_only:
            text = "".join(f"{n}\r\n" for n in names)
        else:
            text = "".join(f"-rw-r--r-- 1 ftp ftp 0 Jan 01 00:00 {n}\r\n" for n in names)
        if conn:
            conn.sendall(text.encode())
            conn.close()
        self.send("226 listed")

    def do_LIST(self, arg):
        self._listing(False)

    def do_NLST(self, arg):
        self._listing(True)

    def do_QUIT(self, arg):
        self.send("221 bye")
        return "quit"


class ScriptedFtp(ThreadedTcpServer):
    def __init__(self, script: Optional[FtpScript] = None, host: str = "127.0.0.1"):
        super().__init__(host)
        self.script = script or FtpScript()
        self.commands: List[str] = []
        self._log_lock = threading.Lock()

    def log(self, line: str) -> None:
        with self._log_lock:
            self.commands.append(line)

    def verbs(self) -> List[str]:
        return [c.split(" ")[0].upper() for c in self.commands]

    def url(self, path: str = "/") -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"ftp://{host}:{self.port}{path}"

    @property
    def stopping(self) -> threading.Event:
        return self._stop

    def _serve(self, conn: socket.socket) -> None:
        conn.settimeout(30)
        try:
            _Session(self, conn).run()
        except OSError:
            pass
        finally:
            conn.close()
