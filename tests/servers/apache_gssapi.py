"""Apache with mod_auth_gssapi on a free loopback port: /protected/ wants
Negotiate with a ticket for HTTP/localhost of a KerberosRealm, /open.txt
needs nothing. The authenticated principal comes back in X-Remote-User.
Given another keytab, the server holds the wrong key and refuses every
ticket for HTTP/localhost."""

import os
from pathlib import Path
from typing import Optional

from servers.auth_proxy_servers import APACHE, APACHE_MODULES, apache_base_config
from servers.kdc import KerberosRealm
from servers.ports import ServerProcess, free_port

GSSAPI_MODULE = APACHE_MODULES / "mod_auth_gssapi.so"

PROTECTED_BODY = "negotiated secret\n"


def missing_parts() -> list:
    return [str(p) for p in (Path(APACHE), GSSAPI_MODULE) if not p.exists()]


class GssapiApache(ServerProcess):
    def __init__(self, workdir: Path, realm: KerberosRealm, keytab: Optional[Path] = None,
                 name: str = "apache-gssapi"):
        self.dir = Path(workdir) / name
        self.realm = realm
        self.keytab = keytab or realm.service_keytab
        super().__init__()

    def url(self, path: str = "/") -> str:
        return f"http://localhost:{self.port}{path}"

    def start(self):
        d = self.dir
        for sub in ("docs/protected", "logs", "run"):
            (d / sub).mkdir(parents=True, exist_ok=True)
        (d / "docs/protected/index.html").write_text(PROTECTED_BODY)
        (d / "docs/open.txt").write_text("open to all\n")
        self.port = free_port()
        (d / "httpd.conf").write_text(self._config())
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **self.realm.base_env(),
                       "KRB5_KTNAME": f"FILE:{self.keytab}"}
        self._spawn([APACHE, "-f", str(d / "httpd.conf"), "-DFOREGROUND"], d / "logs/stdout.log",
                    env=environment)
        return self

    def error_log(self) -> str:
        p = self.dir / "logs/error.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def _config(self) -> str:
        d = self.dir
        conf = apache_base_config(d, self.port, "localhost",
                                  ["authn_core", "authz_core", "authz_user", "auth_gssapi",
                                   "headers", "mime", "dir"], log_level="warn auth_gssapi:debug")
        conf += [
            "<Location /protected/>",
            "  AuthType GSSAPI",
            "  AuthName \"zarn negotiate\"",
            f"  GssapiCredStore keytab:{self.keytab}",
            "  GssapiAllowedMech krb5",
            "  GssapiBasicAuth Off",
            "  Require valid-user",
            "  Header always set X-Remote-User \"expr=%{REMOTE_USER}\"",
            "</Location>",
        ]
        return "\n".join(conf) + "\n"
