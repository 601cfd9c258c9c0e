"""LDAP and LDAPS end to end: the built tool against OpenLDAP's slapd with
a small directory (tests/servers/slapd.py), on loopback over IPv4 and
IPv6, plain, with StartTLS and with TLS from the start."""

import base64

import pytest

from servers.certs import make_pki
from servers.slapd import (ALICE_DESCRIPTION, ALICE_DN, ALICE_PASSWORD, BOB_DN, BOB_PHOTO,
                           SUFFIX, Slapd)

PEOPLE = f"ou=people,{SUFFIX}"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def ldap(tmp_path_factory, pki):
    with Slapd(tmp_path_factory.mktemp("ldap"), pki) as server:
        yield server


def entries(text):
    """{dn: [(attribute, value), ...]} from the tool's output."""
    found = {}
    assert text.endswith("\n\n") or text == ""
    for block in filter(None, text.split("\n\n")):
        first, *rest = block.split("\n")
        assert first.startswith("DN: ")
        values = []
        for line in rest:
            assert line.startswith("\t")
            name, sep, value = line[1:].partition(": ")
            values.append((name, value))
        found[first[4:]] = values
    return found


@pytest.mark.parametrize("query,expected", [
    # base: only the named entry, every attribute
    (f"/{ALICE_DN}", {ALICE_DN: None}),
    # one level below people, one attribute
    (f"/{PEOPLE}?uid?one", {ALICE_DN: [("uid", "alice")], BOB_DN: [("uid", "bob")]}),
    # the whole tree with a filter and two attributes
    (f"/{SUFFIX}?cn,mail?sub?(cn=Alice*)",
     {ALICE_DN: [("cn", "Alice Example"), ("mail", "alice@example.org")]}),
    (f"/{SUFFIX}?member?sub?(objectClass=groupOfNames)",
     {f"cn=staff,ou=groups,{SUFFIX}": [("member", ALICE_DN), ("member", BOB_DN)]}),
    # a filter with escaped blanks and parentheses, matching nothing
    (f"/{SUFFIX}?cn?sub?%28cn=No%20Such%20Person%29", {}),
])
def test_search_scopes_filters_and_attributes(zarn, ldap, query, expected):
    r = zarn("-s", "-S", ldap.url(query))
    assert r.status == 0, r.err
    got = entries(r.out)
    assert set(got) == set(expected)
    for dn, values in expected.items():
        if values is not None:
            assert got[dn] == values


def test_values_that_are_not_text_are_base64(zarn, ldap):
    r = zarn("-s", "-S", ldap.url(f"/{SUFFIX}?description,jpegPhoto?sub?(objectClass=person)"))
    assert r.status == 0, r.err
    got = entries(r.stdout.decode("utf-8"))
    assert got[ALICE_DN] == [("description", ALICE_DESCRIPTION)]
    assert r.out.count(f"\tjpegPhoto:: {base64.b64encode(BOB_PHOTO).decode()}\n") == 1


def test_password_only_for_its_owner(zarn, ldap):
    url = ldap.url(f"/{ALICE_DN}?userPassword,cn")
    anonymous = zarn("-s", "-S", url)
    assert anonymous.status == 0, anonymous.err
    assert entries(anonymous.out) == {ALICE_DN: [("cn", "Alice Example")]}
    owner = zarn("-s", "-S", "-u", f"{ALICE_DN}:{ALICE_PASSWORD}", url)
    assert owner.status == 0, owner.err
    assert sorted(entries(owner.out)[ALICE_DN]) == [("cn", "Alice Example"),
                                                    ("userPassword", ALICE_PASSWORD)]


def test_refused_bind_is_38_with_the_reason(zarn, ldap):
    r = zarn("-s", "-S", "-u", f"{ALICE_DN}:wrong", ldap.url(f"/{ALICE_DN}"))
    assert r.status == 38
    assert "Invalid credentials" in r.err
    assert r.out == ""


