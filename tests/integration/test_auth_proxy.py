"""Authentication, netrc, cookies and proxies against real servers: Apache for
Basic and Digest, tinyproxy for the HTTP proxy and CONNECT, microsocks for
SOCKS5, and the scripted server for exact challenge sequences."""

import base64
import re

import pytest

from servers.auth_proxy_servers import PASSWORD, USER, Apache, Microsocks, Tinyproxy
from servers.nginx_tls import TlsNginx
from servers.scripted_server import Send, response


@pytest.fixture(scope="module")
def apache(tmp_path_factory):
    with Apache(tmp_path_factory.mktemp("apache")) as server:
        yield server


@pytest.fixture(scope="module")
def proxy(tmp_path_factory):
    with Tinyproxy(tmp_path_factory.mktemp("proxy")) as server:
        yield server


@pytest.fixture(scope="module")
def auth_proxy(tmp_path_factory):
    with Tinyproxy(tmp_path_factory.mktemp("authproxy"), auth=True) as server:
        yield server


@pytest.fixture(scope="module")
def socks():
    with Microsocks() as server:
        yield server


@pytest.fixture(scope="module")
def socks_auth():
    with Microsocks(auth=True) as server:
        yield server


CREDENTIALS = f"{USER}:{PASSWORD}"


@pytest.mark.parametrize("method,path", [
    ("--basic", "basic"), ("--digest", "digest"), ("--anyauth", "basic"), ("--anyauth", "digest"),
])
def test_real_server_authentication(zarn, apache, method, path):
    r = zarn("-s", "-S", "-f", method, "-u", CREDENTIALS, f"{apache.url}/{path}/index.txt")
    assert r.status == 0, r.err
    assert r.out == f"{path} secret\n"


def test_wrong_password_ends_with_401_not_a_loop(zarn, apache):
    r = zarn("-s", "-w", "%{http_code} %{num_connects}", "--anyauth", "-u", f"{USER}:wrong",
             f"{apache.url}/digest/index.txt")
    assert r.status == 0
    assert r.out.endswith("401 1")


def test_digest_sha256_and_stale_nonce_retry(zarn, scripted):
    challenge = ('Digest realm="r", nonce="n1", qop="auth", algorithm=SHA-256')
    stale = ('Digest realm="r", nonce="n2", qop="auth", algorithm=SHA-256, stale=true')
    scripted.on("/d",
                [Send(response(401, b"", {"WWW-Authenticate": challenge}, "Unauthorized"))],
                [Send(response(401, b"", {"WWW-Authenticate": stale}, "Unauthorized"))],
                [Send(response(200, b"ok"))])
    r = zarn("-s", "--digest", "-u", "u:p", f"{scripted.url}/d")
    assert r.status == 0 and r.out == "ok"
    sent = [req.header("Authorization") or "" for req in scripted.requests]
    assert sent[0] == ""
    assert 'nonce="n1"' in sent[1] and "algorithm=SHA-256" in sent[1]
    assert 'nonce="n2"' in sent[2]


def test_basic_is_not_sent_before_a_challenge_with_anyauth(zarn, scripted):
    scripted.on("/a",
                [Send(response(401, b"", {"WWW-Authenticate": 'Basic realm="x"'}, "Unauthorized"))],
                [Send(response(200, b"yes"))])
    r = zarn("-s", "--anyauth", "-u", "u:p", f"{scripted.url}/a")
    assert r.out == "yes"
    assert scripted.requests[0].header("Authorization") is None
    assert scripted.requests[1].header("Authorization") == "Basic " + base64.b64encode(b"u:p").decode()


def test_ntlm_handshake_on_one_connection(zarn, scripted):
    type2 = ("TlRMTVNTUAACAAAAAAAAADAAAAABggAAASNFZ4mrze8AAAAAAAAAAAAAAAAwAAAA")
    scripted.on("/n",
                [Send(response(401, b"", {"WWW-Authenticate": "NTLM"}, "Unauthorized"))],
                [Send(response(401, b"", {"WWW-Authenticate": "NTLM " + type2}, "Unauthorized"))],
                [Send(response(200, b"ntlm ok"))])
    r = zarn("-s", "--ntlm", "-u", "DOM\\user:pw", f"{scripted.url}/n")
    assert r.out == "ntlm ok", r.err
    auth = [req.header("Authorization") or "" for req in scripted.requests]
    assert auth[1].startswith("NTLM TlRMTVNTUAABAAAA")
    assert auth[2].startswith("NTLM TlRMTVNTUAADAAAA")


