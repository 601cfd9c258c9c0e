#!/usr/bin/env python3
"""Parallel transfers: zarn -Z against zarn one URL after another, aria2c -j
and wget2 --max-threads, against one nginx on loopback, in one run.

- 1000 small files over HTTP/1.1 (request rate);
- 1000 small files over HTTP/2 with TLS (aria2c does not speak HTTP/2 and
  sits this one out);
- 8 files of 128 MiB at once (throughput).
Every timed run is checked against nginx's access log, as in run.py, so a
client that fails or stops early is reported as failed, never as fast.
"""

import argparse
import os
import shutil
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from run import Nginx, checked_run, find_zarn, fmt, summary  # noqa: E402
from tls_bench import TlsNginx  # noqa: E402
from servers.certs import make_pki  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--zarn", help="zarn binary (default: newest build*/src/zarn or $ZARN_BIN)")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--small-count", type=int, default=1000)
    p.add_argument("--big-mib", type=int, default=128)
    p.add_argument("--big-count", type=int, default=8)
    p.add_argument("--jobs", type=int, default=50, help="transfers at once for the small files")
    return p.parse_args()


def make_tree(root, args):
    (root / "small").mkdir(parents=True)
    for i in range(1, args.small_count + 1):
        (root / "small" / f"{i}.txt").write_bytes((f"file {i} ".encode() * 100)[:512])
    for i in range(1, args.big_count + 1):
        with open(root / f"big{i}.bin", "wb") as f:
            f.truncate(args.big_mib * 1024 * 1024)


def commands(zarn, base, urls, jobs, out, tls_ca=None, http2=False):
    """The clients' command lines for one set of URLs (written into url_file)."""
    url_file = out / "urls.txt"
    url_file.write_text("\n".join(urls) + "\n")
    tls = ["--cacert", tls_ca] if tls_ca else []
    h2 = ["--http2"] if http2 else []
    sink = str(out / "sink")
    zarn_common = [zarn, "-s"] + tls + h2
    per_url = [a for u in urls for a in ("-o", "/dev/null", u)]
    cmds = {
        "zarn": zarn_common + per_url,
        "zarn -Z": zarn_common + ["-Z", "--parallel-max", str(jobs)] + per_url,
    }
    if shutil.which("aria2c") and not http2:
        cmds["aria2c -j"] = ["aria2c", "-q", "-j", str(jobs), "-x", "1", "-d", sink,
                             "--allow-overwrite=true", "--auto-file-renaming=false",
                             "--file-allocation=none", "-i", str(url_file)] + (
                                 ["--ca-certificate", tls_ca] if tls_ca else [])
    if shutil.which("wget2"):
        cmds["wget2"] = ["wget2", "-q", f"--max-threads={jobs}", "-O", "/dev/null",
                         "--no-robots"] + (["--ca-certificate", tls_ca] if tls_ca else []) + (
                             ["--http2"] if http2 else ["--no-http2"]) + ["-i", str(url_file)]
    return cmds


def measure(name, server, cmds, requests, total_bytes, runs, unit, scale):
    rows = []
    for client, command in cmds.items():
        values = []
        for _ in range(runs):
            elapsed = checked_run(server, command, requests, total_bytes)
            values.append(None if elapsed is None else scale / elapsed)
        rows.append((client, summary(values)))
    print(f"\n{name}\n\n| client | {unit} median [min-max] | runs ok |\n|---|---|---|")
    for client, s in rows:
        cell = "failed" if s is None else f"{fmt(s[0])} [{fmt(s[1])}-{fmt(s[2])}]"
        print(f"| {client} | {cell} | {0 if s is None else s[3]} |")
    return dict(rows)


def main():
    args = parse_args()
    zarn = find_zarn(args.zarn)
    with tempfile.TemporaryDirectory(prefix="zarn-parallel-") as tmp:
        work = Path(tmp)
        make_tree(work / "root", args)
        (work / "sink").mkdir()
        small_bytes = 512 * args.small_count
        (work / "plain").mkdir()
        plain = Nginx(work / "plain", work / "root", http_extra="")
        (work / "tls").mkdir()
        pki = make_pki(work / "pki")
        tls = TlsNginx(work / "tls", work / "root", pki)
        try:
            small = [f"http://127.0.0.1:{plain.port}/small/{i}.txt"
                     for i in range(1, args.small_count + 1)]
            measure(f"{args.small_count} small files over HTTP/1.1", plain,
                    commands(zarn, None, small, args.jobs, work), args.small_count, small_bytes,
                    args.runs, "files/s", args.small_count)
            small_tls = [f"https://localhost:{tls.port}/small/{i}.txt"
                         for i in range(1, args.small_count + 1)]
            measure(f"{args.small_count} small files over HTTP/2 (TLS)", tls,
                    commands(zarn, None, small_tls, args.jobs, work, str(pki.ca), http2=True),
                    args.small_count, small_bytes, args.runs, "files/s", args.small_count)
            big = [f"http://127.0.0.1:{plain.port}/big{i}.bin" for i in range(1, args.big_count + 1)]
            big_bytes = args.big_count * args.big_mib * 1024 * 1024
            measure(f"{args.big_count} x {args.big_mib} MiB at once", plain,
                    commands(zarn, None, big, args.big_count, work), args.big_count, big_bytes,
                    args.runs, "MB/s", big_bytes / 1e6)
        finally:
            plain.stop()
            tls.stop()


if __name__ == "__main__":
    main()
