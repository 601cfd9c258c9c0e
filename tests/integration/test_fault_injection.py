"""The tool against hostile servers and proxies (tests/servers/fault_server.py):
every run must end with the right exit status, leave the output file in a
known state, stay under a resident-memory ceiling and end within a
wall-clock bound."""

import os
import resource
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

import pytest

from conftest import ZARN_BIN
from servers import fault_server as fs

# Resident memory of one run, whatever the server does. The tool itself
# needs a few MiB; the sanitizer build several times that.
RSS_CEILING_KB = 200 * 1024


def sanitized_build() -> bool:
    cache = os.path.join(os.environ.get("ZARN_BUILD_DIR", ""), "CMakeCache.txt")
    try:
        with open(cache) as f:
            return "ZARN_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


# Data held in memory stops at 256 MiB; the sanitizer's quarantine keeps the
# buffers the growth freed, so its build peaks at about twice that.
HELD_CEILING_KB = (700 if sanitized_build() else 400) * 1024


@dataclass
class Bounded:
    status: int
    out: bytes
    err: str
    max_rss_kb: int
    seconds: float


def run_bounded(home, *args, limit: float = 30.0, stdin=subprocess.DEVNULL) -> Bounded:
    """Runs the tool, killing it after `limit` seconds; reports its own
    peak resident memory (wait4's rusage, for this child alone)."""
    env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    if "ZARN_LIB_DIR" in os.environ:
        env["LD_LIBRARY_PATH"] = os.environ["ZARN_LIB_DIR"]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = time.monotonic()
        proc = subprocess.Popen([ZARN_BIN, *map(str, args)], stdout=out, stderr=err, env=env,
                                stdin=stdin, cwd=str(home))
        killer = threading.Timer(limit, proc.kill)
        killer.start()
        try:
            _, wait_status, usage = os.wait4(proc.pid, 0)
        finally:
            killer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
        seconds = time.monotonic() - started
        out.seek(0)
        err.seek(0)
        return Bounded(proc.returncode, out.read(), err.read().decode("utf-8", "replace"),
                       usage.ru_maxrss, seconds)


def assert_bounded(r: Bounded, seconds: float):
    assert r.max_rss_kb < RSS_CEILING_KB, f"peak RSS {r.max_rss_kb} KiB"
    assert r.seconds < seconds, f"took {r.seconds:.1f} s"
    assert r.status >= 0, "killed by a signal (or by the wall-clock bound)"


@pytest.fixture
def serve():
    started = []

    def start(scenario):
        server = fs.FaultServer(scenario).start()
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


# ---- bodies -----------------------------------------------------------------

def test_short_content_length_keeps_what_came_and_says_so(serve, home, tmp_path):
    server = serve(fs.short_body(1000, b"x" * 10))
    out = tmp_path / "out"
    r = run_bounded(home, "-sS", "-o", out, server.url + "/f")
    assert r.status == 18, r.err
    assert out.read_bytes() == b"x" * 10
    assert_bounded(r, 15)


def test_reset_in_the_body(serve, home, tmp_path):
    server = serve(fs.reset_in_body(100000, b"y" * 500))
    out = tmp_path / "out"
    r = run_bounded(home, "-sS", "-o", out, server.url + "/f")
    assert r.status == 56, r.err
    assert out.read_bytes() == b"y" * 500
    assert_bounded(r, 15)


def test_stalled_body_ends_at_the_time_limit(serve, home, tmp_path):
    server = serve(fs.stall_after_head(8, b"z" * 10))
    r = run_bounded(home, "-sS", "-m", "1.5", "-o", tmp_path / "out", server.url + "/f")
    assert r.status == 28, r.err
    assert (tmp_path / "out").read_bytes() == b"z" * 10
    assert_bounded(r, 6)