def test_bearer_token(zarn, scripted):
    scripted.on("/b", [Send(response(200, b"ok"))])
    zarn("-s", "--oauth2-bearer", "tok123", f"{scripted.url}/b")
    assert scripted.requests[0].header("Authorization") == "Bearer tok123"


def test_credentials_do_not_follow_a_redirect_to_another_host(zarn, scripted):
    # localhost and 127.0.0.1 are different host names for the same server.
    other = scripted.url.replace("127.0.0.1", "localhost")
    scripted.on("/start", [Send(response(302, b"", {"Location": f"{other}/landing"}, "Found"))])
    scripted.on("/landing", [Send(response(200, b"landed"))])
    r = zarn("-s", "-L", "-u", "u:p", f"{scripted.url}/start")
    assert r.out == "landed"
    assert scripted.requests[0].header("Authorization")
    assert scripted.requests[1].header("Authorization") is None

    scripted.requests.clear()
    zarn("-s", "--location-trusted", "-u", "u:p", f"{scripted.url}/start")
    assert scripted.requests[1].header("Authorization")


def test_netrc_password_only_for_its_host(zarn, scripted, home):
    (home / ".netrc").write_text("machine 127.0.0.1 login nu password np\n")
    scripted.on("/n", [Send(response(200, b"ok"))])
    zarn("-s", "-n", f"{scripted.url}/n")
    assert scripted.requests[-1].header("Authorization") == "Basic " + base64.b64encode(b"nu:np").decode()
    zarn("-s", "-n", scripted.url.replace("127.0.0.1", "localhost") + "/n")
    assert scripted.requests[-1].header("Authorization") is None
    custom = home / "other-netrc"
    custom.write_text("default login du password dp\n")
    zarn("-s", "--netrc-file", custom, f"{scripted.url}/n")
    assert scripted.requests[-1].header("Authorization") == "Basic " + base64.b64encode(b"du:dp").decode()


def test_cookie_round_trip_through_jar(zarn, scripted, tmp_path):
    scripted.on("/set", [Send(response(200, b"set", {"Set-Cookie": "session=abc; Path=/"}))])
    scripted.on("/use", [Send(response(200, b"use"))])
    jar = tmp_path / "jar.txt"
    r = zarn("-s", "-c", jar, f"{scripted.url}/set")
    assert r.status == 0
    text = jar.read_text()
    assert text.startswith("# Netscape HTTP Cookie File\n")
    assert re.search(r"^127\.0\.0\.1\tFALSE\t/\tFALSE\t0\tsession\tabc$", text, re.M)
    zarn("-s", "-b", jar, "-b", "extra=1", f"{scripted.url}/use")
    cookie = scripted.requests[-1].header("Cookie")
    assert "session=abc" in cookie and "extra=1" in cookie
    zarn("-s", "-b", jar, "-j", f"{scripted.url}/use")
    assert scripted.requests[-1].header("Cookie") is None


def test_http_proxy_absolute_form_and_auth(zarn, scripted, proxy, auth_proxy):
    scripted.on("/p", [Send(response(200, b"via proxy"))])
    r = zarn("-s", "-x", proxy.address, f"{scripted.url}/p")
    assert r.out == "via proxy", r.err
    r = zarn("-s", "-f", "-x", auth_proxy.address, f"{scripted.url}/p")
    assert r.status != 0
    r = zarn("-s", "-x", auth_proxy.address, "-U", f"{USER}:zproxypass", f"{scripted.url}/p")
    assert r.out == "via proxy"


def test_connect_tunnel(zarn, scripted, proxy):
    scripted.on("/t", [Send(response(200, b"tunnelled"))])
    r = zarn("-s", "-p", "-x", proxy.address, "-w", "%{http_connect}", f"{scripted.url}/t")
    assert r.out == "tunnelled200"


