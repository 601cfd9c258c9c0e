"""Everyday conveniences: JSON requests, keeping the body of an error,
the opt-in retries, the richer write-out, empty downloads, a time condition
the server ignores, and the meter's width on a terminal."""

import fcntl
import json
import os
import pty
import select
import struct
import subprocess
import termios
import time

import pytest

from conftest import ZARN_BIN
from servers.nginx import Nginx
from servers.ports import free_port
from servers.scripted_server import Send, response

INDEX = b"hello\n"
BIG = bytes(range(256)) * 4096  # 1 MiB


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("site")
    (root / "index.txt").write_bytes(INDEX)
    (root / "empty.txt").write_bytes(b"")
    (root / "big.bin").write_bytes(BIG)
    # A fixed modification time, for the time-condition tests.
    os.utime(root / "index.txt", (1_600_000_000, 1_600_000_000))
    with Nginx(root) as server:
        yield server


def request_of(out: str):
    """The echoed request: (head lines, body)."""
    head, _, body = out.partition("\r\n\r\n")
    return head.split("\r\n"), body


# ---- --json -----------------------------------------------------------------

def test_json_posts_its_parts_as_one_body_with_json_headers(zarn, scripted, tmp_path):
    (tmp_path / "part.json").write_text('"b":2}')
    r = zarn("-s", "--json", '{"a":1,', "--json", "@part.json", scripted.url + "/echo")
    assert r.status == 0, r.err
    head, body = request_of(r.out)
    assert head[0] == "POST /echo HTTP/1.1"
    assert json.loads(body) == {"a": 1, "b": 2}
    assert "Content-Type: application/json" in head and "Accept: application/json" in head

    # The user's own headers win, also when given after --json; stdin works too.
    r = zarn("-s", "--json", "@-", "-H", "accept: text/plain", "-H", "Content-Type: text/x-json",
             scripted.url + "/echo", input=b"[1]")
    head, body = request_of(r.out)
    assert body == "[1]"
    assert [h for h in head if h.lower().startswith(("accept", "content-type"))] == [
        "accept: text/plain", "Content-Type: text/x-json"]


# ---- --fail-with-body -------------------------------------------------------

def test_fail_with_body_keeps_the_body_and_exits_22(zarn, site, tmp_path):
    r = zarn("-sS", "--fail-with-body", "-o", "body", site.url("/status/404"))
    assert r.status == 22
    assert (tmp_path / "body").read_bytes() == b"no such thing\n"
    assert r.err == "zarn: (22) The requested URL returned error: 404\n"
    # -f alone throws the body away; success is untouched.
    r = zarn("-sS", "-f", site.url("/status/404"))
    assert (r.status, r.out) == (22, "")
    r = zarn("-s", "--fail-with-body", site.url("/index.txt"))
    assert (r.status, r.stdout) == (0, INDEX)


def test_fail_with_body_retries_a_busy_server(zarn, scripted):
    scripted.on("/busy", [Send(response(503, b"later\n", reason="Busy"))],
                [Send(response(200, b"now\n"))])
    r = zarn("--fail-with-body", "--retry", "1", "--retry-delay", "1", scripted.url + "/busy")
    assert (r.status, r.out) == (0, "later\nnow\n")
    assert "Transient problem: HTTP error" in r.err


# ---- retries ----------------------------------------------------------------

RETRY = ["--retry", "1", "--retry-delay", "1"]


def test_opt_in_retries_of_refused_and_reset_connections(zarn, scripted):
    refused = f"http://127.0.0.1:{free_port()}/"  # nothing listens there
    cases = [
        # (options, URL, attempts, reason in the warning)
        ([], refused, 1, None),
        (["--retry-connrefused"], refused, 2, "connection refused"),
        (["--retry-all-errors"], refused, 2, "error"),
        ([], scripted.url + "/reset", 1, None),
        (["--retry-connrefused"], scripted.url + "/reset", 1, None),
        (["--retry-all-errors"], scripted.url + "/reset", 2, "error"),
    ]
    for options, url, attempts, reason in cases:
        before = len(scripted.requests)
        r = zarn(*RETRY, *options, url)
        assert r.status in (7, 52, 56), (options, url, r.err)
        if reason:
            assert f"Warning: Transient problem: {reason} Will retry in 1 seconds." in r.err
        else:
            assert "Transient problem" not in r.err, (options, url)
        assert r.err.count("zarn: (") == 1
        if "reset" in url:
            assert len(scripted.requests) - before == attempts, options


