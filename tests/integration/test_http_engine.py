"""The HTTP/1.1 engine end to end: the built tool against nginx and the
scripted server on loopback, checking what goes on the wire and what
comes out."""

import gzip
import os
import re
import socket
import time

import pytest

from servers.nginx import Nginx
from servers.scripted_server import Close, Drip, Reset, Send, Sleep, response

TEXT = "".join(f"line {i} of some text\n" for i in range(4000))


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("site")
    (root / "index.txt").write_text("hello\n")
    (root / "text.txt").write_text(TEXT)
    (root / "dav").mkdir()
    os.chmod(root / "dav", 0o777)  # nginx's workers write uploads here
    with Nginx(root) as server:
        server.root_dir = root
        yield server


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_download_and_transfer_report(zarn, site, tmp_path):
    out = tmp_path / "out.txt"
    fmt = ("%{http_code} %{content_type} %{size_download} %{remote_ip} %{remote_port} "
           "%{num_connects} %{url_effective}\\n")
    r = zarn("-s", "-o", out, "-w", fmt, site.url("/text.txt"))
    assert r.status == 0, r.err
    assert out.read_text() == TEXT
    code, ctype, size, ip, port, connects, url = r.out.split()
    assert (code, ctype, int(size), ip, int(port), connects, url) == (
        "200", "text/plain", len(TEXT), "127.0.0.1", site.port, "1", site.url("/text.txt"))


def test_urls_on_one_command_line_share_a_connection(zarn, site):
    urls = [site.url(f"/index.txt?n={i}") for i in range(5)]
    r = zarn("-s", "-w", "%{num_connects}\\n", *urls)
    assert r.status == 0, r.err
    assert r.out.split("\n")[1::2] == ["1", "0", "0", "0", "0"]
    log = [line.split()[:2] for line in site.access_log().splitlines() if "index.txt?n=" in line]
    assert len({conn for conn, _ in log[-5:]}) == 1  # one nginx connection served all five


def test_head_include_and_header_dump(zarn, site, tmp_path):
    r = zarn("-s", "-I", site.url("/index.txt"))
    assert r.status == 0
    assert r.out.startswith("HTTP/1.1 200 OK\r\n") and r.out.endswith("\r\n\r\n")
    assert "Content-Length: 6\r\n" in r.out
    dump = tmp_path / "headers"
    r = zarn("-s", "-i", "-D", dump, site.url("/index.txt"))
    assert r.out.endswith("\r\n\r\nhello\n")
    assert dump.read_text().startswith("HTTP/1.1 200 OK")


def test_request_fields_on_the_wire(zarn, scripted):
    r = zarn("-s", "-A", "agent/9", "-e", "http://from.test/", "-b", "a=b", "-u", "me:pw",
             "-H", "Accept: text/x-test", "-H", "User-Agent:", "-H", "X-Empty;",
             "-H", "X-Extra: 1", scripted.url + "/echo")
    assert r.status == 0, r.err
    sent = scripted.requests[-1].raw.decode()
    for line in ["Accept: text/x-test\r\n", "X-Empty:\r\n", "X-Extra: 1\r\n",
                 "Referer: http://from.test/\r\n", "Cookie: a=b\r\n",
                 "Authorization: Basic bWU6cHc=\r\n"]:
        assert line in sent
    assert "User-Agent" not in sent and "*/*" not in sent


@pytest.mark.parametrize("args, method, body", [
    (["-d", "a=1", "-d", "b=2"], "POST", "a=1&b=2"),
    (["--data-binary", "x\ny"], "POST", "x\ny"),
    (["-X", "PATCH", "-d", "p=1"], "PATCH", "p=1"),
    (["-X", "DELETE"], "DELETE", ""),
])
def test_methods_and_bodies(zarn, site, args, method, body):
    r = zarn("-s", *args, site.url("/echo"))
    assert r.status == 0, r.err
    assert r.out == f"{method} {body}\n"


def test_multipart_form_streams_the_file(zarn, scripted, tmp_path):
    part = tmp_path / "part.txt"
    part.write_text("file contents\n")
    r = zarn("-s", "-F", "name=value", "-F", f"file=@{part}", scripted.url + "/echo")
    assert r.status == 0, r.err
    sent = scripted.requests[-1].raw.decode()
    boundary = re.search(r"Content-Type: multipart/form-data; boundary=(\S+)\r\n", sent).group(1)
    assert f"--{boundary}\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nvalue\r\n" in sent
    assert ('name="file"; filename="part.txt"\r\nContent-Type: text/plain\r\n\r\n'
            f"file contents\n\r\n--{boundary}--\r\n") in sent


def test_uploads_with_known_and_unknown_size(zarn, site, tmp_path):
    data = "".join(f"upload {i}\n" for i in range(150000))  # past the Expect threshold
    source = tmp_path / "up.txt"
    source.write_text(data)
    r = zarn("-s", "-v", "-T", source, site.url("/dav/file.txt"))
    assert r.status == 0, r.err
    assert "> Expect: 100-continue" in r.err and f"> Content-Length: {len(data)}" in r.err
    assert (site.root_dir / "dav" / "file.txt").read_text() == data
    r = zarn("-s", "-v", "-T", "-", site.url("/dav/stdin.txt"), input=data.encode())
    assert r.status == 0, r.err
    assert "> Transfer-Encoding: chunked" in r.err
    assert (site.root_dir / "dav" / "stdin.txt").read_text() == data


