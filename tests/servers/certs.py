"""A private certificate authority for the TLS tests, made with the openssl
command line: server certificates (good, expired, wrong name, revoked), a
client certificate in PEM, DER and PKCS#12 with plain and encrypted keys, a
CRL, and a hashed CA directory for --capath.

    certs.py --out DIR     writes everything into DIR (idempotent)
"""

import argparse
import subprocess
from dataclasses import dataclass
from pathlib import Path

KEY_PASS = "zarn-secret"

CA_CONFIG = """\
[ca]
default_ca = test_ca

[test_ca]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
crlnumber = $dir/crlnumber
certificate = $dir/ca.pem
private_key = $dir/ca.key
default_md = sha256
default_days = 3650
default_crl_days = 3650
policy = anything
unique_subject = no
copy_extensions = copy

[anything]
commonName = supplied
organizationName = optional

[req]
distinguished_name = dn
prompt = no

[dn]
CN = unused

[ca_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[client_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
"""


@dataclass
class Pki:
    dir: Path

    def path(self, name: str) -> str:
        return str(self.dir / name)

    ca = property(lambda self: self.path("ca.pem"))
    ca_dir = property(lambda self: self.path("cadir"))
    crl = property(lambda self: self.path("crl.pem"))
    server_cert = property(lambda self: self.path("server.pem"))
    server_key = property(lambda self: self.path("server.key"))
    expired_cert = property(lambda self: self.path("expired.pem"))
    expired_key = property(lambda self: self.path("expired.key"))
    wrongname_cert = property(lambda self: self.path("wrongname.pem"))
    wrongname_key = property(lambda self: self.path("wrongname.key"))
    revoked_cert = property(lambda self: self.path("revoked.pem"))
    revoked_key = property(lambda self: self.path("revoked.key"))
    client_cert = property(lambda self: self.path("client.pem"))
    client_key = property(lambda self: self.path("client.key"))
    client_key_encrypted = property(lambda self: self.path("client-encrypted.key"))
    client_cert_der = property(lambda self: self.path("client.der"))
    client_key_der = property(lambda self: self.path("client-key.der"))
    client_p12 = property(lambda self: self.path("client.p12"))
    client_combined = property(lambda self: self.path("client-combined.pem"))
    key_pass = KEY_PASS


def _openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _issue(d: Path, name: str, subject: str, sans: str, ext: str,
           start: str = "", end: str = "") -> None:
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f"{name}.key",
             "-out", f"{name}.csr", "-subj", subject,
             *(["-addext", f"subjectAltName={sans}"] if sans else []), cwd=d)
    dates = []
    if start:
        dates += ["-startdate", start]
    if end:
        dates += ["-enddate", end]
    _openssl("ca", "-batch", "-config", "ca.cnf", "-extensions", ext, "-notext",
             "-in", f"{name}.csr", "-out", f"{name}.pem", *dates, cwd=d)


def _hash_directory(d: Path) -> None:
    cadir = d / "cadir"
    cadir.mkdir(exist_ok=True)
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(d / "ca.pem")],
                            check=True, capture_output=True, text=True).stdout.strip()
    (cadir / f"{digest}.0").write_bytes((d / "ca.pem").read_bytes())


def make_pki(directory) -> Pki:
    d = Path(directory)
    pki = Pki(d)
    if (d / "done").exists():
        return pki
    d.mkdir(parents=True, exist_ok=True)
    (d / "issued").mkdir(exist_ok=True)
    (d / "index.txt").write_text("")
    (d / "serial").write_text("1000\n")
    (d / "crlnumber").write_text("1000\n")
    (d / "ca.cnf").write_text(CA_CONFIG.format(dir=d))

    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
             "-out", "ca.pem", "-days", "3650", "-subj", "/O=Zarn Tests/CN=Zarn Test CA",
             "-config", "ca.cnf", "-extensions", "ca_ext", cwd=d)
    local_names = "DNS:localhost,IP:127.0.0.1,IP:::1"
    _issue(d, "server", "/O=Zarn Tests/CN=localhost", local_names, "server_ext")
    _issue(d, "expired", "/O=Zarn Tests/CN=localhost", local_names, "server_ext",
           start="20200101000000Z", end="20210101000000Z")
    _issue(d, "wrongname", "/O=Zarn Tests/CN=wrong.example", "DNS:wrong.example", "server_ext")
    _issue(d, "revoked", "/O=Zarn Tests/CN=localhost", local_names, "server_ext")
    _issue(d, "client", "/O=Zarn Tests/CN=zarn client", "", "client_ext")

    _openssl("ca", "-config", "ca.cnf", "-revoke", "revoked.pem", cwd=d)
    _openssl("ca", "-config", "ca.cnf", "-gencrl", "-out", "crl.pem", cwd=d)

    _openssl("x509", "-in", "client.pem", "-outform", "DER", "-out", "client.der", cwd=d)
    _openssl("pkey", "-in", "client.key", "-outform", "DER", "-out", "client-key.der", cwd=d)
    _openssl("pkey", "-in", "client.key", "-aes256", "-passout", f"pass:{KEY_PASS}",
             "-out", "client-encrypted.key", cwd=d)
    _openssl("pkcs12", "-export", "-in", "client.pem", "-inkey", "client.key",
             "-certfile", "ca.pem", "-passout", f"pass:{KEY_PASS}", "-out", "client.p12", cwd=d)
    (d / "client-combined.pem").write_bytes((d / "client.pem").read_bytes() +
                                            (d / "client.key").read_bytes())
    _hash_directory(d)
    (d / "done").write_text("ok\n")
    return pki


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", required=True)
    make_pki(parser.parse_args().out)


if __name__ == "__main__":
    main()
