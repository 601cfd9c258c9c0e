"""FTP with TLS through the tool: explicit (AUTH TLS) and implicit (ftps://)
against vsftpd, which also insists that every data connection resumes the
control connection's session; verification like HTTPS; the three TLS
levels; and against proftpd, clearing the control channel (CCC)."""

import re

import pytest

from servers.certs import make_pki
from servers.proftpd import Proftpd
from servers.vsftpd import Vsftpd

BLOB = bytes(range(256)) * 512


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


def _fill(server):
    (server.anon_root / "blob.bin").write_bytes(BLOB)
    server.account.put("mine.bin", BLOB)


@pytest.fixture(scope="module")
def explicit(tmp_path_factory, pki):
    with Vsftpd(tmp_path_factory.mktemp("explicit"), tls="explicit", pki=pki, force_tls=True) as server:
        _fill(server)
        yield server


@pytest.fixture(scope="module")
def implicit(tmp_path_factory, pki):
    with Vsftpd(tmp_path_factory.mktemp("implicit"), tls="implicit", pki=pki) as server:
        _fill(server)
        yield server


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    with Vsftpd(tmp_path_factory.mktemp("plain")) as server:
        _fill(server)
        yield server


def test_explicit_tls_download_upload_and_reuse(zarn, explicit, pki, tmp_path):
    local = tmp_path / "up.bin"
    local.write_bytes(BLOB[::-1])
    r = zarn("-s", "--ssl-reqd", "--cacert", pki.ca, "-T", local, explicit.url("/up.bin", user=True))
    assert r.status == 0, r.err
    assert (explicit.home / "up.bin").read_bytes() == BLOB[::-1]
    url = explicit.url("/mine.bin", user=True)
    r = zarn("-v", "-s", "--ssl-reqd", "--cacert", pki.ca, url, explicit.url("/up.bin", user=True), url)
    assert r.status == 0, r.err
    assert r.stdout == BLOB + BLOB[::-1] + BLOB
    for line in ["> AUTH TLS", "< 234 ", "> PBSZ 0", "> PROT P"]:
        assert line in r.err
    assert r.err.count("> USER ") == 1
    # vsftpd refuses data connections that do not resume the session.
    assert r.err.count("TLS session resumed") == 3


def test_explicit_tls_active_mode(zarn, explicit, pki):
    r = zarn("-s", "--ssl-reqd", "--cacert", pki.ca, "-P", "-", explicit.url("/mine.bin", user=True))
    assert (r.status, r.stdout) == (0, BLOB), r.err


def test_implicit_tls(zarn, implicit, pki):
    r = zarn("-v", "-s", "--cacert", pki.ca, implicit.url("/mine.bin", user=True), implicit.url("/blob.bin"))
    assert r.status == 0, r.err
    assert r.stdout == BLOB + BLOB
    assert "AUTH TLS" not in r.err and "> PROT P" in r.err


def test_certificate_checks_like_https(zarn, explicit, pki):
    url = explicit.url("/mine.bin", user=True)
    r = zarn("-s", "-S", "--ssl-reqd", url)
    assert r.status == 60
    r = zarn("-s", "--ssl-reqd", "-k", url)
    assert (r.status, r.stdout) == (0, BLOB)
    # The certificate names 127.0.0.1 and localhost; another name fails.
    r = zarn("-s", "-S", "--ssl-reqd", "--cacert", pki.ca, "--resolve", f"wrong.example:{explicit.port}:127.0.0.1",
             f"ftp://{explicit.user}:{explicit.password}@wrong.example:{explicit.port}/mine.bin")
    assert r.status == 51


def test_tls_levels_against_a_server_without_tls(zarn, plain):
    url = plain.url("/blob.bin")
    r = zarn("-v", "-s", "--ssl", url)
    assert (r.status, r.stdout) == (0, BLOB)
    assert "going on without it" in r.err
    r = zarn("-s", "-S", "--ssl-reqd", url)
    assert r.status == 64
    assert "AUTH" in r.err
    r = zarn("-s", "-S", "--ftp-ssl-control", url)
    assert r.status == 64


def test_control_only_tls_keeps_data_in_the_clear(zarn, tmp_path_factory, pki):
    with Vsftpd(tmp_path_factory.mktemp("ctl"), tls="explicit", pki=pki) as server:
        _fill(server)
        r = zarn("-v", "-s", "--ftp-ssl-control", "--cacert", pki.ca, server.url("/mine.bin", user=True))
        assert r.status == 0, r.err
        assert r.stdout == BLOB
        assert "> PROT C" in r.err
        assert "TLS session resumed" not in r.err


def test_ccc_refused_by_vsftpd_fails_clearly(zarn, explicit, pki):
    r = zarn("-s", "-S", "--ssl-reqd", "--ftp-ssl-ccc", "--cacert", pki.ca, explicit.url("/mine.bin", user=True))
    assert r.status == 64
    assert "CCC" in r.err


@pytest.fixture(scope="module")
def proftpd(tmp_path_factory, pki):
    with Proftpd(tmp_path_factory.mktemp("proftpd"), pki=pki) as server:
        server.account.put("text.txt", b"one\ntwo\nthree\n")
        for name in ("zeta", "alpha", "mid"):
            server.account.put(f"list/{name}", name.encode())
        yield server


@pytest.mark.parametrize("mode", ["passive", "active"])
def test_ccc_clears_the_control_connection(zarn, proftpd, pki, mode):
    r = zarn("-v", "-s", "--ssl-reqd", "--ftp-ssl-ccc-mode", mode, "--cacert", pki.ca, proftpd.url("/text.txt"),
             proftpd.url("/text.txt"))
    assert r.status == 0, r.err
    assert r.stdout == b"one\ntwo\nthree\n" * 2
    assert "> CCC" in r.err and "in the clear from here on" in r.err
    # The data connections still resume the session the control connection had.
    assert r.err.count("TLS session resumed") == 2


def test_proftpd_ascii_mode_converts_line_ends(zarn, proftpd):
    r = zarn("-s", "-B", proftpd.url("/text.txt"))
    assert (r.status, r.stdout) == (0, b"one\r\ntwo\r\nthree\r\n")
    r = zarn("-s", proftpd.url("/text.txt"))
    assert r.stdout == b"one\ntwo\nthree\n"


def test_proftpd_mlsd_and_unsorted_nlst(zarn, proftpd):
    r = zarn("-s", "-X", "MLSD", proftpd.url("/list/"))
    assert r.status == 0, r.err
    names = sorted(re.findall(rb"; (\w+)\r\n", r.stdout))
    assert names == [b"alpha", b"mid", b"zeta"]
    assert b"type=file" in r.stdout
    r = zarn("-s", "-l", proftpd.url("/list/"))
    assert r.status == 0
    assert sorted(r.stdout.split(b"\r\n")) == [b"", b"alpha", b"mid", b"zeta"]
