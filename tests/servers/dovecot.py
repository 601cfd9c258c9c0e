"""Debian's Dovecot as the IMAP and POP3 server of the mail tests, run in
the foreground with a private configuration: one passwd-file user, a
Maildir with fixed UIDs and UIDVALIDITY, and four loopback listeners
(IMAP with STARTTLS, IMAPS, POP3 with STLS, POP3S).

    with Dovecot(workdir) as d: d.url("imap", "/INBOX"), d.messages[0]
"""

import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from certs import make_pki  # noqa: E402
from ports import ServerProcess, free_port, wait_for_port  # noqa: E402

DOVECOT = shutil.which("dovecot") or "/usr/sbin/dovecot"
USER = "zarn"
PASSWORD = "mail-secret"
UIDVALIDITY = 1700000001
FIRST_UID = 11          # UIDs start here, so that a UID is never mistaken for a sequence number


def _crlf(text: str) -> bytes:
    return text.replace("\n", "\r\n").encode()


# The fixture mailbox, in order. Stored with CR LF line ends, which IMAP and
# POP3 hand out unchanged: a fetched message must equal these bytes.
MESSAGES = [
    _crlf("From: Alice <alice@example.test>\n"
          "To: zarn@example.test\n"
          "Subject: dots at line starts\n"
          "Date: Mon, 21 Dec 2026 01:00:00 +0000\n"
          "Message-ID: <dots@example.test>\n"
          "\n"
          "first line\n"
          ".a line that starts with a dot\n"
          "..two dots\n"
          ".\n"
          "last line\n"),
    _crlf("From: Bob <bob@example.test>\n"
          "To: zarn@example.test\n"
          "Subject: report with attachment\n"
          "Date: Mon, 21 Dec 2026 02:00:00 +0000\n"
          "Message-ID: <attachment@example.test>\n"
          "MIME-Version: 1.0\n"
          "Content-Type: multipart/mixed; boundary=\"sep\"\n"
          "\n"
          "--sep\n"
          "Content-Type: text/plain\n"
          "\n"
          "The report is attached.\n"
          "--sep\n"
          "Content-Type: application/octet-stream\n"
          "Content-Disposition: attachment; filename=\"data.bin\"\n"
          "Content-Transfer-Encoding: base64\n"
          "\n"
          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
          "--sep--\n"),
    _crlf("From: Carol <carol@example.test>\n"
          "To: zarn@example.test\n"
          "Subject: hello there\n"
          "Date: Mon, 21 Dec 2026 03:00:00 +0000\n"
          "Message-ID: <hello@example.test>\n"
          "\n"
          "short\n"),
]
ATTACHMENT_PART = b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\r\n"

CONFIG = """\
base_dir = {run}/base
state_dir = {run}/state
log_path = {log}
protocols = imap pop3
listen = 127.0.0.1
default_login_user = dovenull
default_internal_user = dovecot
mail_location = maildir:{home}/Maildir
disable_plaintext_auth = no
auth_mechanisms = plain login cram-md5 digest-md5 apop
auth_verbose = yes
ssl = yes
ssl_cert = <{pki}/server.pem
ssl_key = <{pki}/server.key
ssl_min_protocol = TLSv1.2
{dh}
pop3_uidl_format = %08Xu%08Xv
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {run}/users
}}
userdb {{
  driver = passwd-file
  args = {run}/users
}}
namespace inbox {{
  inbox = yes
  separator = /
  mailbox Sent {{
    auto = create
    special_use = \\Sent
  }}
}}
service imap-login {{
  inet_listener imap {{
    port = {imap}
  }}
  inet_listener imaps {{
    port = {imaps}
    ssl = yes
  }}
}}
service pop3-login {{
  inet_listener pop3 {{
    port = {pop3}
  }}
  inet_listener pop3s {{
    port = {pop3s}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
service stats {{
  unix_listener stats-reader {{
    mode = 0666
  }}
  unix_listener stats-writer {{
    mode = 0666
  }}
}}
"""


KERBEROS_REALM = "ZARN.TEST"
KERBEROS_USER = "user"   # user@ZARN.TEST of tests/servers/kdc.py, without the realm
GSSAPI_CONFIG = """\
auth_gssapi_hostname = localhost
auth_krb5_keytab = {keytab}
auth_username_format = %Ln
import_environment = TZ KRB5_CONFIG KRB5RCACHEDIR
"""


