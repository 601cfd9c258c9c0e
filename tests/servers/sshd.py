"""Debian's OpenSSH server on a free loopback port, for the SCP and SFTP
tests: its own RSA and ed25519 host keys (and an ECDSA one on request), and a throw-away local account
(the tests run as root) with a password, a home directory and authorized
keys for a plain ed25519 key, a pass-phrase-protected ed25519 key and a
plain ECDSA key. The account and everything it owns are removed on stop.

    with SshServer(tmp_path) as sshd:
        url = f"sftp://{sshd.user}:{sshd.password}@127.0.0.1:{sshd.port}/~/file"

`stall=True` makes every session hang after login (the command or
subsystem sleeps), for time-out tests. `use_pam=True` runs authentication
through PAM and offers keyboard-interactive login in place of the plain
password method."""

import hashlib
import base64
import os
import pwd
import secrets
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

from servers.ports import ServerProcess, free_port

SSHD = "/usr/sbin/sshd"
SSH_KEYGEN = shutil.which("ssh-keygen") or "/usr/bin/ssh-keygen"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
COMMAND_TIMEOUT = 30

KEY_PASSPHRASE = "opensesame"


def missing_tools() -> list:
    return [t for t in (SSHD, SSH_KEYGEN, SFTP_SERVER) if not os.access(t, os.X_OK)]


def _run(argv, **kw):
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT, **kw)
    if proc.returncode != 0:
        raise RuntimeError(f"{Path(argv[0]).name} failed ({proc.returncode}): "
                           f"{proc.stdout.decode(errors='replace')}")
    return proc.stdout.decode(errors="replace")


def keygen(path: Path, kind: str, passphrase: str = "") -> Path:
    bits = ["-b", "2048"] if kind == "rsa" else []
    _run([SSH_KEYGEN, "-q", "-t", kind, *bits, "-N", passphrase, "-C", path.name, "-f", str(path)])
    return path


def public_key_blob(pub_path: Path) -> bytes:
    return base64.b64decode(pub_path.read_text().split()[1])


def md5_fingerprint(pub_path: Path) -> str:
    """32 lower-case hex digits of the MD5 of a public key's wire form."""
    return hashlib.md5(public_key_blob(pub_path)).hexdigest()