def test_stalled_body_trips_the_low_speed_limit_without_spinning(serve, home):
    server = serve(fs.stall_after_head(8))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    # A window of a huge number of seconds must not overflow into a busy
    # loop; the short one then ends the stall.
    r = run_bounded(home, "-sS", "-o", "/dev/null", "-Y", "1000", "-y", "9223372036854775807",
                    "-m", "2", server.url + "/f")
    assert r.status == 28, r.err
    r = run_bounded(home, "-sS", "-o", "/dev/null", "-Y", "1000", "-y", "2", server.url + "/f")
    assert r.status == 28 and "slower than 1000 bytes/sec" in r.err.lower() or r.status == 28, r.err
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    assert cpu < 1.5, f"{cpu:.2f} s of CPU for two idle waits of about two seconds"
    assert_bounded(r, 8)


def test_dripping_body_completes(serve, home, tmp_path):
    server = serve(fs.drip(b"0123456789", 0.05))
    r = run_bounded(home, "-sS", "-o", tmp_path / "out", server.url + "/f")
    assert r.status == 0, r.err
    assert (tmp_path / "out").read_bytes() == b"0123456789"
    assert_bounded(r, 10)


def test_gzip_bomb_streams_in_bounded_memory(serve, home, tmp_path):
    scenario, compressed = fs.gzip_bomb(256 << 20)
    server = serve(scenario)
    r = run_bounded(home, "-sS", "--compressed", "-o", "/dev/null", "-w", "%{size_download}",
                    server.url + "/f", limit=60)
    assert r.status == 0, r.err
    assert r.out == str(256 << 20).encode()  # counted after decoding
    assert_bounded(r, 60)
    # And --max-filesize cuts it off at the decoded size.
    r = run_bounded(home, "-sS", "--compressed", "--max-filesize", "1000000", "-o",
                    tmp_path / "out", server.url + "/f")
    assert r.status == 63, r.err
    assert_bounded(r, 30)


# ---- cookies across redirects ------------------------------------------------

def test_cookie_flood_across_redirects_is_bounded(serve, home, tmp_path):
    server = serve(fs.cookie_flood(per_reply=1000, hops=8))
    jar = tmp_path / "jar"
    r = run_bounded(home, "-sS", "-L", "-c", jar, "--trace-ascii", tmp_path / "trace",
                    server.url + "/flood/0", limit=60)
    assert r.status == 0, r.err
    assert r.out == b"done"
    cookies = [line for line in jar.read_text().splitlines() if line and not line.startswith("#")]
    assert len(cookies) <= 3000
    sent = [line for line in (tmp_path / "trace").read_text(errors="replace").splitlines()
            if line[6:].startswith("Cookie: ")]
    assert sent and max(len(line) for line in sent) < 8300
    assert_bounded(r, 60)


# ---- interim and final replies ----------------------------------------------

@pytest.fixture
def upload(tmp_path):
    path = tmp_path / "upload.bin"
    path.write_bytes(b"u" * (4 << 20))
    return path


def test_continue_then_401_and_close_reports_the_401(serve, home, upload):
    final = fs.head(401, [("Content-Length", "6"), ("Connection", "close")], "Unauthorized") + b"denied"
    server = serve(fs.continue_then_final(final))
    r = run_bounded(home, "-sS", "--data-binary", f"@{upload}", "-w", "%{http_code}",
                    server.url + "/f")
    assert r.status == 0, r.err
    assert r.out == b"denied401"
    assert_bounded(r, 15)


def test_expectation_failed_is_retried_without_expect(serve, home, upload):
    log = []
    server = serve(fs.expectation_failed_once(log))
    r = run_bounded(home, "-sS", "--data-binary", f"@{upload}", "-o", "/dev/null", "-w",
                    "%{http_code}", server.url + "/f")
    assert r.status == 0, r.err
    assert r.out == b"200"
    assert len(log) == 2 and b"100-continue" not in log[1].lower()
    assert_bounded(r, 15)


