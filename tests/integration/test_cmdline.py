"""The command line and configuration files, seen from outside: failure
reports, the default configuration file and hidden passwords."""

import os
import subprocess
import time

import pytest

from conftest import ZARN_BIN

HINT = "zarn: try 'zarn --help' or 'zarn --manual' for more information\n"
METALINK_WARNING = "Warning: --metalink option is ignored because the binary is built"


@pytest.mark.parametrize(
    "args, line",
    [
        (["--bogus"], "zarn: option --bogus: is unknown\n"),
        (["--ver"], "zarn: option --ver: is ambiguous\n"),
        (["http://127.0.0.1:9/", "-o"], "zarn: option -o: requires parameter\n"),
        (["--retry", "many"], "zarn: option --retry: expected a proper numerical parameter\n"),
        (["-C", "-3"], "zarn: option -C: expected a positive numerical parameter\n"),
        (["--local-port", "9-1"], "zarn: option --local-port: is badly used here\n"),
        (["-sS", "--no-verb"], "zarn: option --no-verb: is unknown\n"),
    ],
)
def test_bad_option_prints_two_lines_and_exits_2(zarn, args, line):
    result = zarn(*args)
    assert result.status == 2
    expected = line + HINT
    if args[0] == "--local-port":
        expected = "Warning: bad range input\n" + expected
    assert result.err == expected
    assert result.out == ""


def test_help_stops_before_a_later_bad_option(zarn):
    result = zarn("--help", "--bogus")
    assert result.status == 0
    assert "option --bogus" not in result.err


def test_default_file_is_read_unless_q_comes_first(zarn, home):
    rc = home / ".zarnrc"
    rc.write_text("# options for every run\nmetalink\nbogus-word here\n")
    read = zarn("--version")
    assert read.status == 0
    assert METALINK_WARNING in read.err
    assert f"{rc}:3: warning: 'bogus-word' is unknown" in read.err.replace("\nWarning: ", "")

    skipped = zarn("-q", "--version")
    assert skipped.status == 0
    assert skipped.err == ""

    # -q anywhere else does not stop the default file.
    later = zarn("--version", "-q")
    assert METALINK_WARNING in later.err


def test_zarn_home_wins_over_home(zarn, tmp_path):
    other = tmp_path / "zh"
    other.mkdir()
    (other / ".zarnrc").write_text("metalink\n")
    result = zarn("--version", env={"ZARN_HOME": str(other)})
    assert METALINK_WARNING in result.err


def test_config_from_standard_input_names_stdin(zarn):
    result = zarn("-K", "-", "--version", input=b"retry soon\n")
    assert result.status == 0
    assert result.err == "Warning: <stdin>:1: warning: 'retry' expected a proper numerical parameter\n"


def test_missing_config_file_is_a_warning(zarn, tmp_path):
    missing = tmp_path / "absent.rc"
    result = zarn("-K", str(missing), "--version")
    assert result.status == 0
    assert "error trying read config from the" in result.err


def test_password_is_blanked_in_the_process_arguments(home, tmp_path):
    # -K - keeps the process waiting on standard input after -u was applied,
    # so its argument list can be read while it runs.
    env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    if "ZARN_LIB_DIR" in os.environ:
        env["LD_LIBRARY_PATH"] = os.environ["ZARN_LIB_DIR"]
    proc = subprocess.Popen(
        [ZARN_BIN, "-u", "me:s3cret", "--pass", "phrase9", "-K", "-", "--version"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
        cwd=str(tmp_path))
    try:
        cmdline = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
                cmdline = f.read()
            # Right after exec the list may still read empty.
            if b"-K" in cmdline and b"s3cret" not in cmdline and b"phrase9" not in cmdline:
                break
            time.sleep(0.05)
        assert b"s3cret" not in cmdline
        assert b"phrase9" not in cmdline
        assert b"-K" in cmdline
        proc.communicate(input=b"", timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0


def test_default_file_options_reach_the_request(zarn, home, scripted):
    (home / ".zarnrc").write_text('user-agent = "agent from rc"\nheader = "X-From-Rc: yes"\n')
    result = zarn(scripted.url + "/echo")
    assert result.status == 0, result.err
    sent = scripted.requests[-1]
    assert sent.header("User-Agent") == "agent from rc"
    assert sent.header("X-From-Rc") == "yes"

    ignored = zarn("-q", scripted.url + "/echo")
    assert ignored.status == 0, ignored.err
    assert scripted.requests[-1].header("User-Agent").startswith("zarn/")