def test_retry_all_errors_stops_at_success_and_covers_fail(zarn, scripted):
    scripted.on("/gone-then-there", [Send(response(404, b"", reason="Not Found"))],
                [Send(response(200, b"here\n"))])
    r = zarn("-f", *RETRY, "--retry-all-errors", scripted.url + "/gone-then-there")
    assert (r.status, r.out) == (0, "here\n"), r.err
    # A busy server keeps its own reason.
    scripted.on("/busy-all", [Send(response(503, b"", reason="Busy"))], [Send(response(200, b"ok"))])
    r = zarn("-f", *RETRY, "--retry-all-errors", scripted.url + "/busy-all")
    assert r.status == 0 and "Transient problem: HTTP error" in r.err
    # Without -f a 404 is a success, and successes are never retried.
    r = zarn(*RETRY, "--retry-all-errors", scripted.url + "/status/404")
    assert r.status == 0 and "Transient" not in r.err


# ---- write-out --------------------------------------------------------------

def test_write_out_json_is_one_parseable_object(zarn, site):
    r = zarn("-s", "-o", "/dev/null", "-w", "%{json}", site.url("/index.txt"))
    report = json.loads(r.out)
    assert report["response_code"] == 200 and report["exitcode"] == 0
    assert report["url_effective"] == site.url("/index.txt")
    assert report["http_version"] == "1.1" and report["errormsg"] == ""
    assert report["size_download"] == len(INDEX) and report["filename_effective"] == "/dev/null"
    assert report["ftp_entry_path"] is None and isinstance(report["time_total"], float)
    assert "http_code" not in report and "json" not in report


def test_write_out_tool_facts_per_url(zarn, site):
    refused = f"http://127.0.0.1:{free_port()}/x"
    fmt = "%{urlnum} %{exitcode} [%{header{content-type}}]\\n%{onerror}failed: %{errormsg}\\n"
    r = zarn("-s", "-o", "/dev/null", "-o", "/dev/null", "-w", fmt,
             refused, site.url("/index.txt"), "-:", "-s", "-o", "/dev/null", "-w", fmt,
             site.url("/index.txt"))
    lines = r.out.splitlines()
    assert lines[0] == "0 7 []"
    assert lines[1].startswith("failed: Failed to connect to 127.0.0.1")
    assert lines[2:] == ["1 0 [text/plain]", "2 0 [text/plain]"]  # counted across --next


# ---- empty downloads --------------------------------------------------------

def test_empty_successful_downloads_create_their_files(zarn, site, tmp_path):
    r = zarn("-s", "-o", "a.txt", site.url("/empty.txt"), "-O", site.url("/empty.txt"),
             "-o", "nocontent", site.url("/status/204"))
    assert r.status == 0, r.err
    for name in ("a.txt", "empty.txt", "nocontent"):
        assert (tmp_path / name).read_bytes() == b"", name
    # A glob's #1 name, with a directory made on the way.
    r = zarn("-s", "--create-dirs", "-o", "d/#1.out", site.url("/{empty}.txt"))
    assert r.status == 0 and (tmp_path / "d" / "empty.out").read_bytes() == b""


def test_failed_transfers_create_nothing(zarn, site, tmp_path):
    refused = f"http://127.0.0.1:{free_port()}/x"
    r = zarn("-s", "-o", "refused", refused)
    assert r.status == 7
    r = zarn("-s", "-f", "-o", "missing", site.url("/status/404"))
    assert r.status == 22
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home"]


# ---- time conditions --------------------------------------------------------