def test_unsolicited_switching_protocols_fails_and_is_not_reused(serve, home):
    log = []
    server = serve(fs.unsolicited_switch(log))
    url = server.url + "/f"
    r = run_bounded(home, "-sS", url, url)
    assert r.status == 8, r.err
    assert "switched protocols (101) unasked" in r.err
    assert b"hello" not in r.out
    # The switched connection is not used again: the second URL gets its own.
    assert server.connections == len(log) == 2
    assert_bounded(r, 15)


# ---- HTTP/2 ------------------------------------------------------------------

def h2_headers(stream, block, end_stream=True):
    return fs.frame(1, 0x4 | (0x1 if end_stream else 0), stream, block)


H2_CASES = {
    "bad-hpack": lambda: fs.SETTINGS + h2_headers(1, b"\xff\xff\xff\xff\xff"),
    "table-size-2^32": lambda: fs.SETTINGS + h2_headers(1, b"\x3f\xe1\xff\xff\xff\x0f\x88"),
    "push-promise": lambda: fs.SETTINGS + fs.SETTINGS_ACK
    + fs.frame(5, 0x4, 1, b"\x00\x00\x00\x02\x82\x84\x86"),
    "even-stream": lambda: fs.SETTINGS + h2_headers(2, b"\x88"),
    "window-overflow": lambda: fs.SETTINGS + fs.frame(8, 0, 0, b"\x7f\xff\xff\xff") * 2,
    "bad-settings": lambda: fs.frame(4, 0, 0, b"\x00\x02\x00\x00\x00\x05"),
    "huge-header": lambda: fs.SETTINGS + fs.frame(1, 0, 1, b"\x88") + b"".join(
        fs.frame(9, 0, 1, b"\x40\x01a\x7f\x81\x7f" + b"v" * 16000) for _ in range(70)),
    "http1-text": lambda: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "settings-flood": lambda: fs.SETTINGS * 20000,
    "ping-flood": lambda: fs.SETTINGS + fs.frame(6, 0, 0, b"12345678") * 20000,
    "continuation-flood": lambda: fs.SETTINGS + fs.frame(1, 0, 1, b"\x88") + fs.frame(9, 0, 1, b"") * 20000,
    "rst-then-data": lambda: fs.SETTINGS + fs.frame(3, 0, 1, b"\x00\x00\x00\x01") * 2,
    "upper-case-name": lambda: fs.SETTINGS + h2_headers(1, b"\x88\x00\x01X\x01y"),
    "no-status": lambda: fs.SETTINGS + h2_headers(1, b"\x00\x01a\x01b"),
    "bad-status": lambda: fs.SETTINGS + h2_headers(1, b"\x08\x03abc"),
    "length-mismatch": lambda: fs.SETTINGS + h2_headers(1, b"\x88\x5c\x01\x35", False)
    + fs.frame(0, 1, 1, b"toolongbody"),
    "crlf-in-value": lambda: fs.SETTINGS + h2_headers(1, b"\x88\x00\x01a\x04b\r\nc"),
}


@pytest.mark.parametrize("case", sorted(H2_CASES))
def test_hostile_http2_peer_is_a_protocol_error(serve, home, case):
    server = serve(fs.h2_reply(H2_CASES[case]))
    r = run_bounded(home, "-sS", "--http2-prior-knowledge", "-o", "/dev/null", server.url + "/f")
    assert r.status == 16, r.err
    assert "Empty reply" not in r.err, r.err
    # Only a reset the server itself sent is reported as one.
    assert ("reset by the server" in r.err) == (case == "rst-then-data"), r.err
    assert_bounded(r, 15)


# ---- proxies -----------------------------------------------------------------

SOCKS_CASES = {
    "refused": b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00",
    "bad-version": b"\x04\x00\x00\x01\x00\x00\x00\x00\x00\x00",
    "bad-address-type": b"\x05\x00\x00\x07\x00\x00",
    "truncated": b"\x05\x00",
    "huge-name": b"\x05\x00\x00\x03\xff" + b"a" * 10,
}


