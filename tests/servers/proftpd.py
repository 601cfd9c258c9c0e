"""proftpd on a free loopback port with a generated configuration: the
second FTP implementation of the tests (CCC, MLSD, ASCII conversion on the
wire, NLST in directory order rather than sorted).

Debian's proftpd and vsftpd packages conflict (both provide ftp-server),
so only vsftpd is installed; proftpd's binaries are unpacked from its
packages into a cache directory with `apt-get download` and `dpkg-deb -x`
the first time a test needs them (its libraries are ordinary packages in
scripts/packages.txt).

    with Proftpd(tmp_path, pki=pki) as server:
        server.url("/file.txt", user=True)
"""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from servers.ftp_accounts import LocalAccount  # noqa: E402
from servers.ports import ServerProcess, free_port  # noqa: E402

PACKAGES = ["proftpd-core", "proftpd-mod-crypto"]
UNPACK_DIR = Path(os.environ.get("ZARN_PROFTPD_DIR", "/var/cache/zarn-tests/proftpd"))

CONFIG = """\
ServerName "zarn test"
ServerType standalone
DefaultServer on
Port {port}
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
User nobody
Group nogroup
Umask 022
PidFile {prefix}/proftpd.pid
ScoreboardFile {prefix}/proftpd.scoreboard
DelayTable none
WtmpLog off
UseReverseDNS off
RequireValidShell off
AuthOrder mod_auth_unix.c
PassivePorts {pasv_min} {pasv_max}
MaxInstances 200
TimeoutIdle 120
SystemLog {prefix}/system.log
TransferLog none
AllowOverwrite on
AllowRetrieveRestart on
AllowStoreRestart on
DefaultRoot ~
ListOptions "-U" NLSTOnly
ModulePath {modules}
<IfModule !mod_tls.c>
  LoadModule mod_tls.c
</IfModule>
<IfModule mod_tls.c>
  TLSEngine on
  TLSLog {prefix}/tls.log
  TLSProtocol TLSv1.2 TLSv1.3
  TLSECCertificateFile {cert}
  TLSECCertificateKeyFile {key}
  TLSVerifyClient off
  TLSRequired {required}
  TLSRenegotiate none
  TLSOptions {tls_options}
</IfModule>
<Directory />
  AllowOverwrite on
</Directory>
{extra}
"""


def proftpd_binary() -> str:
    """The proftpd executable, unpacking the packages once when needed."""
    installed = Path("/usr/sbin/proftpd")
    if installed.exists() and (Path("/usr/lib/proftpd/mod_tls.so")).exists():
        return str(installed)
    binary = UNPACK_DIR / "usr/sbin/proftpd"
    if binary.exists() and (UNPACK_DIR / "usr/lib/proftpd/mod_tls.so").exists():
        return str(binary)
    UNPACK_DIR.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as download:
        os.chmod(download, 0o777)  # apt's download user writes there
        subprocess.run(["apt-get", "download", *PACKAGES], cwd=download, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for deb in Path(download).glob("*.deb"):
            subprocess.run(["dpkg-deb", "-x", str(deb), str(UNPACK_DIR)], check=True)
    return str(binary)


def module_dir(binary: str) -> str:
    return str(Path(binary).parent.parent / "lib/proftpd")


class Proftpd(ServerProcess):
    """`tls_required` is proftpd's TLSRequired value ("off", "on", "ctrl")."""

    def __init__(self, directory, pki=None, tls_required: str = "off", extra: str = "",
                 tls_options: str = "EnableDiags"):
        super().__init__()
        self.prefix = Path(directory) / "proftpd"
        self.prefix.mkdir(parents=True, exist_ok=True)
        self.pki = pki
        self.tls_required = tls_required
        self.tls_options = tls_options
        self.extra = extra
        self.account = LocalAccount()

    @property
    def home(self) -> Path:
        return self.account.home

    def url(self, path: str = "/", user: bool = True, scheme: str = "ftp") -> str:
        auth = f"{self.account.name}:{self.account.password}@" if user else ""
        return f"{scheme}://{auth}127.0.0.1:{self.port}{path}"

    def start(self):
        binary = proftpd_binary()
        self.account.create()
        self.port = free_port()
        pasv_min = free_port()
        config = CONFIG.format(port=self.port, prefix=self.prefix, pasv_min=pasv_min,
                               pasv_max=min(pasv_min + 200, 65535), modules=module_dir(binary),
                               cert=self.pki.server_cert, key=self.pki.server_key,
                               required=self.tls_required, tls_options=self.tls_options,
                               extra=self.extra)
        conf = self.prefix / "proftpd.conf"
        conf.write_text(config)
        try:
            self._spawn([binary, "-n", "-q", "-c", str(conf)], self.prefix / "stderr.log")
        except Exception:
            self.account.remove()
            raise
        return self

    def stop(self) -> None:
        super().stop()
        self.account.remove()
