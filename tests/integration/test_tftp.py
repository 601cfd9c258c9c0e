"""TFTP through the tool: tftpd-hpa for real transfers, the scripted TFTP
server for lost, duplicated and stale packets, strangers and bad answers."""

import os
import struct
import time

import pytest

from servers.tftp_servers import ERROR, ScriptedTftpServer, TftpdHpa

MIB = 1024 * 1024
UNIX_TEXT = b"one\ntwo\n\nbare\rcr\n"


@pytest.fixture(scope="module")
def payload():
    return os.urandom(MIB - 77)  # not a whole number of blocks for any size tried


@pytest.fixture(scope="module")
def tftpd(tmp_path_factory, payload):
    root = tmp_path_factory.mktemp("tftproot")
    (root / "big.bin").write_bytes(payload)
    (root / "exact.bin").write_bytes(payload[:8192 * 4])
    (root / "text.txt").write_bytes(b"one\r\ntwo\r\n\r\nbare\r\0cr\r\n")
    (root / "unix.txt").write_bytes(UNIX_TEXT)
    with TftpdHpa(root, tmp_path_factory.mktemp("tftplog")) as server:
        yield server


@pytest.mark.parametrize("blksize", [512, 1024, 8192, 65464])
def test_tftp_download_and_upload_a_mebibyte(zarn, tftpd, payload, tmp_path, blksize):
    out = tmp_path / "got.bin"
    r = zarn("-s", "-S", "--tftp-blksize", blksize, "-o", out, tftpd.url("big.bin"))
    assert r.status == 0, r.err
    assert out.read_bytes() == payload

    name = f"up-{blksize}.bin"
    r = zarn("-s", "-S", "--tftp-blksize", blksize, "-T", out, tftpd.url(name))
    assert r.status == 0, r.err
    assert (tftpd.root / name).read_bytes() == payload


def test_tftp_file_of_whole_blocks_ends_with_an_empty_block(zarn, tftpd, payload, tmp_path):
    out = tmp_path / "exact.bin"
    r = zarn("-s", "--tftp-blksize", 8192, "-o", out, tftpd.url("exact.bin"))
    assert r.status == 0, r.err
    assert out.read_bytes() == payload[:8192 * 4]
    r = zarn("-s", "--tftp-blksize", 8192, "-T", out, tftpd.url("exact-up.bin"))
    assert r.status == 0, r.err
    assert (tftpd.root / "exact-up.bin").read_bytes() == payload[:8192 * 4]


def test_tftp_netascii_both_ways_with_tftpd(zarn, tftpd, tmp_path):
    # tftpd keeps its files in the local form too, so a text file comes
    # back as it is stored, and goes up as it is here.
    r = zarn("-s", "-B", tftpd.url("unix.txt"))
    assert r.status == 0, r.err
    assert r.stdout == UNIX_TEXT
    r = zarn("-s", tftpd.url("unix.txt;mode=netascii"))
    assert r.status == 0, r.err
    assert r.stdout == UNIX_TEXT

    local = tmp_path / "lines.txt"
    local.write_bytes(UNIX_TEXT * 100)  # several blocks
    r = zarn("-s", "-B", "-T", local, tftpd.url("lines.txt"))
    assert r.status == 0, r.err
    assert (tftpd.root / "lines.txt").read_bytes() == UNIX_TEXT * 100


def test_tftp_netascii_on_the_wire(zarn, tmp_path):
    """Blocks of 8 bytes put CR at block ends: the conversion must hold it."""
    wire = b"one\r\ntwo\r\n\r\nbare\r\0cr\r\nlast\r\n\r\0\r\n"
    local = b"one\ntwo\n\nbare\rcr\nlast\n\r\n"
    with ScriptedTftpServer({"t.txt": wire}) as server:
        r = zarn("-s", "-B", "--tftp-blksize", 8, server.url("t.txt"))
        assert r.status == 0, r.err
        assert r.stdout == local
        assert server.requests[0][2] == "netascii"

        source = tmp_path / "t.txt"
        source.write_bytes(local)
        r = zarn("-s", "-B", "--tftp-blksize", 8, "-T", source, server.url("up.txt"))
        assert r.status == 0, r.err
        assert server.uploads["up.txt"] == wire


def test_tftp_upload_to_a_directory_url_takes_the_local_name(zarn, tftpd, tmp_path):
    local = tmp_path / "named here.bin"
    local.write_bytes(b"named")
    r = zarn("-s", "-T", local, tftpd.url(""))
    assert r.status == 0, r.err
    assert (tftpd.root / "named here.bin").read_bytes() == b"named"


