"""Retries of transient failures: the warnings, the delays, discarding a
partial download, and which answers are never retried."""

import time

from servers.scripted_server import Send, Sleep, response

BUSY = Send(response(503, b"x" * 1000, reason="Busy"))
OK = Send(response(200, b"fine\n"))


def test_http_503_is_retried_and_partial_output_discarded(zarn, scripted, tmp_path):
    scripted.on("/flaky", [BUSY], [BUSY], [OK])
    started = time.monotonic()
    r = zarn("--retry", "3", "--retry-delay", "1", "-o", "out", scripted.url + "/flaky")
    elapsed = time.monotonic() - started
    assert r.status == 0, r.err
    assert (tmp_path / "out").read_bytes() == b"fine\n"
    assert r.err.count("Throwing away 1000 bytes\n") == 2
    # The warning is wrapped at 79 columns.
    assert ("Warning: Transient problem: HTTP error Will retry in 1 seconds. 3 retries \n"
            "Warning: left.\n" in r.err)
    assert "Will retry in 1 seconds. 2 retries \nWarning: left.\n" in r.err
    assert len(scripted.requests) == 3
    assert elapsed >= 2  # two waits of a second each


def test_retry_keeps_resumed_content(zarn, scripted, tmp_path):
    (tmp_path / "out").write_bytes(b"HEAD")
    scripted.on("/flaky", [BUSY], [Send(response(206, b"TAIL", {
        "Content-Range": "bytes 4-7/8"}, reason="Partial"))])
    r = zarn("-s", "--retry", "1", "--retry-delay", "1", "-C", "4", "-o", "out",
             scripted.url + "/flaky")
    assert r.status == 0
    assert (tmp_path / "out").read_bytes() == b"HEADTAIL"
    assert [req.header("Range") for req in scripted.requests] == ["bytes=4-", "bytes=4-"]


def test_fail_with_503_retries_and_reports_the_last_result(zarn, scripted):
    scripted.on("/down", [Send(response(503, b"", reason="Busy"))])
    r = zarn("-f", "--retry", "2", "--retry-delay", "1", scripted.url + "/down")
    assert r.status == 22
    assert r.err.count("Warning: Transient problem: HTTP error") == 2
    assert len(scripted.requests) == 3
    assert r.err.splitlines()[-1].startswith("zarn: (22) ")


def test_not_found_is_never_retried(zarn, scripted):
    for args in (["-f"], []):
        before = len(scripted.requests)
        r = zarn(*args, "--retry", "3", scripted.url + "/status/404")
        assert "Transient problem" not in r.err
        assert len(scripted.requests) == before + 1


def test_timeouts_are_retried_with_a_doubling_delay(zarn, scripted):
    scripted.on("/slow", [Sleep(3), OK])
    r = zarn("-m", "0.3", "--retry", "2", scripted.url + "/slow", timeout=30)
    assert r.status == 28
    assert "Transient problem: timeout Will retry in 1 seconds. 2 retries left.\n" in r.err
    assert "Transient problem: timeout Will retry in 2 seconds. 1 retries left.\n" in r.err


def test_retry_max_time_stops_further_attempts(zarn, scripted):
    scripted.on("/down", [Send(response(503, b"", reason="Busy"))])
    r = zarn("-s", "--retry", "100", "--retry-delay", "1", "--retry-max-time", "2",
             scripted.url + "/down", timeout=30)
    assert 2 <= len(scripted.requests) <= 4


def test_silent_hides_warnings_and_discard_notes(zarn, scripted, tmp_path):
    scripted.on("/flaky", [BUSY], [OK])
    r = zarn("-s", "--retry", "1", "--retry-delay", "1", "-o", "out", scripted.url + "/flaky")
    assert r.status == 0
    assert r.err == ""
