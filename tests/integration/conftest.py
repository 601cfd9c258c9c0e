"""Shared fixtures for the integration tests: the built tool run as a
subprocess with a clean HOME, and servers started on free loopback ports."""

import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("ZARN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE_DIR / "tests"))

from servers.scripted_server import ScriptedServer  # noqa: E402

ZARN_BIN = os.environ.get("ZARN_BIN", str(SOURCE_DIR / "build" / "src" / "zarn"))
RUN_TIMEOUT = 60


@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes

    @property
    def out(self) -> str:
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self) -> str:
        return self.stderr.decode("utf-8", "replace")


@pytest.fixture
def home(tmp_path):
    """An empty home directory, so no user configuration leaks in."""
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def zarn(home, tmp_path):
    """Runs the built tool: zarn(*args, input=bytes, env={...}, cwd=path)."""

    def run(*args, input=None, env=None, cwd=None, timeout=RUN_TIMEOUT):
        environment = {
            "HOME": str(home),
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LC_ALL": "C",
        }
        if "ZARN_LIB_DIR" in os.environ:
            environment["LD_LIBRARY_PATH"] = os.environ["ZARN_LIB_DIR"]
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                environment[key] = os.environ[key]
        environment.update(env or {})
        proc = subprocess.run(
            [ZARN_BIN, *[str(a) for a in args]],
            input=input,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=environment,
            cwd=str(cwd or tmp_path),
            timeout=timeout,
        )
        return Result(proc.returncode, proc.stdout, proc.stderr)

    return run


@pytest.fixture
def scripted():
    """The scripted HTTP server on a free loopback port, stopped afterwards."""
    server = ScriptedServer("127.0.0.1").start()
    try:
        yield server
    finally:
        server.stop()
