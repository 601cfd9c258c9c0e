"""Throw-away local accounts for the FTP servers' user logins.

The tests run as root; each server fixture creates one account with a
random password and a home directory of its own, and removes it when the
server stops (also after a failed start). Homes live under HOMES_DIR, a
directory every user may traverse (pytest's temporary directories are
private to root, and the servers switch to the account before entering
its home).
"""

import itertools
import os
import secrets
import shutil
import subprocess
from pathlib import Path

_counter = itertools.count()
HOMES_DIR = Path("/var/tmp/zarn-ftp-homes")


class LocalAccount:
    def __init__(self):
        self.name = f"zarnftp{os.getpid() % 100000}x{next(_counter)}"
        self.home = HOMES_DIR / self.name
        self.password = "pw-" + secrets.token_hex(6)
        self.uid = -1
        self.gid = -1
        self._created = False

    def create(self) -> "LocalAccount":
        if self._created:
            return self
        HOMES_DIR.mkdir(parents=True, exist_ok=True)
        os.chmod(HOMES_DIR, 0o755)
        self.home.mkdir(exist_ok=True)
        subprocess.run(["useradd", "-M", "-d", str(self.home), "-s", "/bin/sh", self.name],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._created = True
        subprocess.run(["chpasswd"], input=f"{self.name}:{self.password}\n", text=True, check=True)
        import pwd
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.chown(self.home)
        return self

    def chown(self, path: Path) -> None:
        for p in [Path(path), *(Path(path).rglob("*") if Path(path).is_dir() else [])]:
            os.lchown(p, self.uid, self.gid)

    def put(self, relative: str, data: bytes) -> Path:
        """A file in the home directory, owned by the account."""
        path = self.home / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        self.chown(self.home)
        return path

    def remove(self) -> None:
        if not self._created:
            return
        subprocess.run(["userdel", self.name], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._created = False
        shutil.rmtree(self.home, ignore_errors=True)
