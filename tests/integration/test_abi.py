"""libzarn's exported ABI against the committed baseline tests/abi/libzarn.abi
(written by scripts/abi-baseline.sh with abigail's abidw): nothing is
removed or changed under the same SONAME, new functions come in a new
version node, and every function the header declares is exported."""

import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("ZARN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
LIB_DIR = Path(os.environ.get("ZARN_LIB_DIR", SOURCE_DIR / "build" / "lib"))
BASELINE = SOURCE_DIR / "tests" / "abi" / "libzarn.abi"
SUPPRESSIONS = SOURCE_DIR / "tests" / "abi" / "suppressions.ini"
HEADER = SOURCE_DIR / "include" / "zarn" / "zarn.h"
ABI_FLAGS = ["--exported-interfaces-only", "--drop-private-types",
             "--suppressions", str(SUPPRESSIONS)]

# abidiff's exit status bits.
ABI_CHANGE = 4
ABI_INCOMPATIBLE = 8


def current_abi(tmp_path):
    if not shutil.which("abidw"):
        pytest.skip("abidw (abigail-tools) not installed")
    library = (LIB_DIR / "libzarn.so").resolve()
    out = tmp_path / "current.abi"
    subprocess.run(["abidw", "--no-show-locs", "--no-corpus-path", *ABI_FLAGS,
                    "--headers-dir", str(HEADER.parent), "--out-file", str(out), str(library)],
                   check=True, timeout=120)
    return out


def corpus(path):
    root = ElementTree.parse(path).getroot()
    symbols = {s.get("name"): s.get("version") for s in root.iter("elf-symbol")}
    return root.get("soname"), symbols


@pytest.fixture(scope="module")
def current(tmp_path_factory):
    return current_abi(tmp_path_factory.mktemp("abi"))


def test_no_incompatible_change_under_the_same_soname(current):
    report = subprocess.run(["abidiff", *ABI_FLAGS, str(BASELINE), str(current)],
                            capture_output=True, text=True, timeout=120)
    assert report.returncode & ~(ABI_CHANGE | ABI_INCOMPATIBLE) == 0, report.stderr
    removed_or_changed = re.search(r"[1-9]\d* (Removed|Changed)", report.stdout)
    incompatible = report.returncode & ABI_INCOMPATIBLE or removed_or_changed
    old_soname, _ = corpus(BASELINE)
    new_soname, _ = corpus(current)
    assert not incompatible or new_soname != old_soname, (
        f"the ABI changed incompatibly but the SONAME is still {new_soname}; keep the old "
        f"interface, or raise SOVERSION in lib/CMakeLists.txt and rerun "
        f"scripts/abi-baseline.sh:\n{report.stdout}")


def test_new_functions_come_in_a_new_version_node(current):
    _, old = corpus(BASELINE)
    _, new = corpus(current)
    old_nodes = set(old.values())
    misplaced = sorted(f"{name}@{node}" for name, node in new.items()
                       if name not in old and node in old_nodes)
    assert not misplaced, (
        "these symbols were added to a version node the baseline already had; give them a "
        f"new node in lib/libzarn.map (and rerun scripts/abi-baseline.sh): {misplaced}")
    moved = sorted(f"{name}: {old[name]} -> {new[name]}" for name in old
                   if name in new and new[name] != old[name])
    assert not moved, f"symbols changed version node: {moved}"


def test_every_declared_function_is_exported(current):
    text = "".join(p.read_text() for p in sorted(HEADER.parent.glob("*.h")))
    declared = set(re.findall(r"ZARN_EXTERN [^;(]*?\b(zarn_\w+)\s*\(", text))
    _, exported = corpus(current)
    missing = sorted(declared - set(exported))
    assert not missing, ("declared in include/zarn/zarn.h but not exported; list them in "
                         f"lib/libzarn.map, in a new version node: {missing}")
    undeclared = sorted(set(exported) - declared)
    assert not undeclared, f"exported but not declared in the header: {undeclared}"
