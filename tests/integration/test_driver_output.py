"""Driver behaviour seen from outside: URL patterns, output naming, header
dumps and header-supplied names, resuming, write-out and exit statuses."""

from servers.scripted_server import Send, response


def file_url(path):
    return f"file://{path}"


def make_files(tmp_path, names):
    src = tmp_path / "src"
    src.mkdir(exist_ok=True)
    for name in names:
        (src / name).write_text(f"content of {name}\n")
    return src


def test_glob_writes_progress_lines_and_separators(zarn, tmp_path):
    src = make_files(tmp_path, ["a1", "a2", "b1", "b2"])
    r = zarn(file_url(src) + "/{a,b}[1-2]")
    assert r.status == 0
    urls = [file_url(src) + "/" + n for n in ("a1", "a2", "b1", "b2")]
    assert r.out == "".join(f"--_zarn_--{u}\ncontent of {u.rsplit('/', 1)[1]}\n" for u in urls)
    for i, u in enumerate(urls, 1):
        assert f"\n[{i}/4]: {u} --> <stdout>\n" in r.err

    quiet = zarn("-s", file_url(src) + "/a[1-2]")
    assert quiet.out == "content of a1\ncontent of a2\n"
    assert quiet.err == ""


def test_output_template_names_each_file(zarn, tmp_path):
    src = make_files(tmp_path, ["x_1", "x_2", "y_1", "y_2"])
    r = zarn("-s", "-o", "got_#1-#2_#3.txt", file_url(src) + "/{x,y}_[1-2]")
    assert r.status == 0 and r.out == ""
    for a in "xy":
        for n in "12":
            assert (tmp_path / f"got_{a}-{n}_#3.txt").read_text() == f"content of {a}_{n}\n"


def test_output_dash_with_glob_goes_to_stdout_with_separators(zarn, tmp_path):
    src = make_files(tmp_path, ["p1", "p2"])
    r = zarn("-s", "-o", "-", file_url(src) + "/p[1-2]")
    # -s hides the progress lines, and the separators go with them.
    assert r.out == "content of p1\ncontent of p2\n"
    loud = zarn("-o", "-", file_url(src) + "/p[1-2]")
    assert f"--_zarn_--{file_url(src)}/p1\n" in loud.out


def test_remote_name_and_create_dirs(zarn, tmp_path):
    src = make_files(tmp_path, ["r.txt"])
    r = zarn("-s", "-O", file_url(src / "r.txt"))
    assert r.status == 0 and (tmp_path / "r.txt").read_text() == "content of r.txt\n"

    r = zarn("-O", file_url(src) + "/")
    assert r.status == 23
    assert "zarn: Remote file name has no length!\n" in r.err

    r = zarn("-s", "--create-dirs", "-o", "deep/er/out.txt", file_url(src / "r.txt"))
    assert r.status == 0 and (tmp_path / "deep/er/out.txt").exists()


def test_bad_glob_is_reported_with_its_column(zarn, tmp_path):
    r = zarn("file:///x{a,b")
    assert r.status == 3
    assert "zarn: (3) [globbing] unmatched brace in column 10\n" in r.err
    assert zarn("-g", "file:///nonexistent{a}").status == 37  # taken literally


def test_no_url_at_all(zarn):
    r = zarn("-o", "file")
    assert r.status == 2
    assert r.err.startswith("zarn: no URL specified!\n")


def test_exit_status_is_the_last_url_of_the_operation(zarn, tmp_path):
    src = make_files(tmp_path, ["ok"])
    good, bad = file_url(src / "ok"), file_url(src / "missing")
    r = zarn(bad, good)
    assert r.status == 0
    assert "zarn: (37)" in r.err
    assert zarn("-s", good, bad).status == 37
    assert zarn("-s", "-S", good, bad).err.startswith("zarn: (37)")
    assert zarn("-s", good, bad).err == ""


def test_remote_header_name(zarn, scripted, tmp_path):
    scripted.on("/dl/cd", [Send(response(200, b"payload\n", {
        "CONTENT-DISPOSITION": "attachment; FILENAME=no; filename=\"../../sub/evil.txt\"; x=1"}))])
    r = zarn("-O", "-J", scripted.url + "/dl/cd")
    assert r.status == 0, r.err
    assert (tmp_path / "evil.txt").read_text() == "payload\n"
    assert r.out == "zarn: Saved to filename 'evil.txt'\n"
    assert not (tmp_path / "cd").exists()

    # An existing file is never replaced, and nothing is written to it.
    (tmp_path / "evil.txt").write_text("mine\n")
    r = zarn("-O", "-J", scripted.url + "/dl/cd")
    assert r.status == 23
    assert "Warning: Refusing to overwrite evil.txt: File exists\n" in r.err
    assert (tmp_path / "evil.txt").read_text() == "mine\n"

    # A planted link is refused too instead of being followed.
    (tmp_path / "evil.txt").unlink()
    (tmp_path / "evil.txt").symlink_to(tmp_path / "target")
    assert zarn("-s", "-O", "-J", scripted.url + "/dl/cd").status == 23
    assert not (tmp_path / "target").exists()

    # Without -O the header is not looked at.
    r = zarn("-s", "-J", "-o", "plain.out", scripted.url + "/dl/cd")
    assert r.status == 0 and (tmp_path / "plain.out").exists()


