"""FTP through the tool against vsftpd on loopback: downloads, listings,
uploads, resume, ranges, active and passive data connections, directory
methods, quote commands, file times and connection reuse. Files are
checked byte for byte."""

import os
import re
import time

import pytest

from servers.auth_proxy_servers import Microsocks, Tinyproxy
from servers.vsftpd import Vsftpd

BLOB = bytes(range(256)) * 1024 + b"tail"   # 256 KiB + 4, every byte value


@pytest.fixture(scope="module")
def ftpd(tmp_path_factory):
    with Vsftpd(tmp_path_factory.mktemp("vsftpd")) as server:
        root = server.anon_root
        (root / "blob.bin").write_bytes(BLOB)
        (root / "hello.txt").write_bytes(b"hello\n")
        (root / "sub").mkdir()
        (root / "sub" / "deep").mkdir()
        (root / "sub" / "deep" / "f.txt").write_bytes(b"deep file\n")
        (root / "sub" / "space name.txt").write_bytes(b"spaced\n")
        old = root / "old.txt"
        old.write_bytes(b"old\n")
        os.utime(old, (1_000_000_000, 1_000_000_000))  # 2001-09-09 01:46:40 UTC
        yield server


@pytest.fixture
def home_dir(ftpd):
    """The local account's home, emptied before each test."""
    for entry in ftpd.home.iterdir():
        if entry.is_dir():
            import shutil
            shutil.rmtree(entry)
        else:
            entry.unlink()
    return ftpd.home


def test_anonymous_download_byte_for_byte(zarn, ftpd, tmp_path):
    r = zarn("-s", "-o", tmp_path / "out.bin", ftpd.url("/blob.bin"))
    assert r.status == 0, r.err
    assert (tmp_path / "out.bin").read_bytes() == BLOB


def test_verbose_shows_the_dialogue_and_hides_the_password(zarn, ftpd, home_dir):
    ftpd.account.put("hello.txt", b"hello\n")
    r = zarn("-v", "-s", "-o", "/dev/null", ftpd.url("/hello.txt", user=True))
    assert r.status == 0, r.err
    for line in ["> USER " + ftpd.user, "> PASS ****", "< 230 ", "> PWD", "> TYPE I", "> SIZE hello.txt",
                 "> EPSV", "> RETR hello.txt", "< 226 "]:
        assert line in r.err
    assert ftpd.password not in r.err


def test_anonymous_login_sends_an_email_like_password(zarn, ftpd):
    r = zarn("-v", "-s", "-o", "/dev/null", ftpd.url("/hello.txt"))
    assert r.status == 0
    assert "> USER anonymous" in r.err


def test_wrong_password_is_login_denied_with_the_server_words(zarn, ftpd):
    r = zarn("-s", "-S", f"ftp://{ftpd.user}:wrong@127.0.0.1:{ftpd.port}/x")
    assert r.status == 67
    assert "530" in r.err and "Login incorrect" in r.err


def test_credentials_from_the_user_option_and_netrc(zarn, ftpd, home_dir, home):
    (home_dir / "mine.txt").write_bytes(b"mine\n")
    ftpd.account.chown(home_dir)
    url = f"ftp://127.0.0.1:{ftpd.port}/mine.txt"
    r = zarn("-s", "-u", f"{ftpd.user}:{ftpd.password}", url)
    assert (r.status, r.stdout) == (0, b"mine\n")
    (home / ".netrc").write_text(f"machine 127.0.0.1 login {ftpd.user} password {ftpd.password}\n")
    r = zarn("-s", "-n", url)
    assert (r.status, r.stdout) == (0, b"mine\n"), r.err


def test_missing_file_is_78_and_missing_directory_is_9(zarn, ftpd):
    r = zarn("-s", "-S", ftpd.url("/nothere.txt"))
    assert r.status == 78, r.err
    assert "RETR nothere.txt" in r.err and "550" in r.err
    r = zarn("-s", "-S", ftpd.url("/nodir/x.txt"))
    assert r.status == 9
    assert "CWD nodir" in r.err


def test_directory_listing_and_names_only(zarn, ftpd):
    r = zarn("-s", ftpd.url("/sub/"))
    assert r.status == 0
    assert re.search(rb"^d.* deep\r\n", r.stdout, re.M)
    assert b"space name.txt" in r.stdout
    r = zarn("-s", "-l", ftpd.url("/sub/"))
    assert sorted(r.stdout.split(b"\r\n")) == [b"", b"deep", b"space name.txt"]
    # ";type=d" lists what the last segment names.
    r = zarn("-s", "-l", ftpd.url("/sub/deep;type=D"))
    assert r.stdout == b"f.txt\r\n"


