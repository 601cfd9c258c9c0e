"""nginx on a free loopback port with a generated configuration.

Serves a directory of static files with gzip on and keep-alive, plus a few
fixed locations the HTTP tests use: redirects (relative Location headers),
status codes, a PUT target and an echo of the request body.

In-process use (pytest):

    with Nginx(root) as server:
        server.url("/index.txt")

As its own process, for tests in other languages: prints nothing, writes
the port to --port-file once nginx answers, stops nginx on SIGTERM:

    nginx.py --root DIR --port-file F
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
ECHO_MODULE = Path("/usr/lib/nginx/modules/ngx_http_echo_module.so")
START_TIMEOUT = 10.0

CONFIG = """\
{load_echo}
{user}
worker_processes 1;
daemon off;
master_process on;
error_log {prefix}/error.log warn;
pid {prefix}/nginx.pid;
events {{ worker_connections {connections}; }}
http {{
    log_format conn '$connection $connection_requests "$request" $status';
    access_log {prefix}/access.log conn;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    types {{
        text/plain txt;
        text/html html;
        application/json json;
        application/octet-stream bin;
    }}
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 60;
    keepalive_requests 100000;
    absolute_redirect off;
    gzip on;
    gzip_min_length 0;
    gzip_types text/plain application/json;
    server {{
        listen {listen};
        root {root};
        location = /hop1 {{ return 302 hop2; }}
        location = /hop2 {{ return 301 /hop3; }}
        location = /hop3 {{ return 302 /index.txt; }}
        location = /loop {{ return 302 /loop; }}
        location = /see-other {{ return 303 /index.txt; }}
        location = /temporary {{ return 307 /echo; }}
        location = /permanent {{ return 308 /echo; }}
        location = /moved {{ return 301 /echo; }}
        location = /found {{ return 302 /echo; }}
        location = /status/204 {{ return 204; }}
        location = /status/400 {{ return 400 "bad request\\n"; }}
        location = /status/404 {{ return 404 "no such thing\\n"; }}
        location = /status/500 {{ return 500 "broken\\n"; }}
        location = /status/503 {{ return 503 "busy\\n"; }}
        location /dav/ {{
            dav_methods PUT DELETE;
            create_full_put_path on;
            client_max_body_size 1g;
        }}
        {echo_location}
        {extra}
    }}
}}
"""

ECHO_LOCATION = """location = /echo {
            client_max_body_size 1g;
            client_body_buffer_size 1m;
            echo_read_request_body;
            echo "$request_method $request_body";
        }"""


def free_port(host: str) -> int:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, root, host: str = "127.0.0.1", extra: str = "", connections: int = 512):
        self.root = Path(root)
        self.host = host
        self.extra = extra
        self.connections = connections
        self.port = 0
        self._prefix: Optional[tempfile.TemporaryDirectory] = None
        self._proc: Optional[subprocess.Popen] = None

    @property
    def prefix(self) -> Path:
        return Path(self._prefix.name)

    def url(self, path: str = "/") -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}{path}"

    def access_log(self) -> str:
        path = self.prefix / "access.log"
        return path.read_text() if path.exists() else ""

    def start(self) -> "Nginx":
        self._prefix = tempfile.TemporaryDirectory(prefix="zarn-nginx-")
        # The workers run unprivileged and keep request bodies under the prefix.
        os.chmod(self._prefix.name, 0o755)
        for _ in range(5):
            self.port = free_port(self.host)
            listen = f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"
            has_echo = ECHO_MODULE.exists()
            conf = CONFIG.format(
                load_echo=f"load_module {ECHO_MODULE};" if has_echo else "",
                # As root, workers stay root so they can read test trees under
                # private temporary directories.
                user="user root;" if os.geteuid() == 0 else "",
                prefix=self.prefix, listen=listen, root=self.root.resolve(),
                echo_location=ECHO_LOCATION if has_echo else "", extra=self.extra, connections=self.connections)
            conf_path = self.prefix / "nginx.conf"
            conf_path.write_text(conf)
            self._proc = subprocess.Popen(
                [NGINX, "-p", str(self.prefix), "-c", str(conf_path), "-e",
                 str(self.prefix / "error.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if self._wait_ready():
                return self
            self._terminate()  # the port was taken meanwhile: try another
        raise RuntimeError("nginx did not start: " + self._error_text())

    def _error_text(self) -> str:
        path = self.prefix / "error.log"
        return path.read_text() if path.exists() else ""

    def _wait_ready(self) -> bool:
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                return False
            try:
                with socket.create_connection((self.host, self.port), timeout=0.5):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def _terminate(self) -> None:
        if self._proc and self._proc.poll() is None:
            self._proc.send_signal(signal.SIGTERM)
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait(timeout=5)
        self._proc = None

    def stop(self) -> None:
        self._terminate()
        if self._prefix:
            self._prefix.cleanup()
            self._prefix = None

    def __enter__(self) -> "Nginx":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def main() -> None:
    parser = argparse.ArgumentParser(description="nginx on a free loopback port")
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--lifetime", type=float, default=600, help="seconds before stopping")
    args = parser.parse_args()
    server = Nginx(args.root, args.host).start()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    try:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(server.port))
        os.replace(tmp, args.port_file)
        deadline = time.monotonic() + args.lifetime
        while not stopping and time.monotonic() < deadline:
            time.sleep(0.1)
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
