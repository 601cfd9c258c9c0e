"""Negotiate (SPNEGO over Kerberos) against a real KDC and Apache's
mod_auth_gssapi, all on loopback. The GSS-API module is driven through the
negotiate_probe client; the tool's own --negotiate runs the same handshake
through the HTTP engine."""

import os
import subprocess
from pathlib import Path

import pytest

from servers import apache_gssapi, kdc
from servers.apache_gssapi import PROTECTED_BODY, GssapiApache
from servers.kdc import USER, KerberosRealm
from servers.scripted_server import Send, response

BUILD_DIR = Path(os.environ.get("ZARN_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
PROBE = BUILD_DIR / "tests" / "negotiate_probe"

LOGIN_DENIED = 67
GSS_MUTUAL_AND_REPLAY = 2 | 4
GSS_DELEG = 1
GSS_DELEG_POLICY = 32768

_missing = kdc.missing_tools() + apache_gssapi.missing_parts()
pytestmark = pytest.mark.skipif(bool(_missing), reason=f"not installed: {', '.join(_missing)}")


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    return tmp_path_factory.mktemp("negotiate")


@pytest.fixture(scope="module")
def realm(workdir):
    with KerberosRealm(workdir) as r:
        yield r


@pytest.fixture(scope="module")
def apache(workdir, realm):
    with GssapiApache(workdir, realm) as server:
        yield server


def probe(server, realm, *args, ccache=None):
    assert PROBE.exists(), f"{PROBE} is not built"
    env = {"PATH": "/usr/bin:/bin", **realm.client_env(ccache)}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    return subprocess.run([str(PROBE), str(server.port), "/protected/", *map(str, args)],
                          env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("delegation, flags", [
    (0, GSS_MUTUAL_AND_REPLAY),
    (1, GSS_MUTUAL_AND_REPLAY | GSS_DELEG_POLICY),
    (2, GSS_MUTUAL_AND_REPLAY | GSS_DELEG),
])
def test_handshake_reaches_protected_body(apache, realm, delegation, flags):
    run = probe(apache, realm, "--delegation", delegation)
    assert run.returncode == 0, run.stderr + apache.error_log()[-2000:]
    assert run.stdout == PROTECTED_BODY
    lines = run.stderr.splitlines()
    assert f"flags {flags}" in lines
    assert lines.count("status 401") == 1, "one challenge, one authenticated retry"
    # The server's final token was checked: mutual authentication held.
    assert "complete yes" in lines
    assert f"user {USER}" in lines


@pytest.mark.parametrize("case, args, use_ccache, expected", [
    ("no ticket", (), False, ["HTTP@localhost", "No credentials were supplied"]),
    ("unknown service", ("--host", "nohost.zarn.test"), True,
     ["HTTP@nohost.zarn.test", "not found in Kerberos database"]),
    ("final token not base64", ("--final-token", "@@@@"), True, ["not valid base64"]),
    ("forged final token", ("--final-token", "oRQwEqADCgEAoQsGCSqGSIb3EgECAg=="), True,
     ["gss_init_sec_context", "failed:"]),
])
def test_failures_are_login_denied_with_gss_reasons(apache, realm, workdir, case, args,
                                                    use_ccache, expected):
    ccache = None if use_ccache else workdir / "no-such-ccache"
    run = probe(apache, realm, *args, ccache=ccache)
    assert run.returncode == LOGIN_DENIED, f"{case}: {run.stderr}"
    assert run.stdout == ""
    for text in expected:
        assert text in run.stderr, f"{case}: {run.stderr}"


def test_server_refusing_the_ticket_ends_after_one_retry(workdir, realm):
    # This server only holds another principal's key: it answers the ticket
    # for HTTP/localhost with a second 401 carrying a Kerberos error.
    wrong_key = realm.keytab_for("HTTP/elsewhere@ZARN.TEST")
    with GssapiApache(workdir, realm, keytab=wrong_key, name="apache-wrong-key") as server:
        run = probe(server, realm)
    assert run.returncode == LOGIN_DENIED, run.stderr
    assert run.stderr.splitlines().count("status 401") == 2
    assert "gss_init_sec_context for HTTP@localhost failed:" in run.stderr


def test_bare_second_challenge_is_a_refusal(realm, scripted):
    scripted.on("/protected/", [Send(response(401, b"no", {
        "WWW-Authenticate": "Negotiate", "Connection": "close"}))])
    run = probe(scripted, realm)
    assert run.returncode == LOGIN_DENIED, run.stderr
    assert run.stderr.splitlines().count("status 401") == 2
    assert "rejected the credentials" in run.stderr
    assert scripted.requests[1].header("Authorization").startswith("Negotiate ")


def test_tool_negotiate_gets_protected_body(apache, realm, zarn):
    run = zarn("--negotiate", "-u", ":", "-i", apache.url("/protected/"), env=realm.client_env())
    assert run.status == 0, run.err
    # The challenge's head comes first, as for any response on the way.
    assert run.out.startswith("HTTP/1.1 401")
    assert "\r\n\r\nHTTP/1.1 200" in run.out
    assert f"X-Remote-User: {USER}" in run.out
    assert run.out.endswith(PROTECTED_BODY)