def test_dump_header_and_write_out(zarn, scripted, tmp_path):
    scripted.on("/w", [Send(response(200, b"12345", {"Content-Type": "text/plain"}))])
    r = zarn("-s", "-D", "hdrs.txt", "-o", "body.txt",
             "-w", "%{http_code} %{size_download} %{content_type} %{filename_effective}\\n",
             scripted.url + "/w")
    assert r.status == 0
    assert r.out == "200 5 text/plain body.txt\n"
    assert (tmp_path / "hdrs.txt").read_bytes() == (
        b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\n")

    r = zarn("-s", "-D", "-", "-o", "/dev/null", scripted.url + "/w")
    assert r.out.startswith("HTTP/1.1 200 OK\r\n")

    r = zarn("-s", "-w", "%{nosuchvar}x", "-o", "/dev/null", scripted.url + "/w")
    assert r.out == "x"
    assert r.err == "zarn: unknown --write-out variable: 'nosuchvar'\n"


def test_fail_reports_http_errors(zarn, scripted):
    r = zarn("-f", scripted.url + "/status/404")
    assert r.status == 22
    assert r.out == ""
    assert r.err.splitlines()[-1].startswith("zarn: (22) ")
    assert zarn("-s", scripted.url + "/status/404").status == 0


def test_continue_at_current_size(zarn, scripted, tmp_path):
    body = bytes(range(256)) * 4

    def ranged(req):
        rng = req.header("Range")
        if rng:
            start = int(rng.split("=")[1].split("-")[0])
            return [Send(response(206, body[start:], {
                "Content-Range": f"bytes {start}-{len(body) - 1}/{len(body)}"}, reason="Partial"))]
        return [Send(response(200, body))]

    scripted.on("/resume", ranged)
    (tmp_path / "part").write_bytes(body[:100])
    r = zarn("-s", "-C", "-", "-o", "part", scripted.url + "/resume")
    assert r.status == 0, r.err
    assert (tmp_path / "part").read_bytes() == body
    assert scripted.requests[-1].header("Range") == "bytes=100-"

    r = zarn("-s", "-C", "-", "-o", "fresh", scripted.url + "/resume")
    assert r.status == 0 and (tmp_path / "fresh").read_bytes() == body
    assert scripted.requests[-1].header("Range") is None


def test_get_moves_data_into_the_query(zarn, scripted):
    cases = [
        ("/echo", "/echo?a=1"),
        ("/echo?x=2", "/echo?x=2&a=1"),
        ("", "/?a=1"),
    ]
    for path, target in cases:
        zarn("-s", "-G", "-d", "a=1", scripted.url + path)
        assert scripted.requests[-1].target == target
        assert scripted.requests[-1].method == "GET"
    zarn("-s", "-G", "-I", "-d", "a=1", scripted.url + "/echo")
    assert scripted.requests[-1].method == "HEAD"


def test_data_and_form_cannot_be_combined(zarn, scripted):
    r = zarn("-d", "a=1", "-F", "b=2", scripted.url + "/echo")
    assert r.status == 2
    assert "Warning: You can only select one HTTP request!\n" in r.err
    assert scripted.requests == []


def test_remote_time_is_kept(zarn, scripted, tmp_path):
    scripted.on("/old", [Send(response(200, b"old\n", {
        "Last-Modified": "Sun, 06 Nov 1994 08:49:37 GMT"}))])
    r = zarn("-s", "-R", "-o", "old.txt", scripted.url + "/old")
    assert r.status == 0
    assert int((tmp_path / "old.txt").stat().st_mtime) == 784111777


def test_body_on_a_terminal_turns_the_meter_off(scripted, tmp_path, home):
    import os
    import pty
    import subprocess

    from conftest import ZARN_BIN
    env = {"HOME": str(home), "PATH": os.environ.get("PATH", "")}
    if "ZARN_LIB_DIR" in os.environ:
        env["LD_LIBRARY_PATH"] = os.environ["ZARN_LIB_DIR"]
    master, slave = pty.openpty()
    try:
        proc = subprocess.run([ZARN_BIN, scripted.url + "/status/200", "-o", "-",
                               "--next", "-o", str(tmp_path / "f"), scripted.url + "/status/200"],
                              stdout=slave, stderr=subprocess.PIPE, env=env, timeout=60)
    finally:
        os.close(slave)
        os.close(master)
    assert proc.returncode == 0
    # Only the second transfer, which writes to a file, shows the meter.
    assert proc.stderr.decode().count("% Total") == 1


def test_settings_of_one_segment_do_not_reach_the_next(zarn, scripted):
    # The handle is shared by every URL; options a segment set must be
    # taken back by the next one, and a value kept must still be sent.
    echo = scripted.url + "/echo"
    r = zarn("-s", "-A", "agent-one", "-e", "http://from.example/", "-u", "me:pw", echo, echo,
             "--next", "-s", echo,
             "--next", "-s", "-A", "agent-one", echo)
    assert r.status == 0
    requests = [block for block in r.out.split("GET /echo ") if block]
    assert len(requests) == 4
    for first in requests[:2]:
        assert "User-Agent: agent-one\r\n" in first
        assert "Referer: http://from.example/\r\n" in first
        assert "Authorization: Basic " in first
    assert "User-Agent: zarn/" in requests[2]
    assert "Referer:" not in requests[2] and "Authorization:" not in requests[2]
    assert "User-Agent: agent-one\r\n" in requests[3]
    assert "Referer:" not in requests[3]
