"""HTTP/2 streams of many transfers on shared connections (tests/multi_probe
against nginx): one connection for a hundred transfers, windows per stream
so that a paused transfer holds back only its own stream, and the server's
limit on streams per connection respected; plus the tool's -Z over HTTP/2."""

import os
import re
import subprocess

import pytest

from servers.nginx_tls import TlsNginx
from test_multi import PROBE, sanitized


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    with TlsNginx(tmp_path_factory.mktemp("h2streams")) as server:
        small = server.docroot / "many"
        small.mkdir()
        for i in range(100):
            (small / f"{i}.txt").write_bytes(os.urandom(100 + i * 517))
        # Larger than a stream's window (16 MiB): it can only come while read.
        (server.docroot / "large.bin").write_bytes(os.urandom(40 * 1024 * 1024))
        yield server


def probe_http2(server, paused, outdir, urls):
    return subprocess.run(["/usr/bin/time", "-f", "peak %M KB", str(PROBE), "h2",
                           str(server.pki.ca), str(paused), str(outdir), *urls],
                          capture_output=True, text=True, timeout=180)


def finished_order(stdout):
    return [int(i) for i, rc in re.findall(r"^done (\d+) (\d+)$", stdout, re.M) if rc == "0"]


def test_a_hundred_transfers_share_one_connection(tls, tmp_path):
    urls = [tls.url("main", f"/many/{i}.txt") for i in range(100)]
    run = probe_http2(tls, -1, tmp_path, urls)
    assert run.returncode == 0, run.stdout[-800:] + run.stderr[-800:]
    assert sorted(finished_order(run.stdout)) == list(range(100))
    for i in range(100):
        assert (tmp_path / str(i)).read_bytes() == (tls.docroot / "many" / f"{i}.txt").read_bytes()
    assert "connects 1\n" in run.stdout


def test_a_paused_stream_holds_back_only_itself(tls, tmp_path):
    urls = [tls.url("main", "/large.bin")] + \
        [tls.url("main", f"/many/{i}.txt") for i in range(30)]
    run = probe_http2(tls, 0, tmp_path, urls)
    assert run.returncode == 0, run.stdout[-800:] + run.stderr[-800:]
    order = finished_order(run.stdout)
    # Everybody else finished while the large one sat paused on the same
    # connection, which then delivered it whole.
    assert order[-1] == 0 and sorted(order[:-1]) == list(range(1, 31))
    assert "connects 1\n" in run.stdout
    assert (tmp_path / "0").read_bytes() == (tls.docroot / "large.bin").read_bytes()
    if not sanitized():
        # Its window kept the server from sending all 40 MiB ahead of the reader.
        assert int(re.search(r"peak (\d+) KB", run.stderr).group(1)) < 36 * 1024


def test_the_servers_stream_limit_opens_more_connections(tls, tmp_path):
    urls = [tls.url("h2few", f"/many/{i}.txt") for i in range(100)]
    run = probe_http2(tls, -1, tmp_path, urls)
    assert run.returncode == 0, run.stdout[-800:] + run.stderr[-800:]
    assert sorted(finished_order(run.stdout)) == list(range(100))
    connects = int(re.search(r"connects (\d+)", run.stdout).group(1))
    # Ten streams each at most: more than one connection, yet far fewer than
    # one per transfer (how many depends on how fast the first ones finish).
    assert 2 <= connects <= 50, connects


def test_streams_a_closing_server_declined_go_on_together(tls, tmp_path):
    # The server takes ten requests per connection and declines the streams
    # past them: those go again over one new connection between them, not
    # each over its own.
    urls = [tls.url("h2short", f"/many/{i}.txt") for i in range(100)]
    run = probe_http2(tls, -1, tmp_path, urls)
    assert run.returncode == 0, run.stdout[-800:] + run.stderr[-800:]
    assert sorted(finished_order(run.stdout)) == list(range(100))
    for i in range(100):
        assert (tmp_path / str(i)).read_bytes() == (tls.docroot / f"many/{i}.txt").read_bytes()
    connects = int(re.search(r"connects (\d+)", run.stdout).group(1))
    assert 10 <= connects <= 30, connects


def test_parallel_tool_run_multiplexes(zarn, tls, tmp_path):
    urls = [tls.url("main", f"/many/{i}.txt") for i in range(100)]
    args = ["-sS", "--http2", "--cacert", tls.pki.ca, "-Z", "--parallel-max", "100",
            "-w", "%{num_connects}\\n"]
    for i, url in enumerate(urls):
        args += ["-o", str(tmp_path / f"got{i}"), url]
    run = zarn(*args)
    assert run.status == 0, run.err
    assert sum(int(n) for n in run.out.split()) == 1
    for i in range(100):
        assert (tmp_path / f"got{i}").read_bytes() == \
            (tls.docroot / "many" / f"{i}.txt").read_bytes()