def test_percent_encoded_path_and_encoded_line_breaks(zarn, ftpd):
    r = zarn("-s", ftpd.url("/sub/space%20name.txt"))
    assert (r.status, r.stdout) == (0, b"spaced\n")
    r = zarn("-s", ftpd.url("/sub/x%0d%0aDELE%20hello.txt"))
    assert r.status == 3
    assert (ftpd.anon_root / "hello.txt").exists()


@pytest.mark.parametrize("method,cwds", [
    ("multicwd", ["CWD sub", "CWD deep"]),
    ("singlecwd", ["CWD sub/deep"]),
    ("nocwd", []),
])
def test_file_methods(zarn, ftpd, method, cwds):
    r = zarn("-v", "-s", "--ftp-method", method, ftpd.url("/sub/deep/f.txt"))
    assert (r.status, r.stdout) == (0, b"deep file\n"), r.err
    sent = re.findall(r"^> (CWD [^\r\n]*|RETR [^\r\n]*)", r.err, re.M)
    retr = "RETR sub/deep/f.txt" if method == "nocwd" else "RETR f.txt"
    assert sent == cwds + [retr]


def test_upload_append_and_upload_to_a_directory_url(zarn, ftpd, home_dir, tmp_path):
    local = tmp_path / "local name.bin"
    local.write_bytes(BLOB)
    r = zarn("-s", "-T", local, ftpd.url("/up.bin", user=True))
    assert r.status == 0, r.err
    assert (home_dir / "up.bin").read_bytes() == BLOB
    r = zarn("-s", "-a", "-T", local, ftpd.url("/up.bin", user=True))
    assert r.status == 0
    assert (home_dir / "up.bin").read_bytes() == BLOB + BLOB
    # A URL ending in "/" gets the local file's name, encoded.
    r = zarn("-v", "-s", "-T", local, ftpd.url("/", user=True))
    assert r.status == 0
    assert "> STOR local%20name.bin" not in r.err and "> STOR local name.bin" in r.err
    assert (home_dir / "local name.bin").read_bytes() == BLOB


def test_upload_refused_is_25(zarn, ftpd, tmp_path):
    local = tmp_path / "a.txt"
    local.write_bytes(b"x")
    r = zarn("-s", "-S", "-T", local, ftpd.url("/a.txt"))  # anonymous may not write
    assert r.status == 25
    assert "STOR a.txt" in r.err


def test_resume_download_and_upload(zarn, ftpd, home_dir, tmp_path):
    out = tmp_path / "part.bin"
    out.write_bytes(BLOB[:1000])
    r = zarn("-v", "-s", "-C", "-", "-o", out, ftpd.url("/blob.bin"))
    assert r.status == 0, r.err
    assert "> REST 1000" in r.err
    assert out.read_bytes() == BLOB
    # The remote copy holds a prefix: "-C -" asks its size and appends the rest.
    (home_dir / "half.bin").write_bytes(BLOB[:5000])
    ftpd.account.chown(home_dir)
    local = tmp_path / "whole.bin"
    local.write_bytes(BLOB)
    r = zarn("-v", "-s", "-C", "-", "-T", local, ftpd.url("/half.bin", user=True))
    assert r.status == 0, r.err
    assert "> APPE half.bin" in r.err
    assert (home_dir / "half.bin").read_bytes() == BLOB


def test_resume_beyond_the_end_is_36_and_at_the_end_is_nothing(zarn, ftpd, tmp_path):
    r = zarn("-s", "-C", str(len(BLOB) + 10), "-o", tmp_path / "x", ftpd.url("/blob.bin"))
    assert r.status == 36
    whole = tmp_path / "whole.bin"
    whole.write_bytes(BLOB)
    r = zarn("-s", "-C", "-", "-o", whole, ftpd.url("/blob.bin"))
    assert r.status == 0
    assert whole.read_bytes() == BLOB


@pytest.mark.parametrize("spec,expected", [
    ("0-99", BLOB[:100]),
    ("1000-1999", BLOB[1000:2000]),
    ("262140-", BLOB[262140:]),
    ("-4", b"tail"),
], ids=["head", "middle", "to-end", "suffix"])
def test_ranges(zarn, ftpd, spec, expected):
    r = zarn("-s", "-r", spec, ftpd.url("/blob.bin"))
    assert r.status == 0, r.err
    assert r.stdout == expected