@pytest.mark.parametrize("option", ["--socks5", "--socks5-hostname"])
def test_socks5(zarn, scripted, socks, socks_auth, option):
    scripted.on("/s", [Send(response(200, b"socks ok"))])
    r = zarn("-s", option, f"127.0.0.1:{socks.port}", f"{scripted.url}/s")
    assert r.out == "socks ok", r.err
    r = zarn("-s", "-x", f"socks5h://{USER}:zsockspass@127.0.0.1:{socks_auth.port}", f"{scripted.url}/s")
    assert r.out == "socks ok", r.err
    # The proxy really carries the traffic: a dead one, or a wrong password, fails.
    r = zarn("-s", option, "127.0.0.1:1", f"{scripted.url}/s")
    assert r.status == 7, r.err
    r = zarn("-s", "-x", f"socks5h://{USER}:wrong@127.0.0.1:{socks_auth.port}", f"{scripted.url}/s")
    assert r.status != 0


def test_noproxy_and_environment(zarn, scripted, proxy):
    scripted.on("/e", [Send(response(200, b"env"))])
    env = {"http_proxy": f"http://{proxy.address}"}
    # A proxy that does not exist proves the direct path was taken.
    r = zarn("-s", "--noproxy", "127.0.0.1", "-x", "127.0.0.1:1", f"{scripted.url}/e")
    assert r.out == "env"
    r = zarn("-s", f"{scripted.url}/e", env={"http_proxy": "http://127.0.0.1:1"})
    assert r.status == 7
    r = zarn("-s", f"{scripted.url}/e", env={"HTTP_PROXY": "http://127.0.0.1:1"})
    assert r.out == "env"  # upper-case HTTP_PROXY is not honoured
    r = zarn("-s", f"{scripted.url}/e", env={**env, "NO_PROXY": "127.0.0.1"})
    assert r.out == "env"
    r = zarn("-s", "-x", "", f"{scripted.url}/e", env={"http_proxy": "http://127.0.0.1:1"})
    assert r.out == "env"


def test_anyauth_upload_is_rewound_from_a_file_but_not_a_pipe(zarn, scripted, tmp_path):
    challenge = [Send(response(401, b"", {"WWW-Authenticate": 'Basic realm="x"'}, "Unauthorized"))]
    scripted.on("/up", challenge, [Send(response(200, b"stored"))])
    data = tmp_path / "data.bin"
    data.write_bytes(b"0123456789" * 50)
    r = zarn("-s", "--anyauth", "-u", "u:p", "-T", data, f"{scripted.url}/up")
    assert r.out == "stored", r.err
    assert [req.body for req in scripted.requests] == [data.read_bytes()] * 2
    assert scripted.requests[1].header("Authorization").startswith("Basic ")

    scripted.requests.clear()
    scripted.on("/pipe", challenge)
    r = zarn("-s", "-S", "--anyauth", "-u", "u:p", "-T", "-", f"{scripted.url}/pipe", input=b"abc")
    assert r.status == 65
    assert "rewound" in r.err or "rewind" in r.err
    assert len(scripted.requests) == 1


def test_tunnel_with_proxy_auth_and_refusal(zarn, scripted, auth_proxy):
    scripted.on("/t", [Send(response(200, b"tunnelled"))])
    r = zarn("-s", "-S", "-p", "-x", auth_proxy.address, "-w", "%{http_connect}", f"{scripted.url}/t")
    assert r.status == 7
    assert "407" in r.err and r.out == "407"
    r = zarn("-s", "-p", "-x", auth_proxy.address, "-U", f"{USER}:zproxypass",
             "-w", "%{http_connect}", f"{scripted.url}/t")
    assert r.out == "tunnelled200", r.err


def test_https_goes_through_a_tunnel(zarn, proxy, socks, tmp_path_factory):
    with TlsNginx(tmp_path_factory.mktemp("tls")) as tls:
        for via in (["-x", proxy.address], ["--socks5-hostname", f"127.0.0.1:{socks.port}"]):
            r = zarn("-sS", "--cacert", tls.pki.ca, "-w", "%{http_connect}", *via, tls.url("h1"))
            assert r.status == 0, r.err
            assert r.out == "hello over tls\n" + ("200" if via[0] == "-x" else "000")


