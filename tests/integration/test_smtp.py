"""SMTP and SMTPS through the tool against a real SMTP server (aiosmtpd)
that keeps what it receives: the stored message is compared byte for byte."""

import base64

import pytest

from servers.mail_script_server import LineScriptServer
from servers.smtp_server import BEARER, PASSWORD, USER, SmtpServers

LOGIN = f"{USER}:{PASSWORD}"
# Lines that start with a dot, a lone dot, bare LF and CR LF line ends.
MESSAGE = (b"From: sender@example.test\nSubject: dots\r\n\n"
           b".starts with a dot\n..two dots\n.\nmiddle . dot\r\nno final line end")
STORED = (b"From: sender@example.test\r\nSubject: dots\r\n\r\n"
          b".starts with a dot\r\n..two dots\r\n.\r\nmiddle . dot\r\nno final line end\r\n")


@pytest.fixture(scope="module")
def smtp(tmp_path_factory):
    with SmtpServers(tmp_path_factory.mktemp("smtp")) as servers:
        yield servers


@pytest.fixture
def message_file(tmp_path):
    path = tmp_path / "message.txt"
    path.write_bytes(MESSAGE)
    return path


def new_messages(smtp, before):
    return smtp.messages[before:]


def send(zarn, smtp, *args, listener="plain", input=None):
    return zarn("-s", "-S", "--mail-from", "sender@example.test", "--mail-rcpt", "one@example.test",
                *args, smtp.url(listener, "/client.test"), input=input)


def test_message_from_file_and_stdin_stored_exactly(zarn, smtp, message_file):
    before = len(smtp.messages)
    r = send(zarn, smtp, "--mail-rcpt", "<two@example.test>", "-T", message_file)
    assert r.status == 0, r.err
    r = send(zarn, smtp, "-T", "-", input=MESSAGE)
    assert r.status == 0, r.err
    from_file, from_stdin = new_messages(smtp, before)
    assert from_file.data == STORED and from_stdin.data == STORED
    assert from_file.mail_from == "sender@example.test"
    assert from_file.rcpt_tos == ["one@example.test", "two@example.test"]
    # The size is announced only when it is known before sending.
    assert from_file.mail_options == [f"SIZE={len(MESSAGE)}"]
    assert from_stdin.mail_options == []


def test_escaped_line_break_in_the_domain_is_refused(zarn, smtp, message_file):
    before = len(smtp.messages)
    r = zarn("-s", "-S", "--mail-rcpt", "one@example.test", "-T", message_file,
             smtp.url("plain", "/client%0D%0ARSET"))
    assert r.status == 3
    assert new_messages(smtp, before) == []


def test_refused_recipient_fails_with_the_servers_words(zarn, smtp, message_file):
    before = len(smtp.messages)
    r = send(zarn, smtp, "--mail-rcpt", "nobody@example.test", "-T", message_file)
    assert r.status == 55
    assert "nobody@example.test" in r.err and "no such mailbox here" in r.err
    assert new_messages(smtp, before) == []


def test_mail_auth_parameter(zarn, smtp, message_file):
    before = len(smtp.messages)
    r = send(zarn, smtp, "-u", LOGIN, "--mail-auth", "boss+1@example.test", "-T", message_file)
    assert r.status == 0, r.err
    # xtext: '+' is written as +2B.
    assert new_messages(smtp, before)[0].auth_param == "boss+2B1@example.test"


@pytest.mark.parametrize("mechanism", ["PLAIN", "LOGIN", "CRAM-MD5", "NTLM"])
@pytest.mark.parametrize("initial_response", [False, True])
def test_each_sasl_mechanism(zarn, smtp, message_file, mechanism, initial_response):
    before = len(smtp.messages)
    extra = ["--sasl-ir"] if initial_response else []
    r = send(zarn, smtp, "-v", "-u", f"{USER};AUTH={mechanism}:{PASSWORD}", *extra, "-T", message_file)
    assert r.status == 0, r.err
    assert f"> AUTH {mechanism}" in r.err
    assert new_messages(smtp, before)[0].data == STORED


def test_ntlm_wrong_password(zarn, smtp, message_file):
    r = send(zarn, smtp, "-u", f"{USER};AUTH=NTLM:wrong", "-T", message_file)
    assert r.status == 67


def test_strongest_mechanism_is_chosen(zarn, smtp, message_file):
    r = send(zarn, smtp, "-v", "-u", LOGIN, "-T", message_file)
    assert r.status == 0, r.err
    assert "> AUTH CRAM-MD5" in r.err


def test_xoauth2_bearer(zarn, smtp, message_file):
    r = send(zarn, smtp, "-v", "-u", USER, "--oauth2-bearer", BEARER, "--sasl-ir", "-T", message_file)
    assert r.status == 0, r.err
    assert "> AUTH XOAUTH2 " in r.err
    r = send(zarn, smtp, "-u", USER, "--oauth2-bearer", "wrong-token", "-T", message_file)
    assert r.status == 67