def test_range_then_next_transfer_on_the_same_connection(zarn, ftpd):
    # A range cut short must leave the control connection usable.
    r = zarn("-s", "-r", "0-9", ftpd.url("/blob.bin"), "-w", "%{num_connects}\n", ftpd.url("/hello.txt"),
             "-w", "%{num_connects}\n")
    assert r.status == 0, r.err
    assert r.stdout == BLOB[:10] + b"2\n" + b"hello\n1\n"


@pytest.mark.parametrize("args,commands", [
    (["-P", "-"], ["EPRT |1|127.0.0.1|"]),
    (["-P", "127.0.0.1"], ["EPRT |1|127.0.0.1|"]),
    (["-P", "lo"], ["EPRT |1|127.0.0.1|"]),
    (["-P", "localhost"], ["EPRT |1|127.0.0.1|"]),
    (["-P", "-", "--disable-eprt"], ["PORT 127,0,0,1,"]),
])
def test_active_mode(zarn, ftpd, args, commands):
    r = zarn("-v", "-s", *args, ftpd.url("/blob.bin"))
    assert r.status == 0, r.err
    assert r.stdout == BLOB
    for command in commands:
        assert "> " + command in r.err
    assert "> EPSV" not in r.err and "> PASV" not in r.err


def test_active_mode_port_range(zarn, ftpd):
    from servers.ports import free_port
    low = free_port()
    r = zarn("-v", "-s", "-P", f"127.0.0.1:{low}-{low + 5}", ftpd.url("/hello.txt"))
    assert r.status == 0, r.err
    port = int(re.search(r"> EPRT \|1\|127\.0\.0\.1\|(\d+)\|", r.err).group(1))
    assert low <= port <= low + 5
    r = zarn("-s", "-S", "-P", "127.0.0.1:99999", ftpd.url("/hello.txt"))
    assert r.status == 30


def test_passive_after_active_and_pasv_without_epsv(zarn, ftpd):
    r = zarn("-v", "-s", "-P", "-", "--ftp-pasv", ftpd.url("/hello.txt"))
    assert (r.status, r.stdout) == (0, b"hello\n")
    assert "> EPSV" in r.err
    r = zarn("-v", "-s", "--disable-epsv", ftpd.url("/hello.txt"))
    assert (r.status, r.stdout) == (0, b"hello\n")
    assert "> PASV" in r.err and "> EPSV" not in r.err


def test_create_missing_directories(zarn, ftpd, home_dir, tmp_path):
    local = tmp_path / "n.txt"
    local.write_bytes(b"nested\n")
    url = ftpd.url("/a/b/n.txt", user=True)
    r = zarn("-s", "-S", "-T", local, url)
    assert r.status == 9
    r = zarn("-v", "-s", "--ftp-create-dirs", "-T", local, url)
    assert r.status == 0, r.err
    assert "> MKD a" in r.err and "> MKD b" in r.err
    assert (home_dir / "a" / "b" / "n.txt").read_bytes() == b"nested\n"


def test_quote_commands_in_their_three_places(zarn, ftpd, home_dir, tmp_path):
    (home_dir / "gone.txt").write_bytes(b"x")
    (home_dir / "keep.txt").write_bytes(b"keep\n")
    ftpd.account.chown(home_dir)
    r = zarn("-v", "-s", "-Q", "NOOP", "-Q", "+STAT", "-Q", "-DELE gone.txt",
             ftpd.url("/keep.txt", user=True))
    assert (r.status, r.stdout) == (0, b"keep\n"), r.err
    sent = re.findall(r"^> (NOOP|STAT|RETR keep.txt|DELE gone.txt)\r$", r.err, re.M)
    assert sent == ["NOOP", "STAT", "RETR keep.txt", "DELE gone.txt"]
    assert not (home_dir / "gone.txt").exists()


def test_failing_quote_is_21_unless_starred(zarn, ftpd):
    r = zarn("-s", "-S", "-Q", "BOGUS", ftpd.url("/hello.txt"))
    assert r.status == 21
    assert "BOGUS" in r.err and "500" in r.err
    r = zarn("-s", "-Q", "*BOGUS", ftpd.url("/hello.txt"))
    assert (r.status, r.stdout) == (0, b"hello\n")


def test_quote_replies_reach_the_header_dump_and_quote_only_with_head(zarn, ftpd, home_dir, tmp_path):
    dump = tmp_path / "dump.txt"
    r = zarn("-s", "-I", "-D", dump, "-Q", "MKD made", ftpd.url("/", user=True))
    assert r.status == 0, r.err
    assert (home_dir / "made").is_dir()
    assert re.search(rb"^257 ", dump.read_bytes(), re.M)
    assert b"LIST" not in r.stdout