def test_redirects(zarn, site):
    r = zarn("-s", "-L", "-w", "%{num_redirects} %{url_effective}", site.url("/hop1"))
    assert r.status == 0
    assert r.out == "hello\n3 " + site.url("/index.txt")
    r = zarn("-s", "-S", "-L", "--max-redirs", "2", site.url("/hop1"))
    assert r.status == 47
    assert "Maximum (2) redirects followed" in r.err
    r = zarn("-s", "-w", "%{http_code} %{redirect_url}", "-o", "/dev/null", site.url("/hop1"))
    assert r.out == "302 " + site.url("/hop2")


@pytest.mark.parametrize("path, opts, echoed", [
    ("/moved", [], "GET \n"),
    ("/moved", ["--post301"], "POST a=1\n"),
    ("/found", [], "GET \n"),
    ("/found", ["--post302"], "POST a=1\n"),
    ("/see-other", [], "hello\n"),
    ("/temporary", [], "POST a=1\n"),
    ("/permanent", [], "POST a=1\n"),
])
def test_redirected_posts(zarn, site, path, opts, echoed):
    r = zarn("-s", "-L", "-d", "a=1", *opts, site.url(path))
    assert r.status == 0, r.err
    assert r.out == echoed


def test_credentials_do_not_follow_to_another_host(zarn, scripted, site):
    scripted.on("/away", [Send(response(302, headers={"Location": site.url("/index.txt")}))])
    r = zarn("-s", "-v", "-L", "-u", "me:pw", scripted.url + "/away", "-o", "/dev/null")
    assert r.status == 0
    assert r.err.count("> Authorization: Basic") == 1
    r = zarn("-s", "-v", "-L", "--location-trusted", "-u", "me:pw", scripted.url + "/away",
             "-o", "/dev/null")
    assert r.err.count("> Authorization: Basic") == 2


def test_fail_on_error(zarn, site, tmp_path):
    out = tmp_path / "never"
    r = zarn("-s", "-S", "-f", "-o", out, site.url("/status/404"))
    assert r.status == 22
    assert "The requested URL returned error: 404 Not Found" in r.err
    assert not out.exists()
    r = zarn("-s", site.url("/status/404"))
    assert (r.status, r.out) == (0, "no such thing\n")


def test_ranges_and_resume(zarn, site, scripted, tmp_path):
    assert zarn("-s", "-r", "1-3", site.url("/index.txt")).out == "ell"
    part = tmp_path / "part"
    part.write_text("hel")
    r = zarn("-s", "-C", "-", "-o", part, site.url("/index.txt"))
    assert r.status == 0, r.err
    assert part.read_text() == "hello\n"
    scripted.on("/whole", [Send(response(200, b"0123456789"))])
    kept = tmp_path / "kept"
    kept.write_text("0123")
    r = zarn("-s", "-C", "4", "-o", kept, scripted.url + "/whole")
    assert r.status == 33
    assert kept.read_text() == "0123"  # not corrupted by a second copy


def test_time_condition(zarn, site):
    mtime = int((site.root_dir / "index.txt").stat().st_mtime)
    stamp = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(mtime))
    r = zarn("-s", "-f", "-z", stamp, "-w", "%{http_code}", site.url("/index.txt"))
    assert (r.status, r.out) == (0, "304")


def test_remote_time(zarn, site, tmp_path):
    out = tmp_path / "stamped"
    assert zarn("-s", "-R", "-o", out, site.url("/index.txt")).status == 0
    assert int(out.stat().st_mtime) == int((site.root_dir / "index.txt").stat().st_mtime)


def test_decoding(zarn, site):
    r = zarn("-s", "--compressed", "-D", "-", site.url("/text.txt"))
    assert "Content-Encoding: gzip" in r.out and r.out.endswith(TEXT)
    r = zarn("-s", "--compressed", "--raw", site.url("/text.txt"))
    assert b"\x1f\x8b" in r.stdout and len(r.stdout) < len(TEXT) / 2  # gzip, chunk framing kept
    assert zarn("-s", site.url("/text.txt")).out == TEXT


def test_transfer_encoding_decoded(zarn, scripted):
    packed = gzip.compress(b"tiny body")
    chunked = f"{len(packed):x}\r\n".encode() + packed + b"\r\n0\r\n\r\n"
    scripted.on("/te", [Send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                             + chunked)])
    r = zarn("-s", "--tr-encoding", scripted.url + "/te")
    assert (r.status, r.out) == (0, "tiny body")
    assert "TE: gzip" in scripted.requests[-1].raw.decode()
    r = zarn("-s", "--raw", scripted.url + "/te")
    assert r.stdout == chunked


