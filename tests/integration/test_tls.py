"""HTTPS with the built tool against Debian's nginx: verification and its
failures, client certificates, protocol versions, ciphers, session reuse."""

import pytest

from servers.nginx_tls import TlsNginx

ADVICE = "If you'd like to turn off zarn's verification of the certificate"


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    with TlsNginx(tmp_path_factory.mktemp("tls")) as server:
        yield server


def test_verified_download_with_ca_file_and_ca_directory(zarn, tls):
    for trust in (["--cacert", tls.pki.ca], ["--capath", tls.pki.ca_dir]):
        r = zarn("-sS", *trust, tls.url("h1"))
        assert (r.status, r.out) == (0, "hello over tls\n"), r.err
    r = zarn("-sS", "--cacert", tls.pki.ca, tls.url("h1", host="127.0.0.1"))
    assert r.status == 0, r.err


def test_default_store_does_not_know_the_test_ca(zarn, tls):
    r = zarn("-sS", tls.url("h1"))
    assert r.status == 60
    assert "zarn: (60) TLS certificate problem: unable to get local issuer certificate" in r.err
    assert ADVICE in r.err and "--cacert" in r.err


@pytest.mark.parametrize("server, extra, code, message", [
    ("expired", [], 60, "certificate has expired"),
    ("wrongname", [], 51, "does not name 'localhost'"),
    ("revoked", ["--crlfile", "{crl}"], 60, "certificate revoked"),
    ("revoked", [], 0, ""),
    ("h1", ["--crlfile", "/nonexistent.crl"], 82, "/nonexistent.crl"),
    ("h1", ["--cacert", "/nonexistent.pem"], 77, "/nonexistent.pem"),
])
def test_verification_failures(zarn, tls, server, extra, code, message):
    extra = [a.format(crl=tls.pki.crl) for a in extra]
    r = zarn("-sS", "--cacert", tls.pki.ca, *extra, tls.url(server))
    assert r.status == code, r.err
    assert message in r.err


def test_insecure_skips_every_check_and_reports_the_verifier(zarn, tls):
    for server in ("expired", "wrongname"):
        r = zarn("-sS", "-k", "-w", "%{ssl_verify_result}", tls.url(server))
        assert r.status == 0, r.err
        assert r.out.startswith("hello over tls\n")
    r = zarn("-sS", "-k", "--cacert", tls.pki.ca, "-w", "%{ssl_verify_result}", "-o", "/dev/null",
             tls.url("expired"))
    assert r.out == "10"  # the verifier's "certificate has expired"
    # A second URL on the same connection reports the handshake's result too.
    url = tls.url("expired")
    r = zarn("-sS", "-k", "--cacert", tls.pki.ca, "-w", "%{ssl_verify_result} %{num_connects}\n",
             "-o", "/dev/null", url, "-o", "/dev/null", url)
    assert r.out.splitlines() == ["10 1", "10 0"]
    r = zarn("-sS", "--cacert", tls.pki.ca, "-w", "%{ssl_verify_result} %{time_appconnect}",
             "-o", "/dev/null", tls.url("h1"))
    verify, appconnect = r.out.split()
    assert verify == "0" and float(appconnect) > 0


@pytest.mark.parametrize("args", [
    ["--cert", "{client_cert}", "--key", "{client_key}"],
    ["--cert", "{client_combined}"],
    ["--cert", "{client_cert_der}", "--cert-type", "DER", "--key", "{client_key_der}",
     "--key-type", "DER"],
    ["--cert", "{client_p12}:zarn-secret", "--cert-type", "P12"],
    ["--cert", "{client_cert}", "--key", "{client_key_encrypted}", "--pass", "zarn-secret"],
])
def test_client_certificate_accepted(zarn, tls, args):
    args = [a.format(**{k: getattr(tls.pki, k) for k in (
        "client_cert", "client_key", "client_combined", "client_cert_der", "client_key_der",
        "client_p12", "client_key_encrypted")}) for a in args]
    r = zarn("-sS", "--cacert", tls.pki.ca, *args, tls.url("clientauth", "/whoami"))
    assert r.status == 0, r.err
    assert "client=O=Zarn Tests,CN=zarn client" in r.out