def test_time_condition_holds_when_the_server_ignores_it(zarn, site, tmp_path):
    # nginx answers 304 only for the exact date; a later one gets 200.
    later = "Sat, 01 Jan 2022 00:00:00 GMT"
    (tmp_path / "local").write_bytes(b"keep me")
    r = zarn("-v", "-z", later, "-o", "local", "-w", "%{response_code}", site.url("/index.txt"))
    assert r.status == 0, r.err
    assert r.out == "200"
    assert "< HTTP/1.1 200 OK" in r.err
    assert "The server ignored the time condition" in r.err
    assert (tmp_path / "local").read_bytes() == b"keep me"

    earlier = "Thu, 01 Jan 2015 00:00:00 GMT"
    r = zarn("-s", "-z", earlier, site.url("/index.txt"))
    assert r.stdout == INDEX
    # "Older than": a later date lets the body through, an earlier one does not.
    assert zarn("-s", "-z", "-" + later, site.url("/index.txt")).stdout == INDEX
    assert zarn("-s", "-z", "-" + earlier, site.url("/index.txt")).stdout == b""


# ---- the terminal's width ---------------------------------------------------

def run_on_terminal(args, columns, cwd, env_extra=None):
    """Runs the tool with its error stream on a pseudo-terminal `columns`
    wide; returns (status, what the terminal showed)."""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    env = {"HOME": str(cwd), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    if "ZARN_LIB_DIR" in os.environ:
        env["LD_LIBRARY_PATH"] = os.environ["ZARN_LIB_DIR"]
    env.update(env_extra or {})
    proc = subprocess.Popen([ZARN_BIN, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=follower, cwd=cwd, env=env)
    os.close(follower)
    shown = b""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        ready, _, _ = select.select([leader], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the other side is gone
                break
            if not chunk:
                break
            shown += chunk
        elif proc.poll() is not None:
            break
    os.close(leader)
    return proc.wait(timeout=10), shown.decode()


@pytest.mark.parametrize("columns", [50, 120])
def test_bar_fills_the_terminal_line(site, tmp_path, columns):
    status, shown = run_on_terminal(["-#", "-o", "big", site.url("/big.bin")], columns, tmp_path)
    assert status == 0
    last = shown.replace("\r\n", "\n").split("\r")[-1].rstrip("\n")
    assert last == "#" * (columns - 8) + " 100.0%"
    # COLUMNS still decides when it is set.
    status, shown = run_on_terminal(["-#", "-o", "big", site.url("/big.bin")], columns, tmp_path,
                                    {"COLUMNS": "30"})
    assert shown.replace("\r\n", "\n").split("\r")[-1].rstrip("\n") == "#" * 23 + " 100.0%"


def test_meter_fits_a_narrow_terminal(site, tmp_path):
    status, shown = run_on_terminal(["-o", "big", site.url("/big.bin")], 40, tmp_path)
    assert status == 0
    lines = [piece for line in shown.split("\r\n") for piece in line.split("\r") if piece]
    assert lines and all(len(line) <= 39 for line in lines), lines
    assert lines[0].startswith("  % Total") and lines[-1].startswith("100 ")
    # A wide terminal shows the whole meter.
    status, shown = run_on_terminal(["-o", "big", site.url("/big.bin")], 120, tmp_path)
    assert "Time  Current" in shown and "Left  Speed" in shown


def test_new_options_work_from_a_config_file_and_by_prefix(zarn, scripted, tmp_path):
    (tmp_path / "opts").write_text('json = "[1,2]"\nfail-with\n--no-fail-with-body\n')
    r = zarn("-s", "-K", "opts", scripted.url + "/echo")
    head, body = request_of(r.out)
    assert body == "[1,2]" and "Content-Type: application/json" in head
    # The last word switched --fail-with-body off again: a 404 is a success.
    r = zarn("-s", "-K", "opts", scripted.url + "/status/404")
    assert r.status == 0
    r = zarn("-s", "--fail-w", scripted.url + "/status/404")
    assert r.status == 22
