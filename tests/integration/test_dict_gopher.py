"""DICT lookups against dictd and GOPHER fetches against gophernicus,
through the tool."""

import socket

import pytest

from servers.dictd_server import Dictd
from servers.gopher_server import Gophernicus


@pytest.fixture(scope="module")
def dictd(tmp_path_factory):
    with Dictd(tmp_path_factory.mktemp("dict")) as server:
        yield server


@pytest.fixture(scope="module")
def gopher(tmp_path_factory):
    with Gophernicus(tmp_path_factory.mktemp("gopher")) as server:
        yield server


def raw_gopher(server, request: bytes) -> bytes:
    """What the server sends for `request`, read here without the tool."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(request)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
        return reply


# ---- DICT ------------------------------------------------------------------

def test_dict_define_in_one_database(zarn, dictd):
    r = zarn("-s", dictd.url("d:hacker:words"))
    assert r.status == 0, r.err
    assert r.out.startswith("220 ")
    assert "151 \"hacker\" words" in r.out
    assert "exploring the details of programmable systems" in r.out
    assert "second dictionary" not in r.out
    assert "\r\n221 " in r.out  # the goodbye is part of the dialogue shown


def test_dict_define_in_all_databases_and_quoted_words(zarn, dictd):
    r = zarn("-s", dictd.url("d:hacker:*"))
    assert r.status == 0, r.err
    assert "150 2 definitions retrieved" in r.out
    assert "exploring the details" in r.out and "second dictionary" in r.out

    r = zarn("-s", dictd.url("d:two%20words"))
    assert r.status == 0, r.err
    assert "A headword with a blank in it." in r.out


def test_dict_match_with_a_strategy(zarn, dictd):
    r = zarn("-s", dictd.url("m:hack:words:prefix"))
    assert r.status == 0, r.err
    assert "152 2 matches found" in r.out
    assert 'words "hacker"' in r.out and 'words "hackish"' in r.out

    r = zarn("-s", dictd.url("find:gopher::exact"))
    assert r.status == 0, r.err
    assert 'other "gopher"' in r.out


def test_dict_raw_command(zarn, dictd):
    r = zarn("-s", dictd.url("show:db"))
    assert r.status == 0, r.err
    assert "110 2 databases present" in r.out
    assert 'words "Test Words"' in r.out and 'other "Other Words"' in r.out


@pytest.mark.parametrize("path, status, reply", [
    ("d:nosuchword", 78, "552 no match"),
    ("d:hacker:nosuchdb", 78, "550 invalid database"),
    ("frobnicate", 21, "500 unknown command"),
])
def test_dict_refusals_fail_with_the_server_reply(zarn, dictd, path, status, reply):
    r = zarn("-sS", dictd.url(path))
    assert r.status == status, r.err
    assert reply in r.out
    assert reply in r.err


def test_dict_refuses_line_breaks_in_the_url(zarn, dictd):
    r = zarn("-sS", dictd.url("d:x%0D%0AQUIT"))
    assert r.status == 3
    assert "line break" in r.err


# ---- GOPHER ----------------------------------------------------------------

def test_gopher_menu_is_the_servers_bytes(zarn, gopher):
    r = zarn("-s", gopher.url())
    assert r.status == 0, r.err
    assert r.stdout == raw_gopher(gopher, b"\r\n")
    assert b"0Read me\t/docs/readme.txt\t" in r.stdout


def test_gopher_text_and_binary(zarn, gopher, tmp_path):
    r = zarn("-s", gopher.url("0/docs/readme.txt"))
    assert r.status == 0, r.err
    assert r.stdout == raw_gopher(gopher, b"/docs/readme.txt\r\n")
    assert b"plain text" in r.stdout

    out = tmp_path / "data.bin"
    r = zarn("-s", "-o", out, gopher.url("9/data.bin"))
    assert r.status == 0, r.err
    assert out.read_bytes() == (gopher.root / "data.bin").read_bytes()


def test_gopher_selector_with_spaces(zarn, gopher):
    for url in ("0/docs/file%20with%20spaces.txt", "0/docs/file with spaces.txt"):
        r = zarn("-s", gopher.url(url))
        assert r.status == 0, r.err
        assert b"blanks in the name" in r.stdout


@pytest.mark.parametrize("path", ["7/cgi-bin/search%09gopher%20holes",
                                  "7/cgi-bin/search?gopher%20holes"])
def test_gopher_search(zarn, gopher, path):
    r = zarn("-s", gopher.url(path))
    assert r.status == 0, r.err
    assert r.out == "searched for [gopher holes]\r\n"
