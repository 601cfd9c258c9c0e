"""Uploads with -T: from a file (its name added to a directory URL), from
a named pipe of unknown size, and from standard input."""

import os
import threading

from servers.scripted_server import Send, response


def echo_body(req):
    return [Send(response(200, b"got:" + req.body))]


def test_upload_file_to_directory_url(zarn, scripted, tmp_path):
    scripted.on("/dir/data%20file.txt", echo_body)
    (tmp_path / "data file.txt").write_bytes(b"abc" * 1000)
    r = zarn("-s", "-T", "data file.txt", scripted.url + "/dir/")
    assert r.status == 0, r.err
    assert r.out == "got:" + "abc" * 1000
    req = scripted.requests[-1]
    assert req.method == "PUT"
    assert req.target == "/dir/data%20file.txt"
    assert req.header("Content-Length") == "3000"


def test_upload_to_url_without_path_gets_slash_and_name(zarn, scripted, tmp_path):
    scripted.on("/n.bin", echo_body)
    (tmp_path / "n.bin").write_bytes(b"12")
    r = zarn("-s", "-T", "n.bin", scripted.url)
    assert r.out == "got:12"


def test_upload_pattern_sends_each_file(zarn, scripted, tmp_path):
    for name in ("u1", "u2"):
        (tmp_path / name).write_text(name)
        scripted.on("/up/" + name, echo_body)
    r = zarn("-s", "-T", "u[1-2]", scripted.url + "/up/")
    assert r.out == "got:u1got:u2"


def test_missing_upload_file(zarn, scripted):
    r = zarn("-T", "nope", scripted.url + "/up/")
    assert r.status == 26
    assert r.err.startswith("zarn: Can't open 'nope'!\n")


def test_upload_from_named_pipe_has_no_size(zarn, scripted, tmp_path):
    scripted.on("/pipe", echo_body)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def writer():
        with open(fifo, "wb") as f:
            f.write(b"through a pipe")

    t = threading.Thread(target=writer)
    t.start()
    r = zarn("-s", "-T", str(fifo), scripted.url + "/pipe")
    t.join(timeout=10)
    assert r.out == "got:through a pipe"
    req = scripted.requests[-1]
    assert req.header("Content-Length") is None
    assert "chunked" in (req.header("Transfer-Encoding") or "")


def test_upload_from_standard_input(zarn, scripted):
    scripted.on("/in", echo_body)
    for name in ("-", "."):
        r = zarn("-s", "-T", name, scripted.url + "/in", input=b"from stdin " + name.encode())
        assert r.status == 0, r.err
        assert r.out == "got:from stdin " + name
