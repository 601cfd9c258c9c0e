"""Loopback ports and server processes shared by the fixtures."""

import socket
import subprocess
import time
from pathlib import Path
from typing import Optional


def free_port(host: str = "127.0.0.1") -> int:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_until(ready, waiting_for: str, timeout: float = 15.0, process=None) -> None:
    """Polls `ready()` until it holds; fails early if `process` died."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"server exited with status {process.returncode} before {waiting_for}")
        if ready():
            return
        time.sleep(0.05)
    raise RuntimeError(f"still not {waiting_for} after {timeout} s")


def wait_for_port(port: int, host: str = "127.0.0.1", timeout: float = 15.0, process=None) -> None:
    """Waits until something accepts on host:port; fails early if `process` died."""
    def accepts() -> bool:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            return False

    wait_until(accepts, f"listening on {host}:{port}", timeout, process)


class ServerProcess:
    """A server run in the foreground on `self.port`; stopped on exit, always."""

    def __init__(self):
        self.process: Optional[subprocess.Popen] = None
        self.port = 0
        self._log = None

    def _spawn(self, argv, log: Path, env=None, ready=None, waiting_for: str = "ready",
               timeout: float = 15.0) -> None:
        """Starts `argv` and waits until it listens on `self.port`, or until
        `ready()` holds when given."""
        self._log = open(log, "wb")
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                        stdout=self._log, stderr=subprocess.STDOUT)
        try:
            if ready is None:
                wait_for_port(self.port, timeout=timeout, process=self.process)
            else:
                wait_until(ready, waiting_for, timeout, self.process)
        except Exception:
            self.stop()
            raise

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        if self._log:
            self._log.close()
            self._log = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
