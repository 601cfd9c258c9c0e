"""The library's manual pages (docs/man3) against the header: every option,
every information item and every exported function is documented, nothing
documented is gone, every page is lint-clean, and all are installed."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("ZARN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = os.environ.get("ZARN_BUILD_DIR")
# Every public header: zarn.h and the multi interface it includes.
HEADER = "".join(p.read_text() for p in sorted((SOURCE_DIR / "include" / "zarn").glob("*.h")))
MAN3 = SOURCE_DIR / "docs" / "man3"
PAGES = sorted(MAN3.glob("*.3"))


def enum_block(type_name):
    match = re.search(r"typedef enum \{((?:(?!typedef enum).)*?)\} " + type_name + ";", HEADER,
                      re.S)
    return match.group(1)


def header_options():
    names = set(re.findall(r"\b(ZARNOPT_\w+)\s*=", enum_block("ZARNoption")))
    aliases = set(re.findall(r"#define (ZARNOPT_\w+) ZARNOPT_\w+", HEADER))
    return names, aliases


def header_items():
    names = set(re.findall(r"\b(ZARNINFO_\w+)\s*=", enum_block("ZARNINFO")))
    return names - {"ZARNINFO_NONE", "ZARNINFO_LASTONE"}


def header_functions():
    return set(re.findall(r"ZARN_EXTERN [^;(]*?\b(zarn_\w+)\s*\(", HEADER))


def entries(page, prefix):
    """Names a page gives an entry of its own: a tagged paragraph headed by
    the name and its type, `.BR NAME " (type)"`."""
    text = (MAN3 / page).read_text()
    return set(re.findall(r"^\.TP\n\.BR (" + prefix + r"\w+) \" \(", text, re.M))


def names_section(page):
    text = page.read_text()
    block = re.search(r"^\.SH NAME\n(.*?) \\- ", text, re.S | re.M).group(1)
    return {name.strip() for name in block.replace("\n", " ").split(",")}


def test_every_option_has_its_entry():
    names, aliases = header_options()
    names.discard("ZARNOPT_LASTENTRY")
    documented = entries("zarn_easy_setopt.3", "ZARNOPT_")
    text = (MAN3 / "zarn_easy_setopt.3").read_text()
    missing = sorted(names - documented)
    assert not missing, f"zarn_easy_setopt.3 has no entry for: {', '.join(missing)}"
    unnamed = sorted(a for a in aliases if a not in text)
    assert not unnamed, f"zarn_easy_setopt.3 does not mention the aliases: {', '.join(unnamed)}"
    stale = sorted(documented - names)
    assert not stale, f"zarn_easy_setopt.3 documents options the header lacks: {', '.join(stale)}"


def test_every_information_item_has_its_entry():
    items = header_items()
    documented = entries("zarn_easy_getinfo.3", "ZARNINFO_")
    missing = sorted(items - documented)
    assert not missing, f"zarn_easy_getinfo.3 has no entry for: {', '.join(missing)}"
    stale = sorted(documented - items)
    assert not stale, f"zarn_easy_getinfo.3 documents items the header lacks: {', '.join(stale)}"


def test_every_function_has_its_page():
    described = {}
    for page in PAGES:
        for name in names_section(page):
            described[name] = page.name
    missing = sorted(f for f in header_functions() if f not in described)
    assert not missing, ("no page in docs/man3 names these functions in its NAME section "
                         f"(add a page, or the name and a link in cmake/library_manual.cmake): "
                         f"{', '.join(missing)}")
    stale = sorted(n for n in described if n.startswith("zarn_") and n not in header_functions())
    assert not stale, f"pages describe functions the header lacks: {', '.join(stale)}"


@pytest.mark.parametrize("checker", [
    ["mandoc", "-T", "lint", "-W", "all"],
    ["groff", "-ww", "-man", "-z"],
])
def test_pages_have_no_warnings(checker):
    tool = shutil.which(checker[0])
    if not tool:
        pytest.skip(f"{checker[0]} is not installed")
    complaints = {}
    for page in PAGES:
        proc = subprocess.run([tool, *checker[1:], str(page)], capture_output=True, text=True,
                              timeout=60)
        if proc.returncode or proc.stdout or proc.stderr:
            complaints[page.name] = proc.stdout + proc.stderr
    assert not complaints


def test_every_function_finds_its_installed_page(tmp_path):
    if not BUILD_DIR:
        pytest.skip("needs ZARN_BUILD_DIR")
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(tmp_path)], check=True,
                   stdout=subprocess.DEVNULL, timeout=300)
    man3 = tmp_path / "share" / "man" / "man3"
    missing = sorted(f for f in header_functions() | {"libzarn"}
                     if not (man3 / f"{f}.3").resolve().is_file())
    assert not missing, f"installed without a page: {', '.join(missing)}"