class Dovecot(ServerProcess):
    def __init__(self, workdir, kerberos=None):
        """`kerberos`: a KerberosRealm; GSSAPI is then offered too, for the
        principal imap/localhost (and pop/localhost)."""
        super().__init__()
        self.kerberos = kerberos
        self.workdir = Path(workdir)
        self.pki = make_pki(self.workdir / "pki")
        self.ports = {}
        self.messages = MESSAGES
        self.uidvalidity = UIDVALIDITY
        self.first_uid = FIRST_UID
        # The login processes run as dovenull and must reach the sockets,
        # which a pytest directory (mode 0700) would not let them.
        self.run_dir = Path(tempfile.mkdtemp(prefix="zarn-dovecot-"))
        os.chmod(self.run_dir, 0o755)
        self.home = self.run_dir / "home"

    def url(self, protocol: str, path: str = "/") -> str:
        return f"{protocol}://127.0.0.1:{self.ports[protocol]}{path}"

    def _write_maildir(self) -> None:
        maildir = self.home / "Maildir"
        for sub in ("cur", "new", "tmp"):
            (maildir / sub).mkdir(parents=True, exist_ok=True)
        uidlist = [f"3 V{UIDVALIDITY} N{FIRST_UID + len(MESSAGES)}"]
        for index, body in enumerate(MESSAGES):
            name = f"17000000{index:02d}.M{index}P1.fixture"
            (maildir / "cur" / f"{name},S={len(body)}:2,").write_bytes(body)
            uidlist.append(f"{FIRST_UID + index} :{name},S={len(body)}")
        (maildir / "dovecot-uidlist").write_text("\n".join(uidlist) + "\n")

    def start(self):
        self._write_maildir()
        self.ports = {name: free_port() for name in ("imap", "imaps", "pop3", "pop3s")}
        uid, gid = os.getuid(), os.getgid()
        if uid == 0:
            # Dovecot will not open a mailbox as root: the mail user becomes
            # nobody, who owns the fixture Maildir.
            uid, gid = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
            for path in [self.home, *self.home.rglob("*")]:
                os.chown(path, uid, gid)
        users = self.run_dir / "users"
        lines = f"{USER}:{PASSWORD}:{uid}:{gid}::{self.home}::\n"
        if self.kerberos:
            # The Kerberos user logs in to the same mailbox; its password is
            # never used.
            lines += f"{KERBEROS_USER}:{os.urandom(8).hex()}:{uid}:{gid}::{self.home}::\n"
        users.write_text(lines)
        os.chmod(users, 0o644)
        dh = "ssl_dh = </usr/share/dovecot/dh.pem" if Path("/usr/share/dovecot/dh.pem").exists() else ""
        # Not in base_dir, where Dovecot puts a link of that name itself.
        config = self.workdir / "dovecot.conf"
        text = CONFIG.format(run=self.run_dir, log=self.workdir / "dovecot.log", home=self.home,
                             pki=self.pki.dir, dh=dh, **self.ports)
        env = None
        if self.kerberos:
            env = self._kerberos_files()
            text = text.replace("apop\n", "apop gssapi\n") + GSSAPI_CONFIG.format(keytab=self.run_dir / "imap.keytab")
        config.write_text(text)
        self.port = self.ports["imap"]
        self._spawn([DOVECOT, "-F", "-c", str(config)], self.workdir / "dovecot.out", env=env)
        for port in self.ports.values():
            wait_for_port(port, process=self.process)
        return self

    def _kerberos_files(self) -> dict:
        """The service keys, the realm's configuration and a replay cache
        where Dovecot's auth process (not root) can read and write them."""
        imap = self.kerberos.keytab_for("imap/localhost@" + KERBEROS_REALM).read_bytes()
        pop = self.kerberos.keytab_for("pop/localhost@" + KERBEROS_REALM).read_bytes()
        own = self.run_dir / "imap.keytab"
        # One keytab for both: a keytab is a 2-byte version, then entries.
        own.write_bytes(imap + pop[2:])
        os.chmod(own, 0o644)
        shutil.copy(self.kerberos.dir / "krb5.conf", self.run_dir / "krb5.conf")
        os.chmod(self.run_dir / "krb5.conf", 0o644)
        (self.run_dir / "rcache").mkdir()
        os.chmod(self.run_dir / "rcache", 0o1777)
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "KRB5_CONFIG": str(self.run_dir / "krb5.conf"),
                "KRB5RCACHEDIR": str(self.run_dir / "rcache")}

    def stop(self) -> None:
        super().stop()
        shutil.rmtree(self.run_dir, ignore_errors=True)
