#!/usr/bin/env python3
"""Renders the roff manual to plain text, prepends the banner, and stores the
text as a C++ byte array holding one gzip member (10-byte header, flag byte 0,
raw deflate data, CRC-32 and size trailer)."""

import argparse
import re
import struct
import subprocess
import sys
import zlib

BANNER = r"""
  ____    __ _   _ __   _ __
 |_  /   / _` | | '__| | '_ \
  / /   | (_| | | |    | | | |
 /___|   \__,_| |_|    |_| |_|

 zarn moves data to and from the servers that URLs name.

"""

RENDER_WIDTH = 79


def render(renderer: str, tool: str, source: str) -> str:
    if renderer == "mandoc":
        cmd = [tool, "-T", "ascii", "-O", f"width={RENDER_WIDTH}", source]
    else:
        cmd = [tool, "-man", "-Tascii", "-P-c", "-P-b", "-P-u",
               f"-rLL={RENDER_WIDTH}n", source]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=False, env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"})
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr.decode("utf-8", "replace"))
        raise SystemExit(f"rendering {source} with {tool} failed")
    text = proc.stdout.decode("ascii", "replace")
    # Terminal renderers draw bold and underline by overstriking.
    return re.sub(r".\x08", "", text)


def gzip_member(data: bytes) -> bytes:
    header = bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 3])
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = deflater.compress(data) + deflater.flush()
    trailer = struct.pack("<II", zlib.crc32(data) & 0xFFFFFFFF, len(data) & 0xFFFFFFFF)
    return header + body + trailer


def cpp_source(member: bytes) -> str:
    rows = []
    for start in range(0, len(member), 16):
        chunk = member[start:start + 16]
        rows.append("    " + ", ".join(f"0x{b:02x}" for b in chunk) + ",")
    return (
        "// Generated from docs/zarn.1 at build time. Do not edit.\n"
        '#include "help/manual_data.h"\n\n'
        "namespace zarntool {\n\n"
        "const unsigned char manual_gz[] = {\n" + "\n".join(rows) + "\n};\n\n"
        f"const size_t manual_gz_after_header = {len(member) - 10};\n\n"
        "}  // namespace zarntool\n"
    )


def write_if_changed(path: str, content: bytes) -> None:
    try:
        with open(path, "rb") as existing:
            if existing.read() == content:
                return
    except OSError:
        pass
    with open(path, "wb") as out:
        out.write(content)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--renderer", choices=("mandoc", "groff"), required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--text-out", required=True)
    parser.add_argument("--cpp-out", required=True)
    args = parser.parse_args()

    text = BANNER.lstrip("\n") + render(args.renderer, args.tool, args.source)
    data = text.encode("ascii")
    write_if_changed(args.text_out, data)
    write_if_changed(args.cpp_out, cpp_source(gzip_member(data)).encode("ascii"))


if __name__ == "__main__":
    main()
