"""HTTP/2 with the built tool: over TLS through ALPN (nginx), over plain
HTTP through the h2c upgrade (nghttpx in front of nginx), and the fallback to
HTTP/1.1 when the server does not agree."""

import shutil

import pytest

from servers.nginx_tls import TlsNginx


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    with TlsNginx(tmp_path_factory.mktemp("h2")) as server:
        yield server


def run(zarn, tls, *args):
    return zarn("-sS", "--http2", "--cacert", tls.pki.ca, *args)


def test_headers_reach_the_caller_in_http11_form(zarn, tls, tmp_path):
    dump = tmp_path / "headers"
    r = run(zarn, tls, "-v", "-D", dump, "-w", "%{http_code}", tls.url("main"))
    assert r.status == 0, r.err
    assert r.out == "hello over tls\n200"
    lines = dump.read_bytes().split(b"\r\n")
    assert lines[0] == b"HTTP/2 200"
    assert b"content-length: 15" in lines
    assert "ALPN: server chose h2" in r.err and "< HTTP/2 200" in r.err
    assert "> GET /index.html HTTP/2\r\n" in r.err or "> GET /index.html HTTP/2\n" in r.err


def test_one_connection_serves_every_url(zarn, tls):
    urls = [tls.url("main"), tls.url("main", "/second.txt"), tls.url("main", "/whoami")]
    r = run(zarn, tls, "-v", *urls)
    assert r.status == 0, r.err
    assert r.out.startswith("hello over tls\nsecond file\nclient= proto=HTTP/2.0")
    assert r.err.count("TLS handshake with") == 1
    assert "HTTP/2 stream 5" in r.err


def test_bodies_redirects_and_errors(zarn, tls, tmp_path):
    r = run(zarn, tls, "-d", "name=value&x=1", tls.url("main", "/echo"))
    assert (r.status, r.out) == (0, "name=value&x=1"), r.err
    upload = tmp_path / "up.bin"
    upload.write_bytes(bytes(range(256)) * 5000)
    r = run(zarn, tls, "-T", upload, "-X", "POST", tls.url("main", "/echo"))
    assert r.status == 0 and r.stdout == upload.read_bytes(), r.err
    r = run(zarn, tls, "-L", "-w", "%{num_redirects}", tls.url("main", "/moved"))
    assert (r.status, r.out) == (0, "hello over tls\n1"), r.err
    r = run(zarn, tls, "-f", tls.url("main", "/missing-page"))
    assert r.status == 22 and "404" in r.err
    r = run(zarn, tls, "-I", tls.url("main"))
    assert r.status == 0 and r.out.startswith("HTTP/2 200\r\n"), r.err


def test_large_download_is_byte_exact(zarn, tls, tmp_path):
    out = tmp_path / "big.bin"
    r = run(zarn, tls, "-o", out, tls.url("main", "/big.bin"))
    assert r.status == 0, r.err
    assert out.read_bytes() == TlsNginx.big_body()


def test_falls_back_to_http11(zarn, tls):
    for server in ("h1", "plain"):
        r = run(zarn, tls, "-v", tls.url(server))
        assert (r.status, r.out) == (0, "hello over tls\n"), r.err
        assert "< HTTP/1.1 200 OK" in r.err
    assert "ALPN: server chose http/1.1" in run(zarn, tls, "-v", tls.url("h1")).err
    assert "The server stays with HTTP/1.1" in run(zarn, tls, "-v", tls.url("plain")).err


@pytest.mark.skipif(not shutil.which("nghttpx") and not shutil.which("/usr/sbin/nghttpx"),
                    reason="needs nghttpx (Debian's nghttp2-proxy) for Upgrade: h2c")
def test_cleartext_upgrade(zarn, tls):
    urls = [tls.url("h2c", "/index.html"), tls.url("h2c", "/second.txt")]
    r = run(zarn, tls, "-v", *urls)
    assert r.status == 0, r.err
    assert r.out == "hello over tls\nsecond file\n"
    assert "The server switched to HTTP/2" in r.err
    assert r.err.count("< HTTP/2 200") == 2
    assert "Reusing the open connection" in r.err


def test_without_the_option_http11_is_used(zarn, tls):
    r = zarn("-sS", "-v", "--cacert", tls.pki.ca, tls.url("main"))
    assert (r.status, r.out) == (0, "hello over tls\n"), r.err
    assert "< HTTP/1.1 200 OK" in r.err and "offering http/1.1" in r.err
