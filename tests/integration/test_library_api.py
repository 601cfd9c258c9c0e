"""The C programs in tests/capi, built against libzarn, run against nginx on
loopback: each checks its own results and exits with the number of failed
checks, printing each one."""

import os
import subprocess
from pathlib import Path

import pytest

from servers.nginx import Nginx

CAPI_DIR = Path(os.environ.get("ZARN_CAPI_DIR", ""))
BODY = b"".join(b"row %d\n" % i for i in range(3000))


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("site")
    (root / "body.bin").write_bytes(BODY)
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
