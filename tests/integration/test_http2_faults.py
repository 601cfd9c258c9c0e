"""Many transfers over shared HTTP/2 connections (-Z with prior knowledge)
when the server declines, resets or drops some of their streams: every
other transfer still gets its own body, whole, and nothing hangs."""

import pytest

from servers.h2_server import ANSWER, DROP, GOAWAY, RESET, H2Server, body_of

URLS = 30


@pytest.fixture
def h2(request):
    with H2Server(request.param) as server:
        yield server


def run_parallel(zarn, server, tmp_path, paths, *extra):
    args = ["-Z", "--parallel-max", "50", "--http2-prior-knowledge", "-sS", "-m", "30", *extra]
    for i, path in enumerate(paths):
        args += ["-o", f"got{i}", server.url + path]
    return zarn(*args, cwd=tmp_path)


def bodies_match(tmp_path, paths, skip=()):
    return all((tmp_path / f"got{i}").read_bytes() == body_of(path)
               for i, path in enumerate(paths) if path not in skip)


def three_per_connection(number, index, path):
    return GOAWAY if index == 2 else ANSWER


def drop_the_first_after_three(number, index, path):
    return DROP if number == 1 and index == 3 else ANSWER


@pytest.mark.parametrize("h2, fewest, most", [
    # Three a connection, and the declined ones go on together.
    (three_per_connection, URLS // 3, URLS // 3 + 5),
    # What the dead connection left unanswered goes again.
    (drop_the_first_after_three, 2, URLS),
], indirect=["h2"], ids=["goaway", "dropped"])
def test_requests_a_server_did_not_answer_go_again(zarn, h2, fewest, most, tmp_path):
    paths = [f"/f{i}" for i in range(URLS)]
    r = run_parallel(zarn, h2, tmp_path, paths)
    assert r.status == 0, r.err
    assert bodies_match(tmp_path, paths)
    answered = [path for _, _, path, action in h2.log if action in (ANSWER, GOAWAY)]
    assert sorted(answered) == sorted(paths)  # each answered once
    assert fewest <= h2.connections <= most, h2.connections


def reset_one(number, index, path):
    return RESET if path == "/broken" else ANSWER


@pytest.mark.parametrize("h2", [reset_one], indirect=True)
def test_a_reset_stream_fails_its_transfer_alone(zarn, h2, tmp_path):
    paths = [f"/f{i}" for i in range(10)]
    paths.insert(4, "/broken")
    r = run_parallel(zarn, h2, tmp_path, paths, "-w", "%{http_code} %{url_effective}\\n")
    assert r.status == 16, r.err
    assert "reset by the server" in r.err
    assert bodies_match(tmp_path, paths, skip={"/broken"})
    assert h2.connections == 1
    assert sorted(r.out.split("\n")[:-1]) == sorted(
        [f"000 {h2.url}/broken"] + [f"200 {h2.url}{p}" for p in paths if p != "/broken"])
