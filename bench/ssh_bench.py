#!/usr/bin/env python3
"""SCP and SFTP throughput: zarn next to OpenSSH's own sftp and scp clients,
all fetching the same file from one OpenSSH server on loopback (the test
fixture's, with its throw-away account), in one run.

A third column, "libssh2 bare", is sftp_library_reader.c: the least a
libssh2 client can do (blocking calls, one 1 MiB read buffer, no callbacks),
to tell what the engine costs from what the library costs. With --libssh, a
fourth, "libssh bare", is ssh_libssh_reader.c: the same on libssh 0.10, the
other SSH library Debian ships (SFTP and SCP download, SFTP upload).

Every client uses the same cipher and MAC (aes128-ctr with hmac-sha2-256 by
default: what libssh2 1.10 negotiates, as it has neither AES-GCM nor
ChaCha20). Each measure is the wall time of the whole command, handshake and
login included, taken N times and reported as median, min and max in MiB/s,
with zarn's ratio to the OpenSSH client. A run that fails, or (for zarn)
that delivers a different number of bytes or negotiated another cipher or
MAC, is reported as failed.

    python3 bench/ssh_bench.py --zarn build/src/zarn            # 1 GiB, 5 runs
    python3 bench/ssh_bench.py --runs 3 --mib 256               # quicker
    python3 bench/ssh_bench.py --upload                         # uploads too
    python3 bench/ssh_bench.py --libssh --cipher aes128-gcm@openssh.com \
        --clients "OpenSSH,libssh bare"                         # libssh2 lacks GCM

Needs root (the fixture creates a local account) and Debian's openssh-server
and openssh-client."""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from servers.sshd import SshServer  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--zarn", help="the zarn binary (default: $ZARN_BIN or build/src/zarn)")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--mib", type=int, default=1024, help="size of the file")
    p.add_argument("--cipher", default="aes128-ctr")
    p.add_argument("--mac", default="hmac-sha2-256")
    p.add_argument("--upload", action="store_true", help="measure uploads to /dev/null too")
    p.add_argument("--libssh", action="store_true", help="add the bare libssh 0.10 client")
    p.add_argument("--clients", help="only these, comma-separated (e.g. 'OpenSSH,libssh bare' "
                   "for a cipher libssh2 lacks)")
    p.add_argument("--markdown", help="also write the table to this file")
    return p.parse_args()


def openssh_options(server, cipher, mac):
    return ["-q", "-c", cipher, "-o", f"MACs={mac}", "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=yes",
            "-o", f"UserKnownHostsFile={server.dir / 'known_hosts'}",
            "-i", str(server.key_plain)]


def build_bare_reader(workdir: Path) -> Path:
    binary = workdir / "sftp_library_reader"
    subprocess.run(["cc", "-O2", "-o", str(binary), str(ROOT / "bench" / "sftp_library_reader.c"),
                    "-lssh2"], check=True)
    return binary


def build_libssh_reader(workdir: Path) -> Path:
    binary = workdir / "ssh_libssh_reader"
    subprocess.run(["cc", "-O2", "-o", str(binary), str(ROOT / "bench" / "ssh_libssh_reader.c"),
                    "-lssh"], check=True)
    return binary


def libssh_commands(server, args, big: Path, libssh: Path):
    words = [str(server.port), server.user, str(server.key_plain)]
    crypto = [args.cipher, args.mac]
    plan = {
        ("SFTP download", "libssh bare"): ([str(libssh), "sftp-get", *words, str(big), *crypto],
                                           None),
        ("SCP download", "libssh bare"): ([str(libssh), "scp-get", *words, str(big), *crypto],
                                          None),
    }
    if args.upload:
        plan[("SFTP upload", "libssh bare")] = (
            [str(libssh), "sftp-put", *words, "/dev/null", *crypto, str(args.mib * 1024 * 1024)],
            None)
    return plan


def commands(server, zarn, args, big: Path, local: Path, bare: Path):
    target = f"{server.user}@127.0.0.1"
    ssh = openssh_options(server, args.cipher, args.mac)
    home_env = {"HOME": str(server.dir / "home")}
    # The user in the URL: "-u user" alone would ask for a password.
    url = f"{server.user}@127.0.0.1:{server.port}"
    # -v: zarn names the cipher and MAC it negotiated, checked below.
    zarn_words = [zarn, "-sSv", "--key", str(server.key_plain),
                  "-w", "%{size_download} %{size_upload}\n"]
    down = {
        ("SFTP download", "zarn"): (zarn_words + ["-o", "/dev/null", f"sftp://{url}/~/{big.name}"],
                                    home_env),
        ("SFTP download", "OpenSSH"): (["sftp", *ssh, "-P", str(server.port),
                                        f"{target}:{big.name}", "/dev/null"], None),
        ("SFTP download", "libssh2 bare"): ([str(bare), str(server.port), server.user,
                                             str(server.key_plain), str(big), "1048576",
                                             args.cipher], None),
        ("SCP download", "zarn"): (zarn_words + ["-o", "/dev/null", f"scp://{url}/~/{big.name}"],
                                   home_env),
        ("SCP download", "OpenSSH"): (["scp", *ssh, "-P", str(server.port),
                                       f"{target}:{big.name}", "/dev/null"], None),
    }
    if args.upload:
        down.update({
            ("SFTP upload", "zarn"): (zarn_words + ["-T", str(local), f"sftp://{url}/dev/null"],
                                      home_env),
            ("SFTP upload", "OpenSSH"): (["sftp", *ssh, "-P", str(server.port), "-b", "-", target],
                                         None, f"put {local} /dev/null\n".encode()),
            ("SCP upload", "zarn"): (zarn_words + ["-T", str(local), f"scp://{url}/dev/null"],
                                     home_env),
            ("SCP upload", "OpenSSH"): (["scp", *ssh, "-P", str(server.port), str(local),
                                         f"{target}:/dev/null"], None),
        })
    return down


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, env, stdin=None):
    """Wall seconds, the client's CPU seconds (user + system) and the process."""
    environment = dict(os.environ, **(env or {}))
    cpu_before = children_cpu()
    started = time.monotonic()
    proc = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=environment, timeout=600)
    return time.monotonic() - started, children_cpu() - cpu_before, proc


