"""The usage text, the built-in manual and the version listing, and the
checks that keep them in step with the option table and the result codes."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("ZARN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("ZARN_BUILD_DIR", SOURCE_DIR / "build"))
OPTION_TABLE = SOURCE_DIR / "src" / "cmdline" / "option_table.cpp"
PUBLIC_HEADER = SOURCE_DIR / "include" / "zarn" / "zarn.h"
RENDERED_MANUAL = BUILD_DIR / "zarn-manual.txt"

# Engines the manual says this build has; every other scheme it denies.
ENGINES_IN_MANUAL = {"dict", "file", "ftp", "ftps", "gopher", "http", "https", "imap", "imaps", "ldap",
                     "ldaps", "pop3", "pop3s", "rtmp", "rtmpe", "rtmps", "rtmpt", "rtmpte", "rtmpts",
                     "rtsp", "scp", "sftp", "smtp", "smtps", "telnet", "tftp"}
FEATURE_NAMES = {
    "AsynchDNS", "Debug", "TrackMemory", "GSS-Negotiate", "IDN", "IPv6", "Largefile",
    "NTLM", "NTLM_WB", "SPNEGO", "SSL", "SSPI", "krb4", "libz", "CharConv", "TLS-SRP",
    "HTTP2",
}


def option_rows():
    """(code, long name) of every row of the option table, in table order."""
    rows = re.findall(r'\{"([^"]+)",\s*"([^"]+)",\s*(?:true|false)\}', OPTION_TABLE.read_text())
    assert len(rows) == 186, "the option table could not be read"
    return rows


def lookup_long(word, rows):
    """The row a --word selects, by the tool's rules: exact name, unique prefix,
    or the full name after a lower-case "no-"."""
    name = word[2:]
    exact_only = name.startswith("no-")
    if exact_only:
        name = name[3:]
    hits = []
    for code, long_name in rows:
        candidate = long_name.lower()
        if candidate == name.lower():
            return code, long_name
        if not exact_only and candidate.startswith(name.lower()):
            hits.append((code, long_name))
    return hits[0] if len(hits) == 1 else None


def section(text, title):
    """The lines of one top-level section of the rendered manual."""
    lines = text.splitlines()
    start = lines.index(title) + 1
    end = next((i for i in range(start, len(lines))
                if lines[i] and not lines[i][0].isspace()), len(lines))
    return lines[start:end]


@pytest.fixture(scope="module")
def manual_text():
    return RENDERED_MANUAL.read_text()


def test_help_prints_168_lines_naming_real_options(zarn):
    result = zarn("--help")
    assert result.status == 0
    lines = result.out.split("\n")
    assert lines[-1] == "", "the text ends with a line feed"
    lines = lines[:-1]
    assert len(lines) == 168
    assert lines[0] == "Usage: zarn [options...] <url>"

    rows = option_rows()
    first_row_of_letter = {}
    for code, long_name in rows:
        first_row_of_letter.setdefault(code[0], (code, long_name))
    for line in lines[2:-1]:
        match = re.match(r" (?:-(.)[, ] |    )(--\S+)", line)
        assert match, f"not an option row: {line!r}"
        letter, word = match.groups()
        row = lookup_long(word, rows)
        assert row, f"{word} is not an option of the table"
        if letter:
            assert first_row_of_letter[letter][0][0] == row[0][0], \
                f"-{letter} does not select {word}"


def test_manual_prints_the_rendered_text_through_a_pipe(zarn):
    result = zarn("--manual")
    assert result.status == 0
    rendered = RENDERED_MANUAL.read_bytes()
    assert result.stdout.count(b"\n") == rendered.count(b"\n")
    assert result.stdout == rendered


def test_manual_documents_every_option_of_the_table(manual_text):
    entries = "\n".join(section(manual_text, "OPTIONS"))
    missing = [name.strip() for _, name in option_rows()
               if not re.search(r"^ {7}(?:-\S, )?--" + re.escape(name.strip()) + r"(?:[ ,]|$)",
                                entries, re.M)]
    assert missing == []


def test_manual_documents_every_result_code(manual_text):
    header_codes = {int(v) for v in re.findall(r"ZARNE_\w+\s*=\s*(\d+)", PUBLIC_HEADER.read_text())}
    documented = {int(m) for m in
                  re.findall(r"^ {7}(\d+)\s", "\n".join(section(manual_text, "EXIT STATUS")), re.M)}
    assert header_codes - documented == set(), "codes without a description"
    assert documented - header_codes == set(), "descriptions of codes that no longer exist"


def test_version_names_only_what_this_build_has(zarn):
    result = zarn("--version")
    assert result.status == 0
    lines = result.out.splitlines()
    assert re.match(r"zarn \d+\.\d+\.\d+ \(\S+\) libzarn/\d+\.\d+\.\d+ ", lines[0])
    listed = {line.split(":", 1)[0]: line.split(":", 1)[1] for line in lines[1:]}
    assert set(listed) <= {"Protocols", "Features"}

    protocols = listed["Protocols"]
    assert protocols.endswith(" ")
    assert "file" in protocols.split()
    assert set(protocols.split()) <= ENGINES_IN_MANUAL, "the manual denies an engine listed here"
    assert set(listed.get("Features", "").split()) <= FEATURE_NAMES


@pytest.mark.parametrize("checker", [
    ["mandoc", "-T", "lint", "-W", "all"],
    ["groff", "-ww", "-man", "-z"],
])
def test_man_page_source_has_no_warnings(checker):
    tool = shutil.which(checker[0])
    if not tool:
        pytest.skip(f"{checker[0]} is not installed")
    proc = subprocess.run([tool, *checker[1:], str(SOURCE_DIR / "docs" / "zarn.1")],
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout + proc.stderr) == (0, "")
