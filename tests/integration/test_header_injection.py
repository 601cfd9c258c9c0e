"""CR or LF in a value that ends up in the request head is refused before
anything is sent: otherwise the text after it would travel as header fields
of its own, or as a second request."""

import pytest

from servers.scripted_server import Send, response

INJECTED = "x\r\nInjected: 1"


@pytest.mark.parametrize("args, field", [
    (["-H", "X-Custom: " + INJECTED], "X-Custom header"),
    (["-H", "X-Custom: x\nInjected: 1"], "X-Custom header"),
    (["-H", "X-Custom: x\rInjected: 1"], "X-Custom header"),
    (["-A", INJECTED], "User-Agent header"),
    (["-e", INJECTED], "Referer header"),
    (["-b", "a=" + INJECTED], "Cookie header"),
    (["--oauth2-bearer", INJECTED], "Authorization header"),
    (["-r", "0-1\r\nInjected: 1"], "Range header"),
    (["-X", "GET / HTTP/1.1\r\nHost: other\r\n\r\nGET"], "method"),
], ids=["header-crlf", "header-lf", "header-cr", "agent", "referer", "cookie", "bearer", "range",
        "method"])
def test_line_breaks_in_request_values_are_refused(zarn, scripted, args, field):
    scripted.on("/p", [Send(response(200, b"ok"))])
    r = zarn("-sS", *args, f"{scripted.url}/p")
    assert r.status == 43, r.err
    assert f"the {field} holds a CR or LF byte" in r.err
    assert scripted.requests == [] and scripted.connections == 0


def test_escapes_in_a_config_file_cannot_inject_fields(zarn, scripted, tmp_path):
    scripted.on("/p", [Send(response(200, b"ok"))])
    config = tmp_path / "inject.zarnrc"
    config.write_text('header = "X-Custom: x\\r\\nInjected: 1"\n')
    r = zarn("-sS", "-K", config, f"{scripted.url}/p")
    assert r.status == 43
    assert scripted.requests == []


def test_line_breaks_in_proxy_fields_are_refused_before_the_tunnel(zarn, scripted):
    # The CONNECT request to the proxy carries -A and --proxy-header lines.
    for args in (["-A", INJECTED], ["--proxy-header", "X-P: " + INJECTED]):
        r = zarn("-sS", "-p", "-x", scripted.url, *args, "http://target.invalid/")
        assert r.status == 43, r.err
        assert "holds a CR or LF byte" in r.err
    assert scripted.requests == []
