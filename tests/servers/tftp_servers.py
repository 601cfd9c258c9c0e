"""TFTP servers for tests: Debian's tftpd-hpa on a private root, and the
project's scripted TFTP server for faults a real server will not produce
(lost, duplicated and stale packets, packets from a foreign port, an OACK
with an option nobody asked for, a server that ignores options, silence).

    with TftpdHpa(root) as server:          # uploads allowed, blksize up to 65464
        server.url("file.bin")

    with ScriptedTftpServer({"a.bin": data}, fault="drop_data") as server:
        ...; server.requests, server.uploads, server.foreign_replies
"""

import shutil
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

from servers.ports import ServerProcess

IN_TFTPD = shutil.which("in.tftpd") or "/usr/sbin/in.tftpd"

RRQ, WRQ, DATA, ACK, ERROR, OACK = 1, 2, 3, 4, 5, 6


def free_udp_port(host: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def parse_request(packet: bytes) -> Tuple[int, str, str, Dict[str, str]]:
    opcode = struct.unpack("!H", packet[:2])[0]
    fields = packet[2:].split(b"\0")[:-1]
    name, mode = fields[0].decode(), fields[1].decode().lower()
    options = {fields[i].decode().lower(): fields[i + 1].decode()
               for i in range(2, len(fields) - 1, 2)}
    return opcode, name, mode, options


def data_packet(block: int, payload: bytes) -> bytes:
    return struct.pack("!HH", DATA, block & 0xFFFF) + payload


def ack_packet(block: int) -> bytes:
    return struct.pack("!HH", ACK, block & 0xFFFF)


def error_packet(code: int, message: str) -> bytes:
    return struct.pack("!HH", ERROR, code) + message.encode() + b"\0"


def oack_packet(options: Dict[str, str]) -> bytes:
    body = b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in options.items())
    return struct.pack("!H", OACK) + body


class TftpdHpa(ServerProcess):
    """in.tftpd in the foreground, serving and accepting files in `root`."""

    def __init__(self, root: Path, log_dir: Optional[Path] = None):
        super().__init__()
        self.root = Path(root)
        self.log_dir = Path(log_dir or root.parent)

    def url(self, name: str = "") -> str:
        return f"tftp://127.0.0.1:{self.port}/{name}"

    def start(self):
        self.root.chmod(0o777)
        self.port = free_udp_port()
        argv = [IN_TFTPD, "--foreground", "--address", f"127.0.0.1:{self.port}",
                "--secure", "--create", "--permissive", "--user", "root", "--umask", "000",
                "--blocksize", "65464", str(self.root)]
        self._log = open(self.log_dir / "tftpd.log", "wb")
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=subprocess.STDOUT)
        try:
            self._wait_answering()
        except Exception:
            self.stop()
            raise
        return self

    def _wait_answering(self, timeout: float = 10.0) -> None:
        """Asks for a file that does not exist until the server says so."""
        deadline = time.monotonic() + timeout
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.settimeout(0.2)
            while time.monotonic() < deadline:
                if self.process.poll() is not None:
                    raise RuntimeError(f"in.tftpd exited with {self.process.returncode}")
                probe.sendto(struct.pack("!H", RRQ) + b"no-such-probe\0octet\0",
                             ("127.0.0.1", self.port))
                try:
                    reply, _ = probe.recvfrom(600)
                    if reply[:2] == struct.pack("!H", ERROR):
                        return
                except socket.timeout:
                    pass
        raise RuntimeError("in.tftpd does not answer")


class ClientGaveUp(Exception):
    pass


