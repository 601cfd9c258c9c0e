"""file:// transfers through the built tool."""

import os

import pytest


@pytest.fixture
def sample(tmp_path):
    path = tmp_path / "sample.bin"
    path.write_bytes(bytes(range(256)) * 4096)  # 1 MiB, every byte value
    return path


def test_download_to_stdout_and_to_file(zarn, sample, tmp_path):
    result = zarn("-s", f"file://{sample}")
    assert result.status == 0
    assert result.stdout == sample.read_bytes()

    out = tmp_path / "copy.bin"
    result = zarn("-s", "-o", out, f"file://localhost{sample}")
    assert result.status == 0
    assert out.read_bytes() == sample.read_bytes()


def test_percent_encoded_name(zarn, tmp_path):
    (tmp_path / "two words.txt").write_bytes(b"spaced\n")
    result = zarn("-s", f"file://{tmp_path}/two%20words.txt")
    assert (result.status, result.stdout) == (0, b"spaced\n")


@pytest.mark.parametrize(
    "url, status, message",
    [
        ("file://{dir}/missing", 37, "Couldn't open file {dir}/missing: No such file or directory"),
        ("file://{dir}", 37, "Is a directory"),
        ("file://otherhost{dir}/x", 3, "otherhost"),
        ("nosuch://host/", 1, 'Protocol "nosuch" not supported or disabled in libzarn'),
    ],
)
def test_failures_report_code_and_reason(zarn, tmp_path, url, status, message):
    result = zarn("-sS", url.format(dir=tmp_path))
    assert result.status == status
    assert result.stdout == b""
    assert message.format(dir=tmp_path) in result.err


def test_head_shows_size_and_date(zarn, sample):
    os.utime(sample, (1000000000, 1000000000))
    result = zarn("-s", "-I", f"file://{sample}")
    assert result.status == 0
    assert result.out == (
        "Content-Length: 1048576\r\n"
        "Accept-ranges: bytes\r\n"
        "Last-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n"
    )


def test_upload_from_stdin_replaces_target(zarn, tmp_path):
    target = tmp_path / "target.txt"
    target.write_bytes(b"old content that is longer\n")
    result = zarn("-s", "-T", "-", f"file://{target}", input=b"new\n")
    assert result.status == 0
    assert target.read_bytes() == b"new\n"


def test_meter_appears_only_for_a_transfer(zarn, sample, tmp_path):
    shown = zarn("-o", tmp_path / "out.bin", f"file://{sample}")
    assert shown.status == 0
    assert "% Total" in shown.err and "1024k" in shown.err
    failed = zarn("-o", tmp_path / "none.bin", f"file://{tmp_path}/missing")
    assert failed.status == 37
    assert "% Total" not in failed.err
