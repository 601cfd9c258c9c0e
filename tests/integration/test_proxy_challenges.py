"""Proxy authentication and proxy-only header fields, against the scripted
server acting as the proxy: it sees the absolute-form request lines and
the CONNECT lines, and after a 200 to CONNECT it goes on reading the
tunnelled requests on the same connection, so one server plays both the
proxy and the origin."""

import hashlib
import re

import pytest

from servers.scripted_server import Send, response

TYPE2 = "TlRMTVNTUAACAAAAAAAAADAAAAABggAAASNFZ4mrze8AAAAAAAAAAAAAAAAwAAAA"
TUNNEL_OPEN = Send(b"HTTP/1.1 200 Connection established\r\n\r\n")


def challenge(value: str):
    return [Send(response(407, b"", {"Proxy-Authenticate": value}, "Proxy Authentication Required"))]


def digest_params(value: str) -> dict:
    assert value.startswith("Digest ")
    return {k: v.strip('"') for k, v in re.findall(r'(\w+)=("[^"]*"|[^,]*)', value[7:])}


def check_digest(value: str, method: str, uri: str, user: str = "pu", password: str = "pp"):
    p = digest_params(value)
    assert p["username"] == user and p["uri"] == uri
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
    ha1 = md5(f"{user}:{p['realm']}:{password}")
    ha2 = md5(f"{method}:{uri}")
    want = md5(f"{ha1}:{p['nonce']}:{p['nc']}:{p['cnonce']}:{p['qop']}:{ha2}")
    assert p["response"] == want


DIGEST = 'Digest realm="proxy", nonce="pn1", qop="auth"'


@pytest.fixture
def proxy(scripted):
    """The scripted server's address as a proxy, and the URLs it fronts."""
    return scripted


def proxy_auth(requests):
    return [r.header("Proxy-Authorization") for r in requests]


@pytest.mark.parametrize("option", ["--proxy-digest", "--proxy-anyauth"])
def test_digest_to_the_proxy_on_a_forwarded_request(zarn, proxy, option):
    url = f"{proxy.url}/fwd"
    proxy.on(url, challenge(DIGEST + ', Basic realm="proxy"'), [Send(response(200, b"forwarded"))])
    r = zarn("-s", "-S", "-x", f"127.0.0.1:{proxy.port}", option, "-U", "pu:pp", url)
    assert r.out == "forwarded", r.err
    first, second = proxy.requests
    assert first.target == url and first.header("Proxy-Authorization") is None
    check_digest(second.header("Proxy-Authorization"), "GET", url)
    assert second.header("Authorization") is None


def test_digest_to_the_proxy_on_connect(zarn, proxy):
    authority = f"127.0.0.1:{proxy.port}"
    proxy.on(authority, challenge(DIGEST), [TUNNEL_OPEN])
    proxy.on("/in", [Send(response(200, b"inside"))])
    r = zarn("-s", "-S", "-p", "-x", authority, "--proxy-digest", "-U", "pu:pp",
             "-w", "%{http_connect}", f"{proxy.url}/in")
    assert r.out == "inside200", r.err
    connect1, connect2, inner = proxy.requests
    assert (connect1.method, connect1.target) == ("CONNECT", authority)
    assert connect1.header("Proxy-Authorization") is None
    check_digest(connect2.header("Proxy-Authorization"), "CONNECT", authority)
    # Proxy credentials stay with the proxy, not with the tunnelled request.
    assert inner.target == "/in" and inner.header("Proxy-Authorization") is None


@pytest.mark.parametrize("tunnel", [False, True])
@pytest.mark.parametrize("option", ["--proxy-ntlm", "--proxy-anyauth"])
def test_ntlm_to_the_proxy_on_one_connection(zarn, proxy, option, tunnel):
    authority = f"127.0.0.1:{proxy.port}"
    url = f"{proxy.url}/n"
    if tunnel:
        proxy.on(authority, challenge("NTLM"), challenge("NTLM " + TYPE2), [TUNNEL_OPEN])
        proxy.on("/n", [Send(response(200, b"ntlm ok"))])
    else:
        offered = "NTLM" if option == "--proxy-ntlm" else 'Digest realm="x", nonce="y", NTLM'
        proxy.on(url, challenge(offered), challenge("NTLM " + TYPE2), [Send(response(200, b"ntlm ok"))])
    args = ["-p"] if tunnel else []
    r = zarn("-s", "-S", *args, "-x", authority, option, "-U", "DOM\\pu:pp", url)
    assert r.out == "ntlm ok", r.err
    sent = proxy_auth(proxy.requests)
    assert sent[0] is None
    assert sent[1].startswith("NTLM TlRMTVNTUAABAAAA")
    assert sent[2].startswith("NTLM TlRMTVNTUAADAAAA")
    assert proxy.connections == 1
    if tunnel:
        assert proxy.requests[3].header("Proxy-Authorization") is None


def test_proxy_headers_go_only_to_the_proxy(zarn, proxy):
    authority = f"127.0.0.1:{proxy.port}"
    fields = ["--proxy-header", "X-For-Proxy: p", "-H", "X-For-Server: s"]

    url = f"{proxy.url}/fwd"
    proxy.on(url, [Send(response(200, b"forwarded"))])
    r = zarn("-s", "-S", "-x", authority, *fields, url)
    assert r.out == "forwarded", r.err
    [forwarded] = proxy.requests
    # One request reaches the proxy, which passes it on: it carries both.
    assert forwarded.header("X-For-Proxy") == "p" and forwarded.header("X-For-Server") == "s"

    proxy.requests.clear()
    proxy.on(authority, [TUNNEL_OPEN])
    proxy.on("/in", [Send(response(200, b"inside"))])
    r = zarn("-s", "-S", "-p", "-x", authority, *fields, f"{proxy.url}/in")
    assert r.out == "inside", r.err
    connect, inner = proxy.requests
    assert connect.method == "CONNECT"
    assert connect.header("X-For-Proxy") == "p" and connect.header("X-For-Server") is None
    assert inner.header("X-For-Server") == "s" and inner.header("X-For-Proxy") is None