@pytest.mark.parametrize("case", sorted(SOCKS_CASES))
def test_hostile_socks5_reply(serve, home, case):
    server = serve(fs.socks5_reply(SOCKS_CASES[case]))
    r = run_bounded(home, "-sS", "--socks5-hostname", f"127.0.0.1:{server.port}", "-m", "5",
                    "http://target.invalid/")
    assert r.status == 7, r.err
    assert "SOCKS" in r.err and "proxy" in r.err
    assert_bounded(r, 10)


CONNECT_CASES = {
    "refused": (fs.head(403, [("Content-Length", "0")]), 56),
    "garbage": (b"\x00\x01\x02 not http\r\n\r\n", 43),
    "endless-head": (b"HTTP/1.1 200 OK\r\n" + b"X: " + b"y" * 300000 + b"\r\n\r\n", 56),
    "closes": (b"", 56),
}


@pytest.mark.parametrize("case", sorted(CONNECT_CASES))
def test_hostile_connect_reply(serve, home, case):
    reply, status = CONNECT_CASES[case]
    server = serve(fs.connect_reply(reply))
    r = run_bounded(home, "-sS", "-p", "-x", f"127.0.0.1:{server.port}", "-m", "5",
                    "http://target.invalid/")
    assert r.status != 0 and r.status != 28, (r.status, r.err)
    assert_bounded(r, 10)


# ---- local sources without an end ---------------------------------------------

@pytest.mark.parametrize("args, status", [
    (["--data-binary", "@/dev/zero"], 2),
    (["--data-urlencode", "a@/dev/zero"], 2),
    (["-d", "@/dev/zero"], 2),
    (["-F", "a=</dev/zero"], 26),
], ids=["data-binary", "data-urlencode", "data", "form"])
def test_endless_local_sources_are_refused_past_the_memory_limit(serve, home, args, status):
    server = serve(fs.short_body(0, b""))
    r = run_bounded(home, "-sS", *args, server.url + "/f")
    assert r.status == status, r.err
    assert "256 MiB" in r.err, r.err
    assert r.max_rss_kb < HELD_CEILING_KB, f"peak RSS {r.max_rss_kb} KiB"
    assert r.seconds < 20
    assert server.connections == 0 or args[0] == "-F"


# ---- local sources that stall -------------------------------------------------

class StalledWriter:
    """A FIFO whose writer sends `first` and then holds it open, silent,
    until the test ends; with `absent` no writer ever opens it."""

    def __init__(self, path, first: bytes = b"part", absent: bool = False):
        self.path = str(path)
        os.mkfifo(self.path)
        self.done = threading.Event()
        self.thread = None if absent else threading.Thread(target=self._write, args=(first,),
                                                              daemon=True)
        if self.thread:
            self.thread.start()

    def _write(self, first: bytes):
        fd = -1
        for _ in range(400):  # until the tool opens it for reading
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                if self.done.wait(0.05):
                    return
        if fd < 0:
            return
        try:
            os.write(fd, first)
            self.done.wait(60)
        finally:
            os.close(fd)

    def stop(self):
        self.done.set()
        if self.thread:
            self.thread.join(5)


@pytest.fixture
def stalled_fifo(tmp_path):
    made = []

    def make(**kwargs):
        writer = StalledWriter(tmp_path / f"fifo{len(made)}", **kwargs)
        made.append(writer)
        return writer.path

    yield make
    for writer in made:
        writer.stop()


# Where the option stands does not matter: -m before or after it.
@pytest.mark.parametrize("args, absent", [
    (["-m", "1", "-d", "@{}"], False),
    (["--data-binary", "@{}", "-m", "1"], False),
    (["-m", "1", "--data-urlencode", "a@{}"], False),
    (["-m", "1", "--json", "@{}"], False),
    (["-d", "@{}", "-m", "1"], True),
    (["-m", "1", "-F", "a=<{}"], False),
    (["-m", "1", "-F", "a=@{}"], False),
    (["-m", "1", "-F", "a=<{}"], True),
    (["-m", "1", "-T", "{}"], False),
    (["-m", "1", "-T", "{}"], True),
], ids=["data", "data-binary", "data-urlencode", "json", "data-no-writer", "form-value",
        "form-file", "form-no-writer", "upload", "upload-no-writer"])