def test_external_with_a_client_certificate(zarn, smtp, message_file):
    tls = ["--cacert", smtp.pki.ca, "--cert", smtp.pki.client_cert, "--key", smtp.pki.client_key]
    r = send(zarn, smtp, "-v", *tls, "-u", "zarn client;AUTH=EXTERNAL", "-T", message_file, listener="implicit")
    assert r.status == 0, r.err
    assert "> AUTH EXTERNAL" in r.err
    r = send(zarn, smtp, "--cacert", smtp.pki.ca, "-u", "zarn client;AUTH=EXTERNAL", "-T", message_file,
             listener="implicit")
    assert r.status == 67


def test_wrong_password_and_unusable_mechanisms(zarn, smtp, message_file):
    r = send(zarn, smtp, "-u", f"{USER}:wrong", "-T", message_file)
    assert r.status == 67
    assert "535" in r.err
    r = send(zarn, smtp, "-u", f"{USER};AUTH=DIGEST-MD5:{PASSWORD}", "-T", message_file)
    assert r.status == 67
    assert "CRAM-MD5 EXTERNAL LOGIN NTLM PLAIN XOAUTH2" in r.err


def test_starttls_required_tried_and_refused(zarn, smtp, message_file):
    before = len(smtp.messages)
    r = send(zarn, smtp, "-v", "--ssl-reqd", "--cacert", smtp.pki.ca, "-u", LOGIN, "-T", message_file)
    assert r.status == 0, r.err
    assert "> STARTTLS" in r.err
    assert new_messages(smtp, before)[0].data == STORED
    r = send(zarn, smtp, "--ssl-reqd", "-T", message_file, listener="notls")
    assert r.status == 64
    r = send(zarn, smtp, "--ssl", "-T", message_file, listener="notls")
    assert r.status == 0, r.err
    assert smtp.messages[-1].listener == "notls"


def test_implicit_tls_is_verified(zarn, smtp, message_file):
    r = send(zarn, smtp, "--cacert", smtp.pki.ca, "-u", LOGIN, "-T", message_file, listener="implicit")
    assert r.status == 0, r.err
    assert smtp.messages[-1].listener == "implicit"
    r = send(zarn, smtp, "-T", message_file, listener="implicit")
    assert r.status == 60


def test_vrfy_and_custom_command_output(zarn, smtp):
    r = zarn("-s", "-S", "--mail-rcpt", USER, smtp.url("plain"))
    assert r.status == 0, r.err
    assert r.stdout == f"250 Zarn Tester <{USER}@localhost>\r\n".encode()
    r = zarn("-s", "-S", "-X", "NOOP", smtp.url("plain"))
    assert r.status == 0, r.err
    assert r.stdout.startswith(b"250 ")
    r = zarn("-s", "-S", "--mail-rcpt", "stranger", smtp.url("plain"))
    assert r.status != 0 and "unknown" in r.err


def test_one_connection_for_several_messages(zarn, smtp, message_file):
    before = len(smtp.messages)
    url = smtp.url("plain", "/client.test")
    r = zarn("-s", "-S", "-u", LOGIN, "--mail-from", "a@example.test", "--mail-rcpt", "b@example.test",
             "-T", message_file, url, "-T", message_file, url, "-w", "%{num_connects}\n")
    assert r.status == 0, r.err
    assert r.out.split() == ["1", "0"]
    assert [m.data for m in new_messages(smtp, before)] == [STORED, STORED]


def test_a_silent_goodbye_does_not_hold_up_a_failure(zarn):
    script = [(b"EHLO", b"250 fake\r\n"), (b"MAIL", b"250 ok\r\n"), (b"RCPT", b"550 no such user\r\n"),
              (b"QUIT", b"")]  # never answered
    with LineScriptServer(b"220 fake ESMTP\r\n", script) as server:
        r = zarn("-s", "-S", "--mail-rcpt", "x@example.test", "-T", "-",
                 f"smtp://127.0.0.1:{server.port}/client.test", input=b"body\n", timeout=20)
    assert r.status == 55
    assert "no such user" in r.err


def test_bytes_injected_after_starttls_fail_the_transfer(zarn):
    script = [(b"EHLO", b"250-fake\r\n250 STARTTLS\r\n"),
              (b"STARTTLS", b"220 go ahead\r\n250 injected as if it came over TLS\r\n")]
    with LineScriptServer(b"220 fake ESMTP\r\n", script) as server:
        r = zarn("-s", "-S", "--ssl-reqd", "--mail-rcpt", "x@example.test", "-T", "-",
                 f"smtp://127.0.0.1:{server.port}/client.test", input=b"body\n")
    assert r.status == 8
    assert "injected" in r.err


def test_version_lists_the_mail_schemes(zarn):
    protocols = next(line for line in zarn("--version").out.splitlines() if line.startswith("Protocols:")).split()
    assert {"imap", "imaps", "pop3", "pop3s", "smtp", "smtps"} <= set(protocols)
