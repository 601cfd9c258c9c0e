/*
 * Feeds Set-Cookie lines to a CookieStore and compares the Cookie header it gives back for a host,
 * path, security flag and time. Further tests take the store through its jar file, the date parser
 * and the size limits. The time is passed in as kNow wherever expiry matters, so results do not
 * depend on the clock. The last tests are separate from cookies: netrc lookups on text held in
 * memory, the no-proxy list and the parsing of proxy strings.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cookie/cookie_date.h"
#include "cookie/cookies.h"
#include "util/netrc.h"

using zarn::cookie::CookieStore;

namespace {
// Stands for the current time in every call, so a lifetime of 1000 seconds ends at exactly
// 1700001000.
constexpr int64_t kNow = 1700000000;  // Nov 2023
}

// The examples of RFC 6265 section 3.1, as a client sees them.
TEST(Cookies, Rfc6265Examples) {
  CookieStore store;
  ASSERT_TRUE(store.set_from_header("SID=31d4d96e407aad42", "www.example.com", "/", kNow));
  EXPECT_EQ(store.header_for("www.example.com", "/", false, kNow), "SID=31d4d96e407aad42");
  EXPECT_EQ(store.header_for("example.com", "/", false, kNow), "");  // host-only

  // With a Domain attribute the cookies reach subdomains as well. Their paths are equally long, so
  // they go out in the order they were set.
  CookieStore domain;
  domain.set_from_header("SID=31d4d96e407aad42; Path=/; Domain=example.com", "example.com", "/", kNow);
  domain.set_from_header("lang=en-US; Path=/; Domain=example.com", "example.com", "/", kNow);
  EXPECT_EQ(domain.header_for("www.example.com", "/x", false, kNow),
            "SID=31d4d96e407aad42; lang=en-US");

  CookieStore secure;
  secure.set_from_header("SID=31d4d96e407aad42; Path=/; Secure; HttpOnly", "example.com", "/", kNow);
  secure.set_from_header("lang=en-US; Path=/; Domain=example.com", "example.com", "/", kNow);
  // The third argument tells whether the request is secure; a Secure cookie is held back when it
  // is false.
  EXPECT_EQ(secure.header_for("example.com", "/", false, kNow), "lang=en-US");
  EXPECT_EQ(secure.header_for("example.com", "/", true, kNow), "SID=31d4d96e407aad42; lang=en-US");

  // Expiring a cookie with a date in the past removes it.
  secure.set_from_header("lang=; Expires=Sun, 06 Nov 1994 08:49:37 GMT", "example.com", "/", kNow);
  // The expiring line had no Domain, yet it removed the cookie set with Domain=example.com. Name,
  // domain and path identify a cookie; being host-only does not make it a different one.
  EXPECT_EQ(secure.header_for("example.com", "/", true, kNow), "SID=31d4d96e407aad42");
}

TEST(Cookies, DomainPathAndOrderingRules) {
  CookieStore store;
  // A domain the request host is not inside, and a public suffix, are refused.
  EXPECT_FALSE(store.set_from_header("a=1; Domain=other.org", "www.example.com", "/", kNow));
  EXPECT_FALSE(store.set_from_header("a=1; Domain=com", "www.example.com", "/", kNow));
  // The request host does lie inside co.uk, so what refuses this cookie is the public suffix rule
  // and not the domain match.
  EXPECT_FALSE(store.set_from_header("a=1; Domain=co.uk", "shop.co.uk", "/", kNow));

  // Stored in the order short, long, mid, so that the header below can only come from sorting by
  // path length: /docs/api, /docs, /.
  store.set_from_header("short=1; Path=/", "h.example", "/", kNow);
  store.set_from_header("long=2; Path=/docs/api", "h.example", "/", kNow);
  store.set_from_header("mid=3", "h.example", "/docs/index.html", kNow);  // default path /docs
  EXPECT_EQ(store.header_for("h.example", "/docs/api/x", false, kNow), "long=2; mid=3; short=1");
  // "/docs" is a prefix of "/docsx" but does not end at a '/', so it does not match.
  EXPECT_EQ(store.header_for("h.example", "/docsx", false, kNow), "short=1");

  // Replacement keeps the original creation order; Max-Age beats Expires.
  store.set_from_header("short=9; Path=/; Max-Age=100; Expires=Sun, 06 Nov 1994 08:49:37 GMT",
                        "h.example", "/", kNow);
  // The Expires date is long past, so the cookie is alive only because of Max-Age; 100 seconds on
  // it is gone, as the next line shows.
  EXPECT_EQ(store.header_for("h.example", "/", false, kNow), "short=9");
  EXPECT_EQ(store.header_for("h.example", "/", false, kNow + 101), "");
  // The default path of /docs/a is /docs, the same as that of /docs/index.html, so this line hits
  // the stored cookie and a Max-Age of 0 deletes it.
  store.set_from_header("mid=; Max-Age=0", "h.example", "/docs/a", kNow);
  EXPECT_EQ(store.header_for("h.example", "/docs/x", false, kNow), "short=9");
}

TEST(Cookies, JarRoundTripAndFileFormats) {
  // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
  // characters.
  char dir_template[] = "/tmp/zarn-cookies-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  std::string jar = std::string(dir_template) + "/jar.txt";

  CookieStore store;
  // One cookie has a lifetime and a Domain, the other is a host-only session cookie, so between
  // them they cover both forms of each field in the file.
  store.set_from_header("a=1; Domain=example.com; Path=/; Max-Age=1000", "www.example.com", "/", kNow);
  store.set_from_header("b=2; HttpOnly; Secure", "www.example.com", "/p/q", kNow);
  std::string error;
  ASSERT_EQ(store.save(jar, kNow, error), ZARNE_OK) << error;

  std::ifstream in(jar);
  std::stringstream text;
  text << in.rdbuf();
  std::string saved = text.str();
  EXPECT_EQ(saved.rfind("# Netscape HTTP Cookie File\n", 0), 0u);
  // The fields are domain, whether subdomains match, path, secure, expiry, name and value, split
  // by tabs. A domain cookie is written with a leading dot and TRUE.
  EXPECT_NE(saved.find(".example.com\tTRUE\t/\tFALSE\t" + std::to_string(kNow + 1000) + "\ta\t1\n"),
            std::string::npos);
  // HttpOnly becomes a prefix to the domain, which looks like a comment but must be read back as a
  // cookie. The path /p is the default for /p/q, and an expiry of 0 marks a session cookie.
  EXPECT_NE(saved.find("#HttpOnly_www.example.com\tFALSE\t/p\tTRUE\t0\tb\t2\n"), std::string::npos);

  CookieStore reloaded;
  ASSERT_EQ(reloaded.load(jar, error), ZARNE_OK);
  // b comes first because its path /p is longer than /.
  EXPECT_EQ(reloaded.header_for("www.example.com", "/p/x", true, kNow), "b=2; a=1");
  // Removes b, whose expiry is 0, and keeps a, which has a date.
  reloaded.drop_session_cookies();
  EXPECT_EQ(reloaded.header_for("www.example.com", "/p/x", true, kNow), "a=1");

  // A file of header lines, and a file that does not exist.
  std::string headers = std::string(dir_template) + "/headers.txt";
  {
    // The inner block closes the file, which flushes it before load() reads it.
    std::ofstream out(headers);
    out << "Set-Cookie: h=1; Domain=example.org; Path=/\r\n";
  }
  CookieStore from_headers;
  // load() tells header lines from jar lines by itself, and the Domain in such a line needs no
  // request host to be accepted.
  ASSERT_EQ(from_headers.load(headers, error), ZARNE_OK);
  EXPECT_EQ(from_headers.header_for("example.org", "/", false, kNow), "h=1");
  CookieStore none;
  // A missing jar counts as an empty one and is no error.
  EXPECT_EQ(none.load(std::string(dir_template) + "/missing", error), ZARNE_OK);

  // An unwritable jar is reported, and leaves no half-written file behind.
  EXPECT_EQ(store.save(std::string(dir_template) + "/no/such/dir/jar", kNow, error),
            ZARNE_WRITE_ERROR);
  EXPECT_NE(error.find("cannot write cookie jar"), std::string::npos);
  // rmdir removes just an empty directory, so both files have to go first.
  unlink(jar.c_str());
  unlink(headers.c_str());
  rmdir(dir_template);
}

// RFC 6265 section 5.1.1: tokens at the delimiters, first of each kind wins.
TEST(Cookies, ExpiresDatesReadTheForgivingWay) {
  using zarn::cookie::parse_cookie_date;
  const int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // Fields may have one digit: 08:9:7 is 08:09:07, which is 40 minutes and 30 seconds before
  // 08:49:37. The year 69 becomes 2069, and its value 3150953377 no longer fits a signed 32-bit
  // integer.
  const std::pair<const char*, int64_t> good[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun, 06 Nov 1994 8:49:37 GMT", k1994},      // one-digit hour
      {"Sun, 06 Nov 1994 08:9:7 GMT", k1994 - 40 * 60 - 30},
      {"Sun, 06 Nov 1994 08:49:37 GMT-0500 (EST)", k1994},  // trailing text is skipped
      {"6 november 1994 08:49:37", k1994},
      {"06 Nov 69 08:49:37", 3150953377},            // two-digit years below 70 are 20xx
  };
  for (const auto& [text, seconds] : good) EXPECT_EQ(parse_cookie_date(text), seconds) << text;
  // In turn: no text, no time, hour 24, a day that February lacks, a year before 1601, an unknown
  // month and a year of five digits.
  const char* bad[] = {"", "Sun, 06 Nov 1994", "06 Nov 1994 24:00:00", "31 Feb 1994 08:49:37",
                       "06 Nov 1600 08:49:37", "06 Foo 1994 08:49:37", "06 Nov 19945 08:49:37"};
  for (const char* text : bad) EXPECT_EQ(parse_cookie_date(text), std::nullopt) << text;

  // A server deleting a cookie with such a date does delete it.
  CookieStore store;
  store.set_from_header("id=1; Path=/", "example.com", "/", kNow);
  store.set_from_header("id=; Path=/; Expires=Thu, 01 Jan 1970 0:0:1 GMT-0500 (EST)", "example.com",
                        "/", kNow);
  // The date reads as second 1 of 1970, which lies before kNow and so deletes the cookie.
  EXPECT_EQ(store.header_for("example.com", "/", false, kNow), "");
}

TEST(Cookies, AttributesThatMustBeIgnoredOrRefused) {
  CookieStore store;
  // An empty Domain leaves the earlier one; Max-Age that is no number is ignored.
  ASSERT_TRUE(store.set_from_header("a=1; Domain=example.com; Domain=; Max-Age=12abc", "www.example.com",
                                    "/", kNow));
  ASSERT_EQ(store.cookies().size(), 1u);
  EXPECT_FALSE(store.cookies()[0].host_only);
  // 0 stands for no expiry date, which makes this a session cookie.
  EXPECT_EQ(store.cookies()[0].expires, 0);

  // Control bytes void the whole line, in headers and in cookie files alike.
  for (const char* line : {"b=x\ry", "b=x\x01y", "b=x\x7fy", "b=1; Path=/\x1b"})
    EXPECT_FALSE(store.set_from_header(line, "www.example.com", "/", kNow)) << line;
  // The length keeps the bytes after the NUL, which a plain literal would cut off.
  EXPECT_FALSE(store.set_from_header(std::string("b=x\0y", 5), "www.example.com", "/", kNow));
  // Tab is the one control character that is let through in a value.
  EXPECT_TRUE(store.set_from_header("tab=x\ty", "www.example.com", "/", kNow));

  // Name prefixes.
  EXPECT_FALSE(store.set_from_header("__Secure-a=1", "www.example.com", "/", kNow));
  EXPECT_TRUE(store.set_from_header("__Secure-a=1; Secure", "www.example.com", "/", kNow));
  // A __Host- name asks for more: Secure, the path / and no Domain.
  EXPECT_FALSE(store.set_from_header("__Host-a=1; Secure; Path=/; Domain=example.com",
                                     "www.example.com", "/", kNow));
  // Without a Path the default for /p/q is /p, which breaks the __Host- rule. The last line of
  // this test passes from the same request path because it gives Path=/.
  EXPECT_FALSE(store.set_from_header("__Host-a=1; Secure", "www.example.com", "/p/q", kNow));
  // The prefix counts in lower case too, so this fails for want of Secure.
  EXPECT_FALSE(store.set_from_header("__host-a=1; Path=/", "www.example.com", "/", kNow));
  EXPECT_TRUE(store.set_from_header("__Host-a=1; Secure; Path=/", "www.example.com", "/p/q", kNow));
}

TEST(Cookies, StoreAndHeaderStayBounded) {
  CookieStore store;
  for (int i = 0; i < 400; ++i)
    store.set_from_header("c" + std::to_string(i) + "=" + std::string(100, 'v'), "flood.example", "/",
                          kNow);
  // Of c0 to c399 the last 150 remain, c250 to c399, so the limit per domain is 150.
  EXPECT_EQ(store.cookies().size(), CookieStore::kMaxCookiesPerDomain);
  EXPECT_EQ(store.cookies().front().name, "c250");  // the oldest went first
  const std::string header = store.header_for("flood.example", "/", false, kNow);
  EXPECT_LE(header.size(), CookieStore::kMaxCookieHeaderBytes);
  // Each pair takes 105 bytes and the "; " two more. The header must therefore come within 107
  // bytes of its limit, or another cookie would have fitted; 110 leaves a little room.
  EXPECT_GT(header.size(), CookieStore::kMaxCookieHeaderBytes - 110);
  EXPECT_EQ(header.rfind("c250=", 0), 0u);
  // The value alone uses up the whole limit, so with its name the cookie is too large and is
  // refused, not cut.
  EXPECT_FALSE(store.set_from_header("big=" + std::string(CookieStore::kMaxCookieBytes, 'x'),
                                     "flood.example", "/", kNow));
  // 120 cookies per domain stay below the limit of 150, so it is the total that stops the growth:
  // 30 domains offer 3600 on top of the 150 already stored.
  for (int d = 0; d < 30; ++d)
    for (int i = 0; i < 120; ++i)
      store.set_from_header("k" + std::to_string(i) + "=1", "d" + std::to_string(d) + ".example", "/",
                            kNow);
  EXPECT_EQ(store.cookies().size(), CookieStore::kMaxCookies);
}

TEST(Netrc, LookupRules) {
  // The password has an escaped quote and a space inside its quotes, and the macro runs up to the
  // empty line.
  const char* text =
      "# comment line\n"
      "machine example.com login alice password \"se cret\\\"x\"\n"
      "macdef init\n"
      "cd /pub\n"
      "machine ignored login x password y\n"
      "\n"
      "machine other.org login bob password b0b\n"
      "default login anon password guest\n";
  // An empty login accepts whichever entry fits the host; a given login must match as well. Hosts
  // without an entry fall to the default one, but its login "anon" does not answer for "mallory".
  struct Case {
    const char* host;
    const char* login;
    zarn::NetrcStatus status;
    const char* want_login;
    const char* want_password;
  } cases[] = {
      {"example.com", "", zarn::NetrcStatus::found, "alice", "se cret\"x"},
      {"EXAMPLE.com", "alice", zarn::NetrcStatus::found, "alice", "se cret\"x"},
      {"other.org", "", zarn::NetrcStatus::found, "bob", "b0b"},
      {"elsewhere.net", "", zarn::NetrcStatus::found, "anon", "guest"},
      // The macro body is not parsed as entries.
      {"ignored", "", zarn::NetrcStatus::found, "anon", "guest"},
      {"example.com", "mallory", zarn::NetrcStatus::not_found, "", ""},
  };
  for (const Case& c : cases) {
    zarn::NetrcCredentials cred;
    std::string error;
    EXPECT_EQ(zarn::netrc_lookup_text(text, c.host, c.login, cred, error), c.status) << c.host;
    // The credentials are compared just for a hit; otherwise the status is all that counts.
    if (c.status == zarn::NetrcStatus::found) {
      EXPECT_EQ(cred.login, c.want_login) << c.host;
      EXPECT_EQ(cred.password, c.want_password) << c.host;
    }
  }
  zarn::NetrcCredentials cred;
  std::string error;
  // A quote left open makes the text unusable and is told apart from an entry that is not there.
  EXPECT_EQ(zarn::netrc_lookup_text("machine a login \"open", "a", "", cred, error),
            zarn::NetrcStatus::syntax_error);
  EXPECT_EQ(zarn::netrc_lookup("/nonexistent/netrc", "a", "", cred, error),
            zarn::NetrcStatus::file_missing);
}

#include "net/proxy_config.h"

TEST(Proxy, NoProxyListsAndProxyStrings) {
  using zarn::net::noproxy_matches;
  EXPECT_TRUE(noproxy_matches("*", "anything"));
  // An entry also covers subdomains, and a leading dot still matches the bare domain. The match
  // must begin at a dot, which is why badexample.com fails.
  EXPECT_TRUE(noproxy_matches("example.com", "www.example.com"));
  EXPECT_TRUE(noproxy_matches("a.org, .example.com", "example.com"));
  EXPECT_FALSE(noproxy_matches("example.com", "badexample.com"));
  EXPECT_TRUE(noproxy_matches("127.0.0.1,::1", "::1"));
  EXPECT_FALSE(noproxy_matches("", "example.com"));

  zarn::net::ProxyChoice p;
  std::string error;
  // The scheme overrides the default type passed in. User and password are percent-decoded after
  // the split, so %40 becomes an '@' that does not end the user part, and the brackets are taken
  // off the IPv6 host.
  ASSERT_EQ(zarn::net::parse_proxy_string("socks5h://u%40x:pw@[::1]:9050", ZARNPROXY_HTTP, p, error),
            ZARNE_OK);
  EXPECT_EQ(p.type, ZARNPROXY_SOCKS5_HOSTNAME);
  EXPECT_EQ(p.host, "::1");
  EXPECT_EQ(p.port, 9050);
  EXPECT_EQ(p.user, "u@x");
  EXPECT_EQ(p.password, "pw");
  ASSERT_EQ(zarn::net::parse_proxy_string("proxy.local", ZARNPROXY_HTTP, p, error), ZARNE_OK);
  // The port used when the string names none.
  EXPECT_EQ(p.port, 1080);
  EXPECT_EQ(zarn::net::parse_proxy_string("gopher://x", ZARNPROXY_HTTP, p, error),
            ZARNE_UNSUPPORTED_PROTOCOL);
  // A port above 65535 is refused and not wrapped; cut to 16 bits, 99999 would have become 34463.
  EXPECT_EQ(zarn::net::parse_proxy_string("host:99999", ZARNPROXY_HTTP, p, error), ZARNE_URL_MALFORMAT);
}
