"""Features whose libraries libzarn loads on first use (brotli, zstd,
libidn2, libpsl, OpenSSL): they work through the tool, loaded on demand,
and transfers that do not need them do not load them."""

import pytest

from conftest import SOURCE_DIR
from servers.scripted_server import Send, response

ENCODED = SOURCE_DIR / "tests" / "data" / "encoded"


@pytest.mark.parametrize("coding,fixture", [("br", "body.br"), ("zstd", "body.zst")])
def test_content_decoding(zarn, scripted, coding, fixture):
    body = (ENCODED / fixture).read_bytes()
    scripted.on("/e", [Send(response(200, body, {"Content-Encoding": coding}))])
    r = zarn("-s", "-S", "--compressed", f"{scripted.url}/e")
    assert r.status == 0, r.err
    assert r.stdout == (ENCODED / "body.txt").read_bytes()
    offered = scripted.requests[-1].header("Accept-Encoding")
    assert "br" in offered and "zstd" in offered


def test_corrupt_zstd_is_an_error(zarn, scripted):
    scripted.on("/c", [Send(response(200, b"\x28\xb5\x2f\xfd" + b"\xff" * 20,
                                     {"Content-Encoding": "zstd"}))])
    r = zarn("-s", "-S", "--compressed", f"{scripted.url}/c")
    assert r.status == 61, r.err
    assert "zstd" in r.err


def test_international_host_name_goes_out_in_ascii(zarn, scripted):
    scripted.on("/i", [Send(response(200, b"idn"))])
    r = zarn("-s", "-S", "--resolve", f"xn--bcher-kva.test:{scripted.port}:127.0.0.1",
             f"http://b\u00fccher.test:{scripted.port}/i")
    assert r.status == 0, r.err
    assert r.out == "idn"
    assert scripted.requests[-1].header("Host") == f"xn--bcher-kva.test:{scripted.port}"


def test_public_suffix_cookie_domain_is_refused(zarn, scripted, tmp_path):
    # co.uk is a public suffix: a cookie for it would reach every site under it.
    scripted.on("/s", [Send(response(200, b"", {"Set-Cookie": "a=1; Domain=co.uk; Path=/"}))])
    jar = tmp_path / "jar"
    r = zarn("-s", "-c", jar, "--resolve", f"shop.co.uk:{scripted.port}:127.0.0.1",
             f"http://shop.co.uk:{scripted.port}/s")
    assert r.status == 0, r.err
    assert "\ta\t1" not in jar.read_text()


def test_plain_transfers_do_not_load_openssl(zarn, scripted):
    # Basic authentication and a form over plain HTTP need no TLS library;
    # the loader's trace names every library a process opens.
    scripted.on("/p", [Send(response(200, b"posted"))])
    r = zarn("-s", "-S", "-u", "me:secret", "-F", "field=value", f"{scripted.url}/p",
             env={"LD_DEBUG": "files"})
    assert r.status == 0, r.err
    assert r.out == "posted"
    assert "libzarn" in r.err  # the trace is there
    assert "libssl" not in r.err and "libcrypto" not in r.err
    assert scripted.requests[-1].header("Authorization").startswith("Basic ")
