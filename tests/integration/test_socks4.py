"""SOCKS4 and SOCKS4a through the project's scripted SOCKS4 proxy: the exact
request bytes, the user id, remote names, and a refusal."""

import socket

import pytest

from servers.scripted_server import Send, response
from servers.socks4_server import Socks4Server


@pytest.fixture
def socks4():
    with Socks4Server() as server:
        yield server


def expected_request(port: int, address: bytes, user: bytes, host: bytes = b"") -> bytes:
    tail = host + b"\0" if host else b""
    return bytes([4, 1]) + port.to_bytes(2, "big") + address + user + b"\0" + tail


@pytest.mark.parametrize("how,remote", [
    (["--socks4", "{proxy}"], False),
    (["--socks4a", "{proxy}"], True),
    (["-x", "socks4://{proxy}"], False),
    (["-x", "socks4a://{proxy}"], True),
])
def test_socks4_request_bytes_and_relay(zarn, scripted, socks4, how, remote):
    scripted.on("/s4", [Send(response(200, b"through socks4"))])
    args = [a.format(proxy=socks4.address) for a in how]
    # localhost: a name the proxy resolves for 4a, the client resolves for 4.
    r = zarn("-s", "-S", *args, f"http://localhost:{scripted.port}/s4")
    assert r.status == 0, r.err
    assert r.out == "through socks4"
    [req] = socks4.requests
    if remote:
        assert req.raw == expected_request(scripted.port, b"\0\0\0\1", b"", b"localhost")
    else:
        assert req.raw == expected_request(scripted.port, socket.inet_aton("127.0.0.1"), b"")


def test_socks4_user_id_from_the_proxy_string(zarn, scripted):
    scripted.on("/u", [Send(response(200, b"known user"))])
    with Socks4Server(expect_user="alice") as proxy:
        r = zarn("-s", "-S", "-x", f"socks4a://alice@{proxy.address}", f"{scripted.url}/u")
        assert r.out == "known user", r.err
        assert proxy.requests[0].user == "alice"
        assert proxy.requests[0].raw.endswith(b"alice\x00127.0.0.1\x00")
        r = zarn("-s", "-S", "-x", f"socks4://bob@{proxy.address}", f"{scripted.url}/u")
        assert r.status == 7, r.err


def test_socks4_refusal_is_a_clear_error(zarn, scripted):
    with Socks4Server(refuse=True) as proxy:
        r = zarn("-s", "-S", "--socks4", proxy.address, f"{scripted.url}/never")
        assert r.status == 7, r.err
        assert "91" in r.err and proxy.address.split(":")[1] in r.err
        assert not scripted.requests
