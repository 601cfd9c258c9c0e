"""RTSP end to end: the built tool against GStreamer's RTSP server (open,
Basic and Digest listeners) and the scripted server for replies no real
server sends (a wrong CSeq, a changed session)."""

import re

import pytest

from servers.rtsp_server import PASSWORD, USER, RtspServers
from servers.scripted_server import Send


@pytest.fixture(scope="module")
def rtsp(tmp_path_factory):
    with RtspServers(tmp_path_factory.mktemp("rtsp")) as servers:
        yield servers


def reply(cseq, status="200 OK", fields="", body=b""):
    head = f"RTSP/1.0 {status}\r\nCSeq: {cseq}\r\n{fields}"
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def rtsp_url(scripted, path):
    return f"rtsp://127.0.0.1:{scripted.port}{path}"


@pytest.mark.parametrize("kind", ["open", "basic", "digest"])
def test_options_needs_no_login(zarn, rtsp, kind):
    r = zarn("-s", "-i", "-w", "%{response_code}", rtsp.url(kind))
    assert r.status == 0, r.err
    head, _, code = r.out.rpartition("\r\n\r\n")
    assert code == "200"
    assert head.startswith("RTSP/1.0 200 OK\r\nCSeq: 1\r\n")
    assert re.search(r"^Public: .*DESCRIBE", head, re.M)


def test_describe_writes_the_session_description(zarn, rtsp, tmp_path):
    dump = tmp_path / "head.txt"
    r = zarn("-s", "-X", "DESCRIBE", "-D", dump, rtsp.url("open"))
    assert r.status == 0, r.err
    assert r.out.startswith("v=0\r\n")
    assert "m=audio " in r.out and "a=rtpmap:96 L16/8000/1" in r.out
    head = dump.read_text()
    assert "Content-Type: application/sdp" in head
    length = int(re.search(r"Content-Length: (\d+)", head).group(1))
    assert length == len(r.stdout)


def test_missing_stream_is_a_reply_not_a_failure(zarn, rtsp):
    r = zarn("-s", "-X", "DESCRIBE", "-w", "%{response_code}", rtsp.url("open", "/nothing"))
    assert (r.status, r.out) == (0, "404")
    r = zarn("-s", "-f", "-X", "DESCRIBE", rtsp.url("open", "/nothing"))
    assert r.status == 22


@pytest.mark.parametrize("kind,method_option", [
    ("basic", []), ("digest", ["--digest"]), ("digest", ["--anyauth"])])
def test_login(zarn, rtsp, kind, method_option):
    describe = ["-s", "-X", "DESCRIBE", "-w", "%{response_code}", *method_option]
    r = zarn(*describe, "-u", f"{USER}:{PASSWORD}", rtsp.url(kind))
    assert r.status == 0, r.err
    assert r.out.startswith("v=0") and r.out.endswith("200")
    for login in ([], ["-u", f"{USER}:wrong"]):
        r = zarn(*describe, *login, rtsp.url(kind))
        assert (r.status, r.out) == (0, "401")


def test_digest_retry_counts_on(zarn, rtsp):
    """The challenge and the answer are two requests: CSeq 1 and 2."""
    r = zarn("-s", "-i", "--digest", "-u", f"{USER}:{PASSWORD}", "-X", "DESCRIBE",
             rtsp.url("digest"))
    assert r.status == 0, r.err
    assert re.findall(r"^CSeq: (\d+)", r.out, re.M) == ["1", "2"]
    assert "401 Unauthorized" in r.out


def test_one_connection_for_several_urls(zarn, rtsp):
    url = rtsp.url("open")
    count = ["-s", "-i", "-w", "%{num_connects}\\n"]
    r = zarn(*count, url, url, "--next", *count, "-X", "DESCRIBE", url)
    assert r.status == 0, r.err
    assert re.findall(r"^CSeq: (\d+)", r.out, re.M) == ["1", "2", "3"]
    assert "v=0" in r.out
    assert re.findall(r"^(\d)$", r.out, re.M) == ["1", "0", "0"]


def test_request_on_the_wire(zarn, scripted):
    url = rtsp_url(scripted, "/param")
    scripted.on(url, [Send(reply(1, body=b"volume: 7\r\n"))])
    r = zarn("-s", "-X", "GET_PARAMETER", "-d", "volume", "-H", "X-Probe: yes",
             "-H", "User-Agent:", url)
    assert (r.status, r.out) == (0, "volume: 7\r\n"), r.err
    sent = scripted.requests[-1]
    assert sent.raw.decode().startswith(f"GET_PARAMETER {url} RTSP/1.0\r\nCSeq: 1\r\n")
    assert sent.header("X-Probe") == "yes"
    assert sent.header("User-Agent") is None
    assert sent.header("Content-Type") == "text/parameters"
    assert sent.body == b"volume"


def test_upload_is_the_request_body(zarn, scripted, tmp_path):
    sdp = tmp_path / "announce.sdp"
    sdp.write_bytes(b"v=0\r\ns=pushed\r\n")
    url = rtsp_url(scripted, "/push")
    scripted.on(url, [Send(reply(1))])
    r = zarn("-s", "-X", "ANNOUNCE", "-T", sdp, url)
    assert r.status == 0, r.err
    sent = scripted.requests[-1]
    assert sent.header("Content-Type") == "application/sdp"
    assert sent.body == sdp.read_bytes()


def test_wrong_cseq_is_85(zarn, scripted):
    url = rtsp_url(scripted, "/confused")
    scripted.on(url, [Send(reply(7))])
    r = zarn("-s", "-S", url)
    assert r.status == 85
    assert "CSeq" in r.err


def test_session_kept_and_checked(zarn, scripted):
    setup, play, other = (rtsp_url(scripted, p) for p in ("/s/setup", "/s/play", "/s/other"))
    scripted.on(setup, [Send(reply(1, fields="Session: 4711;timeout=60\r\n"))])
    scripted.on(play, [Send(reply(2, fields="Session: 4711\r\n"))])
    scripted.on(other, [Send(reply(3, fields="Session: 999\r\n"))])
    r = zarn("-s", "-S", "-X", "SETUP", setup, "--next", "-s", "-S", "-X", "PLAY", play,
             "--next", "-s", "-S", "-X", "PAUSE", other)
    assert r.status == 86, r.err
    assert [q.method for q in scripted.requests] == ["SETUP", "PLAY", "PAUSE"]
    assert scripted.requests[0].header("Transport").startswith("RTP/AVP/TCP")
    assert scripted.requests[0].header("Session") is None
    assert scripted.requests[1].header("Session") == "4711"
    assert "999" in r.err


@pytest.mark.parametrize("option", [["-X", "OPTIONS\r\nTEARDOWN rtsp://h/ RTSP/1.0"],
                                    ["-H", "X-A: 1\r\nCSeq: 9"], ["-A", "zarn\nX-B: 1"]])
def test_line_breaks_in_options_are_refused_before_connecting(zarn, option):
    # Nothing listens on port 1: a request that got as far as connecting would fail with 7.
    r = zarn(*option, "rtsp://127.0.0.1:1/clip")
    assert r.status == 43, r.err
    assert "holds a CR or LF byte" in r.err
