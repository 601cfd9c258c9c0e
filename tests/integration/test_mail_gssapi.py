"""SASL GSSAPI (Kerberos 5) with IMAP and POP3: a throw-away realm, Dovecot
holding the imap/localhost and pop/localhost keys, the tool holding a
ticket for user@ZARN.TEST."""

from pathlib import Path

import pytest

from servers.dovecot import Dovecot
from servers.kdc import KerberosRealm, missing_tools

GSSAPI_MODULE = Path("/usr/lib/dovecot/modules/auth/libmech_gssapi.so")

pytestmark = pytest.mark.skipif(bool(missing_tools()) or not GSSAPI_MODULE.exists(),
                                reason="needs krb5-kdc, krb5-user and dovecot-gssapi")


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("gssapi")
    with KerberosRealm(workdir) as realm, Dovecot(workdir / "dovecot", kerberos=realm) as dovecot:
        yield realm, dovecot


@pytest.mark.parametrize("protocol,path,expected", [
    ("imap", "/INBOX/;UID=13", 2),
    ("pop3", "/3", 2),
])
def test_gssapi_login(zarn, servers, protocol, path, expected):
    realm, dovecot = servers
    url = f"{protocol}://localhost:{dovecot.ports[protocol]}{path}"
    r = zarn("-s", "-S", "-v", "--login-options", "AUTH=GSSAPI", url, env=realm.client_env())
    assert r.status == 0, r.err
    assert "AUTH" in r.err and "GSSAPI" in r.err
    assert r.stdout == dovecot.messages[expected]


def test_gssapi_without_a_ticket_is_a_login_failure(zarn, servers, tmp_path):
    realm, dovecot = servers
    url = f"imap://localhost:{dovecot.ports['imap']}/"
    r = zarn("-s", "-S", "--login-options", "AUTH=GSSAPI", url, env=realm.client_env(tmp_path / "no-ticket"))
    assert r.status == 67
    assert "GSSAPI" in r.err
