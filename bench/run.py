#!/usr/bin/env python3
"""Side-by-side benchmark of zarn, wget and a raw socket reader against nginx
on loopback.

Measures, over N runs each (median, min, max):
  - one large file downloaded to /dev/null (throughput)
  - many small files over one kept-alive connection with one command line
    (request rate), free and with client and server pinned to one CPU
  - peak resident memory during the large download
  - start-up cost of `--version`

Every run is checked on the server side through nginx's access log: a client
that fails fast or fetches less does not count as fast.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
LOG_FLUSH_MS = 100  # how often nginx writes out its access log buffer
SOURCE_DIR = HERE.parent


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--zarn", help="zarn binary (default: newest build-*/src/zarn or $ZARN_BIN)")
    p.add_argument("--wget", default=shutil.which("wget") or "/usr/bin/wget")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--big-mib", type=int, default=1024, help="size of the large file in MiB")
    p.add_argument("--small-count", type=int, default=1000)
    p.add_argument("--small-bytes", type=int, default=512)
    p.add_argument("--cpu", type=int, default=None, help="CPU for the pinned runs (default: last)")
    p.add_argument("--version-batch", type=int, default=20,
                   help="--version invocations timed together per run")
    p.add_argument("--clients", default="zarn,wget,raw",
                   help="comma-separated subset of zarn,wget,raw")
    p.add_argument("--markdown", help="also write the result table to this file")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory")
    return p.parse_args()


def find_zarn(explicit):
    if explicit:
        return explicit
    if os.environ.get("ZARN_BIN"):
        return os.environ["ZARN_BIN"]
    candidates = sorted(SOURCE_DIR.glob("build*/src/zarn"), key=lambda p: p.stat().st_mtime)
    return str(candidates[-1]) if candidates else None


def build_raw_reader(workdir):
    binary = workdir / "raw_reader"
    subprocess.run(["cc", "-O2", "-o", str(binary), str(HERE / "raw_reader.c")], check=True)
    return str(binary)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx serving `root` on a free loopback port, one process, no daemon.
    `listen` and `server_extra` let the TLS benchmark reuse it."""

    def __init__(self, workdir, root, listen="", server_extra="", http_extra=""):
        self.workdir = workdir
        self.port = free_port()
        self.log = workdir / "access.log"
        conf = workdir / "nginx.conf"
        user = "user root;\n" if os.geteuid() == 0 else ""
        conf.write_text(f"""{user}
daemon off;
master_process off;
worker_processes 1;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  log_format bench '$status $body_bytes_sent';
  # Buffered: a write per request would add the same cost to every client
  # and hide the differences between them.
  access_log {self.log} bench buffer=256k flush={LOG_FLUSH_MS}ms;
  client_body_temp_path {workdir}/tmp-body;
  proxy_temp_path {workdir}/tmp-proxy;
  fastcgi_temp_path {workdir}/tmp-fastcgi;
  uwsgi_temp_path {workdir}/tmp-uwsgi;
  scgi_temp_path {workdir}/tmp-scgi;
  types {{ text/plain txt; application/octet-stream bin; }}
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  {http_extra}
  server {{
    listen 127.0.0.1:{self.port} {listen};
    {server_extra}
    root {root};
  }}
}}
""")
        self.process = subprocess.Popen(["nginx", "-p", str(workdir), "-c", str(conf)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._wait_ready()

    def _wait_ready(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("nginx did not start: " + self.process.stderr.read().decode())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not listen within 10 s")

    def pin(self, cpus):
        os.sched_setaffinity(self.process.pid, cpus)

    def log_mark(self):
        # Lines of an earlier run still in nginx's buffer land first.
        time.sleep(2 * LOG_FLUSH_MS / 1000)
        return self.log.stat().st_size if self.log.exists() else 0

    def _logged_since(self, mark):
        if not self.log.exists():
            return 0, 0
        with open(self.log, "rb") as f:
            f.seek(mark)
            lines = f.read().decode().split("\n")
        ok = sent = 0
        for line in lines:
            parts = line.split()
            if len(parts) == 2 and parts[0] == "200":
                ok += 1
                sent += int(parts[1])
        return ok, sent

    def served_since(self, mark, expect=None):
        """(requests with status 200, body bytes sent) logged after `mark`;
        waits for nginx to flush its log buffer until `expect` is reached."""
        deadline = time.monotonic() + 20 * LOG_FLUSH_MS / 1000
        while True:
            counts = self._logged_since(mark)
            if counts == expect or time.monotonic() >= deadline:
                return counts
            time.sleep(LOG_FLUSH_MS / 1000)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def make_tree(root, big_mib, small_count, small_bytes):
    root.mkdir()
    big = root / "big.bin"
    with open(big, "wb") as f:
        f.truncate(big_mib * 1024 * 1024)  # sparse: no disk traffic, same for every client
    small = root / "small"
    small.mkdir()
    for i in range(1, small_count + 1):
        (small / f"{i}.txt").write_bytes((f"file {i} ".encode() * small_bytes)[:small_bytes])


class Clients:
    def __init__(self, zarn, wget, raw, port, small_count):
        self.base = f"http://127.0.0.1:{port}"
        self.port = port
        self.small_paths = [f"/small/{i}.txt" for i in range(1, small_count + 1)]
        self.commands = {}
        if zarn:
            self.commands["zarn"] = {
                "big": [zarn, "-s", "-o", "/dev/null", self.base + "/big.bin"],
                # Every body to one output, as wget's -O does...
                "small": [zarn, "-s"] + [self.base + p for p in self.small_paths],
                # ...and, for comparison, an output file opened per URL.
                "small_files": [zarn, "-s"] + [a for p in self.small_paths
                                               for a in ("-o", "/dev/null", self.base + p)],
                "version": [zarn, "--version"],
            }
        if wget:
            self.commands["wget"] = {
                "big": [wget, "-q", "-O", "/dev/null", self.base + "/big.bin"],
                "small": [wget, "-q", "-O", "/dev/null"] + [self.base + p for p in self.small_paths],
                "version": [wget, "--version"],
            }
        if raw:
            self.commands["raw"] = {
                "big": [raw, str(port), "/big.bin"],
                "small": [raw, str(port)] + self.small_paths,
            }


def timed(command, cpu=None):
    """Wall time of one run, or None when the command failed."""
    if cpu is not None:
        command = ["taskset", "-c", str(cpu)] + command
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.stderr.write(f"  failed ({done.returncode}): {' '.join(command[:4])} ...: "
                         f"{done.stderr.decode(errors='replace').strip()[:300]}\n")
        return None
    return elapsed


def checked_run(nginx, command, expect_requests, expect_bytes, cpu=None):
    mark = nginx.log_mark()
    elapsed = timed(command, cpu)
    if elapsed is None:
        return None
    ok, sent = nginx.served_since(mark, (expect_requests, expect_bytes))
    if ok != expect_requests or sent != expect_bytes:
        sys.stderr.write(f"  incomplete: server logged {ok} requests / {sent} bytes, "
                         f"wanted {expect_requests} / {expect_bytes}\n")
        return None
    return elapsed


def peak_rss_kib(command):
    with tempfile.NamedTemporaryFile("r") as out:
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + command,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            return None
        return int(out.read().strip().splitlines()[-1])


def version_cost(command, batch):
    start = time.perf_counter()
    for _ in range(batch):
        if subprocess.run(command, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            return None
    return (time.perf_counter() - start) / batch


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return statistics.median(values), min(values), max(values), len(values)


def measure(args, nginx, clients, cpu):
    big_bytes = args.big_mib * 1024 * 1024
    small_total = args.small_count * args.small_bytes
    results = {}  # (metric, client) -> list of values

    def record(metric, client, value):
        results.setdefault((metric, client), []).append(value)

    for run in range(args.runs):
        sys.stderr.write(f"run {run + 1}/{args.runs}\n")
        for name, cmd in clients.commands.items():
            t = checked_run(nginx, cmd["big"], 1, big_bytes)
            record("big", name, big_bytes / t / 1e6 if t else None)
            t = checked_run(nginx, cmd["small"], args.small_count, small_total)
            record("small", name, args.small_count / t if t else None)
            nginx.pin({cpu})
            t = checked_run(nginx, cmd["small"], args.small_count, small_total, cpu=cpu)
            record("small_pinned", name, args.small_count / t if t else None)
            if "small_files" in cmd:
                t = checked_run(nginx, cmd["small_files"], args.small_count, small_total, cpu=cpu)
                record("small_files_pinned", name, args.small_count / t if t else None)
            nginx.pin(set(range(os.cpu_count())))
            mark = nginx.log_mark()
            rss = peak_rss_kib(cmd["big"])
            if rss is not None and nginx.served_since(mark, (1, big_bytes)) != (1, big_bytes):
                rss = None
            record("rss", name, rss / 1024 if rss else None)
            if "version" in cmd:
                v = version_cost(cmd["version"], args.version_batch)
                record("version", name, v * 1000 if v else None)
    return results


# key, title, unit, higher is better, and the metric the other clients'
# figures come from when only zarn runs this one.
METRICS = [
    ("big", "large download to /dev/null", "MB/s", True, None),
    ("small", "small files, one connection", "req/s", True, None),
    ("small_pinned", "small files, client+server on one CPU", "req/s", True, None),
    ("small_files_pinned", "the same, zarn writing a file per URL (-o)", "req/s", True,
     "small_pinned"),
    ("rss", "peak RSS during the large download", "MiB", False, None),
    ("version", "--version start-up", "ms", False, None),
]


def fmt(value):
    return f"{value:.3g}" if value < 1000 else f"{value:.0f}"


def report(results, clients, args):
    names = list(clients.commands)
    lines = [f"runs: {args.runs}; large file {args.big_mib} MiB; "
             f"{args.small_count} small files of {args.small_bytes} bytes", "",
             "| measure | " + " | ".join(f"{n} median [min-max]" for n in names) +
             " | zarn/raw | zarn/wget |",
             "|---|" + "---|" * len(names) + "---|---|"]
    for key, title, unit, _higher_better, base in METRICS:
        cells = []
        medians = {}
        for name in names:
            own = (key, name) in results
            s = summary(results.get((key if own or not base else base, name), []))
            if s is None:
                cells.append("n/a" if (key, name) not in results else "failed")
                continue
            median, low, high, count = s
            medians[name] = median
            if not own:
                cells.append("(as above)")
                continue
            partial = "" if count == args.runs else f" ({count}/{args.runs} ok)"
            cells.append(f"{fmt(median)} {unit} [{fmt(low)}-{fmt(high)}]{partial}")

        def ratio(a, b):
            return f"{medians[a] / medians[b]:.2f}" if a in medians and b in medians else "-"
        lines.append(f"| {title} | " + " | ".join(cells) +
                     f" | {ratio('zarn', 'raw')} | {ratio('zarn', 'wget')} |")
    lines.append("")
    lines.append("Ratios are zarn's median over the other client's median: above 1 is "
                 "better for throughput and request rate, below 1 is better for memory "
                 "and start-up time.")
    if "raw" in names and "wget" in names:
        def med(key, name):
            s = summary(results.get((key, name), []))
            return s[0] if s else None
        pairs = [(k, med(k, "raw"), med(k, "wget")) for k in ("big", "small", "small_pinned")]
        context = ", ".join(f"{k} {r / w:.2f}" for k, r, w in pairs if r and w)
        if context:
            lines.append(f"raw/wget for context: {context}.")
    return "\n".join(lines)


def main():
    args = parse_args()
    wanted = set(args.clients.split(","))
    zarn = find_zarn(args.zarn) if "zarn" in wanted else None
    if "zarn" in wanted and (not zarn or not os.access(zarn, os.X_OK)):
        sys.stderr.write("zarn binary not found; measuring the other clients only\n")
        zarn = None
    wget = args.wget if "wget" in wanted and os.access(args.wget, os.X_OK) else None
    cpu = args.cpu if args.cpu is not None else os.cpu_count() - 1

    workdir = Path(tempfile.mkdtemp(prefix="zarn-bench-"))
    nginx = None
    try:
        raw = build_raw_reader(workdir) if "raw" in wanted else None
        make_tree(workdir / "www", args.big_mib, args.small_count, args.small_bytes)
        nginx = Nginx(workdir, workdir / "www")
        clients = Clients(zarn, wget, raw, nginx.port, args.small_count)
        sys.stderr.write(f"nginx on 127.0.0.1:{nginx.port}; clients: "
                         f"{', '.join(f'{n}' for n in clients.commands)}\n")
        results = measure(args, nginx, clients, cpu)
        text = report(results, clients, args)
        print(text)
        if args.markdown:
            Path(args.markdown).write_text(text + "\n")
    finally:
        if nginx:
            nginx.stop()
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
