"""POP3 and POP3S through the tool against Debian's Dovecot."""

import base64

import pytest

from servers.dovecot import PASSWORD, USER, Dovecot
from servers.mail_script_server import LineScriptServer

LOGIN = f"{USER}:{PASSWORD}"


@pytest.fixture(scope="module")
def dovecot(tmp_path_factory):
    with Dovecot(tmp_path_factory.mktemp("pop3")) as server:
        yield server


def listing(messages):
    return b"".join(b"%d %d\r\n" % (i + 1, len(m)) for i, m in enumerate(messages))


def pop3(zarn, dovecot, path, *args, protocol="pop3"):
    return zarn("-s", "-S", "-u", LOGIN, *args, dovecot.url(protocol, path))


def test_list_and_retrieve_exact_messages(zarn, dovecot):
    r = pop3(zarn, dovecot, "/")
    assert r.status == 0, r.err
    assert r.stdout == listing(dovecot.messages)
    assert pop3(zarn, dovecot, "/", "-l").stdout == listing(dovecot.messages)
    for number, message in enumerate(dovecot.messages, start=1):
        r = pop3(zarn, dovecot, f"/{number}")
        assert r.status == 0, r.err
        assert r.stdout == message


def test_trace_shows_commands_and_the_message(zarn, dovecot, tmp_path):
    trace = tmp_path / "trace.txt"
    r = zarn("-s", "-S", "-u", f"{USER};AUTH=+LOGIN:{PASSWORD}", "--trace-ascii", trace, dovecot.url("pop3", "/1"))
    assert r.status == 0, r.err
    text = trace.read_text()
    assert "PASS mail-secret" in text  # the trace is the user's own: secrets show
    assert "Recv data" in text and "..two dots" in text  # the message as it came, still stuffed


def test_custom_commands(zarn, dovecot):
    r = pop3(zarn, dovecot, "/", "-X", "UIDL")
    assert r.status == 0, r.err
    lines = r.stdout.split(b"\r\n")
    assert [line.split()[0] for line in lines if line] == [b"1", b"2", b"3"]
    r = pop3(zarn, dovecot, "/", "-X", "TOP 1 0")
    assert r.status == 0, r.err
    assert r.stdout == dovecot.messages[0].split(b"\r\n\r\n")[0] + b"\r\n\r\n"
    r = pop3(zarn, dovecot, "/", "-X", "NOOP")
    assert r.status == 0 and r.stdout == b""


def test_dele_takes_effect(zarn, tmp_path):
    with Dovecot(tmp_path / "dele") as own:
        r = pop3(zarn, own, "/", "-X", "DELE 1")
        assert r.status == 0, r.err
        r = pop3(zarn, own, "/")
        assert r.stdout == b"1 %d\r\n2 %d\r\n" % (len(own.messages[1]), len(own.messages[2]))


def test_head_request_sends_no_retr(zarn, dovecot):
    r = pop3(zarn, dovecot, "/1", "-I", "-v")
    assert r.status == 0, r.err
    assert r.stdout == b""
    assert "RETR" not in r.err


def test_escaped_line_breaks_in_urls_are_refused(zarn, dovecot):
    r = pop3(zarn, dovecot, "/1%0D%0ADELE%201")
    assert r.status == 3
    r = pop3(zarn, dovecot, "/")
    assert r.stdout.count(b"\r\n") == 3  # nothing was deleted
    r = zarn("-s", "-S", "-u", LOGIN, dovecot.url("imap", "/INBOX/;UID=11%0D%0AA9%20LOGOUT"))
    assert r.status == 3


def test_missing_message(zarn, dovecot):
    r = pop3(zarn, dovecot, "/9")
    assert r.status == 78
    assert "RETR 9" in r.err


@pytest.mark.parametrize("options,command", [
    ("AUTH=PLAIN", "AUTH PLAIN"), ("AUTH=LOGIN", "AUTH LOGIN"), ("AUTH=CRAM-MD5", "AUTH CRAM-MD5"),
    ("AUTH=DIGEST-MD5", "AUTH DIGEST-MD5"), ("AUTH=+APOP", "APOP zarn "), ("AUTH=+LOGIN", "USER zarn"),
])
def test_each_login_method(zarn, dovecot, options, command):
    r = zarn("-s", "-S", "-v", "-u", f"{USER};{options}:{PASSWORD}", dovecot.url("pop3", "/3"))
    assert r.status == 0, r.err
    assert f"> {command}" in r.err
    assert r.stdout == dovecot.messages[2]


