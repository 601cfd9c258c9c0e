"""Real servers for authentication and proxy tests, from Debian's packages:
Apache (Basic and Digest authentication), tinyproxy (HTTP proxy and CONNECT,
with proxy Basic authentication) and microsocks (SOCKS5, with or without a
user and password). Each runs in the foreground on a free loopback port with
a configuration written into a temporary directory, and stops on exit."""

import hashlib
import shutil
from pathlib import Path

from servers.ports import ServerProcess, free_port

APACHE = shutil.which("apache2") or "/usr/sbin/apache2"
APACHE_MODULES = Path("/usr/lib/apache2/modules")
TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
MICROSOCKS = shutil.which("microsocks") or "/usr/bin/microsocks"



def apache_base_config(d: Path, port: int, server_name: str, modules, log_level: str = "warn"):
    """The lines every test Apache starts from: modules, one small worker
    pool on 127.0.0.1:port, the document root under `d` open to all."""
    conf = [f"LoadModule {m}_module {APACHE_MODULES}/mod_{m}.so" for m in ["mpm_event", *modules]]
    return conf + [
        f"ServerRoot {d}",
        f"PidFile {d}/run/httpd.pid",
        f"Listen 127.0.0.1:{port}",
        f"ServerName {server_name}",
        f"DocumentRoot {d}/docs",
        f"ErrorLog {d}/logs/error.log",
        f"LogLevel {log_level}",
        "TypesConfig /etc/mime.types",
        "StartServers 1",
        "ServerLimit 1",
        "ThreadsPerChild 8",
        "MaxRequestWorkers 8",
        f"<Directory {d}/docs>",
        "  Require all granted",
        "</Directory>",
    ]


USER = "zuser"
PASSWORD = "zpass word"
REALM = "zarn-tests"


class Apache(ServerProcess):
    """Serves /basic/ behind Basic and /digest/ behind Digest authentication."""

    def __init__(self, workdir: Path):
        super().__init__()
        self.dir = Path(workdir) / "apache"

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        d = self.dir
        for sub in ("docs/basic", "docs/digest", "logs", "run"):
            (d / sub).mkdir(parents=True, exist_ok=True)
        (d / "docs/basic/index.txt").write_text("basic secret\n")
        (d / "docs/digest/index.txt").write_text("digest secret\n")
        (d / "docs/open.txt").write_text("no auth needed\n")
        import base64
        sha = base64.b64encode(hashlib.sha1(PASSWORD.encode()).digest()).decode()
        (d / "htpasswd").write_text(f"{USER}:{{SHA}}{sha}\n")
        ha1 = hashlib.md5(f"{USER}:{REALM}:{PASSWORD}".encode()).hexdigest()
        (d / "htdigest").write_text(f"{USER}:{REALM}:{ha1}\n")
        self.port = free_port()
        conf = apache_base_config(d, self.port, "127.0.0.1",
                                  ["authn_core", "authn_file", "authz_core", "authz_user",
                                   "auth_basic", "auth_digest", "mime", "dir"])
        conf += [
            f"<Directory {d}/docs/basic>",
            "  AuthType Basic",
            f"  AuthName {REALM}",
            f"  AuthUserFile {d}/htpasswd",
            "  Require valid-user",
            "</Directory>",
            f"<Directory {d}/docs/digest>",
            "  AuthType Digest",
            f"  AuthName {REALM}",
            "  AuthDigestProvider file",
            f"  AuthUserFile {d}/htdigest",
            "  Require valid-user",
            "</Directory>",
        ]
        (d / "httpd.conf").write_text("\n".join(conf) + "\n")
        self._spawn([APACHE, "-f", str(d / "httpd.conf"), "-DFOREGROUND"], d / "logs/stdout.log")
        return self


class Tinyproxy(ServerProcess):
    """An HTTP proxy that also tunnels CONNECT; with `auth`, it wants Basic."""

    def __init__(self, workdir: Path, auth: bool = False):
        super().__init__()
        self.dir = Path(workdir) / ("tinyproxy-auth" if auth else "tinyproxy")
        self.auth = auth

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def start(self):
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        conf = [
            f"Port {self.port}",
            "Listen 127.0.0.1",
            "Timeout 30",
            "MaxClients 20",
            "Allow 127.0.0.1",
            # No ConnectPort line: any port may be tunnelled (the tests use
            # free ones); "ConnectPort 0" would turn CONNECT off altogether.
            f"LogFile \"{self.dir}/tinyproxy.log\"",
            "LogLevel Info",
            f"PidFile \"{self.dir}/tinyproxy.pid\"",
            "DisableViaHeader Yes",
        ]
        if self.auth:
            conf.append(f"BasicAuth {USER} zproxypass")
        (self.dir / "tinyproxy.conf").write_text("\n".join(conf) + "\n")
        self._spawn([TINYPROXY, "-d", "-c", str(self.dir / "tinyproxy.conf")], self.dir / "stdout.log")
        return self

    def log(self) -> str:
        p = self.dir / "tinyproxy.log"
        return p.read_text(errors="replace") if p.exists() else ""


class Microsocks(ServerProcess):
    """A SOCKS5 proxy; with `auth`, it wants the user/password method."""

    def __init__(self, auth: bool = False):
        super().__init__()
        self.auth = auth

    def start(self):
        self.port = free_port()
        argv = [MICROSOCKS, "-i", "127.0.0.1", "-p", str(self.port)]
        if self.auth:
            argv += ["-u", USER, "-P", "zsockspass"]
        import tempfile
        self._spawn(argv, Path(tempfile.mkstemp(prefix="microsocks-")[1]))
        return self
