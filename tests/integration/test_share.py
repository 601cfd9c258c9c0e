"""Share objects from a threaded C program (tests/share_probe): four threads
use one share object at once for cookies, name look-ups, TLS sessions and
connections, against nginx on loopback. The same tests run in the thread
sanitizer build (scripts/tsan.sh), where any data race fails the probe."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from servers.nginx import Nginx
from servers.nginx_tls import TlsNginx

PROBE = Path(os.environ.get("ZARN_BUILD_DIR", "build")) / "tests" / "share_probe"
TSAN_OPTIONS = ("halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions="
                + str(Path(__file__).with_name("openssl_tsan.supp")))

COOKIE_LOCATIONS = """
        location = /set { add_header Set-Cookie "$arg_name=v; Path=/"; return 200 "set\\n"; }
        location = /cookies { default_type text/plain; return 200 "$http_cookie\\n"; }
"""


def probe(*args, timeout=300):
    env = dict(os.environ)
    # A race the thread sanitizer finds ends the probe with its own status.
    env.setdefault("TSAN_OPTIONS", TSAN_OPTIONS)
    done = subprocess.run([str(PROBE), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    assert "WARNING: ThreadSanitizer" not in done.stderr, done.stderr[-4000:]
    return done.stdout


@pytest.fixture(scope="module")
def web(tmp_path_factory):
    root = tmp_path_factory.mktemp("share-root")
    (root / "index.txt").write_text("shared\n")
    with Nginx(root, extra=COOKIE_LOCATIONS) as server:
        yield server


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    with TlsNginx(tmp_path_factory.mktemp("share-tls")) as server:
        yield server


def test_codes_of_the_share_functions():
    out = probe("api")
    assert "api ok" in out
    texts = re.findall(r"^strerror \d+ (.*)$", out, re.M)
    assert len(set(texts)) == len(texts)  # every code its own text


def test_four_threads_set_and_read_cookies_through_one_store(web, tmp_path):
    jar = tmp_path / "jar.txt"
    out = probe("cookies", web.url(""), jar)
    sent, locks, unlocks = map(int, re.search(r"cookies sent (\d+) locks (\d+) unlocks (\d+)",
                                              out).groups())
    assert sent == 100  # every thread's 25 cookies, sent by a handle of its own
    assert locks == unlocks and locks >= 200  # the caller's lock functions framed each use
    names = {line.split("\t")[5] for line in jar.read_text().splitlines()
             if line and not line.startswith("#")}
    assert names == {f"c{t}_{i}" for t in range(4) for i in range(25)}


def test_answers_one_handle_got_serve_the_threads(web):
    # The name exists only in the first handle's fixed entries; the threads
    # reach it through the shared cache, and look up localhost meanwhile.
    url = f"http://zarn-share.invalid:{web.port}/index.txt"
    out = probe("dns", url, web.port)
    assert "dns ok 200 of 200" in out


def test_threads_resume_each_others_tls_sessions(tls):
    out = probe("tls", tls.url("h1", "/reused", host="127.0.0.1"), tls.pki.ca)
    assert "first ." in out  # nothing to resume yet
    assert "tls resumed 40 of 40 failed 0" in out


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_connections_pass_between_threads(web, tls, scheme):
    if scheme == "http":
        out = probe("connections", web.url("/index.txt"))
    else:
        out = probe("connections", tls.url("h1", "/index.html", host="127.0.0.1"), tls.pki.ca)
    # The first thread connects; each later one takes the connection left.
    assert "handoff 1 0 0 0" in out
    new, failed = map(int, re.search(r"concurrent new (\d+) failed (\d+)", out).groups())
    assert failed == 0
    assert new <= 4  # never more than the transfers in flight at once


def test_a_multi_leaves_its_connections_to_the_share(web):
    out = probe("multi", web.url("/index.txt"))
    ok, in_multi, after, failed = map(
        int, re.search(r"multi ok (\d+) new (\d+) then thread new (\d+) failed (\d+)", out).groups())
    assert ok == 8 and failed == 0
    assert 1 <= in_multi <= 8
    assert after == 0  # the thread reused what the multi's transfers left
