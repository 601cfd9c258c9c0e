"""Local inputs that are not what they seem: a directory to upload, a shared
standard input, a broken netrc file, files whose size says nothing."""

import fcntl
import os
import subprocess

import pytest

from conftest import ZARN_BIN
from servers.ports import free_port
from servers.scripted_server import Send, response


def test_uploading_a_directory_is_refused_before_sending(zarn, scripted, tmp_path):
    scripted.on("/up", [Send(response(200, b"ok"))])
    r = zarn("-sS", "-T", tmp_path, f"{scripted.url}/up")
    assert r.status == 26
    assert f"Can't upload '{tmp_path}': Is a directory" in r.err
    assert scripted.requests == []


def test_upload_from_dot_gives_standard_input_back_as_it_was(scripted):
    scripted.on("/up", [Send(response(200, b"ok"))])
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, b"piped body")
        os.close(write_end)
        write_end = -1
        proc = subprocess.run([ZARN_BIN, "-sS", "-T", ".", f"{scripted.url}/up"], stdin=read_end,
                              capture_output=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert scripted.requests[0].body == b"piped body"
        # The pipe is shared with whoever started the tool.
        assert not fcntl.fcntl(read_end, fcntl.F_GETFL) & os.O_NONBLOCK
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)


@pytest.mark.parametrize("scheme", ["http", "ftp", "pop3", "imap", "smtp"])
def test_malformed_netrc_file_is_a_read_error_not_a_denied_login(zarn, tmp_path, scheme):
    netrc = tmp_path / "netrc"
    netrc.write_text("machine\n")
    # The login is settled before connecting: nothing needs to listen there.
    r = zarn("-sS", "--netrc-file", netrc, f"{scheme}://127.0.0.1:{free_port()}/n")
    assert r.status == 26, r.err
    assert f"The netrc file {netrc} is malformed" in r.err


def test_file_urls_read_to_the_end_whatever_the_size_says(zarn):
    # /proc files report a size of 0.
    r = zarn("-sS", "file:///proc/self/status")
    assert r.status == 0, r.err
    assert r.out.startswith("Name:") and "Pid:" in r.out
    # A range still reads exactly its bytes.
    r = zarn("-sS", "-r", "0-4", "file:///proc/self/status")
    assert r.out == "Name:"
