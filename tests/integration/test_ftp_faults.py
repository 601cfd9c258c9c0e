"""FTP against the scripted server, for what real servers will not do on
request: a passive reply naming another address, replies dribbled across
packets, a data connection closed early, 421 at login, a transient 4xx
on RETR, a stall, and replies that ask for ACCT, refuse USER or EPSV."""

import re

import pytest

from servers.scripted_ftp import FtpScript, ScriptedFtp

DATA = bytes(range(256)) * 64


@pytest.fixture
def ftp_server():
    servers = []

    def start(host="127.0.0.1", **script):
        server = ScriptedFtp(FtpScript(**script), host=host).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


def test_foreign_pasv_address_is_replaced_by_the_peer(zarn, ftp_server):
    # Nothing listens on 127.0.0.2: following the reply would fail.
    server = ftp_server(files={"/f.bin": DATA}, pasv_host="127.0.0.2", replies={"EPSV": "500 no EPSV"})
    r = zarn("-v", "-s", server.url("/f.bin"))
    assert r.status == 0, r.err
    assert r.stdout == DATA
    assert "names 127.0.0.2, not the server's address 127.0.0.1; connecting to 127.0.0.1" in r.err


def test_skip_pasv_ip_always_uses_the_peer(zarn, ftp_server):
    server = ftp_server(files={"/f.bin": DATA}, pasv_host="127.0.0.2")
    r = zarn("-v", "-s", "--disable-epsv", "--ftp-skip-pasv-ip", server.url("/f.bin"))
    assert (r.status, r.stdout) == (0, DATA), r.err
    assert "Ignoring the address in the PASV reply" in r.err
    assert "EPSV" not in server.verbs()


def test_refused_epsv_falls_back_to_pasv_once_per_session(zarn, ftp_server):
    server = ftp_server(files={"/f.bin": DATA}, replies={"EPSV": "502 not here"})
    r = zarn("-s", server.url("/f.bin"), server.url("/f.bin"))
    assert (r.status, r.stdout) == (0, DATA + DATA)
    assert server.verbs().count("EPSV") == 1
    assert server.verbs().count("PASV") == 2


def test_refused_eprt_falls_back_to_port(zarn, ftp_server):
    server = ftp_server(files={"/f.bin": DATA}, replies={"EPRT": "500 no"})
    r = zarn("-s", "-P", "-", server.url("/f.bin"))
    assert (r.status, r.stdout) == (0, DATA)
    verbs = server.verbs()
    assert verbs[verbs.index("EPRT") + 1] == "PORT"


def test_multi_line_replies_dribbled_across_packets(zarn, ftp_server):
    greeting = "220-Welcome\r\n220-to the\r\n 220 indented is text\r\n220 scripted server"
    server = ftp_server(files={"/f.bin": DATA}, greeting=greeting, drip=True)
    dump_args = ["-D", "-"]
    r = zarn("-s", "-o", "/dev/null", *dump_args, server.url("/f.bin"))
    assert r.status == 0, r.err
    assert r.stdout.startswith(b"220-Welcome\r\n220-to the\r\n 220 indented is text\r\n220 scripted server\r\n")


def test_data_connection_closed_early_is_18(zarn, ftp_server):
    server = ftp_server(files={"/f.bin": DATA}, retr_truncate=1000)
    r = zarn("-s", "-S", server.url("/f.bin"))
    assert r.status == 18
    assert r.stdout == DATA[:1000]
    assert "closed after 1000 of 16384 bytes" in r.err


def test_421_at_login_and_retry(zarn, ftp_server):
    server = ftp_server(greeting="421 too many users")
    r = zarn("-s", "-S", "--retry", "2", "--retry-delay", "1", server.url("/f.bin"))
    assert r.status == 8
    assert "421 too many users" in r.err
    assert server.connections == 3


def test_transient_4xx_on_retr_is_retried(zarn, ftp_server, tmp_path):
    server = ftp_server(files={"/f.bin": DATA}, replies={"RETR": ["450 busy, try later"]})
    r = zarn("--retry", "1", "--retry-delay", "1", "-o", tmp_path / "f.bin", server.url("/f.bin"))
    assert r.status == 0, r.err
    assert (tmp_path / "f.bin").read_bytes() == DATA
    assert "FTP error" in r.err
    assert server.verbs().count("RETR") == 2


def test_stall_ends_with_the_time_limit(zarn, ftp_server):
    server = ftp_server(files={"/f.bin": DATA}, retr_stall=True)
    r = zarn("-s", "-S", "-m", "2", server.url("/f.bin"))
    assert r.status == 28


