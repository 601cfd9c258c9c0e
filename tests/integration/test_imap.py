"""IMAP and IMAPS through the tool against Debian's Dovecot."""

import base64

import pytest

from servers.dovecot import PASSWORD, USER, Dovecot
from servers.mail_script_server import LineScriptServer

LOGIN = f"{USER}:{PASSWORD}"


@pytest.fixture(scope="module")
def dovecot(tmp_path_factory):
    with Dovecot(tmp_path_factory.mktemp("imap")) as server:
        yield server


def imap(zarn, dovecot, path, *args, protocol="imap", user=LOGIN):
    return zarn("-s", "-S", "-u", user, *args, dovecot.url(protocol, path))


def test_list_mailboxes(zarn, dovecot):
    r = imap(zarn, dovecot, "/")
    assert r.status == 0, r.err
    lines = sorted(r.out.splitlines())
    assert lines == ['* LIST (\\HasNoChildren \\Sent) "/" Sent', '* LIST (\\HasNoChildren) "/" INBOX']


def test_fetch_by_uid_section_and_index(zarn, dovecot):
    first = dovecot.first_uid
    for offset, message in enumerate(dovecot.messages):
        r = imap(zarn, dovecot, f"/INBOX/;UID={first + offset}")
        assert r.status == 0, r.err
        assert r.stdout == message
    r = imap(zarn, dovecot, f"/INBOX/;UID={first + 1};SECTION=2")
    assert r.status == 0, r.err
    assert r.stdout == b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
    r = imap(zarn, dovecot, f"/INBOX/;UID={first};SECTION=HEADER")
    assert r.stdout == dovecot.messages[0].split(b"\r\n\r\n")[0] + b"\r\n\r\n"
    r = imap(zarn, dovecot, "/INBOX/;MAILINDEX=3")
    assert r.stdout == dovecot.messages[2]
    r = imap(zarn, dovecot, f"/INBOX/;UID={first + 50}")
    assert r.status == 78


def test_uidvalidity_check(zarn, dovecot):
    uid = dovecot.first_uid
    r = imap(zarn, dovecot, f"/INBOX;UIDVALIDITY={dovecot.uidvalidity}/;UID={uid}")
    assert r.status == 0, r.err
    assert r.stdout == dovecot.messages[0]
    r = zarn("-S", "-s", "-u", LOGIN, dovecot.url("imap", f"/INBOX;UIDVALIDITY=12345/;UID={uid}"))
    assert r.status == 78
    assert "UIDVALIDITY" in r.err and str(dovecot.uidvalidity) in r.err


def test_search_query(zarn, dovecot):
    r = imap(zarn, dovecot, "/INBOX?SUBJECT%20hello")
    assert r.status == 0, r.err
    assert r.stdout == b"* SEARCH 3\r\n"


def test_append_then_fetch_back(zarn, dovecot, tmp_path):
    message = b"From: zarn@example.test\r\nSubject: appended\r\n\r\n.a dot line\r\nbody\r\n"
    upload = tmp_path / "new.eml"
    upload.write_bytes(message)
    r = imap(zarn, dovecot, "/Sent", "-T", upload)
    assert r.status == 0, r.err
    # From a pipe the size is known only once the whole upload is read.
    r = zarn("-s", "-S", "-u", LOGIN, "-T", "-", dovecot.url("imap", "/Sent"), input=message)
    assert r.status == 0, r.err
    for uid in (1, 2):
        r = imap(zarn, dovecot, f"/Sent/;UID={uid}")
        assert r.status == 0, r.err
        assert r.stdout == message
    # Large enough to arrive in many reads: the body streams to the output.
    big = b"Subject: big\r\n\r\n" + b"".join(b"line %07d ..........\r\n" % i for i in range(120000))
    upload.write_bytes(big)
    r = imap(zarn, dovecot, "/Sent", "-T", upload)
    assert r.status == 0, r.err
    r = imap(zarn, dovecot, "/Sent/;UID=3")
    assert r.status == 0, r.err
    assert r.stdout == big


def test_custom_command_output(zarn, dovecot):
    r = imap(zarn, dovecot, "/", "-X", "EXAMINE INBOX")
    assert r.status == 0, r.err
    assert b"* 3 EXISTS\r\n" in r.stdout
    assert f"[UIDVALIDITY {dovecot.uidvalidity}]".encode() in r.stdout
    r = imap(zarn, dovecot, "/INBOX", "-X", f"UID FETCH {dovecot.first_uid} (FLAGS)")
    assert r.status == 0, r.err
    assert r.stdout.startswith(b"* 1 FETCH (")


@pytest.mark.parametrize("options,command", [
    ("AUTH=PLAIN", "AUTHENTICATE PLAIN"), ("AUTH=LOGIN", "AUTHENTICATE LOGIN"),
    ("AUTH=CRAM-MD5", "AUTHENTICATE CRAM-MD5"), ("AUTH=DIGEST-MD5", "AUTHENTICATE DIGEST-MD5"),
    ("AUTH=+LOGIN", "LOGIN zarn"),
])
def test_each_login_method(zarn, dovecot, options, command):
    r = zarn("-s", "-S", "-v", "-u", f"{USER};{options}:{PASSWORD}", dovecot.url("imap", f"/INBOX/;UID={dovecot.first_uid + 2}"))
    assert r.status == 0, r.err
    assert f" {command}" in r.err
    assert r.stdout == dovecot.messages[2]


