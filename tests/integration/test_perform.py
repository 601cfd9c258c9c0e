"""The perform loop's redirect handling, seen through the tool."""

from servers.scripted_server import Send, response


def chain(server, hops):
    """/r0 -> r1 -> ... -> /r{hops}, which answers "done"."""
    for i in range(hops):
        server.on(f"/r{i}", [Send(response(302, headers={"Location": f"r{i + 1}"}, reason="Found"))])
    server.on(f"/r{hops}", [Send(response(200, b"done\n"))])


def test_follows_relative_locations_and_counts_them(zarn, scripted):
    chain(scripted, 3)
    result = zarn("-sS", "-L", "-w", "%{url_effective} %{num_redirects}\n", scripted.url + "/r0")
    assert result.status == 0, result.err
    assert result.out == f"done\n{scripted.url}/r3 3\n"


def test_redirect_limit(zarn, scripted):
    chain(scripted, 3)
    result = zarn("-sS", "-L", "--max-redirs", "2", scripted.url + "/r0")
    assert result.status == 47
    assert "Maximum (2) redirects followed" in result.err


def test_without_following_the_target_is_reported(zarn, scripted):
    chain(scripted, 1)
    result = zarn("-s", "-w", "%{redirect_url} %{num_redirects}", scripted.url + "/r0")
    assert result.status == 0
    assert result.out == f"{scripted.url}/r1 0"
    assert len(scripted.requests) == 1


def test_redirect_to_a_local_file_is_refused(zarn, scripted, tmp_path):
    secret = tmp_path / "secret"
    secret.write_bytes(b"local data\n")
    scripted.on("/leak", [Send(response(302, headers={"Location": f"file://{secret}"}, reason="Found"))])
    result = zarn("-sS", "-L", scripted.url + "/leak")
    assert result.status == 1
    assert b"local data" not in result.stdout
    assert 'Protocol "file" not supported or disabled in libzarn' in result.err
