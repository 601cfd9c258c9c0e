"""RTMP end to end: the built tool against nginx's RTMP module
(tests/servers/rtmp_nginx.py): a clip played from the VOD application, a
stream published to the live application and recorded there."""

import time

import pytest

from servers.rtmp_nginx import RtmpServer, flv_clip


@pytest.fixture(scope="module")
def rtmp(tmp_path_factory):
    with RtmpServer(tmp_path_factory.mktemp("rtmp")) as server:
        yield server


def test_play_gives_the_file_byte_for_byte(zarn, rtmp, tmp_path):
    out = tmp_path / "clip.flv"
    r = zarn("-s", "-S", "-o", out, "-w", "%{size_download}", rtmp.url("vod/clip.flv"))
    assert r.status == 0, r.err
    assert out.read_bytes() == rtmp.clip.read_bytes()
    assert r.out == str(len(rtmp.clip.read_bytes()))


@pytest.mark.parametrize("path,status,words", [
    ("vod/missing.flv", 78, "no such stream"),
    ("nowhere/clip.flv", 56, "application 'nowhere'"),
])
def test_missing_stream_or_application(zarn, rtmp, path, status, words):
    r = zarn("-s", "-S", rtmp.url(path))
    assert r.status == status, r.err
    assert words in r.err
    assert r.stdout == b""


def test_publish_is_recorded(zarn, rtmp, tmp_path):
    source = tmp_path / "upload.flv"
    source.write_bytes(flv_clip(seconds=0.5))
    r = zarn("-s", "-S", "-T", source, rtmp.url("live/pushed"))
    assert r.status == 0, r.err
    recording = rtmp.recording("pushed")
    deadline = time.monotonic() + 5
    while not (recording.exists() and recording.stat().st_size > 1000) and time.monotonic() < deadline:
        time.sleep(0.05)
    data = recording.read_bytes()
    assert data.startswith(b"FLV\x01")
    assert len(data) > len(source.read_bytes()) // 2


def test_live_stream_without_publisher_ends_at_the_time_limit(zarn, rtmp):
    started = time.monotonic()
    r = zarn("-s", "-S", "-m", "1", rtmp.url("live/nobody"))
    assert r.status == 28, r.err
    assert time.monotonic() - started < 10


def test_tls_variants_need_insecure(zarn, rtmp):
    """librtmp's TLS cannot verify a certificate, so without -k they refuse
    before sending anything."""
    for scheme in ("rtmps", "rtmpts"):
        r = zarn("-s", "-S", rtmp.url("vod/clip.flv", scheme=scheme))
        assert r.status == 35, r.err
        assert "-k" in r.err


def test_play_through_a_socks_proxy(zarn, rtmp):
    from servers.auth_proxy_servers import Microsocks
    with Microsocks() as socks:
        r = zarn("-s", "-S", "-x", f"socks5://127.0.0.1:{socks.port}", rtmp.url("vod/clip.flv"))
    assert r.status == 0, r.err
    assert r.stdout == rtmp.clip.read_bytes()


def test_live_stream_with_a_publisher_ends_at_the_time_limit(zarn, rtmp, tmp_path):
    """A stream fed slowly by a second client: the player gets its data as
    it comes and stops at -m."""
    import subprocess
    from conftest import ZARN_BIN
    source = tmp_path / "long.flv"
    source.write_bytes(flv_clip(seconds=20.0))
    publisher = subprocess.Popen([ZARN_BIN, "-s", "--limit-rate", "4k", "-T", str(source),
                                  rtmp.url("live/slow")], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        out = tmp_path / "watched.flv"
        r = zarn("-s", "-S", "-m", "2", "-o", out, rtmp.url("live/slow"))
    finally:
        publisher.kill()
        publisher.wait(timeout=10)
    assert r.status == 28, r.err
    assert out.read_bytes().startswith(b"FLV\x01")
    assert out.stat().st_size > 1000