def test_sasl_initial_response_and_login_options_option(zarn, dovecot):
    r = zarn("-s", "-S", "-v", "--sasl-ir", "--login-options", "AUTH=PLAIN", "-u", LOGIN, dovecot.url("imap", "/"))
    assert r.status == 0, r.err
    assert "AUTHENTICATE PLAIN AHphcm4A" in r.err  # base64 of "\0zarn\0..." on the command line itself


def test_wrong_password(zarn, dovecot):
    for user in (f"{USER}:wrong", f"{USER};AUTH=+LOGIN:wrong"):
        r = zarn("-s", "-S", "-u", user, dovecot.url("imap", "/"))
        assert r.status == 67
        assert "AUTHENTICATIONFAILED" in r.err


def test_starttls_and_implicit_tls(zarn, dovecot):
    uid = dovecot.first_uid
    r = imap(zarn, dovecot, f"/INBOX/;UID={uid}", "--ssl-reqd", "--cacert", dovecot.pki.ca, "-v")
    assert r.status == 0, r.err
    assert " STARTTLS" in r.err and r.stdout == dovecot.messages[0]
    r = imap(zarn, dovecot, f"/INBOX/;UID={uid}", "--cacert", dovecot.pki.ca, protocol="imaps")
    assert r.status == 0, r.err
    assert r.stdout == dovecot.messages[0]
    r = imap(zarn, dovecot, "/", protocol="imaps")
    assert r.status == 60


def test_starttls_refused(zarn):
    script = [(b"A001 CAPABILITY", b"* CAPABILITY IMAP4rev1\r\nA001 OK done\r\n"),
              (b"A002 LOGIN", b"A002 OK in\r\n"),
              (b"A003 LIST", b'* LIST () "/" INBOX\r\nA003 OK listed\r\n')]
    with LineScriptServer(b"* OK plain only\r\n", script, default=b"* BAD no\r\n") as server:
        url = f"imap://127.0.0.1:{server.port}/"
        r = zarn("-s", "-S", "-u", "a:b", "--ssl-reqd", url)
        assert r.status == 64
        r = zarn("-s", "-S", "-u", "a:b", "--ssl", url)
        assert r.status == 0, r.err
        assert r.stdout == b'* LIST () "/" INBOX\r\n'


def test_xoauth2_bearer(zarn):
    token = base64.b64encode(b"user=joe\x01auth=Bearer tok-1\x01\x01")
    script = [(b"A001 CAPABILITY", b"* CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=XOAUTH2\r\nA001 OK done\r\n"),
              (b"A002 AUTHENTICATE XOAUTH2 " + token, b"A002 OK welcome\r\n"),
              (b"A003 LIST", b'* LIST () "/" INBOX\r\nA003 OK listed\r\n')]
    with LineScriptServer(b"* OK ready\r\n", script, default=b"* BAD no\r\n") as server:
        r = zarn("-s", "-S", "-u", "joe", "--oauth2-bearer", "tok-1", "--sasl-ir", f"imap://127.0.0.1:{server.port}/")
    assert r.status == 0, r.err
    assert r.stdout == b'* LIST () "/" INBOX\r\n'


def test_login_sends_eight_bit_words_as_literals(zarn):
    script = [(b"A001 CAPABILITY", b"* CAPABILITY IMAP4rev1\r\nA001 OK done\r\n"),
              (b'A002 LOGIN "j q" {5}', b"+ go on\r\n"),
              ("p\u00e4ss".encode(), b"A002 OK in\r\n"),
              (b"A003 LIST", b'* LIST () "/" INBOX\r\nA003 OK listed\r\n')]
    with LineScriptServer(b"* OK ready\r\n", script, default=b"* BAD no\r\n") as server:
        r = zarn("-s", "-S", "-u", "j q:p\u00e4ss", f"imap://127.0.0.1:{server.port}/")
    assert r.status == 0, r.err
    assert r.stdout == b'* LIST () "/" INBOX\r\n'


def test_bytes_injected_after_starttls_fail_the_transfer(zarn):
    script = [(b"A001 STARTTLS", b"A001 OK begin TLS\r\n* OK injected\r\n")]
    with LineScriptServer(b"* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n", script) as server:
        r = zarn("-s", "-S", "-u", "a:b", "--ssl-reqd", f"imap://127.0.0.1:{server.port}/")
    assert r.status == 8
    assert "injected" in r.err


def test_one_login_for_several_urls(zarn, dovecot):
    uid = dovecot.first_uid
    r = zarn("-s", "-S", "-v", "-u", LOGIN, dovecot.url("imap", f"/INBOX/;UID={uid}"),
             dovecot.url("imap", f"/INBOX/;UID={uid + 2}"), dovecot.url("imap", "/INBOX?ALL"),
             "-w", "%{num_connects}\n")
    assert r.status == 0, r.err
    assert r.stdout == dovecot.messages[0] + b"1\n" + dovecot.messages[2] + b"0\n" + b"* SEARCH 1 2 3\r\n0\n"
    assert r.err.count("AUTHENTICATE") == 1
