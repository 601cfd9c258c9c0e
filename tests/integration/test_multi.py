"""The multi interface from a C program (tests/multi_probe): many transfers
at once from one thread, in a perform/poll loop and from an event loop of
the program's own, against nginx."""

import os
import re
import resource
import subprocess
from pathlib import Path

import pytest

from servers.nginx import Nginx

PROBE = Path(os.environ.get("ZARN_BUILD_DIR", "build")) / "tests" / "multi_probe"


def sanitized() -> bool:
    """The sanitizer build's memory figures say nothing about the library's."""
    linked = subprocess.run(["ldd", str(PROBE)], capture_output=True, text=True).stdout
    return "libasan" in linked or "libtsan" in linked


def more_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(8192, hard), hard))


def probe(*args, timeout=120):
    return subprocess.run(["/usr/bin/time", "-f", "peak %M KB", str(PROBE), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout,
                          preexec_fn=more_descriptors)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("multi-root")
    (root / "small").mkdir()
    for i in range(1000):
        (root / "small" / f"{i}.txt").write_text(f"body of file {i}\n" * (1 + i % 7))
    for i in range(20):
        (root / f"blob{i}.bin").write_bytes(os.urandom(1000 + i * 37_000))
    (root / "big.bin").write_bytes(os.urandom(4 * 1024 * 1024))
    with Nginx(root, connections=4096) as server:
        yield root, server


def test_a_thousand_transfers_at_once_from_an_event_loop(tree, tmp_path):
    root, server = tree
    urls = [server.url(f"/small/{i}.txt") for i in range(1000)]
    done = probe("events", tmp_path, *urls)
    assert done.returncode == 0, done.stdout[-500:] + done.stderr[-500:]
    assert sorted(re.findall(r"^done (\d+) 0$", done.stdout, re.M), key=int) == \
        [str(i) for i in range(1000)]
    for i in range(1000):
        assert (tmp_path / str(i)).read_bytes() == (root / "small" / f"{i}.txt").read_bytes()
    # Many were in flight together, and all of them fit in little memory.
    assert int(re.search(r"most watched (\d+)", done.stdout).group(1)) > 50
    if not sanitized():
        assert int(re.search(r"peak (\d+) KB", done.stderr).group(1)) < 64 * 1024


def test_an_epoll_loop_hears_of_each_new_socket_under_a_reused_number(tree, tmp_path):
    # One transfer at a time, each on a new connection: every socket gets
    # the number of the one just closed, which epoll has forgotten.
    root, server = tree
    urls = [server.url(f"/small/{i}.txt") for i in range(20)]
    done = probe("epoll", tmp_path, *urls, timeout=90)
    assert done.returncode == 0, done.stdout[-500:] + done.stderr[-500:]
    for i in range(20):
        assert (tmp_path / str(i)).read_bytes() == (root / "small" / f"{i}.txt").read_bytes()
    # Each socket was watched from the start: no transfer waited for the
    # library's once-a-second timer to notice it.
    assert int(re.search(r"timeouts (\d+)", done.stdout).group(1)) < 10, done.stdout[-300:]


def test_perform_and_poll_loop_moves_every_byte(tree, tmp_path):
    root, server = tree
    names = [f"blob{i}.bin" for i in range(20)]
    done = probe("poll", tmp_path, *[server.url("/" + n) for n in names],
                 server.url("/missing-file"))
    assert done.returncode == 0, done.stdout + done.stderr
    for i, name in enumerate(names):
        assert (tmp_path / str(i)).read_bytes() == (root / name).read_bytes()
    assert "done 20 0" in done.stdout  # a 404 is a finished transfer too


def test_a_transfer_removed_midway_ends_and_the_others_go_on(tree):
    _, server = tree
    done = probe("remove", server.url("/big.bin"), server.url("/small/1.txt"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "removed 0" in done.stdout
    assert "done 1 0" in done.stdout
    assert "done 0" not in done.stdout  # no message for the removed one
    assert "alone 0" in done.stdout     # and it works on its own afterwards


def test_wakeup_from_another_thread_ends_a_long_poll():
    done = probe("wakeup")
    assert done.returncode == 0, done.stdout + done.stderr