def main():
    args = parse_args()
    zarn = args.zarn or os.environ.get("ZARN_BIN") or str(ROOT / "build" / "src" / "zarn")
    size = args.mib * 1024 * 1024
    with tempfile.TemporaryDirectory(prefix="zarn-ssh-bench-") as work, \
            SshServer(Path(work)) as server:
        # Sparse files: the disk plays no part, the page cache serves zeros.
        big = server.home / "big.bin"
        with open(big, "wb") as out:
            out.truncate(size)
        os.chown(big, server.uid, server.gid)
        local = Path(work) / "local.bin"
        with open(local, "wb") as out:
            out.truncate(size)
        (server.dir / "known_hosts").write_text(server.known_hosts_line("ed25519"))
        home = server.dir / "home"
        (home / ".ssh").mkdir(parents=True)
        (home / ".ssh" / "known_hosts").write_text(server.known_hosts_line("ed25519"))

        bare = build_bare_reader(Path(work))
        plan = commands(server, zarn, args, big, local, bare)
        if args.libssh:
            plan.update(libssh_commands(server, args, big, build_libssh_reader(Path(work))))
        if args.clients:
            chosen = args.clients.split(",")
            plan = {key: spec for key, spec in plan.items() if key[1] in chosen}
        results = {key: [] for key in plan}
        for run in range(args.runs):
            for key, spec in plan.items():
                command, env = spec[0], spec[1]
                stdin = spec[2] if len(spec) > 2 else None
                seconds, cpu, proc = timed(command, env, stdin)
                ok = proc.returncode == 0
                if ok and key[1] == "zarn":
                    down, up = (float(x) for x in proc.stdout.split())
                    ok = (down if "download" in key[0] else up) == size and \
                        f"cipher {args.cipher}, MAC {args.mac}".encode() in proc.stderr
                if not ok:
                    print(f"{key}: failed: {proc.stderr.decode(errors='replace')[-300:]}",
                          file=sys.stderr)
                    results[key].append(None)
                    continue
                results[key].append((args.mib / seconds, cpu * 1024 / args.mib))
            print(f"run {run + 1}/{args.runs} done", file=sys.stderr)
    table = report(results, args)
    print(table)
    if args.markdown:
        Path(args.markdown).write_text(table + "\n")


def spread(values, digits=0):
    return (f"{statistics.median(values):.{digits}f} "
            f"[{min(values):.{digits}f}-{max(values):.{digits}f}]")


def report(results, args):
    clients = ["zarn", "OpenSSH", "libssh2 bare"] + (["libssh bare"] if args.libssh else [])
    lines = [f"{args.mib} MiB, {args.runs} runs, cipher {args.cipher}, MAC {args.mac}; "
             "MiB/s, median [min-max]; the ratio of the medians, then the median [min-max] of "
             "the ratios within each run", "",
             "| measure | " + " | ".join(clients) + " | zarn / OpenSSH | per run |",
             "|---|" + "---|" * len(clients) + "---|---|"]
    cpu_lines = ["", "The client's CPU seconds (user + system) per GiB, median [min-max]", "",
                 "| measure | " + " | ".join(clients) + " |",
                 "|---|" + "---|" * len(clients)]
    measures = sorted({m for m, _ in results}, key=lambda m: ("upload" in m, m))
    for measure in measures:
        cells, cpu_cells, medians = [], [], {}
        for client in clients:
            runs = results.get((measure, client))
            if runs is None:
                cells.append("-")
                cpu_cells.append("-")
                continue
            good = [r for r in runs if r is not None]
            if not good:
                cells.append("failed")
                cpu_cells.append("-")
                continue
            failed = len(runs) - len(good)
            medians[client] = statistics.median(rate for rate, _ in good)
            cells.append(spread([rate for rate, _ in good]) +
                         (f" ({failed} failed)" if failed else ""))
            cpu_cells.append(spread([cpu for _, cpu in good], 2))
        ratio, per_run = "-", "-"
        if "zarn" in medians and "OpenSSH" in medians:
            ratio = f"{medians['zarn'] / medians['OpenSSH']:.2f}"
            pairs = [z[0] / o[0] for z, o in zip(results[(measure, "zarn")],
                                                 results[(measure, "OpenSSH")]) if z and o]
            per_run = spread(pairs, 2) if pairs else "-"
        lines.append(f"| {measure} | " + " | ".join(cells) + f" | {ratio} | {per_run} |")
        cpu_lines.append(f"| {measure} | " + " | ".join(cpu_cells) + " |")
    return "\n".join(lines + cpu_lines)


if __name__ == "__main__":
    main()
