#!/usr/bin/env python3
"""Peak resident memory of one POST whose body comes from a file: zarn with
--data-binary @FILE (the body held in memory), --data-binary @FIFO (the same
bytes through a pipe, held up to the in-memory limit) and -T FILE (streamed
from disk), against a loopback sink that reads the whole body and checks its
length. Prints each peak (wait4's ru_maxrss) and its ratio to the body size.
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from run import find_zarn  # noqa: E402
from servers.fault_server import body_framing  # noqa: E402


class Sink:
    """Reads one request at a time: the head, then Content-Length bytes or a
    chunked body; answers with the number of body bytes it got."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                self._one(conn.makefile("rb"), conn)

    def _one(self, reader, conn):
        head = b""
        while (line := reader.readline()) not in (b"\r\n", b""):
            head += line
        length, chunked, expects = body_framing(head)
        if expects:
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        got = 0
        if chunked:
            while (size := int(reader.readline().split(b";")[0], 16)) > 0:
                got += len(reader.read(size))
                reader.readline()
            reader.readline()
        else:
            while got < length and (block := reader.read(min(1 << 20, length - got))):
                got += len(block)
        body = str(got).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                     % (len(body), body))


def peak_kib(command):
    """zarn's own peak, measured by /usr/bin/time: a child forked from this
    (large) Python process would count its pages too."""
    with tempfile.NamedTemporaryFile("r") as report:
        proc = subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M", *command],
                              capture_output=True)
        if proc.returncode != 0:
            raise SystemExit(f"failed: {' '.join(command)}: {proc.stderr.decode()[:300]}")
        return int(report.read().split()[-1]), int(proc.stdout or 0)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--zarn", help="zarn binary (default: newest build*/src/zarn or $ZARN_BIN)")
    p.add_argument("--mib", type=int, default=200, help="body size in MiB (at most 256 for the FIFO)")
    args = p.parse_args()
    zarn = args.zarn or find_zarn()
    size = args.mib << 20
    sink = Sink()
    url = f"http://127.0.0.1:{sink.port}/"
    with tempfile.TemporaryDirectory() as tmp:
        body = Path(tmp) / "body.bin"
        with open(body, "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1 << 20))
        fifo = Path(tmp) / "fifo"
        os.mkfifo(fifo)

        def feed():
            with open(fifo, "wb") as out, open(body, "rb") as src:
                while block := src.read(1 << 20):
                    out.write(block)

        cases = [("--data-binary @file", [zarn, "-s", "--data-binary", f"@{body}", url], None),
                 ("--data-binary @fifo", [zarn, "-s", "--data-binary", f"@{fifo}", url], feed),
                 ("-T file", [zarn, "-s", "-T", str(body), url], None)]
        print(f"body {args.mib} MiB")
        for name, command, feeder in cases:
            thread = threading.Thread(target=feeder, daemon=True) if feeder else None
            if thread:
                thread.start()
            kib, received = peak_kib(command)
            if thread:
                thread.join()
            if received != size:
                raise SystemExit(f"{name}: the sink got {received} of {size} bytes")
            print(f"  {name:22} peak {kib / 1024:7.1f} MiB  {kib * 1024 / size:4.2f} x body")


if __name__ == "__main__":
    main()
