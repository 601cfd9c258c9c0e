"""A throw-away Kerberos realm for the Negotiate tests, from Debian's
krb5-kdc, krb5-admin-server (for kadmin.local only) and krb5-user: a private
configuration, a fresh database, a KDC on a free loopback port, the
principals user@ZARN.TEST and HTTP/localhost@ZARN.TEST, the service key in a
keytab and a ticket for the user in a private credential cache.

    with KerberosRealm(tmp_path) as realm:
        subprocess.run([...], env=realm.client_env())

Nothing outside the temporary directory is read or written: every program
is pointed at the realm's own files through the KRB5_* variables."""

import os
import secrets
import shutil
import subprocess
from pathlib import Path
from typing import Optional

from servers.ports import ServerProcess, free_port

REALM = "ZARN.TEST"
USER = f"user@{REALM}"
SERVICE = f"HTTP/localhost@{REALM}"

KRB5KDC = shutil.which("krb5kdc") or "/usr/sbin/krb5kdc"
KDB5_UTIL = shutil.which("kdb5_util") or "/usr/sbin/kdb5_util"
KADMIN_LOCAL = shutil.which("kadmin.local") or "/usr/sbin/kadmin.local"
KINIT = shutil.which("kinit") or "/usr/bin/kinit"
KDESTROY = shutil.which("kdestroy") or "/usr/bin/kdestroy"
TOOLS = (KRB5KDC, KDB5_UTIL, KADMIN_LOCAL, KINIT)

COMMAND_TIMEOUT = 30


def missing_tools() -> list:
    return [t for t in TOOLS if not os.access(t, os.X_OK)]


class KerberosRealm(ServerProcess):
    def __init__(self, workdir: Path):
        super().__init__()
        self.dir = Path(workdir) / "krb5"

    @property
    def ccache(self) -> Path:
        return self.dir / "ccache"

    @property
    def service_keytab(self) -> Path:
        return self.dir / "http.keytab"

    def base_env(self) -> dict:
        """What every Kerberos program of this realm needs in its environment."""
        return {
            "KRB5_CONFIG": str(self.dir / "krb5.conf"),
            "KRB5_KDC_PROFILE": str(self.dir / "kdc.conf"),
            "KRB5RCACHEDIR": str(self.dir / "rcache"),
        }

    def client_env(self, ccache: Optional[Path] = None) -> dict:
        """A client's environment: the realm plus the user's ticket cache."""
        env = self.base_env()
        env["KRB5CCNAME"] = f"FILE:{ccache or self.ccache}"
        return env

    def start(self):
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "rcache").mkdir(exist_ok=True)
        self.port = free_port()
        self._write_config()
        try:
            self._create_database()
            self._start_kdc()
            self._add_principals()
            self._run([KINIT, "-k", "-t", str(self.dir / "user.keytab"), USER],
                      env=self.client_env())
        except Exception:
            self.stop()
            raise
        return self

    def keytab_for(self, principal: str) -> Path:
        """Adds another principal with a random key and returns its keytab."""
        keytab = self.dir / (principal.split("@")[0].replace("/", "_") + ".keytab")
        self._kadmin(f"addprinc -randkey {principal}")
        self._kadmin(f"ktadd -k {keytab} {principal}")
        return keytab

    def kdc_log(self) -> str:
        p = self.dir / "kdc.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def _write_config(self):
        d = self.dir
        (d / "krb5.conf").write_text(f"""\
[libdefaults]
  default_realm = {REALM}
  dns_lookup_kdc = false
  dns_lookup_realm = false
  dns_canonicalize_hostname = false
  rdns = false
  default_ccache_name = FILE:{self.ccache}

[realms]
  {REALM} = {{
    kdc = 127.0.0.1:{self.port}
  }}

[domain_realm]
  localhost = {REALM}
""")
        (d / "kdc.conf").write_text(f"""\
[kdcdefaults]
  kdc_listen = 127.0.0.1:{self.port}
  kdc_tcp_listen = 127.0.0.1:{self.port}

[realms]
  {REALM} = {{
    database_name = {d}/principal
    key_stash_file = {d}/stash
    acl_file = {d}/kadm5.acl
    kdc_listen = 127.0.0.1:{self.port}
    kdc_tcp_listen = 127.0.0.1:{self.port}
  }}

[logging]
  kdc = FILE:{d}/kdc.log
""")
        (d / "kadm5.acl").write_text("")

    def _run(self, argv, env=None):
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **(env or self.base_env())}
        proc = subprocess.run(argv, env=environment, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=COMMAND_TIMEOUT)
        if proc.returncode != 0:
            raise RuntimeError(f"{Path(argv[0]).name} failed ({proc.returncode}): "
                               f"{proc.stdout.decode(errors='replace')}")
        return proc.stdout.decode(errors="replace")

    def _create_database(self):
        # The master password guards nothing beyond this directory's lifetime.
        self._run([KDB5_UTIL, "create", "-s", "-r", REALM, "-P", secrets.token_hex(16)])

    def _kadmin(self, query: str):
        self._run([KADMIN_LOCAL, "-r", REALM, "-q", query])

    def _add_principals(self):
        self._kadmin(f"addprinc -randkey {USER}")
        self._kadmin(f"addprinc -randkey {SERVICE}")
        self._kadmin(f"ktadd -k {self.dir / 'user.keytab'} {USER}")
        self._kadmin(f"ktadd -k {self.service_keytab} {SERVICE}")

    def _start_kdc(self):
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **self.base_env()}
        self._spawn([KRB5KDC, "-n", "-r", REALM], self.dir / "krb5kdc.out", env=environment)