def test_head_shows_length_and_modification_time(zarn, ftpd):
    r = zarn("-s", "-I", ftpd.url("/old.txt"))
    assert r.status == 0, r.err
    assert r.stdout.split(b"\r\n")[:3] == [b"Content-Length: 4", b"Accept-ranges: bytes",
                                          b"Last-Modified: Sun, 09 Sep 2001 01:46:40 GMT"]


def test_remote_time_and_time_conditions(zarn, ftpd, tmp_path):
    out = tmp_path / "old.txt"
    r = zarn("-s", "-R", "-o", out, ftpd.url("/old.txt"))
    assert r.status == 0
    assert out.stat().st_mtime == 1_000_000_000
    r = zarn("-s", "-z", "2010-01-01", ftpd.url("/old.txt"))
    assert (r.status, r.stdout) == (0, b"")
    r = zarn("-s", "-z", "-2010-01-01", ftpd.url("/old.txt"))
    assert (r.status, r.stdout) == (0, b"old\n")
    r = zarn("-s", "-z", "2000-01-01", ftpd.url("/old.txt"))
    assert (r.status, r.stdout) == (0, b"old\n")


def test_max_filesize_is_checked_before_the_transfer(zarn, ftpd):
    r = zarn("-v", "-s", "-S", "--max-filesize", "1000", ftpd.url("/blob.bin"))
    assert r.status == 63
    assert "> RETR" not in r.err


def test_ascii_mode_flag_and_url_type(zarn, ftpd):
    for args, url in ((["-B"], "/hello.txt"), ([], "/hello.txt;type=A")):
        r = zarn("-v", "-s", *args, ftpd.url(url))
        assert r.status == 0, r.err
        assert "> TYPE A" in r.err
        assert "> RETR hello.txt" in r.err


def test_entry_path_and_reuse_of_the_logged_in_connection(zarn, ftpd, home_dir):
    (home_dir / "one.txt").write_bytes(b"1\n")
    (home_dir / "d").mkdir()
    (home_dir / "d" / "two.txt").write_bytes(b"2\n")
    ftpd.account.chown(home_dir)
    fmt = "%{ftp_entry_path} %{num_connects}\n"
    r = zarn("-v", "-s", ftpd.url("/d/two.txt", user=True), "-w", fmt, ftpd.url("/one.txt", user=True),
             "-w", fmt, ftpd.url("/d/two.txt", user=True), "-w", fmt)
    assert r.status == 0, r.err
    home = str(home_dir)
    # Data connections count as new connections too: 2, then 1 and 1.
    assert r.stdout == f"2\n{home} 2\n1\n{home} 1\n2\n{home} 1\n".encode()
    assert r.err.count("> USER ") == 1
    # Back to the entry path before the second file, which is at the top.
    assert f"> CWD {home}" in r.err


def test_different_users_do_not_share_a_connection(zarn, ftpd, home_dir):
    ftpd.account.put("hello.txt", b"mine\n")
    r = zarn("-s", ftpd.url("/hello.txt"), "-w", "%{num_connects}\n", ftpd.url("/hello.txt"),
             "-w", "%{num_connects}\n", ftpd.url("/hello.txt", user=True), "-w", "%{num_connects}\n")
    assert r.stdout == b"hello\n2\nhello\n1\nmine\n2\n"


def test_kerberos_level_is_refused(zarn, ftpd):
    r = zarn("-s", "-S", "--krb", "private", ftpd.url("/hello.txt"))
    assert r.status == 4
    assert "Kerberos" in r.err


def test_control_and_data_through_a_socks_proxy(zarn, ftpd):
    with Microsocks() as proxy:
        r = zarn("-v", "-s", "--socks5", f"127.0.0.1:{proxy.port}", ftpd.url("/blob.bin"))
    assert r.status == 0, r.err
    assert r.stdout == BLOB
    assert r.err.count(f"port {proxy.port}") >= 2  # control and data both go through it


def test_control_and_data_through_an_http_proxy_tunnel(zarn, ftpd, tmp_path):
    with Tinyproxy(tmp_path) as proxy:
        r = zarn("-v", "-s", "-x", f"http://127.0.0.1:{proxy.port}", ftpd.url("/blob.bin"))
        log = proxy.log()
    assert r.status == 0, r.err
    assert r.stdout == BLOB
    assert log.count("CONNECT") >= 2
