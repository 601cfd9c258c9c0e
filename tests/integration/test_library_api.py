"""The C programs in tests/capi, built against libzarn, run against nginx on
loopback: each checks its own results and exits with the number of failed
checks, printing each one."""

import os
import subprocess
from pathlib import Path

import pytest

from servers.auth_proxy_servers import Tinyproxy
from servers.nginx import Nginx
from servers.nginx_tls import TlsNginx

CAPI_DIR = Path(os.environ.get("ZARN_CAPI_DIR", ""))
BODY = b"".join(b"row %d\n" % i for i in range(3000))
BIG = bytes(range(256)) * 2048  # 512 KiB: many callback calls


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("site")
    (root / "body.bin").write_bytes(BODY)
    (root / "big.bin").write_bytes(BIG)
    (root / "dav").mkdir()
    os.chmod(root / "dav", 0o777)  # nginx's workers write uploads here
    # Answers with the Cookie header the request carried.
    extra = 'location = /cookies { default_type text/plain; return 200 "[$http_cookie]"; }'
    with Nginx(root, extra=extra) as server:
        server.root_dir = root
        yield server


def run_program(name, *args):
    program = CAPI_DIR / name
    if not program.exists():
        pytest.skip(f"{program} not built")
    proc = subprocess.run([str(program), *map(str, args)], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc


def test_cookie_list_commands_act_on_the_store(site, tmp_path):
    run_program("capi_cookies", site.url("/cookies"), tmp_path / "jar.txt")


def test_64_bit_items_and_crlf_upload(site):
    run_program("capi_transfer", site.url("/body.bin"), len(BODY), site.url("/dav/crlf.txt"))
    assert (site.root_dir / "dav" / "crlf.txt").read_bytes() == b"a\r\nb\r\n"


def test_cleanup_reset_setopt_perform_from_callbacks_and_pause_from_a_thread(site):
    run_program("capi_misuse", site.url("/big.bin"), len(BIG))


def test_exception_from_a_callback_is_caught_and_the_handle_stays_usable(site):
    run_program("capi_exception", site.url("/body.bin"))


def test_connect_only_then_send_and_receive(site):
    run_program("capi_connect_only", site.url("/"), "-", "/body.bin", "row 2999")


def test_connect_only_tunnels_through_an_http_proxy(site, tmp_path):
    with Tinyproxy(tmp_path) as proxy:
        run_program("capi_connect_only", site.url("/"), "-", "/body.bin", "row 2999",
                    f"http://{proxy.address}")
        assert f"CONNECT 127.0.0.1:{site.port}" in proxy.log()


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    with TlsNginx(tmp_path_factory.mktemp("tls")) as server:
        yield server


def test_connect_only_over_tls(tls):
    body = (tls.docroot / "index.html").read_text()
    run_program("capi_connect_only", tls.url("h1", "/"), tls.pki.ca, "/index.html",
                body.strip().splitlines()[0])


def test_handle_in_a_multi_cleaned_up_from_its_callback_is_freed(site):
    run_program("capi_multi_cleanup", site.url("/big.bin"), len(BIG))


def test_multi_survives_handles_cleaned_up_in_it_and_calls_from_its_callbacks(site):
    run_program("capi_multi_misuse", site.url("/big.bin"), len(BIG), site.url("/body.bin"))