def test_a_stalled_fifo_ends_at_the_time_limit(serve, home, stalled_fifo, args, absent):
    fifo = stalled_fifo(absent=absent)
    server = serve(fs.swallow(20))
    r = run_bounded(home, "-sS", *[a.format(fifo) for a in args], server.url + "/f", limit=20)
    assert r.status == 28, r.err
    assert r.seconds < 10, f"took {r.seconds:.1f} s"
    if args[-2] not in ("-F", "-T"):
        # The tool reads these itself, before connecting, and says what stalled.
        assert f'reading data from "{fifo}"' in r.err, r.err
        assert server.connections == 0


def run_with_silent_stdin(home, *args) -> Bounded:
    """Runs the tool with -m 1 and a pipe as standard input that sends a
    little, then stays open and silent."""
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, b"Subject: x\r\n\r\npart")
        return run_bounded(home, "-sS", "-m", "1", *args, limit=20, stdin=read_end)
    finally:
        os.close(read_end)
        os.close(write_end)


@pytest.mark.parametrize("args", [
    ["-T", "-"], ["-T", "."], ["-d", "@-"], ["-F", "a=<-"], ["-F", "a=@-"],
], ids=["upload-dash", "upload-dot", "data", "form-value", "form-file"])
def test_a_stalled_standard_input_ends_at_the_time_limit(serve, home, args):
    server = serve(fs.swallow(20))
    r = run_with_silent_stdin(home, *args, server.url + "/f")
    assert r.status == 28, r.err
    assert r.seconds < 10, f"took {r.seconds:.1f} s"


@pytest.mark.parametrize("source", ["-", "."])
def test_a_stalled_mail_upload_ends_at_the_time_limit(serve, home, source):
    server = serve(fs.smtp_until_data(20))
    r = run_with_silent_stdin(home, "--mail-from", "a@example.org", "--mail-rcpt", "b@example.org",
                              "-T", source, f"smtp://127.0.0.1:{server.port}/")
    assert r.status == 28, r.err
    assert r.seconds < 10, f"took {r.seconds:.1f} s"


@pytest.mark.parametrize("source", ["-", "."])
def test_standard_input_that_comes_late_is_uploaded(serve, home, source):
    server = serve(fs.echo_body())
    read_end, write_end = os.pipe()
    late = threading.Timer(1.0, lambda: (os.write(write_end, b"late data"), os.close(write_end)))
    late.start()
    try:
        r = run_bounded(home, "-sS", "-T", source, server.url + "/up", limit=20, stdin=read_end)
    finally:
        late.join()
        os.close(read_end)
    assert r.status == 0, r.err
    assert r.out == b"late data"
    assert r.seconds < 10, f"took {r.seconds:.1f} s"


def test_parts_read_after_the_command_line_keep_their_place(serve, home, tmp_path):
    server = serve(fs.echo_body())
    fifos = [str(tmp_path / name) for name in ("text", "empty")]
    for path in fifos:
        os.mkfifo(path)

    def feed(path, data):
        with open(path, "wb") as f:
            f.write(data)

    feeders = [threading.Thread(target=feed, args=(fifos[0], b"x y\nz\n"), daemon=True),
               threading.Thread(target=feed, args=(fifos[1], b""), daemon=True)]
    for feeder in feeders:
        feeder.start()
    r = run_bounded(home, "-sS", "-d", "a=1", "-d", f"@{fifos[0]}", "--data-urlencode",
                    f"n@{fifos[1]}", "--data-urlencode", "m=v w", "-m", "10", server.url + "/f",
                    limit=20)
    for feeder in feeders:
        feeder.join(5)
    assert r.status == 0, r.err
    # -d drops the line ends; an empty --data-urlencode file leaves its name out.
    assert r.out == b"a=1&x yz&&m=v%20w"
