"""The shapes of -v, --trace, --trace-ascii and -# output."""

import re

from servers.scripted_server import Drip, Send, response


def test_verbose_prefixes(zarn, scripted):
    scripted.on("/v", [Send(response(200, b"body-bytes"))])
    r = zarn("-s", "-v", "-o", "/dev/null", scripted.url + "/v")
    lines = r.err.split("\n")
    assert "> GET /v HTTP/1.1\r" in lines
    assert "< HTTP/1.1 200 OK\r" in lines
    assert "{ [data not shown]" in lines
    assert any(line.startswith("* ") for line in lines)
    assert "body-bytes" not in r.err


def test_trace_hex_dump(zarn, scripted, tmp_path):
    scripted.on("/t", [Send(response(200, b"0123456789abcdefXYZ"))])
    r = zarn("-s", "--trace", "trace.txt", "-o", "/dev/null", scripted.url + "/t")
    assert r.status == 0
    text = (tmp_path / "trace.txt").read_text()
    assert "== Info: " in text
    assert re.search(r"^=> Send header, \d+ bytes \(0x[0-9a-f]+\)$", text, re.M)
    assert "<= Recv data, 19 bytes (0x13)\n" in text
    assert ("0000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0123456789abcdef\n"
            "0010: 58 59 5a" + " " * (13 * 3 + 1) + "XYZ\n") in text


def test_trace_ascii_to_stdout_with_time(zarn, scripted):
    scripted.on("/a", [Send(response(200, b"ok"))])
    r = zarn("-s", "--trace-ascii", "-", "--trace-time", "-o", "/dev/null", scripted.url + "/a")
    assert re.search(r"^\d\d:\d\d:\d\d\.\d{6} <= Recv header, 17 bytes \(0x11\)\n"
                     r"0000: HTTP/1.1 200 OK\n", r.out, re.M), r.out
    assert "\r" not in r.out


def test_progress_bar(zarn, scripted):
    scripted.on("/big", [Send(response(200, b"", {"Content-Length": "20000"})),
                         Drip(b"z" * 20000, 1000, 0.05)])
    r = zarn("-#", "-o", "/dev/null", scripted.url + "/big", env={"COLUMNS": "40"})
    assert r.status == 0
    assert "% Total" not in r.err
    assert r.err.endswith("%\n")
    drawings = r.err[:-1].split("\r")[1:]
    assert drawings
    for drawing in drawings:
        # 33 columns of bar, a blank and the percentage.
        assert re.fullmatch(r"#{0,33} {0,33} [ \d]{2}\d\.\d%", drawing), drawing
        assert len(drawing) == 40
