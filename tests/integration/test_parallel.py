"""-Z: the URLs of an operation at once, each with its own output, report,
retries and result, against nginx and the scripted server."""

import socket
import time

from servers.nginx import Nginx
from servers.scripted_server import Send, Sleep, response

import pytest


# Every answer sets a cookie of its own name.
COOKIE_LOCATION = 'location = /set { add_header Set-Cookie "$arg_n=v; Path=/"; return 200 "set\\n"; }'


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("parallel-root")
    for i in range(200):
        (root / f"{i}.txt").write_bytes(f"file {i}\n".encode() * (1 + i % 13))
    with Nginx(root, connections=1024, extra=COOKIE_LOCATION) as server:
        yield root, server


def test_two_hundred_globbed_urls_land_in_their_own_files(zarn, site, tmp_path):
    root, server = site
    r = zarn("-Z", "--parallel-max", "40", "-s", "-o", "got_#1.txt",
             server.url("/[0-199].txt"), "-w", "%{http_code} %{url_effective}\\n", cwd=tmp_path)
    assert r.status == 0, r.err
    for i in range(200):
        assert (tmp_path / f"got_{i}.txt").read_bytes() == (root / f"{i}.txt").read_bytes()
    reports = r.out.splitlines()
    assert len(reports) == 200
    assert {line.split()[1] for line in reports} == {server.url(f"/{i}.txt") for i in range(200)}
    assert all(line.startswith("200 ") for line in reports)


def test_the_status_is_the_first_failure_and_every_url_still_runs(zarn, site, tmp_path):
    _, server = site
    r = zarn("-Z", "-f", "-s", "-S", "-o", "a", server.url("/1.txt"), "-o", "b",
             server.url("/missing"), "-o", "c", server.url("/2.txt"), cwd=tmp_path)
    assert r.status == 22
    assert "The requested URL returned error: 404" in r.err
    assert (tmp_path / "a").exists() and (tmp_path / "c").exists()
    assert not (tmp_path / "b").exists()


def test_a_retried_url_does_not_hold_up_the_others(zarn, scripted, site, tmp_path):
    _, server = site
    busy = Send(response(503, b"busy\n"))
    ok = Send(response(200, b"at last\n"))
    scripted.on("/flaky", [busy], [ok])
    scripted.on("/slow", [Sleep(0.3), Send(response(200, b"slow\n"))])
    started = time.monotonic()
    r = zarn("-Z", "--retry", "2", "--retry-delay", "1", "-o", "flaky",
             scripted.url + "/flaky", "-o", "slow", scripted.url + "/slow", "-o", "quick",
             server.url("/3.txt"), cwd=tmp_path)
    assert r.status == 0, r.err
    assert "Transient problem: HTTP error Will retry in 1 seconds" in r.err
    assert (tmp_path / "flaky").read_bytes() == b"at last\n"
    assert (tmp_path / "slow").read_bytes() == b"slow\n"
    assert len([q for q in scripted.requests if q.target == "/flaky"]) == 2
    assert time.monotonic() - started < 30


def test_two_transfers_to_standard_output_are_refused(zarn, site):
    _, server = site
    r = zarn("-Z", server.url("/1.txt"), server.url("/2.txt"))
    assert r.status == 2
    assert "more than one transfer would write to standard output" in r.err
    # One body on standard output is fine.
    r = zarn("-Z", "-s", server.url("/1.txt"))
    assert r.status == 0 and r.out == "file 1\n" * 2


def test_the_combined_progress_line(zarn, site, tmp_path):
    _, server = site
    r = zarn("-Z", "-o", "x_#1", server.url("/[1-5].txt"), cwd=tmp_path)
    assert r.status == 0
    assert "Transfers 5 of 5 done" in r.err
    r = zarn("-Z", "-s", "-o", "y_#1", server.url("/[1-5].txt"), cwd=tmp_path)
    assert "Transfers" not in r.err


def jar_names(jar):
    return {line.split("\t")[5] for line in jar.read_text().splitlines()
            if line and not line.startswith("#")}


def test_the_jar_holds_the_cookies_of_every_parallel_transfer(zarn, site, tmp_path):
    _, server = site
    (tmp_path / "start.txt").write_text("127.0.0.1\tFALSE\t/\tFALSE\t0\tfrom_file\tv\n")
    r = zarn("-Z", "--parallel-max", "5", "-s", "-b", "start.txt", "-c", "jar.txt",
             "-o", "out_#1", server.url("/set?n=k[1-30]"), cwd=tmp_path)
    assert r.status == 0, r.err
    # Each handle writes the jar as it goes; the last one holds them all.
    assert jar_names(tmp_path / "jar.txt") == {"from_file"} | {f"k{i}" for i in range(1, 31)}


def test_libzarn_with_parallel_writes_a_sequential_program_and_says_so(zarn, site, tmp_path):
    _, server = site
    r = zarn("-Z", "-s", "--libzarn", "prog.c", "-o", "a", server.url("/1.txt"), "-o", "b",
             server.url("/2.txt"), cwd=tmp_path)
    assert r.status == 0, r.err
    program = (tmp_path / "prog.c").read_text()
    assert "this program runs the transfers one after another" in program
    assert program.count("zarn_easy_perform(hnd)") == 2
    assert (tmp_path / "a").exists() and (tmp_path / "b").exists()


def test_a_library_that_blocks_holds_up_only_its_own_transfer(zarn, site, tmp_path):
    # librtmp's handshake blocks by itself; against a server that never
    # answers it runs aside, and the HTTP transfer beside it ends first.
    _, server = site
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)  # connections wait in the backlog, never answered
        port = silent.getsockname()[1]
        r = zarn("-Z", "-s", "-m", "3", "-w", "%{url_effective} %{exitcode}\\n",
                 "-o", str(tmp_path / "stream"), f"rtmp://127.0.0.1:{port}/app/stream",
                 "-o", str(tmp_path / "file"), server.url("/1.txt"))
    assert r.status == 28, r.err
    assert r.out.splitlines() == [f"{server.url('/1.txt')} 0",
                                  f"rtmp://127.0.0.1:{port}/app/stream 28"]
