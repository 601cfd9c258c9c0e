"""Cookie files and jars: standard input and output, session cookies,
Set-Cookie header lines as a cookie file, and a jar that cannot be written."""

import os
import resource
import signal
import subprocess

from conftest import ZARN_BIN
from servers.scripted_server import Send, response

FAR_FUTURE = 4102444800  # 2100-01-01


def netscape_line(name, value, expires=0, domain="127.0.0.1", path="/"):
    return f"{domain}\tFALSE\t{path}\tFALSE\t{expires}\t{name}\t{value}\n"


def test_cookie_file_from_standard_input(zarn, scripted):
    scripted.on("/c", [Send(response(200, b"ok"))])
    r = zarn("-s", "-S", "-b", "-", f"{scripted.url}/c",
             input=netscape_line("piped", "yes").encode())
    assert r.out == "ok", r.err
    assert scripted.requests[0].header("Cookie") == "piped=yes"


def test_jar_to_standard_output_after_the_body(zarn, scripted):
    scripted.on("/set", [Send(response(200, b"BODY\n", {"Set-Cookie": "k=v; Path=/"}))])
    r = zarn("-s", "-S", "-c", "-", f"{scripted.url}/set")
    assert r.status == 0, r.err
    body, _, jar = r.out.partition("# Netscape HTTP Cookie File\n")
    assert body == "BODY\n"
    assert jar.endswith(netscape_line("k", "v"))


def test_junk_session_cookies_keeps_persistent_ones(zarn, scripted, tmp_path):
    scripted.on("/c", [Send(response(200, b"ok"))])
    cookies = tmp_path / "cookies.txt"
    cookies.write_text(netscape_line("session", "1") + netscape_line("kept", "2", FAR_FUTURE))
    zarn("-s", "-b", cookies, f"{scripted.url}/c")
    assert sorted(scripted.requests[-1].header("Cookie").split("; ")) == ["kept=2", "session=1"]
    zarn("-s", "-b", cookies, "-j", f"{scripted.url}/c")
    assert scripted.requests[-1].header("Cookie") == "kept=2"


def test_cookie_file_of_set_cookie_lines(zarn, scripted, tmp_path):
    scripted.on("/c", [Send(response(200, b"ok"))])
    cookies = tmp_path / "headers.txt"
    cookies.write_text("Set-Cookie: first=a; Domain=localhost; Path=/\r\n"
                       "set-cookie: second=b; domain=localhost\n"
                       "Set-Cookie: elsewhere=c; Domain=other.test\n")
    url = f"http://localhost:{scripted.port}/c"
    r = zarn("-s", "-S", "-b", cookies, url)
    assert r.out == "ok", r.err
    assert scripted.requests[0].header("Cookie") == "first=a; second=b"


def test_unwritable_jar_is_reported_and_the_old_jar_kept(zarn, scripted, tmp_path):
    scripted.on("/set", [Send(response(200, b"ok", {"Set-Cookie": "fresh=1"}))])
    r = zarn("-sS", "-c", tmp_path / "missing-dir" / "jar.txt", f"{scripted.url}/set")
    assert r.status == 23
    assert "cannot write cookie jar" in r.err and "No such file or directory" in r.err

    # A file size limit makes the write fail halfway: the jar in place must
    # still be the old one, whole.
    jar = tmp_path / "jar.txt"
    old = "# Netscape HTTP Cookie File\n" + netscape_line("old", "1", FAR_FUTURE)
    jar.write_text(old)

    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))

    env = {"HOME": str(tmp_path), "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    proc = subprocess.run([ZARN_BIN, "-sS", "-b", jar, "-c", jar,
                           f"{scripted.url}/set"], capture_output=True, env=env,
                          preexec_fn=limit_file_size, timeout=60)
    assert proc.returncode == 23
    assert b"cannot write cookie jar" in proc.stderr
    assert jar.read_text() == old
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("jar.txt.")] == []
