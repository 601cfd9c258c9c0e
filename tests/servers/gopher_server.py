"""gophernicus on a free loopback port, run the inetd way under socat (one
gophernicus per connection, on the accepted socket itself), serving a
private root with a gophermap, text, a binary file, a file whose name has
blanks and a search script.

    with Gophernicus(workdir) as server:
        server.url("0/docs/readme.txt"); server.root / "data.bin"
"""

import os
import shutil
from pathlib import Path

from servers.ports import ServerProcess, free_port

GOPHERNICUS = shutil.which("gophernicus") or "/usr/sbin/gophernicus"
SOCAT = shutil.which("socat") or "/usr/bin/socat"

GOPHERMAP = (
    "iA private hole for tests\t\t\t\n"
    "0Read me\t/docs/readme.txt\tlocalhost\t70\n"
    "7Search\t/cgi-bin/search\tlocalhost\t70\n"
)

SEARCH_SCRIPT = """\
#!/bin/sh
printf 'searched for [%s]\\r\\n' "$SEARCHREQUEST"
"""


class Gophernicus(ServerProcess):
    def __init__(self, workdir: Path):
        super().__init__()
        self.dir = Path(workdir) / "gopher"
        self.root = self.dir / "root"

    def url(self, path: str = "") -> str:
        return f"gopher://127.0.0.1:{self.port}/{path}"

    def _fill_root(self) -> None:
        (self.root / "docs").mkdir(parents=True, exist_ok=True)
        (self.root / "cgi-bin").mkdir(exist_ok=True)
        (self.root / "gophermap").write_text(GOPHERMAP)
        (self.root / "docs" / "readme.txt").write_bytes(b"plain text\nsecond line\n")
        (self.root / "docs" / "file with spaces.txt").write_bytes(b"blanks in the name\n")
        (self.root / "data.bin").write_bytes(bytes(range(256)) * 40 + os.urandom(4096))
        script = self.root / "cgi-bin" / "search"
        script.write_text(SEARCH_SCRIPT)
        script.chmod(0o755)
        # Readable, and executable only where meant: an executable gophermap
        # would be run instead of read.
        for path in [self.dir, *self.dir.rglob("*")]:
            path.chmod(0o755 if path.is_dir() or path == script else 0o644)

    def start(self):
        self._fill_root()
        self.port = free_port()
        server = (f"{GOPHERNICUS} -h localhost -p {self.port} -r {self.root} "
                  "-nv -ns -na -nt -nr")
        self._spawn([SOCAT, f"TCP-LISTEN:{self.port},bind=127.0.0.1,reuseaddr,fork",
                     f"EXEC:{server},nofork"], self.dir / "socat.log")
        return self