def test_server_that_never_connects_back_is_12(zarn, ftp_server):
    # The scripted server accepts PORT but never opens the connection for NLST.
    server = ftp_server(replies={"NLST": "150 here it comes (or not)"})
    r = zarn("-s", "-S", "-l", "-P", "-", "--connect-timeout", "1", server.url("/"))
    assert r.status == 12
    assert "did not connect back" in r.err


def test_account_asked_for_and_given(zarn, ftp_server):
    server = ftp_server(files={"/f.bin": DATA}, account="acc123")
    r = zarn("-s", "-S", server.url("/f.bin"))
    assert r.status == 67
    assert "ACCT" in r.err
    r = zarn("-s", "--ftp-account", "acc123", server.url("/f.bin"))
    assert (r.status, r.stdout) == (0, DATA)
    assert "ACCT acc123" in server.commands


def test_alternative_to_user(zarn, ftp_server):
    server = ftp_server(files={"/f.bin": DATA}, replies={"USER": "530 USER not welcome", "SITE": "230 in by SITE"})
    r = zarn("-s", "-S", server.url("/f.bin"))
    assert r.status == 67
    r = zarn("-s", "--ftp-alternative-to-user", "SITE LOGIN anonymous", server.url("/f.bin"))
    assert (r.status, r.stdout) == (0, DATA), r.err
    assert "SITE LOGIN anonymous" in server.commands


def test_pret_goes_before_the_passive_command(zarn, ftp_server):
    server = ftp_server(files={"/f.bin": DATA})
    r = zarn("-s", "--ftp-pret", server.url("/f.bin"))
    assert (r.status, r.stdout) == (0, DATA)
    i = server.commands.index("PRET RETR f.bin")
    assert server.verbs()[i + 1] == "EPSV"
    server = ftp_server(files={"/f.bin": DATA}, replies={"PRET": "500 what"})
    r = zarn("-s", "-S", "--ftp-pret", server.url("/f.bin"))
    assert r.status == 84


@pytest.mark.parametrize("reply,code", [
    ("227 nothing here", 14),
    ("500 no passive", 13),
])
def test_bad_passive_replies(zarn, ftp_server, reply, code):
    server = ftp_server(files={"/f.bin": DATA}, replies={"EPSV": "500 no", "PASV": reply})
    r = zarn("-s", "-S", server.url("/f.bin"))
    assert r.status == code
    assert reply in r.err


def test_garbage_instead_of_a_reply_is_8(zarn, ftp_server):
    server = ftp_server(greeting="HTTP/1.1 400 Bad Request")
    r = zarn("-s", "-S", server.url("/f.bin"))
    assert r.status == 8


def test_dead_cached_connection_is_replaced(zarn, ftp_server):
    # The server drops the session after each transfer: the second URL
    # finds the cached connection closed and makes a new one.
    server = ftp_server(files={"/f.bin": DATA}, close_after_transfer=True)
    r = zarn("-s", server.url("/f.bin"), server.url("/f.bin"))
    assert (r.status, r.stdout) == (0, DATA + DATA), r.err
    assert server.connections == 2


def test_range_without_a_known_size_is_still_cut(zarn, ftp_server):
    server = ftp_server(files={"/f.bin": DATA}, replies={"SIZE": "550 no sizes here"})
    r = zarn("-s", "-r", "100-199", server.url("/f.bin"), server.url("/f.bin"))
    assert r.status == 0, r.err
    assert r.stdout == DATA[100:200] * 2
    assert server.commands.count("REST 100") == 2


def test_ipv6_uses_the_extended_commands_only(zarn, ftp_server):
    server = ftp_server(host="::1", files={"/f.bin": DATA})
    r = zarn("-s", server.url("/f.bin"))
    assert (r.status, r.stdout) == (0, DATA), r.err
    r = zarn("-s", "-P", "-", server.url("/f.bin"))
    assert (r.status, r.stdout) == (0, DATA), r.err
    assert "EPSV" in server.verbs()
    eprt = [c for c in server.commands if c.startswith("EPRT ")]
    assert eprt and eprt[0].startswith("EPRT |2|::1|")
    # PASV and PORT cannot name an IPv6 address: refusing EPSV ends the transfer.
    server = ftp_server(host="::1", files={"/f.bin": DATA}, replies={"EPSV": "500 no"})
    r = zarn("-s", "-S", server.url("/f.bin"))
    assert r.status == 13
    assert "PASV" not in server.verbs()


def test_silent_server_gets_the_connect_timeout_for_its_greeting(zarn, ftp_server):
    server = ftp_server(greeting_delay=20)
    r = zarn("-s", "-S", "--connect-timeout", "1", server.url("/f.bin"))
    assert r.status == 28
    assert "FTP login" in r.err