def test_digest_auth_int_hashes_the_body_or_refuses_a_stream(zarn, scripted, tmp_path):
    import hashlib
    md5 = lambda b: hashlib.md5(b).hexdigest()
    only_int = 'Digest realm="r", nonce="n1", qop="auth-int"'
    unauthorized = [Send(response(401, b"", {"WWW-Authenticate": only_int}, "Unauthorized"))]
    scripted.on("/int", unauthorized, [Send(response(200, b"signed"))])
    r = zarn("-s", "-S", "--digest", "-u", "u:p", "-d", "a=1&b=2", f"{scripted.url}/int")
    assert r.out == "signed", r.err
    value = scripted.requests[1].header("Authorization")
    p = dict(re.findall(r'(\w+)="?([^",]*)"?', value[len("Digest "):]))
    assert p["qop"] == "auth-int"
    ha2 = md5(b"POST:/int:" + md5(b"a=1&b=2").encode())
    want = md5(f"{md5(b'u:r:p')}:n1:{p['nc']}:{p['cnonce']}:auth-int:{ha2}".encode())
    assert p["response"] == want

    data = tmp_path / "up.txt"
    data.write_bytes(b"streamed body")
    scripted.requests.clear()
    scripted.on("/int-stream", unauthorized)
    r = zarn("-s", "-S", "--digest", "-u", "u:p", "-T", data, f"{scripted.url}/int-stream")
    assert r.status == 67 and "auth-int" in r.err
    assert len(scripted.requests) == 1


@pytest.mark.parametrize("first", ["auth", "redirect"])
def test_resumed_put_resent_keeps_its_start_offset(zarn, scripted, tmp_path, first):
    data = tmp_path / "data.bin"
    data.write_bytes(b"0123456789abcdefghij")
    if first == "auth":
        again = Send(response(401, b"", {"WWW-Authenticate": 'Basic realm="x"'}, "Unauthorized"))
        args = ["--anyauth", "-u", "u:p"]
    else:
        again = Send(response(307, b"", {"Location": "/put"}, "Temporary Redirect"))
        args = ["-L"]
    scripted.on("/put", [again], [Send(response(200, b"stored"))])
    r = zarn("-s", "-S", *args, "-C", "5", "-T", data, f"{scripted.url}/put")
    assert r.out == "stored", r.err
    for req in scripted.requests:
        assert req.body == b"56789abcdefghij"
        assert req.header("Content-Range") == "bytes 5-19/20"


def test_login_options_are_not_part_of_the_password(zarn, scripted):
    scripted.on("/o", [Send(response(200, b"ok"))])
    zarn("-s", "-u", "user;AUTH=X:secret", f"{scripted.url}/o")
    assert scripted.requests[0].header("Authorization") == \
        "Basic " + base64.b64encode(b"user:secret").decode()


def test_https_proxy_from_the_environment(zarn, proxy, tmp_path_factory):
    with TlsNginx(tmp_path_factory.mktemp("tls-env")) as tls:
        url = tls.url("h1")
        for name in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY"):
            r = zarn("-sS", "--cacert", tls.pki.ca, "-w", "%{http_connect}", url,
                     env={name: f"http://{proxy.address}"})
            assert r.status == 0, (name, r.err)
            assert r.out == "hello over tls\n200", name
        # http_proxy is for http:// only, and -x "" turns every proxy off.
        r = zarn("-sS", "--cacert", tls.pki.ca, "-w", "%{http_connect}", url,
                 env={"http_proxy": "http://127.0.0.1:1"})
        assert r.out == "hello over tls\n000", r.err
        r = zarn("-sS", "--cacert", tls.pki.ca, "-x", "", "-w", "%{http_connect}", url,
                 env={"HTTPS_PROXY": "http://127.0.0.1:1", "ALL_PROXY": "http://127.0.0.1:1"})
        assert r.out == "hello over tls\n000", r.err


def test_all_proxy_and_no_proxy_domain_suffix(zarn, scripted):
    # The scripted server plays the proxy: an absolute-form target shows it
    # was used, a plain path that the request went direct.
    scripted.on("/e", [Send(response(200, b"direct"))])
    env = {"ALL_PROXY": f"http://127.0.0.1:{scripted.port}", "NO_PROXY": "localhost,.zarn.test"}
    cases = [
        ("www.zarn.test", False),
        ("zarn.test", False),
        ("notzarn.test", True),
        ("localhost", False),
        ("127.0.0.1", True),
    ]
    for host, proxied in cases:
        url = f"http://{host}:{scripted.port}/e"
        scripted.on(url, [Send(response(200, b"proxied"))])
        r = zarn("-s", "-S", "--resolve", f"{host}:{scripted.port}:127.0.0.1", url, env=env)
        assert r.out == ("proxied" if proxied else "direct"), (host, r.err)
        assert scripted.requests[-1].target == (url if proxied else "/e"), host
