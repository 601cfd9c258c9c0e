"""SCP and SFTP through the tool against OpenSSH's server on loopback: host
key checks, logins, transfers, listings, quote commands and session reuse."""

import filecmp
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from servers.auth_proxy_servers import Microsocks, Tinyproxy
from servers.sshd import KEY_PASSPHRASE, SshServer, keygen, md5_fingerprint, missing_tools

pytestmark = pytest.mark.skipif(bool(missing_tools()), reason=f"missing {missing_tools()}")

BIG = 100 * 1024 * 1024


SUPPRESSIONS = Path(__file__).with_name("ssh_lsan.supp")


@pytest.fixture
def zarn(zarn):
    """The tool, with libssh2's own small leaks kept out of sanitizer reports."""

    def run(*args, env=None, **kw):
        sanitizer = {
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=0",
            "LSAN_OPTIONS": os.environ.get("LSAN_OPTIONS", "") + f":suppressions={SUPPRESSIONS}",
        }
        return zarn(*args, env={**sanitizer, **(env or {})}, **kw)

    return run


@pytest.fixture(scope="module")
def sshd(tmp_path_factory):
    with SshServer(tmp_path_factory.mktemp("sshd")) as server:
        yield server


@pytest.fixture
def remote(sshd):
    """A fresh directory in the account's home, named by its "~/" path."""
    name = f"t{time.monotonic_ns()}"
    path = sshd.home / name
    path.mkdir()
    os.chown(path, sshd.uid, sshd.gid)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def put(sshd, path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    os.chown(path, sshd.uid, sshd.gid)
    return path


def url(sshd, scheme, path, user=True):
    who = f"{sshd.user}@" if user else ""
    return f"{scheme}://{who}127.0.0.1:{sshd.port}/{path}"


def home_path(sshd, path: Path) -> str:
    return "~/" + str(path.relative_to(sshd.home))


def trusted(sshd, home, kind="ed25519"):
    """Options that trust the server through the user's known_hosts file."""
    ssh_dir = home / ".ssh"
    ssh_dir.mkdir(exist_ok=True)
    (ssh_dir / "known_hosts").write_text(sshd.known_hosts_line(kind))
    return ["--key", sshd.key_plain]


@pytest.fixture
def login(sshd, home):
    """Command-line words for a trusted server and a key login."""
    return trusted(sshd, home)


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "big.bin"
    with open(path, "wb") as out:
        out.write(os.urandom(BIG))
    return path


# ------------------------------------------------------------- host keys

def test_pinned_fingerprint(zarn, sshd, remote):
    put(sshd, remote / "f.txt", b"pinned\n")
    target = url(sshd, "sftp", home_path(sshd, remote / "f.txt"))
    right = sshd.host_fingerprint("ed25519").upper()
    r = zarn("-sS", "--hostpubmd5", right, "--key", sshd.key_plain, target)
    assert (r.status, r.stdout) == (0, b"pinned\n")

    wrong = "0123456789abcdef0123456789abcdef"
    r = zarn("-sS", "--hostpubmd5", wrong, "--key", sshd.key_plain, target)
    assert r.status == 60
    assert wrong in r.err and sshd.host_fingerprint("ed25519") in r.err


@pytest.mark.parametrize("entry, insecure, status, message", [
    ("ed25519", False, 0, None),
    ("rsa", False, 51, "records a ssh-rsa key"),  # SHA-1 RSA is off in the server
    ("hashed", False, 0, None),
    ("changed", False, 51, "does not match"),
    ("changed", True, 0, None),       # -k turns the check off
    ("none", False, 60, "is not in"),
    ("none", True, 0, None),
])
def test_known_hosts(zarn, sshd, home, remote, tmp_path, entry, insecure, status, message):
    put(sshd, remote / "f.txt", b"known\n")
    ssh_dir = home / ".ssh"
    ssh_dir.mkdir()
    name = f"[127.0.0.1]:{sshd.port}"
    if entry in ("ed25519", "rsa"):
        (ssh_dir / "known_hosts").write_text(sshd.known_hosts_line(entry))
    elif entry == "hashed":
        (ssh_dir / "known_hosts").write_text(sshd.known_hosts_line("ed25519"))
        os.system(f"ssh-keygen -q -H -f {ssh_dir / 'known_hosts'} >/dev/null 2>&1")
        assert "|1|" in (ssh_dir / "known_hosts").read_text()
    elif entry == "changed":
        other = keygen(tmp_path / "other", "ed25519")
        key = Path(str(other) + ".pub").read_text().split()[:2]
        (ssh_dir / "known_hosts").write_text(f"{name} {key[0]} {key[1]}\n")
    r = zarn("-sS", *(["-k"] if insecure else []), "--key", sshd.key_plain,
             url(sshd, "sftp", home_path(sshd, remote / "f.txt")))
    assert r.status == status, r.err
    if status == 0:
        assert r.stdout == b"known\n"
    else:
        assert message in r.err and name in r.err and "ssh-ed25519" in r.err, r.err


def test_ecdsa_host_key_asked_for_when_on_file(zarn, tmp_path, home):
    with SshServer(tmp_path / "ecdsa", ecdsa_host_key=True) as server:
        put(server, server.home / "f.txt", b"ecdsa\n")
        trusted(server, home, "ecdsa")
        r = zarn("-sS", "--key", server.key_plain, url(server, "sftp", "~/f.txt"))
        assert (r.status, r.stdout) == (0, b"ecdsa\n"), r.err
        trusted(server, home, "ed25519")
        r = zarn("-sS", "--key", server.key_plain, url(server, "sftp", "~/f.txt"))
        assert (r.status, r.stdout) == (0, b"ecdsa\n"), r.err


# ----------------------------------------------------------------- login

@pytest.mark.parametrize("how", ["plain key", "ecdsa key", "key with pass phrase",
                                 "default key", "password", "netrc"])
def test_logins(zarn, sshd, home, remote, tmp_path, how):
    put(sshd, remote / "f.txt", b"in\n")
    trusted(sshd, home)
    target = url(sshd, "sftp", home_path(sshd, remote / "f.txt"), user=False)
    words = {
        "plain key": ["-u", sshd.user, "--key", sshd.key_plain],
        "ecdsa key": ["-u", sshd.user, "--key", sshd.key_ecdsa],
        "key with pass phrase": ["-u", sshd.user, "--key", sshd.key_protected,
                                 "--pass", KEY_PASSPHRASE],
        "default key": ["-u", sshd.user],
        "password": ["-u", f"{sshd.user}:{sshd.password}"],
        "netrc": ["--netrc-file", tmp_path / "netrc"],
    }[how]
    if how == "default key":
        shutil.copy(sshd.key_plain, home / ".ssh" / "id_ed25519")
    (tmp_path / "netrc").write_text(
        f"machine 127.0.0.1 login {sshd.user} password {sshd.password}\n")
    r = zarn("-sS", *words, target)
    assert (r.status, r.stdout) == (0, b"in\n"), r.err


@pytest.mark.parametrize("words, message", [
    (["--key", "PROTECTED", "--pass", "not-the-phrase"], "pass phrase"),
    (["--key", "PROTECTED"], "pass phrase"),
    (["-u", "USER:wrong-password"], "denied"),
])
def test_refused_logins(zarn, sshd, home, words, message):
    trusted(sshd, home)
    words = [str(sshd.key_protected) if w == "PROTECTED" else w.replace("USER", sshd.user)
             for w in words]
    r = zarn("-sS", *words, url(sshd, "sftp", "~/", user="-u" not in words))
    assert r.status == 67
    assert message in r.err


def test_keyboard_interactive(zarn, tmp_path, home):
    with SshServer(tmp_path / "pam", use_pam=True) as pam:
        put(pam, pam.home / "f.txt", b"kbd\n")
        trusted(pam, home)
        r = zarn("-sS", "-v", "-u", f"{pam.user}:{pam.password}",
                 url(pam, "sftp", "~/f.txt", user=False))
        assert (r.status, r.stdout) == (0, b"kbd\n"), r.err
        assert "keyboard-interactive" in r.err


# ------------------------------------------------------------- transfers

@pytest.mark.parametrize("scheme", ["sftp", "scp"])
def test_big_download_and_upload(zarn, sshd, login, remote, big_file, tmp_path, scheme):
    source = remote / "big.bin"
    shutil.copy(big_file, source)
    fetched = tmp_path / "fetched.bin"
    r = zarn("-sS", *login, "-o", fetched, url(sshd, scheme, home_path(sshd, source)))
    assert r.status == 0, r.err
    assert filecmp.cmp(fetched, big_file, shallow=False)
    source.unlink()

    r = zarn("-sS", *login, "-T", big_file, url(sshd, scheme, home_path(sshd, remote) + "/"))
    assert r.status == 0, r.err
    stored = remote / big_file.name
    assert filecmp.cmp(stored, big_file, shallow=False)
    assert stored.stat().st_mode & 0o777 == 0o644


def test_sftp_resume_range_and_append(zarn, sshd, login, remote, tmp_path):
    data = bytes(range(256)) * 64
    source = put(sshd, remote / "data.bin", data)
    target = url(sshd, "sftp", home_path(sshd, source))
    partial = tmp_path / "partial.bin"
    partial.write_bytes(data[:1000])
    r = zarn("-sS", *login, "-C", "-", "-o", partial, target)
    assert r.status == 0, r.err
    assert partial.read_bytes() == data

    r = zarn("-sS", *login, "-r", "10-19", target)
    assert (r.status, r.stdout) == (0, data[10:20])
    r = zarn("-sS", *login, "-C", str(len(data) + 1), target)
    assert r.status == 36

    # Upload resumed from the remote size, then appended to.
    local = tmp_path / "up.bin"
    local.write_bytes(data)
    put(sshd, remote / "up.bin", data[:3000])
    r = zarn("-sS", *login, "-C", "-", "-T", local, url(sshd, "sftp", home_path(sshd, remote) + "/"))
    assert r.status == 0, r.err
    assert (remote / "up.bin").read_bytes() == data
    r = zarn("-sS", *login, "-a", "-T", "-", url(sshd, "sftp", home_path(sshd, remote / "up.bin")),
             input=b"tail")
    assert r.status == 0, r.err
    assert (remote / "up.bin").read_bytes() == data + b"tail"
    # A plain upload truncates.
    r = zarn("-sS", *login, "-T", "-", url(sshd, "sftp", home_path(sshd, remote / "up.bin")),
             input=b"short")
    assert (r.status, (remote / "up.bin").read_bytes()) == (0, b"short")


def test_scp_refuses_what_it_cannot_do(zarn, sshd, login, remote, tmp_path):
    put(sshd, remote / "f.txt", b"0123456789")
    target = url(sshd, "scp", home_path(sshd, remote / "f.txt"))
    assert zarn("-sS", *login, "-C", "3", target).status == 36
    r = zarn("-sS", *login, url(sshd, "scp", home_path(sshd, remote / "missing.txt")))
    assert r.status == 78 and "No such file" in r.err
    r = zarn("-sS", *login, url(sshd, "scp", home_path(sshd, remote) + "/sub"))
    assert r.status != 0
    # Standard input has no size SCP could announce.
    r = zarn("-sS", *login, "-T", "-", target, input=b"x")
    assert r.status == 25


def test_sftp_missing_file_and_directory(zarn, sshd, login, remote):
    r = zarn("-sS", *login, url(sshd, "sftp", home_path(sshd, remote / "missing.txt")))
    assert r.status == 78 and "no such file" in r.err
    r = zarn("-sS", *login, url(sshd, "sftp", home_path(sshd, remote)))
    assert r.status == 78 and "directory" in r.err


def test_absolute_paths_and_created_directories(zarn, sshd, login, remote, tmp_path):
    put(sshd, remote / "abs.txt", b"absolute\n")
    r = zarn("-sS", *login, url(sshd, "sftp", str(remote / "abs.txt").lstrip("/")))
    assert (r.status, r.stdout) == (0, b"absolute\n"), r.err

    deep = home_path(sshd, remote) + "/a/b/c.txt"
    r = zarn("-sS", *login, "-T", "-", url(sshd, "sftp", deep), input=b"deep")
    assert r.status == 78
    r = zarn("-sS", *login, "--ftp-create-dirs", "-T", "-", url(sshd, "sftp", deep), input=b"deep")
    assert r.status == 0, r.err
    assert (remote / "a" / "b" / "c.txt").read_bytes() == b"deep"


def test_listing(zarn, sshd, login, remote):
    put(sshd, remote / "one.txt", b"12345")
    (remote / "dir").mkdir()
    os.symlink("one.txt", remote / "link")
    target = url(sshd, "sftp", home_path(sshd, remote) + "/")
    r = zarn("-sS", *login, "-l", target)
    assert r.status == 0, r.err
    assert sorted(r.out.split()) == [".", "..", "dir", "link", "one.txt"]
    r = zarn("-sS", *login, target)
    lines = {line.split()[-1] if "->" not in line else "link": line for line in r.out.splitlines()}
    assert lines["one.txt"].startswith("-rw-r--r--")
    assert sshd.user in lines["one.txt"] and " 5 " in lines["one.txt"]
    assert lines["dir"].startswith("d")
    assert lines["link"].startswith("l") and lines["link"].endswith("link -> one.txt")


def test_head_and_time_condition(zarn, sshd, login, remote, tmp_path):
    f = put(sshd, remote / "f.txt", b"x" * 1234)
    os.utime(f, (1700000000, 1700000000))
    target = url(sshd, "sftp", home_path(sshd, f))
    r = zarn("-sS", *login, "-I", target)
    assert r.status == 0, r.err
    assert "Content-Length: 1234\r\n" in r.out
    assert "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n" in r.out
    r = zarn("-sS", *login, "-z", "2024-01-01", target)
    assert (r.status, r.stdout) == (0, b"")
    r = zarn("-sS", *login, "-z", "2023-01-01", target)
    assert (r.status, len(r.stdout)) == (0, 1234)
    fetched = tmp_path / "fetched.txt"
    r = zarn("-sS", *login, "-R", "-o", fetched, target)
    assert r.status == 0 and fetched.stat().st_mtime == 1700000000


# -------------------------------------------------------- quote commands

def test_quote_commands(zarn, sshd, login, remote, tmp_path):
    put(sshd, remote / "f.txt", b"quoted\n")
    base = home_path(sshd, remote)
    commands = [
        f'mkdir "{base}/new dir"',
        f'rename {base}/f.txt "{base}/new dir/g.txt"',
        f'chmod 0600 "{base}/new dir/g.txt"',
        f'chown {sshd.uid} "{base}/new dir/g.txt"',
        f'chgrp {sshd.gid} "{base}/new dir/g.txt"',
        f'symlink "{base}/new dir/g.txt" {base}/sym',
        f'ln "{base}/new dir/g.txt" {base}/sym2',
        f"mkdir {base}/gone",
        f"rmdir {base}/gone",
        "*rm /no/such/file",
        "pwd",
        "statvfs /",
    ]
    words = [w for c in commands for w in ("-Q", c)]
    headers = tmp_path / "headers"
    r = zarn("-sS", *login, *words, "-Q", f"-rm {base}/sym2", "-D", headers,
             url(sshd, "sftp", f"{base}/sym"))
    assert (r.status, r.stdout) == (0, b"quoted\n"), r.err
    moved = remote / "new dir" / "g.txt"
    assert moved.stat().st_mode & 0o777 == 0o600
    assert os.readlink(remote / "sym") == str(moved)
    assert not (remote / "sym2").exists() and not (remote / "gone").exists()
    text = headers.read_text()
    assert f'"{sshd.home}" is the current directory' in text
    assert "f_bsize: " in text and "f_namemax: " in text


def test_failing_quote_command(zarn, sshd, login, remote):
    base = home_path(sshd, remote)
    r = zarn("-sS", *login, "-Q", f"rmdir {base}/missing", url(sshd, "sftp", f"{base}/"))
    assert r.status == 21
    assert "rmdir" in r.err and "no such file" in r.err
    # "+" runs just before the transfer, after plain ones.
    r = zarn("-sS", *login, "-Q", f"mkdir {base}/d", "-Q", f"+rmdir {base}/d", "-l",
             url(sshd, "sftp", f"{base}/"))
    assert r.status == 0, r.err
    assert "d" not in r.out.split()


# ------------------------------------------------- reuse and time-outs

def test_one_session_for_several_urls(zarn, sshd, login, remote):
    put(sshd, remote / "a", b"A")
    put(sshd, remote / "b", b"B")
    before = sshd.log().count("Accepted publickey")
    r = zarn("-sS", *login, url(sshd, "sftp", home_path(sshd, remote / "a")),
             url(sshd, "sftp", home_path(sshd, remote / "b")))
    assert (r.status, r.stdout) == (0, b"AB"), r.err
    time.sleep(0.2)
    assert sshd.log().count("Accepted publickey") - before == 1


@pytest.mark.parametrize("scheme", ["sftp", "scp"])
def test_stalled_server_times_out(zarn, tmp_path, home, scheme):
    with SshServer(tmp_path / "stall", stall=True) as stalled:
        trusted(stalled, home)
        started = time.monotonic()
        r = zarn("-sS", "-m", "2", "--key", stalled.key_plain, url(stalled, scheme, "~/f"))
        elapsed = time.monotonic() - started
        assert r.status == 28, r.err
        assert elapsed < 10


@pytest.mark.parametrize("scheme", ["sftp", "scp"])
@pytest.mark.parametrize("kind", ["socks5", "connect"])
def test_through_proxies(zarn, sshd, login, remote, tmp_path, scheme, kind):
    put(sshd, remote / "f.txt", b"proxied\n")
    proxy = Microsocks() if kind == "socks5" else Tinyproxy(tmp_path)
    with proxy:
        words = (["--socks5", f"127.0.0.1:{proxy.port}"] if kind == "socks5"
                 else ["-x", f"http://127.0.0.1:{proxy.port}"])
        r = zarn("-sS", *login, *words, url(sshd, scheme, home_path(sshd, remote / "f.txt")))
        assert (r.status, r.stdout) == (0, b"proxied\n"), r.err
        if kind == "connect":
            assert "CONNECT" in proxy.log()


@pytest.mark.parametrize("limit", [["-m", "2"], ["--connect-timeout", "2"]])
def test_silent_server_times_out_in_the_handshake(zarn, limit):
    # Accepts the connection (the kernel does, from the backlog) and never
    # sends the SSH banner.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        port = silent.getsockname()[1]
        started = time.monotonic()
        r = zarn("-sS", *limit, "-u", "nobody:x", f"sftp://127.0.0.1:{port}/f")
        assert r.status == 28, r.err
        assert time.monotonic() - started < 10


def test_version_lists_scp_and_sftp(zarn):
    r = zarn("--version")
    protocols = next(line for line in r.out.splitlines() if line.startswith("Protocols:"))
    assert {"scp", "sftp"} <= set(protocols.split())
    assert "libssh2/" in r.out


def test_libssh2_loaded_only_for_ssh(zarn, sshd, login, remote, tmp_path):
    local = tmp_path / "local.txt"
    local.write_text("local\n")
    r = zarn("-sS", f"file://{local}", env={"LD_DEBUG": "files"})
    assert r.status == 0 and "libzarn" in r.err
    assert "libssh2" not in r.err
    put(sshd, remote / "f.txt", b"remote\n")
    r = zarn("-sS", *login, url(sshd, "sftp", home_path(sshd, remote / "f.txt")),
             env={"LD_DEBUG": "files"})
    assert r.status == 0 and "libssh2" in r.err


# The library's login methods are chosen with ZARNOPT_SSH_AUTH_TYPES, which
# the tool never sets: a few lines of C calls through ctypes drive it.
AUTH_PROBE = r"""
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.zarn_easy_init.restype = ctypes.c_void_p
lib.zarn_global_init(ctypes.c_long(3))
handle = ctypes.c_void_p(lib.zarn_easy_init())
error = ctypes.create_string_buffer(256)
def text(option, value):
    lib.zarn_easy_setopt(handle, ctypes.c_int(option), ctypes.c_char_p(value.encode()))
def number(option, value):
    lib.zarn_easy_setopt(handle, ctypes.c_int(option), ctypes.c_long(value))
text(10002, sys.argv[2])                   # URL
text(10005, sys.argv[3])                   # USERPWD
text(10153, sys.argv[4])                   # SSH_PRIVATE_KEYFILE
number(151, int(sys.argv[5]))              # SSH_AUTH_TYPES
number(64, 0)                              # SSL_VERIFYPEER: the test trusts its server
lib.zarn_easy_setopt(handle, ctypes.c_int(10010), error)
rc = lib.zarn_easy_perform(handle)
sys.stdout.flush()
sys.stderr.write(error.value.decode() + "\n")
sys.exit(rc)
"""


@pytest.mark.parametrize("types, password, status, accepted", [
    (1, "wrong", 0, "Accepted publickey"),      # public key only
    (2, "RIGHT", 0, "Accepted password"),       # password only: the key is not tried
    (1, "RIGHT", 0, "Accepted publickey"),
    (2, "wrong", 67, None),
    (8, "RIGHT", 67, None),                     # keyboard-interactive, not offered here
])
def test_library_login_methods(sshd, remote, types, password, status, accepted):
    put(sshd, remote / "f.txt", b"lib\n")
    lib_dir = Path(os.environ.get("ZARN_LIB_DIR", Path(__file__).resolve().parents[2] / "build" / "lib"))
    before = sshd.log().count(accepted) if accepted else 0
    secret = sshd.password if password == "RIGHT" else password
    library = lib_dir / "libzarn.so.1"
    env = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
    # A sanitizer build of the library needs its runtime loaded first.
    linked = subprocess.run(["ldd", str(library)], capture_output=True, text=True).stdout
    runtimes = [line.split("=>")[1].split()[0] for line in linked.splitlines()
                if "=>" in line and ("libasan" in line or "libubsan" in line)]
    if runtimes:
        env["LD_PRELOAD"] = " ".join(runtimes)
    proc = subprocess.run(
        [sys.executable, "-c", AUTH_PROBE, str(library),
         url(sshd, "sftp", home_path(sshd, remote / "f.txt"), user=False),
         f"{sshd.user}:{secret}", str(sshd.key_plain), str(types)],
        capture_output=True, timeout=60, env=env)
    assert proc.returncode == status, proc.stderr.decode()
    if accepted:
        assert proc.stdout == b"lib\n"
        time.sleep(0.2)
        assert sshd.log().count(accepted) == before + 1
