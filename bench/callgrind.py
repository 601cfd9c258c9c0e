#!/usr/bin/env python3
"""Instruction counts of zarn runs under callgrind, against nginx on loopback.

Wall-clock figures on a shared machine spread widely; instruction counts
repeat for the same binary and inputs, so this is the low-noise check that a
change to the library's hot paths did not make them heavier. It counts:
1000 small files over one HTTP connection, a 64 MiB HTTP download, a 64 MiB
HTTPS download, 100 small files over HTTPS, and 100 small files over HTTP/2.
"""

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from run import Nginx, find_zarn, make_tree  # noqa: E402
from tls_bench import TlsNginx  # noqa: E402
from servers.certs import make_pki  # noqa: E402


def instructions(command, workdir):
    out = workdir / "callgrind.out"
    done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + command,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{command[:3]}... failed: {done.stderr[-500:]}")
    match = re.search(r"Collected : (\d+)", done.stderr)
    return int(match.group(1))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--zarn", help="zarn binary (default: newest build*/src/zarn or $ZARN_BIN)")
    args = p.parse_args()
    zarn = find_zarn(args.zarn)
    with tempfile.TemporaryDirectory(prefix="zarn-callgrind-") as tmp:
        workdir = Path(tmp)
        make_tree(workdir / "root", 64, 1000, 512)
        pki = make_pki(workdir / "pki")
        (workdir / "plain").mkdir()
        plain = Nginx(workdir / "plain", workdir / "root")
        (workdir / "tls").mkdir()
        tls = TlsNginx(workdir / "tls", workdir / "root", pki)
        try:
            http = f"http://127.0.0.1:{plain.port}"
            https = f"https://localhost:{tls.port}"
            small = [f"/small/{i}.txt" for i in range(1, 1001)]
            runs = {
                "1000 small files, HTTP/1.1": [zarn, "-s"] + [http + s for s in small],
                "64 MiB over HTTP": [zarn, "-s", "-o", "/dev/null", http + "/big.bin"],
                "64 MiB over HTTPS": [zarn, "-s", "--cacert", str(pki.ca), "-o", "/dev/null",
                                      https + "/big.bin"],
                "100 small files, HTTPS": [zarn, "-s", "--cacert", str(pki.ca)]
                + [https + s for s in small[:100]],
                "100 small files, HTTP/2": [zarn, "-s", "--http2", "--cacert", str(pki.ca)]
                + [https + s for s in small[:100]],
            }
            print("| run | instructions (millions) |")
            print("|---|---|")
            for name, command in runs.items():
                print(f"| {name} | {instructions(command, workdir) / 1e6:.1f} |", flush=True)
        finally:
            plain.stop()
            tls.stop()


if __name__ == "__main__":
    main()
