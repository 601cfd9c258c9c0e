"""OpenLDAP's slapd with a private configuration and a small directory, on
free loopback ports: plain LDAP (which also offers StartTLS) on 127.0.0.1
and ::1, and LDAPS on 127.0.0.1, both with a certificate of the test CA.

The directory (suffix dc=example,dc=org):
    ou=people: uid=alice (a UTF-8 description), uid=bob (a binary jpegPhoto)
    ou=groups: cn=staff with both as members
Everyone may read everything except userPassword, which only its owner
reads (and anonymous clients may use to bind).

    with Slapd(tmp_path, pki) as ldap:
        ldap.url("/dc=example,dc=org??sub")
"""

import base64
import shutil
import subprocess
from pathlib import Path

from servers.ports import ServerProcess, free_port, wait_for_port

SLAPD = shutil.which("slapd") or "/usr/sbin/slapd"
SLAPADD = shutil.which("slapadd") or "/usr/sbin/slapadd"
SCHEMA = Path("/etc/ldap/schema")

SUFFIX = "dc=example,dc=org"
ADMIN_DN = f"cn=admin,{SUFFIX}"
ALICE_DN = f"uid=alice,ou=people,{SUFFIX}"
BOB_DN = f"uid=bob,ou=people,{SUFFIX}"
ALICE_PASSWORD = "alice-secret"
BOB_PASSWORD = "bob-secret"
ALICE_DESCRIPTION = "Caf\u00e9 owner \u2615"
BOB_PHOTO = bytes([0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46])

CONFIG = """\
include {schema}/core.schema
include {schema}/cosine.schema
include {schema}/inetorgperson.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile {dir}/slapd.pid
argsfile {dir}/slapd.args
TLSCACertificateFile {ca}
TLSCertificateFile {cert}
TLSCertificateKeyFile {key}

database mdb
maxsize 16777216
suffix "{suffix}"
rootdn "{admin}"
rootpw admin-secret
directory {dir}/db
access to attrs=userPassword
    by self read
    by anonymous auth
    by * none
access to *
    by * read
"""

DIRECTORY = """\
dn: {suffix}
objectClass: dcObject
objectClass: organization
dc: example
o: Example Org

dn: ou=people,{suffix}
objectClass: organizationalUnit
ou: people

dn: ou=groups,{suffix}
objectClass: organizationalUnit
ou: groups

dn: {alice}
objectClass: inetOrgPerson
uid: alice
cn: Alice Example
sn: Example
mail: alice@example.org
description:: {description}
userPassword: {alice_password}

dn: {bob}
objectClass: inetOrgPerson
uid: bob
cn: Bob Builder
sn: Builder
jpegPhoto:: {photo}
userPassword: {bob_password}

dn: cn=staff,ou=groups,{suffix}
objectClass: groupOfNames
cn: staff
member: {alice}
member: {bob}
"""


def available() -> bool:
    return Path(SLAPD).exists() and Path(SLAPADD).exists()


class Slapd(ServerProcess):
    def __init__(self, workdir, pki):
        super().__init__()
        self.dir = Path(workdir) / "slapd"
        self.pki = pki
        self.ldaps_port = 0
        self.ipv6_port = 0

    def url(self, rest: str = "/", scheme: str = "ldap", host: str = "127.0.0.1") -> str:
        port = {"ldaps": self.ldaps_port}.get(scheme, self.port)
        if host == "::1":
            return f"{scheme}://[::1]:{self.ipv6_port}{rest}"
        return f"{scheme}://{host}:{port}{rest}"

    def _write_files(self) -> Path:
        (self.dir / "db").mkdir(parents=True, exist_ok=True)
        conf = self.dir / "slapd.conf"
        conf.write_text(CONFIG.format(schema=SCHEMA, dir=self.dir, ca=self.pki.ca,
                                      cert=self.pki.server_cert, key=self.pki.server_key,
                                      suffix=SUFFIX, admin=ADMIN_DN))
        data = self.dir / "directory.ldif"
        data.write_text(DIRECTORY.format(
            suffix=SUFFIX, alice=ALICE_DN, bob=BOB_DN, alice_password=ALICE_PASSWORD,
            bob_password=BOB_PASSWORD, photo=base64.b64encode(BOB_PHOTO).decode(),
            description=base64.b64encode(ALICE_DESCRIPTION.encode()).decode()))
        subprocess.run([SLAPADD, "-f", str(conf), "-l", str(data)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
        return conf

    def start(self) -> "Slapd":
        conf = self._write_files()
        self.port = free_port()
        self.ldaps_port = free_port()
        self.ipv6_port = free_port("::1")
        listeners = " ".join([f"ldap://127.0.0.1:{self.port}/",
                              f"ldaps://127.0.0.1:{self.ldaps_port}/",
                              f"ldap://[::1]:{self.ipv6_port}/"])
        # -d keeps slapd in the foreground; level 0 keeps its log quiet.
        self._spawn([SLAPD, "-f", str(conf), "-h", listeners, "-d", "0"], self.dir / "slapd.log")
        try:
            wait_for_port(self.ldaps_port, process=self.process)
            wait_for_port(self.ipv6_port, host="::1", process=self.process)
        except Exception:
            self.stop()
            raise
        return self
