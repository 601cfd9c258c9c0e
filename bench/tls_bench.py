#!/usr/bin/env python3
"""HTTPS and HTTP/2 benchmark: zarn (HTTP/1.1 and --http2), wget and a raw
OpenSSL reader (HTTP/1.1 and HTTP/2 over nghttp2) against one nginx with TLS
on loopback, in the same run.

A single nginx worker encrypts in user space and is the bottleneck here, so
wall time cannot rank fast clients; the figure that counts is the client's
own CPU time (user + system, from wait4) per GiB downloaded and per 1000
small files. Wall times are shown for the HTTP/2 comparison.

Every run is checked against nginx's access log, as in run.py.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from run import Nginx, find_zarn, fmt, make_tree, summary  # noqa: E402
from servers.certs import make_pki  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--zarn", help="zarn binary (default: newest build-*/src/zarn or $ZARN_BIN)")
    p.add_argument("--wget", default=shutil.which("wget") or "/usr/bin/wget")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--big-mib", type=int, default=1024)
    p.add_argument("--small-count", type=int, default=1000)
    p.add_argument("--small-bytes", type=int, default=512)
    p.add_argument("--markdown", help="also write the result table to this file")
    return p.parse_args()


class TlsNginx(Nginx):
    """One nginx worker with TLS 1.3 and HTTP/2 on a free loopback port."""

    def __init__(self, workdir, root, pki):
        super().__init__(workdir, root, listen="ssl http2",
                         http_extra="http2_max_requests 1000000;",
                         server_extra=(f"ssl_certificate {pki.server_cert}; "
                                       f"ssl_certificate_key {pki.server_key}; "
                                       "ssl_protocols TLSv1.3;"))


def build_raw_reader(workdir):
    binary = workdir / "raw_tls_reader"
    subprocess.run(["cc", "-O2", "-o", str(binary), str(HERE / "raw_tls_reader.c"),
                    "-lssl", "-lcrypto", "-lnghttp2"], check=True)
    return str(binary)


def client_commands(zarn, wget, raw, port, ca, small_paths):
    base = f"https://localhost:{port}"
    out = {}
    if zarn:
        for name, extra in (("zarn", []), ("zarn-h2", ["--http2"])):
            common = [zarn, "-s", "--cacert", ca] + extra
            out[name] = {
                "big": common + ["-o", "/dev/null", base + "/big.bin"],
                "small": common + [a for p in small_paths for a in ("-o", "/dev/null", base + p)],
            }
    if wget:
        common = [wget, "-q", f"--ca-certificate={ca}", "-O", "/dev/null"]
        out["wget"] = {"big": common + [base + "/big.bin"],
                       "small": common + [base + p for p in small_paths]}
    if raw:
        for name, mode in (("raw", "h1"), ("raw-h2", "h2")):
            out[name] = {"big": [raw, mode, str(port), "/big.bin"],
                         "small": [raw, mode, str(port)] + small_paths}
    return out


def run_measured(command):
    """(wall seconds, client CPU seconds), or None when the command failed."""
    start = time.perf_counter()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        sys.stderr.write(f"  failed ({proc.returncode}): {' '.join(command[:5])} ...: "
                         f"{err.strip()[:300]}\n")
        return None
    return wall, usage.ru_utime + usage.ru_stime


def checked(nginx, command, requests, size):
    mark = nginx.log_mark()
    result = run_measured(command)
    if result and nginx.served_since(mark, (requests, size)) != (requests, size):
        sys.stderr.write(f"  incomplete: {' '.join(command[:3])} ...\n")
        return None
    return result


METRICS = [
    ("big_cpu", "large download: client CPU per GiB", "s", "{:.3g}"),
    ("big_wall", "large download: wall time per GiB", "s", "{:.3g}"),
    ("small_cpu", "small files: client CPU per 1000", "s", "{:.3g}"),
    ("small_rate", "small files: request rate", "req/s", "{:.0f}"),
]


def measure(args, nginx, commands):
    gib = args.big_mib / 1024
    results = {}
    for run in range(args.runs):
        sys.stderr.write(f"run {run + 1}/{args.runs}\n")
        for name, cmd in commands.items():
            big = checked(nginx, cmd["big"], 1, args.big_mib * 1024 * 1024)
            small = checked(nginx, cmd["small"], args.small_count,
                            args.small_count * args.small_bytes)
            add = lambda key, value: results.setdefault((key, name), []).append(value)  # noqa
            add("big_wall", big[0] / gib if big else None)
            add("big_cpu", big[1] / gib if big else None)
            add("small_rate", args.small_count / small[0] if small else None)
            add("small_cpu", small[1] * 1000 / args.small_count if small else None)
    return results


def report(results, commands, args):
    names = list(commands)
    lines = [f"runs: {args.runs}; large file {args.big_mib} MiB; {args.small_count} small "
             f"files of {args.small_bytes} bytes; HTTPS with TLS 1.3 to one nginx worker", "",
             "| measure | " + " | ".join(f"{n} median [min-max]" for n in names) +
             " | zarn/raw | zarn/wget | zarn-h2/raw-h2 |",
             "|---|" + "---|" * len(names) + "---|---|---|"]
    for key, title, unit, form in METRICS:
        medians = {}
        cells = []
        for name in names:
            s = summary(results.get((key, name), []))
            if not s:
                cells.append("failed")
                continue
            medians[name] = s[0]
            partial = "" if s[3] == args.runs else f" ({s[3]}/{args.runs} ok)"
            cells.append(f"{form.format(s[0])} {unit} [{form.format(s[1])}-"
                         f"{form.format(s[2])}]{partial}")

        def ratio(a, b):
            return f"{medians[a] / medians[b]:.2f}" if a in medians and b in medians else "-"
        lines.append(f"| {title} | " + " | ".join(cells) + f" | {ratio('zarn', 'raw')} | "
                     f"{ratio('zarn', 'wget')} | {ratio('zarn-h2', 'raw-h2')} |")
    lines += ["", "Ratios are medians of zarn over the other client: below 1 is better for "
              "CPU and time, above 1 for the request rate."]
    return "\n".join(lines)


def main():
    args = parse_args()
    zarn = find_zarn(args.zarn)
    wget = args.wget if os.access(args.wget, os.X_OK) else None
    with tempfile.TemporaryDirectory(prefix="zarn-tls-bench-") as tmp:
        workdir = Path(tmp)
        pki = make_pki(workdir / "pki")
        make_tree(workdir / "root", args.big_mib, args.small_count, args.small_bytes)
        raw = build_raw_reader(workdir)
        nginx = TlsNginx(workdir, workdir / "root", pki)
        try:
            small_paths = [f"/small/{i}.txt" for i in range(1, args.small_count + 1)]
            commands = client_commands(zarn, wget, raw, nginx.port, pki.ca, small_paths)
            results = measure(args, nginx, commands)
        finally:
            nginx.stop()
    table = report(results, commands, args)
    print(table)
    if args.markdown:
        Path(args.markdown).write_text(table + "\n")


if __name__ == "__main__":
    main()