def test_login_from_netrc(zarn, dovecot, tmp_path):
    netrc = tmp_path / "netrc"
    netrc.write_text(f"machine 127.0.0.1 login {USER} password {PASSWORD}\n")
    r = zarn("-s", "-S", "--netrc-file", netrc, dovecot.url("pop3", "/3"))
    assert r.status == 0, r.err
    assert r.stdout == dovecot.messages[2]
    r = zarn("-s", "-S", "--netrc-file", netrc, dovecot.url("imap", f"/INBOX/;UID={dovecot.first_uid}"))
    assert r.status == 0, r.err
    assert r.stdout == dovecot.messages[0]  # netrc entries are per host, whatever the port or protocol


def test_wrong_password(zarn, dovecot):
    r = zarn("-s", "-S", "-u", f"{USER}:wrong", dovecot.url("pop3", "/"))
    assert r.status == 67
    r = zarn("-s", "-S", "-u", f"{USER};AUTH=+LOGIN:wrong", dovecot.url("pop3", "/"))
    assert r.status == 67
    assert "-ERR" in r.err


def test_stls_and_implicit_tls(zarn, dovecot):
    r = pop3(zarn, dovecot, "/1", "--ssl-reqd", "--cacert", dovecot.pki.ca, "-v")
    assert r.status == 0, r.err
    assert "> STLS" in r.err and r.stdout == dovecot.messages[0]
    r = pop3(zarn, dovecot, "/1", "--cacert", dovecot.pki.ca, protocol="pop3s")
    assert r.status == 0, r.err
    assert r.stdout == dovecot.messages[0]
    r = pop3(zarn, dovecot, "/1", protocol="pop3s")
    assert r.status == 60


def test_stls_refused(zarn):
    script = [(b"CAPA", b"+OK\r\nUSER\r\n.\r\n"), (b"USER", b"+OK\r\n"), (b"PASS", b"+OK\r\n"),
              (b"LIST", b"+OK\r\n1 10\r\n.\r\n"), (b"QUIT", b"+OK bye\r\n")]
    with LineScriptServer(b"+OK plain only\r\n", script, default=b"-ERR no\r\n") as server:
        url = f"pop3://127.0.0.1:{server.port}/"
        r = zarn("-s", "-S", "-u", "a:b", "--ssl-reqd", url)
        assert r.status == 64
        r = zarn("-s", "-S", "-u", "a:b", "--ssl", url)
        assert r.status == 0, r.err
        assert r.stdout == b"1 10\r\n"


def test_xoauth2_bearer(zarn):
    token = base64.b64encode(b"user=joe\x01auth=Bearer tok-1\x01\x01")
    script = [(b"CAPA", b"+OK\r\nSASL PLAIN XOAUTH2\r\n.\r\n"), (b"AUTH XOAUTH2", b"+ \r\n"),
              (token, b"+OK welcome\r\n"), (b"LIST", b"+OK\r\n1 10\r\n.\r\n"), (b"QUIT", b"+OK bye\r\n")]
    with LineScriptServer(b"+OK ready\r\n", script, default=b"-ERR no\r\n") as server:
        r = zarn("-s", "-S", "-u", "joe", "--oauth2-bearer", "tok-1", f"pop3://127.0.0.1:{server.port}/")
    assert r.status == 0, r.err
    assert r.stdout == b"1 10\r\n"


def test_bytes_injected_after_stls_fail_the_transfer(zarn):
    script = [(b"CAPA", b"+OK\r\nSTLS\r\nUSER\r\n.\r\n"), (b"STLS", b"+OK begin TLS\r\n+OK injected\r\n")]
    with LineScriptServer(b"+OK ready\r\n", script) as server:
        r = zarn("-s", "-S", "-u", "a:b", "--ssl-reqd", f"pop3://127.0.0.1:{server.port}/")
    assert r.status == 8
    assert "injected" in r.err


def test_one_login_for_several_messages(zarn, dovecot):
    r = zarn("-s", "-S", "-u", LOGIN, dovecot.url("pop3", "/1"), dovecot.url("pop3", "/2"),
             "-w", "%{num_connects}\n")
    assert r.status == 0, r.err
    assert r.stdout == dovecot.messages[0] + b"1\n" + dovecot.messages[1] + b"0\n"
