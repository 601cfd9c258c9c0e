"""TELNET through the tool: a login through the real telnetd and /bin/login,
driven by standard input that is written as the prompts appear, and exact
bytes against the scripted server."""

import os
import subprocess
import threading
import time

import pytest

from conftest import ZARN_BIN
from servers.telnet_servers import Expect, LoginUser, ScriptedTelnetServer, Telnetd

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
TTYPE, XDISPLOC, NEW_ENVIRON, ECHO, BINARY = 24, 35, 39, 1, 0


def cmd(command, option):
    return bytes([IAC, command, option])


def sub(option, body: bytes):
    return bytes([IAC, SB, option]) + body + bytes([IAC, SE])


class Interactive:
    """The tool running with a pipe for standard input, written to as its
    output shows the prompts."""

    def __init__(self, env, *args):
        self.proc = subprocess.Popen([ZARN_BIN, "-sSN", *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.out = bytearray()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while chunk := os.read(self.proc.stdout.fileno(), 65536):
            self.out.extend(chunk)

    def after(self, prompt: bytes, line: bytes, timeout=15):
        deadline = time.monotonic() + timeout
        while prompt not in self.out:
            assert time.monotonic() < deadline, f"no {prompt!r} in {bytes(self.out)!r}"
            time.sleep(0.02)
        self.out_before = bytes(self.out)
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()

    def finish(self, timeout=20):
        self.proc.stdin.close()
        status = self.proc.wait(timeout)
        self._reader.join(5)
        return status, bytes(self.out), self.proc.stderr.read().decode()


@pytest.fixture
def tool_env(home):
    env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    if "ZARN_LIB_DIR" in os.environ:
        env["LD_LIBRARY_PATH"] = os.environ["ZARN_LIB_DIR"]
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    return env


@pytest.fixture(scope="module")
def telnetd(tmp_path_factory):
    work = tmp_path_factory.mktemp("telnet")
    with LoginUser(work / "home") as user, Telnetd(work) as server:
        server.user = user
        yield server


SHOW = b"echo marker-$((6*7)) term=[$TERM] display=[$DISPLAY] probe=[$ZARN_PROBE]"


def test_telnet_login_through_telnetd(telnetd, tool_env):
    user = telnetd.user
    session = Interactive(tool_env, telnetd.url())
    session.after(b"login: ", user.name.encode())
    session.after(b"Password: ", user.password.encode())
    session.after(b"$ ", SHOW)
    session.after(b"marker-42", b"exit")
    status, out, err = session.finish()
    assert status == 0, err  # the server closed after the shell ended
    assert b"marker-42 term=[network] display=[] probe=[]" in out


def test_telnet_options_reach_the_session(telnetd, tool_env):
    user = telnetd.user
    session = Interactive(tool_env, "-t", "TTYPE=vt220", "-t", "XDISPLOC=somehost:7",
                          "-t", "NEW_ENV=ZARN_PROBE,hello there", "-t", f"NEW_ENV=USER,{user.name}",
                          telnetd.url())
    # USER names the login, so no login prompt comes.
    session.after(b"Password: ", user.password.encode())
    assert b"login: " not in session.out_before
    session.after(b"$ ", SHOW)
    session.after(b"marker-42", b"exit")
    status, out, err = session.finish()
    assert status == 0, err
    assert b"marker-42 term=[vt220] display=[somehost:7] probe=[hello there]" in out


@pytest.mark.parametrize("option, status", [
    ("WIDTH=80", 48), ("TTYPE", 49), ("NEW_ENV=NOCOMMA", 49), ("=vt100", 49)])
def test_telnet_bad_options_fail_before_connecting(zarn, option, status):
    with ScriptedTelnetServer([b"hello"]) as server:
        r = zarn("-sS", "-t", "TTYPE=ok", "-t", option, server.url())
        assert server.connections == 0
    assert r.status == status
    assert "telnet option" in r.err.lower()


def test_telnet_split_commands_and_doubled_iac(zarn):
    script = [
        b"ab\xff",                                   # IAC IAC split across writes
        b"\xffcd" + bytes([IAC, DO]),                # DO ... TTYPE split
        bytes([TTYPE]),
        Expect(cmd(WILL, TTYPE)),
        bytes([IAC, SB, TTYPE]), bytes([1, IAC]), bytes([SE]),
        Expect(b"\x00xterm-zarn" + bytes([IAC, SE])),
        cmd(WILL, ECHO) + cmd(DO, BINARY) + cmd(DO, BINARY) + b"ef",
        Expect(b"ij"),
        b"\xff\xff\xff\xffgh",
    ]
    with ScriptedTelnetServer(script) as server:
        r = zarn("-sS", "-t", "TTYPE=xterm-zarn", server.url(), input=b"ij\xffkl")
    assert r.status == 0, r.err
    assert r.stdout == b"ab\xffcdef\xff\xffgh"
    sent = server.received[0]
    assert sent.count(cmd(WILL, TTYPE)) == 1
    assert sub(TTYPE, b"\x00xterm-zarn") in sent
    assert cmd(DONT, ECHO) in sent
    assert sent.count(cmd(WILL, BINARY)) == 1  # the repeated DO is not answered again
    assert b"ij\xff\xffkl" in sent              # user data has its IAC doubled


def test_telnet_environment_reply(zarn):
    script = [cmd(DO, NEW_ENVIRON), Expect(cmd(WILL, NEW_ENVIRON)),
              sub(NEW_ENVIRON, b"\x01"), Expect(b"C" + bytes([IAC, SE]))]
    with ScriptedTelnetServer(script) as server:
        r = zarn("-sS", "-t", "NEW_ENV=USER,alice", "-t", "NEW_ENV=LANG,C", server.url(),
                 input=b"")
    assert r.status == 0, r.err
    assert sub(NEW_ENVIRON, b"\x00\x00USER\x01alice\x03LANG\x01C") in server.received[0]


def test_telnet_upload_file_goes_to_the_server(zarn, tmp_path):
    source = tmp_path / "input.txt"
    source.write_bytes(b"from a file\n" * 1000)
    with ScriptedTelnetServer([b"ready\r\n", Expect(b"from a file\n" * 1000, 10)]) as server:
        r = zarn("-sS", "-T", source, server.url())
    assert r.status == 0, r.err
    assert r.stdout == b"ready\r\n"
    assert server.received[0] == b"from a file\n" * 1000


def test_telnet_ends_at_max_time_while_the_server_is_quiet(zarn):
    with ScriptedTelnetServer([b"hello\r\n"], hold_open=6) as server:
        started = time.monotonic()
        r = zarn("-sS", "-m", "1.5", server.url(), input=b"")
        took = time.monotonic() - started
    assert r.status == 28
    assert r.stdout == b"hello\r\n"
    assert took < 5
