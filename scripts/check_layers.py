#!/usr/bin/env python3
"""Fails when a file of libzarn includes a header of a layer above its own,
or when one protocol engine includes another engine's files.

The layers, lowest first (a file may include its own layer and any below):
  util  <  core  <  codec  <  auth, cookie  <  net  <  proto/<engine>  <  easy  <  api
Usage: check_layers.py [LIB_DIR]   (default: the lib/ folder beside scripts/)
"""

import re
import sys
from pathlib import Path

LEVELS = {"util": 0, "core": 1, "codec": 2, "auth": 3, "cookie": 3, "net": 4,
          "proto": 5, "easy": 6, "api": 7}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/([^"]+)"', re.MULTILINE)


def place(relative):
    """(level, engine) of a path under lib/, e.g. ('proto', 'ftp')."""
    parts = relative.split("/")
    top = parts[0]
    engine = parts[1] if top == "proto" and len(parts) > 2 else None
    return top, engine


def check(lib):
    problems = []
    for path in sorted(lib.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        relative = path.relative_to(lib).as_posix()
        top, engine = place(relative)
        if top not in LEVELS:
            problems.append(f"{relative}: folder '{top}' has no place in the layers")
            continue
        for match in INCLUDE.finditer(path.read_text(errors="replace")):
            target_top, rest = match.group(1), match.group(2)
            if target_top not in LEVELS:
                continue  # a system or third-party header
            target_engine = rest.split("/")[0] if target_top == "proto" and "/" in rest else None
            included = f"{target_top}/{rest}"
            if LEVELS[target_top] > LEVELS[top]:
                problems.append(f"{relative}: includes {included}, a layer above '{top}'")
            elif top == "proto" and target_top == "proto" and engine != target_engine:
                problems.append(f"{relative}: engine '{engine}' includes {included} of engine "
                                f"'{target_engine}'; shared code belongs in a lower layer")
    return problems


def main():
    lib = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "lib"
    problems = check(lib)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the layering", file=sys.stderr)
        return 1
    print("includes follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
