"""Debian's nginx with TLS for the tests: one server block per situation
(good certificate with HTTP/2, HTTP/2 with ten streams per connection at
most, HTTP/1.1 only, expired, wrong name, revoked,
client certificate required, one block per TLS version, plain HTTP), each on
its own free loopback port, all in one nginx process.

In-process use (pytest):
    with TlsNginx(workdir) as server: server.url("main", "/index.html")

As its own process, for tests written in other languages:
    nginx_tls.py --dir DIR --info-file FILE
writes {"ports": {...}, "pki": DIR/pki, "docroot": ...} as JSON to FILE once
every port accepts, and stops nginx when standard input closes.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from certs import make_pki  # noqa: E402

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
# nginx has no "Upgrade: h2c"; nghttpx (Debian's nghttp2-proxy) in front of
# the plain server block does, for the cleartext HTTP/2 tests.
NGHTTPX = shutil.which("nghttpx") or "/usr/sbin/nghttpx"
ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"
START_TIMEOUT = 15.0

# name -> extra directives of its server block, and whether it speaks TLS
OLD_TLS = "ssl_ciphers DEFAULT:@SECLEVEL=0;"
SERVERS = {
    "main": ("ssl http2", "server"),
    "h2few": ("ssl http2", "server"),
    "h2short": ("ssl http2", "server"),
    "h1": ("ssl", "server"),
    "expired": ("ssl", "expired"),
    "wrongname": ("ssl", "wrongname"),
    "revoked": ("ssl", "revoked"),
    "clientauth": ("ssl", "server"),
    "tls10": ("ssl", "server"),
    "tls11": ("ssl", "server"),
    "tls12": ("ssl", "server"),
    "tls13": ("ssl", "server"),
    "hsts": ("ssl", "server"),
    "plain": ("", None),
    "h2plain": ("http2", None),
}
EXTRA = {
    # Few streams at once per connection: clients must open more connections.
    "h2few": "http2_max_concurrent_streams 10;",
    # Connections that end with GOAWAY after ten requests.
    "h2short": "keepalive_requests 10;",
    "clientauth": "ssl_verify_client on; ssl_client_certificate {pki}/ca.pem;",
    "tls10": "ssl_protocols TLSv1; " + OLD_TLS,
    "tls11": "ssl_protocols TLSv1.1; " + OLD_TLS,
    "tls12": "ssl_protocols TLSv1.2;",
    "tls13": "ssl_protocols TLSv1.3;",
    # A strict-transport policy on every answer, and a location that withdraws it.
    "hsts": 'add_header Strict-Transport-Security "max-age=3600; includeSubDomains" always;'
            ' location = /forget {{ add_header Strict-Transport-Security "max-age=0" always;'
            ' return 200 "forgotten\\n"; }}',
}

BODY_FILES = {
    "index.html": b"hello over tls\n",
    "second.txt": b"second file\n",
}
BIG_SIZE = 3 * 1024 * 1024 + 17


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _server_block(name: str, port: int, pki: str, docroot: str) -> str:
    listen, cert = SERVERS[name]
    lines = [f"listen 127.0.0.1:{port} {listen};".replace("  ", " ").replace(" ;", ";")]
    if cert:
        lines += [f"ssl_certificate {pki}/{cert}.pem;", f"ssl_certificate_key {pki}/{cert}.key;",
                  "ssl_session_cache shared:tls_{0}:1m;".format(name)]
        if name not in EXTRA or "ssl_protocols" not in EXTRA[name]:
            lines.append("ssl_protocols TLSv1.2 TLSv1.3;")
    if name in EXTRA:
        lines.append(EXTRA[name].format(pki=pki))
    lines += [
        f"root {docroot};",
        "location = /whoami { default_type text/plain;"
        " return 200 \"client=$ssl_client_s_dn proto=$server_protocol\\n\"; }",
        "location = /method { default_type text/plain;"
        " return 200 \"$request_method $http_x_zarn_test\\n\"; }",
        "location = /echo { default_type application/octet-stream;"
        " client_max_body_size 64m; client_body_buffer_size 64m;"
        " echo_read_request_body; echo_request_body; }",
        "location = /moved { return 302 /index.html; }",
        # "r" when the client resumed a TLS session, "." when not.
        "location = /reused { default_type text/plain; return 200 \"$ssl_session_reused\\n\"; }",
        "location = /missing-page { return 404 \"nothing here\\n\"; }",
    ]
    return "server {\n  " + "\n  ".join(lines) + "\n}\n"


class TlsNginx:
    def __init__(self, workdir):
        self.dir = Path(workdir)
        self.pki = make_pki(self.dir / "pki")
        self.docroot = self.dir / "docroot"
        self.ports = {}
        self.proc = None
        self.h2c_proc = None

    # ---- content -------------------------------------------------------
    def _write_docroot(self) -> None:
        self.docroot.mkdir(parents=True, exist_ok=True)
        for name, data in BODY_FILES.items():
            (self.docroot / name).write_bytes(data)
        (self.docroot / "big.bin").write_bytes(self.big_body())

    @staticmethod
    def big_body() -> bytes:
        pattern = bytes(range(256))
        return (pattern * (BIG_SIZE // 256 + 1))[:BIG_SIZE]

    def _write_config(self) -> Path:
        prefix = self.dir / "nginx"
        for sub in ("logs", "tmp"):
            (prefix / sub).mkdir(parents=True, exist_ok=True)
        self.ports = {name: _free_port() for name in SERVERS}
        blocks = "".join(_server_block(n, p, str(self.dir / "pki"), str(self.docroot))
                         for n, p in self.ports.items())
        user = "user root;\n" if os.geteuid() == 0 else ""
        tmp = prefix / "tmp"
        conf = (
            f"{user}load_module {ECHO_MODULE};\n"
            "worker_processes 1;\n"
            f"pid {prefix}/nginx.pid;\n"
            f"error_log {prefix}/logs/error.log info;\n"
            "events { worker_connections 256; }\n"
            "http {\n"
            "  access_log off;\n"
            "  default_type application/octet-stream;\n"
            "  keepalive_requests 10000;\n"
            f"  client_body_temp_path {tmp}/body;\n  proxy_temp_path {tmp}/proxy;\n"
            f"  fastcgi_temp_path {tmp}/fastcgi;\n  uwsgi_temp_path {tmp}/uwsgi;\n"
            f"  scgi_temp_path {tmp}/scgi;\n"
            f"{blocks}"
            "}\n"
        )
        path = prefix / "nginx.conf"
        path.write_text(conf)
        return path

    # ---- life cycle ----------------------------------------------------
    def start(self):
        self._write_docroot()
        for _ in range(3):  # a free port may be taken before nginx binds it
            conf = self._write_config()
            self.proc = subprocess.Popen(
                [NGINX, "-p", str(conf.parent), "-c", str(conf), "-g", "daemon off;"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if self._wait_ready() and self._start_h2c_proxy():
                return self
            self.stop()
        raise RuntimeError("nginx did not start: " + self._error_log())

    def _start_h2c_proxy(self) -> bool:
        if not os.path.exists(NGHTTPX):
            return True
        port = _free_port()
        self.h2c_proc = subprocess.Popen(
            [NGHTTPX, f"--frontend=127.0.0.1,{port};no-tls",
             f"--backend=127.0.0.1,{self.ports['plain']}", "--workers=1", "--conf=/dev/null",
             "--log-level=ERROR", "--accesslog-file=/dev/null",
             f"--errorlog-file={self.dir / 'nginx' / 'logs' / 'nghttpx.log'}",
             f"--pid-file={self.dir / 'nginx' / 'nghttpx.pid'}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ports["h2c"] = port
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline and self.h2c_proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def _wait_ready(self) -> bool:
        deadline = time.monotonic() + START_TIMEOUT
        pending = set(self.ports.values())
        while pending and time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            for port in list(pending):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                    pending.discard(port)
                except OSError:
                    pass
            if pending:
                time.sleep(0.05)
        if pending:
            return False
        # A port another test's server took first also answers; nginx then
        # exits over the failed bind a moment later.
        time.sleep(0.2)
        return self.proc.poll() is None

    def _error_log(self) -> str:
        log = self.dir / "nginx" / "logs" / "error.log"
        return log.read_text() if log.exists() else ""

    def stop(self) -> None:
        for proc in (self.h2c_proc, self.proc):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=10)
        self.proc = None
        self.h2c_proc = None
        self.ports.pop("h2c", None)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- addresses -----------------------------------------------------
    def url(self, name: str, path: str = "/index.html", host: str = "localhost") -> str:
        scheme = "https" if SERVERS.get(name, ("", None))[1] else "http"
        return f"{scheme}://{host}:{self.ports[name]}{path}"


def _exit_on_signal(signum, _frame):
    raise SystemExit(128 + signum)  # unwinds through the with-block, stopping nginx


def main() -> None:
    signal.signal(signal.SIGTERM, _exit_on_signal)
    signal.signal(signal.SIGINT, _exit_on_signal)
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--info-file", required=True)
    args = parser.parse_args()
    with TlsNginx(args.dir) as server:
        info = {"ports": server.ports, "pki": str(server.pki.dir), "docroot": str(server.docroot)}
        tmp = args.info_file + ".tmp"
        Path(tmp).write_text(json.dumps(info))
        os.replace(tmp, args.info_file)
        sys.stdin.read()  # until the parent closes the pipe


if __name__ == "__main__":
    main()