@pytest.mark.parametrize("path, steps, code, message", [
    ("/partial", [Send(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), Close()], 18,
     "7 bytes remaining"),
    ("/empty", [Close()], 52, "Empty reply from server"),
    ("/ssh", [Send(b"SSH-2.0-x\r\n\r\n"), Close()], 8, ""),
    ("/flood", [Send(b"HTTP/1.1 200 OK\r\n" + b"X-Big: " + b"a" * 200000 + b"\r\n\r\n")], 90, ""),
    ("/badchunk", [Send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n")], 91, ""),
    ("/reset", [Send(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab"), Sleep(0.2), Reset()],
     56, ""),
    ("/badgzip", [Send(response(200, b"garbage!", {"Content-Encoding": "gzip"}))], 61, ""),
])
def test_broken_replies(zarn, scripted, path, steps, code, message):
    scripted.on(path, steps)
    r = zarn("-s", "-S", "--compressed", scripted.url + path)
    assert r.status == code, r.err
    assert f"zarn: ({code}) " in r.err and message in r.err


def test_ignore_content_length(zarn, scripted):
    scripted.on("/lying", [Send(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nall of it"), Close()])
    assert zarn("-s", "--ignore-content-length", scripted.url + "/lying").out == "all of it"
    assert zarn("-s", scripted.url + "/lying").out == "all"


def test_time_limits(zarn, scripted):
    started = time.monotonic()
    r = zarn("-s", "-S", "-m", "0.5", scripted.url + "/drip?n=100&pause=0.1")
    assert r.status == 28 and "timed out" in r.err
    assert time.monotonic() - started < 5
    r = zarn("-s", "-S", "-Y", "1000", "-y", "1", scripted.url + "/drip?n=100&pause=0.1")
    assert r.status == 28 and "too slow" in r.err


def test_rate_and_size_limits(zarn, site):
    r = zarn("-s", "--limit-rate", "200k", site.url("/text.txt"))
    assert (r.status, r.out) == (0, TEXT)
    r = zarn("-s", "-S", "--max-filesize", "100", site.url("/text.txt"))
    assert r.status == 63 and r.out == ""


def test_name_resolution_and_addresses(zarn, site):
    port = closed_port()
    r = zarn("-s", "--resolve", f"zarn.invalid:{site.port}:127.0.0.1",
             f"http://zarn.invalid:{site.port}/index.txt")
    assert (r.status, r.out) == (0, "hello\n")
    r = zarn("-s", "--resolve", f"xn--bcher-kva.test:{site.port}:127.0.0.1",
             f"http://bücher.test:{site.port}/index.txt")
    assert (r.status, r.out) == (0, "hello\n")  # the international name went out as punycode
    r = zarn("-s", "-S", "--dns-servers", f"127.0.0.1:{port}", f"http://zarn.invalid:{site.port}/")
    assert r.status == 6 and "zarn.invalid" in r.err
    r = zarn("-s", "-4", "--interface", "127.0.0.1", "--local-port", f"{port}-{port + 30}",
             "-w", "%{local_ip} %{local_port}", "-o", "/dev/null", site.url("/index.txt"))
    ip, local = r.out.split()
    assert r.status == 0 and ip == "127.0.0.1" and port <= int(local) <= port + 30
    r = zarn("-s", "-S", "-6", site.url("/"))
    assert r.status != 0
    r = zarn("-s", "-S", f"http://127.0.0.1:{port}/")
    assert r.status == 7
    assert f"127.0.0.1" in r.err and str(port) in r.err and "refused" in r.err


def test_verbose_trace(zarn, site):
    r = zarn("-s", "-v", site.url("/index.txt"), site.url("/index.txt"))
    assert "> GET /index.txt HTTP/1.1" in r.err and "< HTTP/1.1 200 OK" in r.err
    assert "Connected to 127.0.0.1" in r.err and "Reusing" in r.err


def test_retry_after_503(zarn, scripted, tmp_path):
    scripted.on("/flaky", [Send(response(503, b"busy"))], [Send(response(200, b"fine"))])
    out = tmp_path / "flaky"
    r = zarn("-s", "--retry", "2", "--retry-delay", "1", "-o", out, scripted.url + "/flaky")
    assert r.status == 0
    assert out.read_text() == "fine"


def test_http10_requests(zarn, scripted):
    r = zarn("-s", "-0", "-d", "x=1", scripted.url + "/echo")
    assert r.status == 0, r.err
    assert r.out.startswith("POST /echo HTTP/1.0\r\n") and "Content-Length: 3" in r.out


def test_expect_waits_only_briefly(zarn, scripted, tmp_path):
    # This path never says 100 Continue: the body goes out after a short wait.
    big = tmp_path / "big"
    big.write_bytes(b"z" * (2 * 1024 * 1024))
    r = zarn("-s", "-T", big, "-w", "%{http_code}", "-o", "/dev/null",
             scripted.url + "/no-continue")
    assert (r.status, r.out) == (0, "404")
    request = scripted.requests[-1]
    assert request.header("Expect") == "100-continue" and len(request.body) == 2 * 1024 * 1024