class SshServer(ServerProcess):
    def __init__(self, workdir: Path, stall: bool = False, use_pam: bool = False,
                 ecdsa_host_key: bool = False):
        super().__init__()
        self.ecdsa_host_key = ecdsa_host_key
        self.dir = Path(workdir) / "sshd"
        self.stall = stall
        self.use_pam = use_pam
        self.user = "zt" + secrets.token_hex(6)
        self.password = "pw-" + secrets.token_hex(8)
        self.home: Path = None
        self._root: Path = None
        self._account_made = False

    # Host keys the server presents.
    @property
    def host_rsa(self) -> Path:
        return self.dir / "host_rsa"

    @property
    def host_ed25519(self) -> Path:
        return self.dir / "host_ed25519"

    @property
    def host_ecdsa(self) -> Path:
        return self.dir / "host_ecdsa"

    # Client keys the account accepts.
    @property
    def key_plain(self) -> Path:
        return self.dir / "id_plain"

    @property
    def key_protected(self) -> Path:
        return self.dir / "id_protected"

    @property
    def key_ecdsa(self) -> Path:
        return self.dir / "id_ecdsa"

    @property
    def uid(self) -> int:
        return pwd.getpwnam(self.user).pw_uid

    @property
    def gid(self) -> int:
        return pwd.getpwnam(self.user).pw_gid

    def host_fingerprint(self, kind: str = "ed25519") -> str:
        return md5_fingerprint(Path(str(self.dir / f"host_{kind}") + ".pub"))

    def known_hosts_line(self, kind: str = "ed25519", host: str = "127.0.0.1") -> str:
        """A known_hosts entry for this server under `host` (with the port in
        brackets, as the port is never 22)."""
        key_type, blob = Path(str(self.dir / f"host_{kind}") + ".pub").read_text().split()[:2]
        return f"[{host}]:{self.port} {key_type} {blob}\n"

    def start(self):
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        try:
            self._make_keys()
            self._make_account()
            self._write_config()
            Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)  # privilege separation
            self._spawn([SSHD, "-D", "-e", "-f", str(self.dir / "sshd_config")],
                        self.dir / "sshd.log")
        except Exception:
            self.stop()
            raise
        return self

    def stop(self):
        super().stop()
        self._remove_account()

    def log(self) -> str:
        p = self.dir / "sshd.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def _make_keys(self):
        keygen(self.host_rsa, "rsa")
        keygen(self.host_ed25519, "ed25519")
        keygen(self.host_ecdsa, "ecdsa")
        keygen(self.key_plain, "ed25519")
        keygen(self.key_protected, "ed25519", KEY_PASSPHRASE)
        keygen(self.key_ecdsa, "ecdsa")

    def _make_account(self):
        # The home lives outside the (root-only) pytest directory so that the
        # account can reach it; it goes away with the account.
        self._root = Path(tempfile.mkdtemp(prefix="zarn-ssh-"))
        os.chmod(self._root, 0o755)
        self.home = self._root / self.user
        _run(["useradd", "--no-create-home", "--home-dir", str(self.home), "--shell", "/bin/sh",
              "--user-group", self.user])
        self._account_made = True
        subprocess.run(["chpasswd"], input=f"{self.user}:{self.password}\n".encode(),
                       check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=COMMAND_TIMEOUT)
        ssh_dir = self.home / ".ssh"
        ssh_dir.mkdir(parents=True)
        keys = [Path(str(k) + ".pub").read_text() for k in
                (self.key_plain, self.key_protected, self.key_ecdsa)]
        (ssh_dir / "authorized_keys").write_text("".join(keys))
        os.chmod(ssh_dir, 0o700)
        os.chmod(self.home, 0o755)
        for path in (self.home, ssh_dir, ssh_dir / "authorized_keys"):
            os.chown(path, self.uid, self.gid)

    def _write_config(self):
        d = self.dir
        session = "ForceCommand /bin/sleep 300\n" if self.stall else ""
        (d / "sshd_config").write_text(f"""\
ListenAddress 127.0.0.1:{self.port}
HostKey {self.host_rsa}
HostKey {self.host_ed25519}
{f"HostKey {self.host_ecdsa}" if self.ecdsa_host_key else ""}
PidFile {d}/sshd.pid
AllowUsers {self.user}
PermitRootLogin no
PubkeyAuthentication yes
PasswordAuthentication {"no" if self.use_pam else "yes"}
KbdInteractiveAuthentication {"yes" if self.use_pam else "no"}
UsePAM {"yes" if self.use_pam else "no"}
AuthorizedKeysFile .ssh/authorized_keys
StrictModes no
MaxAuthTries 20
MaxStartups 100
LoginGraceTime 60
PrintMotd no
UseDNS no
LogLevel VERBOSE
Subsystem sftp {SFTP_SERVER}
{session}""")

    def _remove_account(self):
        if not self._account_made:
            return
        try:
            uid = self.uid
        except KeyError:
            uid = None
        if uid is not None:
            self._end_processes_of(uid)
        subprocess.run(["userdel", "--force", self.user], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT)
        self._account_made = False
        if self._root:
            shutil.rmtree(self._root, ignore_errors=True)

    @staticmethod
    def _end_processes_of(uid: int):
        """Session processes left behind by the server, found by their owner:
        the account exists only for this server, so everything it runs is ours."""
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if entry.stat().st_uid == uid:
                    os.kill(int(entry.name), signal.SIGKILL)
            except (OSError, ProcessLookupError):
                pass