class ScriptedTftpServer:
    """Serves `files` (name -> bytes) and stores uploads in `uploads`, one
    transfer at a time, each from a fresh port as the protocol wants.

    fault, one of:
      None              well-behaved
      "drop_data"       the first sending of DATA 2 is lost (downloads)
      "drop_ack"        the first ACK of block 2 is never sent (uploads)
      "duplicate"       every DATA (downloads) or ACK (uploads) is sent twice
      "stale"           after each DATA n > 1, DATA n-1 arrives again late
      "foreign_port"    after DATA 1 a DATA packet comes from another port
      "unasked_option"  the OACK grants "windowsize", which nobody asked for
      "ignore_options"  options are ignored: 512-byte blocks, no OACK
      "refuse_options"  a request with options gets ERROR 8; one without is served
      "silent"          never answers at all
    """

    RESEND_AFTER = 2.0
    GIVE_UP_AFTER = 10.0

    def __init__(self, files: Optional[Dict[str, bytes]] = None, fault: Optional[str] = None):
        self.files = dict(files or {})
        self.fault = fault
        self.uploads: Dict[str, bytes] = {}
        self.requests: List[Tuple[int, str, str, Dict[str, str]]] = []
        self.foreign_replies: List[bytes] = []
        self.errors_received: List[bytes] = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def url(self, name: str = "") -> str:
        return f"tftp://127.0.0.1:{self.port}/{name}"

    def start(self):
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(timeout=15)
        self._sock.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- serving ---------------------------------------------------------

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                packet, client = self._sock.recvfrom(70000)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                request = parse_request(packet)
            except (IndexError, UnicodeDecodeError, struct.error):
                continue
            self.requests.append(request)
            if self.fault == "silent":
                continue
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as transfer:
                transfer.bind(("127.0.0.1", 0))
                transfer.settimeout(0.1)
                try:
                    if self.fault == "refuse_options" and request[3]:
                        transfer.sendto(error_packet(8, "Options refused"), client)
                    elif request[0] == RRQ:
                        self._send_file(transfer, client, request)
                    elif request[0] == WRQ:
                        self._receive_file(transfer, client, request)
                except (TimeoutError, ClientGaveUp):
                    pass

    def _granted(self, options: Dict[str, str], size: Optional[int]) -> Dict[str, str]:
        if self.fault == "ignore_options":
            return {}
        granted = {}
        if "blksize" in options:
            granted["blksize"] = str(min(int(options["blksize"]), 65464))
        if "tsize" in options:
            granted["tsize"] = str(size if size is not None else options["tsize"])
        if "timeout" in options:
            granted["timeout"] = options["timeout"]
        if self.fault == "unasked_option":
            granted["windowsize"] = "4"
        return granted

    def _wait_for(self, sock, client, wanted, until: Optional[float] = None) -> bytes:
        """Next packet from the client accepted by `wanted(packet)`; an
        ERROR from the client ends the transfer (ClientGaveUp)."""
        deadline = until or time.monotonic() + self.GIVE_UP_AFTER
        while time.monotonic() < deadline and not self._stop.is_set():
            try:
                packet, peer = sock.recvfrom(70000)
            except socket.timeout:
                continue
            if peer != client:
                continue
            if packet[:2] == struct.pack("!H", ERROR):
                self.errors_received.append(packet)
                raise ClientGaveUp()
            if wanted(packet):
                return packet
        raise TimeoutError("client went quiet")

    def _exchange(self, sock, client, packet: bytes, wanted, send=True,
                  sent_already=False) -> bytes:
        """Sends `packet` (unless told not to, as if lost) and waits for the
        answer `wanted` accepts. Resends after a pause, and when the client
        repeats itself only if a packet was really lost: resending on every
        duplicate is the sorcerer's apprentice bug."""
        if send and not sent_already:
            sock.sendto(packet, client)
        lost = not send
        deadline = time.monotonic() + self.GIVE_UP_AFTER
        resend_at = time.monotonic() + self.RESEND_AFTER
        while time.monotonic() < deadline and not self._stop.is_set():
            try:
                answer = self._wait_for(sock, client, lambda p: True, until=resend_at)
            except TimeoutError:
                if self._stop.is_set() or time.monotonic() >= deadline:
                    raise
                answer = None
            if answer is not None and wanted(answer):
                return answer
            if answer is None or lost:
                sock.sendto(packet, client)
                lost = False
                resend_at = time.monotonic() + self.RESEND_AFTER
        raise TimeoutError("no answer")

    def _send_file(self, sock, client, request) -> None:
        _, name, mode, options = request
        if name not in self.files:
            sock.sendto(error_packet(1, "File not found"), client)
            return
        content = self.files[name]
        granted = self._granted(options, len(content))
        blksize = int(granted.get("blksize", 512))

        def acks(block):
            return lambda p: p == ack_packet(block)

        if granted:
            self._exchange(sock, client, oack_packet(granted), acks(0))
        block = 1
        while True:
            payload = content[(block - 1) * blksize:block * blksize]
            packet = data_packet(block, payload)
            lost = self.fault == "drop_data" and block == 2
            if self.fault == "duplicate":
                sock.sendto(packet, client)
            if self.fault == "stale" and block > 1:
                sock.sendto(packet, client)
                old = content[(block - 2) * blksize:(block - 1) * blksize]
                sock.sendto(data_packet(block - 1, old), client)
                self._exchange(sock, client, packet, acks(block), sent_already=True)
            else:
                self._exchange(sock, client, packet, acks(block), send=not lost)
            if block == 1 and self.fault == "foreign_port":
                self._send_from_foreign_port(client)
            if len(payload) < blksize:
                return
            block += 1

    def _send_from_foreign_port(self, client) -> None:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as foreign:
            foreign.bind(("127.0.0.1", 0))
            foreign.settimeout(3)
            foreign.sendto(data_packet(2, b"intruder"), client)
            try:
                reply, _ = foreign.recvfrom(600)
                self.foreign_replies.append(reply)
            except socket.timeout:
                pass

    def _receive_file(self, sock, client, request) -> None:
        _, name, mode, options = request
        granted = self._granted(options, None)
        blksize = int(granted.get("blksize", 512))
        first = oack_packet(granted) if granted else ack_packet(0)
        received = bytearray()
        answer = self._exchange(sock, client, first,
                                lambda p: p[:4] == struct.pack("!HH", DATA, 1))
        block = 1
        while True:
            payload = answer[4:]
            received += payload
            ack = ack_packet(block)
            if len(payload) < blksize:
                # Stored before the last ACK: the client may be gone right after it.
                self.uploads[name] = bytes(received)
            if self.fault == "duplicate":
                sock.sendto(ack, client)
            if len(payload) < blksize:
                sock.sendto(ack, client)
                return
            nxt = (block + 1) & 0xFFFF
            answer = self._exchange(sock, client, ack,
                                    lambda p, n=nxt: p[:4] == struct.pack("!HH", DATA, n),
                                    send=not (self.fault == "drop_ack" and block == 2))
            block += 1