def test_tftp_missing_file_and_two_urls_in_one_run(zarn, tftpd, tmp_path):
    r = zarn("-sS", tftpd.url("no-such-file"))
    assert r.status == 68
    assert "File not found" in r.err

    r = zarn("-s", "-o", tmp_path / "a", tftpd.url("text.txt"), "-o", tmp_path / "b",
             tftpd.url("exact.bin"))
    assert r.status == 0, r.err
    assert (tmp_path / "a").read_bytes() == (tftpd.root / "text.txt").read_bytes()
    assert (tmp_path / "b").read_bytes() == (tftpd.root / "exact.bin").read_bytes()


def test_tftp_meter_knows_the_total_from_tsize(zarn, tftpd, tmp_path):
    r = zarn("-o", tmp_path / "x", "-w", "%{size_download}", tftpd.url("big.bin"))
    assert r.status == 0, r.err
    assert r.out == str(MIB - 77)
    # Before the first block the meter already shows the size: "0 1023k 0 0".
    rows = [line.split() for line in r.err.replace("\r", "\n").splitlines()]
    assert ["0", "1023k", "0", "0"] in [row[:4] for row in rows]


# ---- faults from the scripted server ---------------------------------------

DATA = os.urandom(512 * 5 + 100)


@pytest.mark.parametrize("fault", [None, "drop_data", "duplicate", "stale", "ignore_options"])
def test_tftp_download_survives_the_network(zarn, tmp_path, fault):
    with ScriptedTftpServer({"f.bin": DATA}, fault=fault) as server:
        out = tmp_path / "f.bin"
        r = zarn("-s", "--tftp-blksize", 1024, "-o", out, server.url("f.bin"))
    assert r.status == 0, r.err
    assert out.read_bytes() == DATA
    assert server.requests[0][3].get("blksize") == "1024"


@pytest.mark.parametrize("fault", ["drop_ack", "duplicate"])
def test_tftp_upload_survives_the_network(zarn, tmp_path, fault):
    local = tmp_path / "up.bin"
    local.write_bytes(DATA)
    with ScriptedTftpServer(fault=fault) as server:
        r = zarn("-s", "-T", local, server.url("up.bin"))
    assert r.status == 0, r.err
    assert server.uploads["up.bin"] == DATA
    assert server.requests[0][3].get("tsize") == str(len(DATA))


def test_tftp_server_refusing_options_is_asked_again_without(zarn, tmp_path):
    local = tmp_path / "up.bin"
    local.write_bytes(DATA)
    with ScriptedTftpServer({"f.bin": DATA}, fault="refuse_options") as server:
        r = zarn("-s", "--tftp-blksize", 1024, "-o", tmp_path / "f", server.url("f.bin"))
        assert r.status == 0, r.err
        r = zarn("-s", "--tftp-blksize", 1024, "-T", local, server.url("up.bin"))
        assert r.status == 0, r.err
    assert (tmp_path / "f").read_bytes() == DATA
    assert server.uploads["up.bin"] == DATA
    assert [bool(options) for _, _, _, options in server.requests] == [True, False, True, False]


def test_tftp_packets_from_a_foreign_port_get_an_error_and_are_ignored(zarn, tmp_path):
    with ScriptedTftpServer({"f.bin": DATA}, fault="foreign_port") as server:
        r = zarn("-s", "-o", tmp_path / "f", server.url("f.bin"))
    assert r.status == 0, r.err
    assert (tmp_path / "f").read_bytes() == DATA
    assert len(server.foreign_replies) == 1
    assert server.foreign_replies[0][:4] == struct.pack("!HH", ERROR, 5)


def test_tftp_oack_with_an_option_nobody_asked_for(zarn):
    with ScriptedTftpServer({"f.bin": DATA}, fault="unasked_option") as server:
        r = zarn("-sS", server.url("f.bin"))
        deadline = time.monotonic() + 5
        while not server.errors_received and time.monotonic() < deadline:
            time.sleep(0.05)
    assert r.status == 71
    assert "windowsize" in r.err
    assert server.errors_received[0][:4] == struct.pack("!HH", ERROR, 8)


def test_tftp_silent_server_ends_at_max_time_after_resending(zarn):
    with ScriptedTftpServer(fault="silent") as server:
        started = time.monotonic()
        r = zarn("-sS", "-m", "3.5", server.url("f.bin"))
        took = time.monotonic() - started
    assert r.status == 28, r.err
    assert took < 10
    # Resent after 1 s and again 2 s later: three requests in 3.5 s.
    assert len(server.requests) == 3


def test_tftp_silent_server_ends_at_the_connect_timeout(zarn):
    with ScriptedTftpServer(fault="silent") as server:
        r = zarn("-sS", "--connect-timeout", "2", server.url("f.bin"))
    assert r.status == 28
    assert "did not answer" in r.err
