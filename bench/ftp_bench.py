#!/usr/bin/env python3
"""FTP benchmark: zarn next to wget and a raw data-connection reader against
vsftpd on loopback, in one run.

  - large download: one file (1 GiB by default, sparse) over passive FTP to
    /dev/null, MB/s; raw_ftp_reader logs in, sends RETR and reads the data
    connection into a big buffer (the limit)
  - small files: 200 files of 512 bytes from one command line, files per
    second; zarn keeps the logged-in control connection, wget gets the list
    with -i

Each measure is taken N times (default 5): median, min and max. Every run's
output size is checked, so a client that fails fast does not count as fast.
Runs as root (vsftpd, like the tests, is started by tests/servers/vsftpd.py).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent
sys.path.insert(0, str(SOURCE_DIR / "tests"))

from servers.vsftpd import Vsftpd  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--zarn", default=os.environ.get("ZARN_BIN", str(SOURCE_DIR / "build/src/zarn")))
    p.add_argument("--wget", default=shutil.which("wget") or "/usr/bin/wget")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--big-mib", type=int, default=1024)
    p.add_argument("--small-count", type=int, default=200)
    p.add_argument("--small-bytes", type=int, default=512)
    return p.parse_args()


def timed(command, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    proc = subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({proc.returncode}): {proc.stderr[-300:]!r}")
    return elapsed, proc


def summary(values):
    return statistics.median(values), min(values), max(values)


def main():
    args = parse_args()
    work = Path(tempfile.mkdtemp(prefix="zarn-ftp-bench-"))
    raw = work / "raw_ftp_reader"
    subprocess.run(["cc", "-O2", "-o", str(raw), str(HERE / "raw_ftp_reader.c")], check=True)
    big_bytes = args.big_mib << 20
    results = {}
    with Vsftpd(work, account=False) as server:
        big = server.anon_root / "big.bin"
        with open(big, "wb") as f:
            f.truncate(big_bytes)
        small_dir = server.anon_root / "small"
        small_dir.mkdir()
        for i in range(args.small_count):
            (small_dir / f"f{i:04d}.bin").write_bytes(bytes([i % 256]) * args.small_bytes)
        big_url = server.url("/big.bin")
        small_urls = [server.url(f"/small/f{i:04d}.bin") for i in range(args.small_count)]
        url_list = work / "urls.txt"
        url_list.write_text("\n".join(small_urls) + "\n")
        out = work / "out"

        def check_size(expected):
            size = out.stat().st_size
            if size != expected:
                raise RuntimeError(f"got {size} bytes, wanted {expected}")

        # The large file goes to /dev/null, as the raw reader throws its
        # bytes away; zarn reports the size it received, wget fails on a
        # short transfer.
        large = {
            "zarn": [args.zarn, "-s", "-o", "/dev/null", "-w", "%{size_download}", big_url],
            "wget": [args.wget, "-q", "-O", "/dev/null", big_url],
        }
        small = {
            "zarn": [args.zarn, "-s", *small_urls],
            "wget": [args.wget, "-q", "-O", str(out), "-i", str(url_list)],
        }
        for run in range(args.runs):
            for client, command in large.items():
                elapsed, proc = timed(command, stdout=subprocess.PIPE)
                if client == "zarn" and int(proc.stdout) != big_bytes:
                    raise RuntimeError("zarn got a short file")
                results.setdefault(("large", client), []).append(big_bytes / elapsed / 1e6)
            elapsed, proc = timed([str(raw), "127.0.0.1", str(server.port), "big.bin"], stdout=subprocess.PIPE)
            if int(proc.stdout) != big_bytes:
                raise RuntimeError("raw reader got a short file")
            results.setdefault(("large", "raw"), []).append(big_bytes / elapsed / 1e6)
            for client, command in small.items():
                with open(out, "wb") as sink:
                    elapsed, _ = timed(command, stdout=sink)
                check_size(args.small_count * args.small_bytes)
                out.unlink()
                results.setdefault(("small", client), []).append(args.small_count / elapsed)
    shutil.rmtree(work, ignore_errors=True)

    print(f"{args.runs} runs; large: {args.big_mib} MiB over passive FTP; "
          f"small: {args.small_count} files of {args.small_bytes} bytes in one command line")
    print("| measure | client | median | min | max |")
    print("|---|---|---|---|---|")
    for (measure, client), values in results.items():
        med, lo, hi = summary(values)
        unit = "MB/s" if measure == "large" else "files/s"
        print(f"| {measure} ({unit}) | {client} | {med:.1f} | {lo:.1f} | {hi:.1f} |")
    large_z = statistics.median(results[("large", "zarn")])
    print(f"large: zarn/raw {large_z / statistics.median(results[('large', 'raw')]):.2f}, "
          f"zarn/wget {large_z / statistics.median(results[('large', 'wget')]):.2f}")
    small_z = statistics.median(results[("small", "zarn")])
    print(f"small: zarn/wget {small_z / statistics.median(results[('small', 'wget')]):.2f}")


if __name__ == "__main__":
    main()