@pytest.mark.parametrize("query,status", [
    ("/dc=nowhere?cn", 39),           # no such base
    (f"/{SUFFIX}?cn?sub?(cn=unclosed", 39),  # a filter the library cannot read
    (f"/{SUFFIX}?cn?deep", 62),       # not a scope
])
def test_failed_searches(zarn, ldap, query, status):
    r = zarn("-s", "-S", ldap.url(query))
    assert r.status == status, r.err
    assert r.err.startswith(f"zarn: ({status}) ")


def test_ipv6_literal(zarn, ldap):
    r = zarn("-s", "-S", ldap.url(f"/{ALICE_DN}?uid", host="::1"))
    assert r.status == 0, r.err
    assert entries(r.out) == {ALICE_DN: [("uid", "alice")]}


@pytest.mark.parametrize("scheme,extra", [("ldaps", []), ("ldap", ["--ssl-reqd"])])
def test_tls_is_verified_like_https(zarn, ldap, pki, scheme, extra):
    url = ldap.url(f"/{ALICE_DN}?uid", scheme=scheme)
    trusted = zarn("-s", "-S", *extra, "--cacert", pki.ca, url)
    assert trusted.status == 0, trusted.err
    assert entries(trusted.out) == {ALICE_DN: [("uid", "alice")]}
    unknown_ca = zarn("-s", "-S", *extra, url)
    assert unknown_ca.status == 60, unknown_ca.err
    insecure = zarn("-s", "-S", *extra, "-k", url)
    assert insecure.status == 0, insecure.err


def test_starttls_when_only_tried(zarn, ldap, pki):
    r = zarn("-s", "-S", "--ssl", "--cacert", pki.ca, ldap.url(f"/{ALICE_DN}?uid"))
    assert r.status == 0, r.err
    assert entries(r.out) == {ALICE_DN: [("uid", "alice")]}


def test_tls_checks_the_host_name(zarn, ldap, pki):
    """A name the certificate does not carry, resolved to the same server.
    libldap reports it like an untrusted chain, so it is 60 here, not 51."""
    url = f"ldaps://other.test:{ldap.ldaps_port}/{ALICE_DN}?uid"
    resolve = ["--resolve", f"other.test:{ldap.ldaps_port}:127.0.0.1", "--cacert", pki.ca]
    r = zarn("-s", "-S", *resolve, url)
    assert r.status == 60, r.err
    assert "other.test" in r.err
    r = zarn("-s", "-S", *resolve, "-k", url)
    assert r.status == 0, r.err


def test_silent_server_ends_at_the_time_limit(zarn, scripted):
    """The scripted server waits for an HTTP head that never comes, so it
    never answers the search."""
    r = zarn("-s", "-S", "-m", "1", f"ldap://127.0.0.1:{scripted.port}/{SUFFIX}")
    assert r.status == 28, r.err


def test_through_a_socks_proxy(zarn, ldap, pki):
    """The connection service makes the connection; libldap talks over it."""
    from servers.auth_proxy_servers import Microsocks
    with Microsocks() as socks:
        proxy = f"socks5h://127.0.0.1:{socks.port}"
        for scheme in ("ldap", "ldaps"):
            r = zarn("-s", "-S", "-x", proxy, "--cacert", pki.ca,
                     ldap.url(f"/{ALICE_DN}?uid", scheme=scheme))
            assert r.status == 0, r.err
            assert entries(r.out) == {ALICE_DN: [("uid", "alice")]}


def test_client_libraries_load_only_when_needed(zarn, ldap, tmp_path):
    """The loader's trace names every library a process opens."""
    local = tmp_path / "local.txt"
    local.write_text("x")
    plain = zarn("-s", "-S", f"file://{local}", env={"LD_DEBUG": "files"})
    assert plain.status == 0 and "libzarn" in plain.err
    assert "libldap" not in plain.err and "librtmp" not in plain.err
    search = zarn("-s", "-S", ldap.url(f"/{ALICE_DN}?uid"), env={"LD_DEBUG": "files"})
    assert search.status == 0
    assert "libldap" in search.err and "librtmp" not in search.err
