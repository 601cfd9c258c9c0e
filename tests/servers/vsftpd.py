"""vsftpd on a free loopback port with a generated configuration.

One instance serves an anonymous read-only root (the files a test puts in
`anon_root`) and a writable home for a local account the fixture creates
and removes again (tests run as root). TLS is off, explicit (AUTH TLS) or
implicit (TLS from the first byte); with TLS the data connections must
resume the control connection's session, as vsftpd requires by default.

    with Vsftpd(tmp_path, tls="explicit", pki=pki) as server:
        server.url("/file.bin")                  # anonymous
        server.url("/up.bin", user=True)         # the local account

As its own process (benchmarks):

    vsftpd.py --dir DIR [--tls explicit|implicit] --port-file F
"""

import argparse
import os
import signal
import shutil
import sys
import time
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from servers.ftp_accounts import LocalAccount  # noqa: E402
from servers.ports import ServerProcess, free_port  # noqa: E402

VSFTPD = shutil.which("vsftpd") or "/usr/sbin/vsftpd"
EMPTY_DIR = "/var/run/vsftpd/empty"

BASE_CONFIG = """\
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={port}
background=NO
run_as_launching_user=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir={empty}
pam_service_name=vsftpd
xferlog_enable=YES
vsftpd_log_file={prefix}/vsftpd.log
dual_log_enable=NO
log_ftp_protocol=YES
anonymous_enable=YES
anon_root={anon_root}
no_anon_password=YES
anon_upload_enable=NO
anon_mkdir_write_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
chroot_local_user=NO
userlist_enable=NO
pasv_enable=YES
pasv_min_port={pasv_min}
pasv_max_port={pasv_max}
pasv_address=127.0.0.1
port_enable=YES
connect_from_port_20=NO
port_promiscuous=NO
max_clients=200
max_per_ip=200
idle_session_timeout=120
data_connection_timeout=120
accept_timeout=30
connect_timeout=30
text_userdb_names=YES
hide_ids=NO
"""

TLS_CONFIG = """\
ssl_enable=YES
implicit_ssl={implicit}
rsa_cert_file={cert}
rsa_private_key_file={key}
ssl_ciphers=HIGH
ssl_tlsv1=YES
ssl_sslv2=NO
ssl_sslv3=NO
require_ssl_reuse=YES
allow_anon_ssl=YES
force_anon_logins_ssl=NO
force_anon_data_ssl=NO
force_local_logins_ssl={force}
force_local_data_ssl={force}
"""


class Vsftpd(ServerProcess):
    """`tls` is None, "explicit" or "implicit"; `force_tls` makes the local
    account's login and data refuse the clear."""

    def __init__(self, directory, tls: Optional[str] = None, pki=None, force_tls: bool = False,
                 account: bool = True, extra: str = ""):
        super().__init__()
        self.prefix = Path(directory) / "vsftpd"
        self.prefix.mkdir(parents=True, exist_ok=True)
        self.anon_root = self.prefix / "anon"
        self.anon_root.mkdir(exist_ok=True)
        # vsftpd refuses an anonymous root that the anonymous user may write.
        os.chmod(self.anon_root, 0o755)
        self.tls = tls
        self.pki = pki
        self.force_tls = force_tls
        self.extra = extra
        self.account = LocalAccount() if account else None

    @property
    def home(self) -> Path:
        return self.account.home

    @property
    def user(self) -> str:
        return self.account.name

    @property
    def password(self) -> str:
        return self.account.password

    def url(self, path: str = "/", user: bool = False, scheme: Optional[str] = None) -> str:
        scheme = scheme or ("ftps" if self.tls == "implicit" else "ftp")
        auth = f"{self.account.name}:{self.account.password}@" if user else ""
        return f"{scheme}://{auth}127.0.0.1:{self.port}{path}"

    def start(self):
        if self.account:
            self.account.create()
        os.makedirs(EMPTY_DIR, exist_ok=True)
        self.port = free_port()
        pasv_min = free_port()
        config = BASE_CONFIG.format(port=self.port, prefix=self.prefix, anon_root=self.anon_root,
                                    empty=EMPTY_DIR, pasv_min=pasv_min,
                                    pasv_max=min(pasv_min + 200, 65535))
        if self.tls:
            config += TLS_CONFIG.format(implicit="YES" if self.tls == "implicit" else "NO",
                                        cert=self.pki.server_cert, key=self.pki.server_key,
                                        force="YES" if self.force_tls else "NO")
        config += self.extra
        conf = self.prefix / "vsftpd.conf"
        conf.write_text(config)
        os.chmod(conf, 0o600)  # vsftpd wants its configuration owned and private
        try:
            self._spawn([VSFTPD, str(conf)], self.prefix / "stderr.log")
        except Exception:
            if self.account:
                self.account.remove()
            raise
        return self

    def stop(self) -> None:
        super().stop()
        if self.account:
            self.account.remove()

    def log(self) -> str:
        path = self.prefix / "vsftpd.log"
        return path.read_text(errors="replace") if path.exists() else ""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls", choices=["explicit", "implicit"])
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    pki = None
    if args.tls:
        from servers.certs import make_pki
        pki = make_pki(Path(args.dir) / "pki")
    server = Vsftpd(args.dir, tls=args.tls, pki=pki).start()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    Path(args.port_file).write_text(f"{server.port}\n")
    try:
        while not stopping and server.process.poll() is None:
            time.sleep(0.2)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
