"""Every output the tool writes besides the body: a write, open or close
that fails is a non-zero exit status and a message that names the file and
the system's reason, never a silent success."""

import os
import stat
import subprocess

import pytest

from conftest import ZARN_BIN
from servers.scripted_server import Send, response

FULL = "/dev/full"  # every write fails with ENOSPC


@pytest.fixture
def site(scripted):
    scripted.on("/page", lambda req: [Send(response(200, b"hello\n", {"Set-Cookie": "id=1; Path=/"}))])
    return scripted.url + "/page"


@pytest.mark.parametrize(
    "option, what",
    [
        (["-D", FULL], "header dump"),
        (["-c", FULL], "cookie jar"),
        (["--trace", FULL], "trace file"),
        (["--trace-ascii", FULL], "trace file"),
        (["--libzarn", FULL], "libzarn code"),
        (["--stderr", FULL, "-v"], "error file"),
    ],
)
def test_full_disk_on_a_secondary_output_fails_the_run(zarn, site, option, what):
    r = zarn("-sS", "-o", "/dev/null", *option, site)
    assert r.status == 23, r.err
    assert what in r.err and FULL in r.err and "No space left on device" in r.err, r.err


@pytest.mark.parametrize("option", ["-D", "-c", "--trace", "--trace-ascii", "--libzarn", "--stderr"])
def test_output_that_cannot_be_opened_fails_the_run(zarn, site, tmp_path, option):
    missing = tmp_path / "no-such-dir" / "out"
    r = zarn("-sS", "-o", "/dev/null", option, missing, site)
    assert r.status != 0
    assert str(missing) in r.err and "No such file or directory" in r.err, r.err
    # The trace does not fall back to the error stream.
    assert "== Info" not in r.err and "=> Send header" not in r.err


def test_write_out_to_a_full_standard_output(site):
    with open(FULL, "wb") as full:
        proc = subprocess.run([ZARN_BIN, "-sS", "-o", "/dev/null", "-w", "%{http_code}\\n", site],
                              stdout=full, stderr=subprocess.PIPE, timeout=60)
    assert proc.returncode == 23
    assert b"standard output: No space left on device" in proc.stderr


def test_body_on_a_full_standard_output_names_the_reason(site):
    with open(FULL, "wb") as full:
        proc = subprocess.run([ZARN_BIN, "-sS", site], stdout=full, stderr=subprocess.PIPE,
                              timeout=60)
    assert proc.returncode == 23
    assert b"No space left on device" in proc.stderr


def test_a_jar_named_by_a_device_is_written_through_not_replaced(zarn, site):
    # Renaming a new file over the jar would replace the device itself.
    r = zarn("-s", "-o", "/dev/null", "-c", "/dev/null", site)
    assert r.status == 0, r.err
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    r = zarn("-s", "-o", "/dev/null", "-c", FULL, site)
    assert r.status == 23
    assert stat.S_ISCHR(os.stat(FULL).st_mode)
