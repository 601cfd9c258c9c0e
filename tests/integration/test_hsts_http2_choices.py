"""HSTS (learnt from nginx over verified TLS, applied to http:// URLs, kept
in its file), HTTP/2 with prior knowledge and the traced h2c upgrade
(nghttpx and nginx), and TLS 1.3 as a version choice."""

import os
import stat
import shutil
import time

import pytest

from servers.nginx_tls import NGHTTPX, TlsNginx
from servers.scripted_server import Send, response

needs_nghttpx = pytest.mark.skipif(not os.path.exists(NGHTTPX),
                                   reason="needs nghttpx (Debian's nghttp2-proxy)")


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    with TlsNginx(tmp_path_factory.mktemp("tls")) as server:
        yield server


def plain_url(tls, name, path="/index.html", host="localhost"):
    """An http:// URL to a TLS server block: it only works once upgraded."""
    return tls.url(name, path, host).replace("https://", "http://", 1)


def hsts_lines(path):
    return [line for line in path.read_text().splitlines() if not line.startswith("#")]


# ---- HSTS -------------------------------------------------------------------

def test_hsts_learns_upgrades_and_keeps_its_file(zarn, tls, tmp_path):
    cache = tmp_path / "hsts.txt"
    ca = ("--cacert", tls.pki.ca)
    # Without a policy, http:// to a TLS port gets nginx's complaint.
    r = zarn("-s", *ca, "--hsts", cache, "-w", "%{response_code}", plain_url(tls, "hsts"))
    assert r.out.endswith("400"), r.out
    assert hsts_lines(cache) == []

    r = zarn("-s", *ca, "--hsts", cache, tls.url("hsts"))
    assert (r.status, r.out) == (0, "hello over tls\n"), r.err
    [line] = hsts_lines(cache)
    host, expiry, flag = line.split(" ")
    assert (host, flag) == ("localhost", "includeSubDomains")
    assert time.strptime(expiry, "%Y-%m-%dT%H:%M:%SZ")

    r = zarn("-sS", "-v", *ca, "--hsts", cache, "-w", "%{url_effective}", plain_url(tls, "hsts"))
    assert r.status == 0, r.err
    assert r.out == "hello over tls\n" + tls.url("hsts")
    assert "Switched to HTTPS: localhost is a known HSTS host" in r.err

    # includeSubDomains covers a name below the host.
    port = tls.ports["hsts"]
    r = zarn("-sS", "-k", "--hsts", cache, "--resolve", f"www.localhost:{port}:127.0.0.1",
             plain_url(tls, "hsts", host="www.localhost"))
    assert (r.status, r.out) == (0, "hello over tls\n"), r.err

    # max-age=0 withdraws the policy; the file is replaced without it.
    r = zarn("-s", *ca, "--hsts", cache, tls.url("hsts", "/forget"))
    assert r.out == "forgotten\n"
    assert hsts_lines(cache) == []
    assert [p.name for p in tmp_path.iterdir() if "tmp" in p.name] == []


def test_hsts_file_entries_and_expiry(zarn, tls, tmp_path):
    cache = tmp_path / "hsts.txt"
    port = tls.ports["h1"]
    resolve = ("--resolve", f"fresh.test:{port}:127.0.0.1",
               "--resolve", f"stale.test:{port}:127.0.0.1")
    cache.write_text("# written by hand\n"
                     "fresh.test 2099-01-01T00:00:00Z\n"
                     "stale.test 2001-01-01T00:00:00Z includeSubDomains\n")
    r = zarn("-s", "-k", "--hsts", cache, *resolve, "-w", " %{response_code}",
             plain_url(tls, "h1", host="fresh.test"), plain_url(tls, "h1", host="stale.test"))
    assert r.out.startswith("hello over tls\n 200"), r.out
    assert r.out.endswith(" 400")  # the expired entry no longer upgrades
    assert hsts_lines(cache) == ["fresh.test 2099-01-01T00:00:00Z"]


def test_hsts_ignores_plain_and_unverified_answers(zarn, tls, scripted, tmp_path):
    cache = tmp_path / "hsts.txt"
    scripted.on("/sts", [Send(response(200, b"ok\n", {
        "Strict-Transport-Security": "max-age=3600"}))])
    zarn("-s", "--hsts", cache, scripted.url.replace("127.0.0.1", "localhost") + "/sts")
    zarn("-s", "-k", "--hsts", cache, tls.url("hsts"))
    assert hsts_lines(cache) == []


# ---- HTTP/2 over cleartext --------------------------------------------------

@needs_nghttpx
def test_prior_knowledge_speaks_http2_from_the_first_byte(zarn, tls):
    for server in ("h2c", "h2plain"):  # nghttpx, and nginx's plain http2 listener
        urls = [tls.url(server, "/index.html"), tls.url(server, "/second.txt")]
        r = zarn("-sS", "-v", "--http2-prior-knowledge", *urls)
        assert r.status == 0, r.err
        assert r.out == "hello over tls\nsecond file\n"
        assert "Upgrade" not in r.err and "101" not in r.err
        assert r.err.count("< HTTP/2 200") == 2 and "Reusing the open connection" in r.err
    # A server that speaks only HTTP/1.1 does not understand the preface.
    r = zarn("-s", "--http2-prior-knowledge", "-m", "10", tls.url("plain"))
    assert r.status != 0


@needs_nghttpx
def test_trace_shows_the_h2c_upgrade_fields(zarn, tls, tmp_path):
    trace = tmp_path / "trace"
    r = zarn("-sS", "--http2", "--trace-ascii", trace, tls.url("h2c"))
    assert (r.status, r.out) == (0, "hello over tls\n"), r.err
    sent = trace.read_text()
    for field in ("Connection: Upgrade, HTTP2-Settings", "Upgrade: h2c", "HTTP2-Settings: "):
        assert field in sent, field
    r = zarn("-sS", "-v", "--http2", tls.url("h2c"))
    assert "> Upgrade: h2c" in r.err.replace("\r", "") and "< HTTP/1.1 101" in r.err
    # The counted request size includes them too.
    sizes = [int(zarn("-s", "-o", "/dev/null", "-w", "%{size_request}", *extra,
                      tls.url("h2c")).out) for extra in ([], ["--http2"])]
    assert sizes[1] > sizes[0] + 40


# ---- TLS 1.3 ----------------------------------------------------------------

def test_tlsv13_demands_tls_13(zarn, tls):
    r = zarn("-sS", "-v", "--tlsv1.3", "--cacert", tls.pki.ca, tls.url("tls13"))
    assert (r.status, r.out) == (0, "hello over tls\n"), r.err
    assert "TLSv1.3" in r.err
    r = zarn("-sS", "--tlsv1.3", "--cacert", tls.pki.ca, tls.url("tls12"))
    assert r.status == 35, r.err


def test_hsts_file_that_is_a_device_or_link_is_written_through(zarn, tmp_path):
    # Links in a private place: a regression replaces the link, never the device.
    page = tmp_path / "page.txt"
    page.write_text("x")
    target = tmp_path / "real.txt"
    target.write_text("")
    (tmp_path / "to-file").symlink_to(target)
    (tmp_path / "to-device").symlink_to("/dev/null")
    for cache in ("to-file", "to-device"):
        r = zarn("-s", "--hsts", tmp_path / cache, page.as_uri())
        assert r.status == 0, r.err
        assert (tmp_path / cache).is_symlink(), cache
    assert target.read_text().startswith("# HSTS cache")
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
