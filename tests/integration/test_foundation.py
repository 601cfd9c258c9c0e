"""Process lifetime and FILE transfers through the built tool."""

import os
import subprocess

from conftest import ZARN_BIN, SOURCE_DIR

HINT = "zarn: try 'zarn --help' or 'zarn --manual' for more information\n"


def test_no_arguments_prints_only_the_hint(zarn):
    r = zarn()
    assert r.status == 2
    assert r.err == HINT
    assert r.out == ""


def test_default_config_with_a_url_is_transferred(zarn, home, tmp_path):
    source = tmp_path / "src.txt"
    source.write_text("from the config file\n")
    (home / ".zarnrc").write_text(f'url = "file://{source}"\n')
    r = zarn()
    assert r.status == 0, r.err
    assert r.out == "from the config file\n"


def test_closed_stdin_and_broken_pipe(tmp_path):
    # Descriptor 0 closed: a file opened by the tool must not become stdin.
    source = tmp_path / "big.bin"
    source.write_bytes(b"z" * (4 << 20))
    env = {"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"}
    if "ZARN_LIB_DIR" in os.environ:
        env["LD_LIBRARY_PATH"] = os.environ["ZARN_LIB_DIR"]
    out = tmp_path / "copy.bin"
    proc = subprocess.run([ZARN_BIN, "-s", "-o", str(out), f"file://{source}"], env=env,
                          stdin=subprocess.DEVNULL, close_fds=True, preexec_fn=lambda: os.close(0),
                          capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert out.read_bytes() == source.read_bytes()

    # A reader that goes away: the tool reports a write failure instead of dying.
    p = subprocess.Popen([ZARN_BIN, "-s", "-S", f"file://{source}"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.read(10)
    p.stdout.close()
    _, err = p.communicate(timeout=60)
    assert p.returncode == 23, err
    assert b"zarn: (23)" in err


def test_file_download_range_resume_and_head(zarn, tmp_path):
    source = tmp_path / "digits.txt"
    source.write_text("0123456789")
    url = f"file://{source}"
    cases = [
        (["-r", "2-4"], "234"),
        (["-r", "7-"], "789"),
        (["-r", "-3"], "789"),
    ]
    for args, expected in cases:
        r = zarn("-s", *args, url)
        assert (r.status, r.out) == (0, expected), (args, r.err)

    partial = tmp_path / "partial.txt"
    partial.write_text("0123")
    r = zarn("-s", "-C", "-", "-o", partial, url)
    assert r.status == 0, r.err
    assert partial.read_text() == "0123456789"

    r = zarn("-s", "-I", url)
    assert r.status == 0
    assert "Content-Length: 10\r\n" in r.out
    assert "Last-Modified: " in r.out


def test_file_upload_and_append(zarn, tmp_path):
    data = tmp_path / "data.txt"
    data.write_text("uploaded\n")
    target = tmp_path / "target.txt"
    r = zarn("-s", "-T", data, f"file://{target}")
    assert r.status == 0, r.err
    assert target.read_text() == "uploaded\n"
    r = zarn("-s", "-a", "-T", data, f"file://{target}")
    assert r.status == 0, r.err
    assert target.read_text() == "uploaded\nuploaded\n"
    # Upload from standard input.
    piped = tmp_path / "piped.txt"
    r = zarn("-s", "-T", "-", f"file://{piped}", input=b"from stdin")
    assert r.status == 0, r.err
    assert piped.read_bytes() == b"from stdin"


def test_file_errors(zarn, tmp_path):
    missing = tmp_path / "missing.txt"
    locked = tmp_path / "locked.txt"
    locked.write_text("secret")
    locked.chmod(0)
    cases = [
        (f"file://{missing}", 37, "No such file"),
        (f"file://{tmp_path}", 37, "directory"),
        (f"file://otherhost{missing}", None, "otherhost"),
    ]
    if os.geteuid() != 0:  # root reads anything
        cases.append((f"file://{locked}", 37, "ermission"))
    for url, code, text in cases:
        r = zarn("-s", "-S", url)
        assert r.status != 0, url
        if code is not None:
            assert r.status == code, (url, r.err)
        assert text in r.err, (url, r.err)
        assert r.err.startswith(f"zarn: ({r.status}) "), r.err


def test_quick_start_file_ships(zarn):
    r = zarn("-s", f"file://{SOURCE_DIR}/tests/data/hello.txt")
    assert r.status == 0
    assert r.out.startswith("Hello from zarn")
