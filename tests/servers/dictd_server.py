"""dictd on a free loopback port with two small private databases built by
dictfmt: "words" and "other", both defining "hacker".

    with Dictd(workdir) as server:
        server.url("d:hacker:words")
"""

import shutil
import subprocess
import tempfile
from pathlib import Path

from servers.ports import ServerProcess, free_port

DICTD = shutil.which("dictd") or "/usr/sbin/dictd"
DICTFMT = shutil.which("dictfmt") or "/usr/bin/dictfmt"

# Entries in dictfmt's colon form: ":headword:definition".
DATABASES = {
    "words": ("Test Words", [
        ("hacker", "A person who enjoys exploring the details of programmable systems."),
        ("hackish", "Being or involving a hack."),
        ("two words", "A headword with a blank in it."),
    ]),
    "other": ("Other Words", [
        ("hacker", "Someone who writes code; the second dictionary's view."),
        ("gopher", "A burrowing rodent, and a menu protocol."),
    ]),
}

CONFIG = """\
global {{
  listen_to 127.0.0.1
  port {port}
  pid_file {dir}/dictd.pid
}}
"""

DATABASE = """\
database {name} {{ data "{dir}/{name}.dict" index "{dir}/{name}.index" }}
"""


class Dictd(ServerProcess):
    """The databases live in a directory of their own outside `workdir`'s
    private tree: dictd drops to its own user and must read them. `workdir`
    gets the log."""

    def __init__(self, workdir: Path):
        super().__init__()
        self.log = Path(workdir) / "dictd.log"
        self.dir = Path()

    def url(self, path: str) -> str:
        return f"dict://127.0.0.1:{self.port}/{path}"

    def _build_databases(self) -> str:
        sections = ""
        for name, (title, entries) in DATABASES.items():
            source = "".join(f":{word}:{text}\n" for word, text in entries)
            subprocess.run([DICTFMT, "-j", "--allchars", "--quiet", "-s", title, "-u", "zarn tests",
                            str(self.dir / name)], input=source.encode(), check=True,
                           stdout=subprocess.DEVNULL)
            sections += DATABASE.format(name=name, dir=self.dir)
        return sections

    def start(self):
        self.dir = Path(tempfile.mkdtemp(prefix="zarn-dictd-"))
        self.dir.chmod(0o755)
        self.port = free_port()
        config = self.dir / "dictd.conf"
        config.write_text(CONFIG.format(port=self.port, dir=self.dir) + self._build_databases())
        self._spawn([DICTD, "--config", str(config), "--debug", "nodetach", "--locale", "C"],
                    self.log)
        return self

    def stop(self) -> None:
        super().stop()
        if self.dir != Path():
            shutil.rmtree(self.dir, ignore_errors=True)
