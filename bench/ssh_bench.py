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
that delivers a different number of bytes, is reported as failed.

    python3 bench/ssh_bench.py --zarn build/src/zarn            # 1 GiB, 5 runs
    python3 bench/ssh_bench.py --runs 3 --mib 256               # quicker
    python3 bench/ssh_bench.py --upload                         # uploads too
    python3 bench/ssh_bench.py --libssh --cipher aes128-gcm@openssh.com

Needs root (the fixture creates a local account) and Debian's openssh-server
and openssh-client."""

import argparse
import os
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
    zarn_words = [zarn, "-sS", "--key", str(server.key_plain),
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


def timed(command, env, stdin=None):
    environment = dict(os.environ, **(env or {}))
    started = time.monotonic()
    proc = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=environment, timeout=600)
    return time.monotonic() - started, proc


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
        results = {key: [] for key in plan}
        for run in range(args.runs):
            for key, spec in plan.items():
                command, env = spec[0], spec[1]
                stdin = spec[2] if len(spec) > 2 else None
                seconds, proc = timed(command, env, stdin)
                ok = proc.returncode == 0
                if ok and key[1] == "zarn":
                    down, up = (float(x) for x in proc.stdout.split())
                    ok = (down if "download" in key[0] else up) == size
                if not ok:
                    print(f"{key}: failed: {proc.stderr.decode(errors='replace')[-300:]}",
                          file=sys.stderr)
                    results[key].append(None)
                    continue
                results[key].append(args.mib / seconds)
            print(f"run {run + 1}/{args.runs} done", file=sys.stderr)
    table = report(results, args)
    print(table)
    if args.markdown:
        Path(args.markdown).write_text(table + "\n")


def report(results, args):
    extra = ["libssh2 bare"] + (["libssh bare"] if args.libssh else [])
    lines = [f"{args.mib} MiB, {args.runs} runs, cipher {args.cipher}, MAC {args.mac}; "
             "MiB/s, median [min-max]", "",
             "| measure | zarn | OpenSSH | " + " | ".join(extra) + " | zarn / OpenSSH |",
             "|---|---|---|" + "---|" * len(extra) + "---|"]
    measures = sorted({m for m, _ in results}, key=lambda m: ("upload" in m, m))
    for measure in measures:
        cells = []
        medians = {}
        for client in ("zarn", "OpenSSH", *extra):
            if (measure, client) not in results:
                cells.append("-")
                continue
            values = [v for v in results[(measure, client)] if v is not None]
            failed = len(results[(measure, client)]) - len(values)
            if not values:
                cells.append("failed")
                continue
            medians[client] = statistics.median(values)
            cells.append(f"{medians[client]:.0f} [{min(values):.0f}-{max(values):.0f}]" +
                         (f" ({failed} failed)" if failed else ""))
        ratio = (f"{medians['zarn'] / medians['OpenSSH']:.2f}"
                 if "zarn" in medians and "OpenSSH" in medians else "-")
        lines.append(f"| {measure} | " + " | ".join(cells) + f" | {ratio} |")
    return "\n".join(lines)


if __name__ == "__main__":
    main()