def test_client_certificate_required_and_problems(zarn, tls):
    r = zarn("-sS", "-f", "--cacert", tls.pki.ca, tls.url("clientauth", "/whoami"))
    assert r.status == 22  # nginx answers 400 without a certificate
    r = zarn("-sS", "--cacert", tls.pki.ca, "--cert", tls.pki.client_cert, "--key",
             tls.pki.client_key_encrypted, "--pass", "wrong", tls.url("clientauth"))
    assert r.status == 58 and tls.pki.client_key_encrypted in r.err
    r = zarn("-sS", "--cacert", tls.pki.ca, "--cert", "/nonexistent.pem", tls.url("clientauth"))
    assert r.status == 58 and "/nonexistent.pem" in r.err


@pytest.mark.parametrize("flag, server, code, version", [
    ("--tlsv1.0", "tls10", 0, "TLSv1,"),
    ("--tlsv1.1", "tls11", 0, "TLSv1.1,"),
    ("--tlsv1.2", "tls12", 0, "TLSv1.2,"),
    ("--tlsv1", "tls13", 0, "TLSv1.3,"),
    ("--tlsv1.2", "tls13", 35, None),
    ("--tlsv1.2", "tls10", 35, None),
    ("--sslv3", "h1", 4, None),
])
def test_protocol_versions(zarn, tls, flag, server, code, version):
    r = zarn("-sS", "-v", "--cacert", tls.pki.ca, flag, tls.url(server))
    assert r.status == code, r.err
    if version:
        assert f"TLS connection using {version}" in r.err


def test_ciphers(zarn, tls):
    r = zarn("-sS", "-v", "--cacert", tls.pki.ca, "--tlsv1.2", "--ciphers",
             "ECDHE-ECDSA-CHACHA20-POLY1305", tls.url("tls12"))
    assert r.status == 0, r.err
    assert "cipher ECDHE-ECDSA-CHACHA20-POLY1305" in r.err
    r = zarn("-sS", "--cacert", tls.pki.ca, "--ciphers", "NOT-A-CIPHER", tls.url("h1"))
    assert r.status == 59


def test_session_resumed_by_the_next_connection(zarn, tls):
    # The server closes after each reply, so the second URL needs a new
    # connection, which resumes the first one's session.
    urls = [tls.url("h1"), tls.url("h1", "/second.txt")]
    r = zarn("-sS", "-v", "--cacert", tls.pki.ca, "-H", "Connection: close", *urls)
    assert r.status == 0, r.err
    assert r.out == "hello over tls\nsecond file\n"
    assert r.err.count("TLS session resumed") == 1
    r = zarn("-sS", "-v", "--no-sessionid", "--cacert", tls.pki.ca, "-H", "Connection: close",
             *urls)
    assert r.status == 0 and "TLS session resumed" not in r.err


def test_verbose_shows_the_handshake(zarn, tls):
    r = zarn("-sS", "-v", "--cacert", tls.pki.ca, tls.url("h1"))
    for text in ("TLS connection using TLSv1.3", "subject: CN = localhost, O = Zarn Tests",
                 "issuer: O = Zarn Tests, CN = Zarn Test CA", "valid from:", "valid until:",
                 "names: DNS:localhost, IP Address:127.0.0.1", "Server certificate verified"):
        assert text in r.err


def test_engines(zarn, tls):
    r = zarn("--engine", "list")
    assert r.status == 0
    assert r.out.startswith("Build-time engines:\n")
    # loader_attic ships with Debian's OpenSSL 3 and initialises anywhere.
    r = zarn("-sS", "--engine", "loader_attic", "--cacert", tls.pki.ca, tls.url("h1"))
    assert (r.status, r.out) == (0, "hello over tls\n"), r.err
    r = zarn("-sS", "--engine", "no-such-engine", "--cacert", tls.pki.ca, tls.url("h1"))
    assert r.status == 53 and "no-such-engine" in r.err
