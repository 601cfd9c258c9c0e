#include <gtest/gtest.h>

#include "util/url.h"

namespace {

using zarn::Url;

struct ParseCase {
  const char* text;
  const char* scheme;
  const char* host;
  int port;
  const char* path;
  const char* query;  // nullptr: none
  const char* user;   // nullptr: none
  const char* password;
};

TEST(ParseUrl, SplitsTheParts) {
  const ParseCase cases[] = {
      {"http://example.com", "http", "example.com", 0, "/", nullptr, nullptr, nullptr},
      {"HTTP://Example.COM:8080/a/b?x=1#frag", "http", "example.com", 8080, "/a/b", "x=1",
       nullptr, nullptr},
      {"https://u%40x:p%3Aw@host/", "https", "host", 0, "/", nullptr, "u@x", "p:w"},
      {"ftp://anon@ftp.host/pub", "ftp", "ftp.host", 0, "/pub", nullptr, "anon", nullptr},
      {"http://[::1]:8443/x", "http", "::1", 8443, "/x", nullptr, nullptr, nullptr},
      {"http://[FE80::1%25eth0]/", "http", "fe80::1%25eth0", 0, "/", nullptr, nullptr, nullptr},
      {"http://host:/p", "http", "host", 0, "/p", nullptr, nullptr, nullptr},
      {"http://host?q", "http", "host", 0, "/", "q", nullptr, nullptr},
      {"http://host/a b", "http", "host", 0, "/a%20b", nullptr, nullptr, nullptr},
      {"example.com/x", "http", "example.com", 0, "/x", nullptr, nullptr, nullptr},
      {"ftp.example.com", "ftp", "ftp.example.com", 0, "/", nullptr, nullptr, nullptr},
      {"localhost:8080", "http", "localhost", 8080, "/", nullptr, nullptr, nullptr},
      {"file:///tmp/a%20b", "file", "", 0, "/tmp/a%20b", nullptr, nullptr, nullptr},
      {"file://localhost/etc/x", "file", "localhost", 0, "/etc/x", nullptr, nullptr, nullptr},
      {"file://other/etc/x", "file", "other", 0, "/etc/x", nullptr, nullptr, nullptr},
      {"file:/tmp/y", "file", "", 0, "/tmp/y", nullptr, nullptr, nullptr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    Url url;
    std::string error;
    ASSERT_EQ(zarn::parse_url(c.text, url, error), ZARNE_OK) << error;
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.has_query, c.query != nullptr);
    if (c.query) { EXPECT_EQ(url.query, c.query); }
    EXPECT_EQ(url.has_user, c.user != nullptr);
    if (c.user) { EXPECT_EQ(url.user, c.user); }
    EXPECT_EQ(url.has_password, c.password != nullptr);
    if (c.password) { EXPECT_EQ(url.password, c.password); }
  }
}

TEST(ParseUrl, RejectsMalformed) {
  const char* bad[] = {
      "http://host:0/",       "http://host:65536/", "http://host:8x/",   "http://[::1/",
      "http://[zz::1]/",      "http://[::1]x/",     "http://ho st/",     "http://host/\r\nX: y",
      "http:///path",         "http://u%zz@host/",  "http://h\tost/",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Url url;
    std::string error;
    EXPECT_EQ(zarn::parse_url(text, url, error), ZARNE_URL_MALFORMAT);
    EXPECT_FALSE(error.empty());
  }
}

// Hosts that end in a number are IPv4 addresses, read as browsers read them.
TEST(ParseUrl, NumericIpv4HostsInEveryForm) {
  const std::pair<const char*, const char*> forms[] = {
      {"http://0177.0.0.1/", "127.0.0.1"},      {"http://0x7f000001/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},      {"http://127.1/", "127.0.0.1"},
      {"http://0x7F.1/", "127.0.0.1"},          {"http://127.0.0.1./", "127.0.0.1"},
      {"http://0/", "0.0.0.0"},                 {"http://192.168.0x1.010:8080/", "192.168.1.8"},
      {"http://4294967295/", "255.255.255.255"}, {"http://1.2.3.4/", "1.2.3.4"},
      {"http://example.com/", "example.com"},   {"http://1.example/", "1.example"},
      {"http://0x/", "0.0.0.0"},                {"http://1.0xg/", "1.0xg"},
  };
  for (const auto& [text, host] : forms) {
    Url url;
    std::string error;
    ASSERT_EQ(zarn::parse_url(text, url, error), ZARNE_OK) << text << ": " << error;
    EXPECT_EQ(url.host, host) << text;
  }
  for (const char* text : {"http://4294967296/", "http://1.2.3.4.5/", "http://256.1.1.1/",
                           "http://08/", "http://1.2.3.0x100/", "http://host.123/"}) {
    Url url;
    std::string error;
    EXPECT_EQ(zarn::parse_url(text, url, error), ZARNE_URL_MALFORMAT) << text;
  }
}

TEST(ParseUrl, RebuildsTextWithoutCredentialsOrFragment) {
  Url url;
  std::string error;
  ASSERT_EQ(zarn::parse_url("http://u:p@[::1]:81/a?b#c", url, error), ZARNE_OK);
  EXPECT_EQ(url.authority(), "[::1]:81");
  EXPECT_EQ(url.path_and_query(), "/a?b");
  EXPECT_EQ(url.str(), "http://[::1]:81/a?b");
  EXPECT_EQ(url.effective_port(80), 81);
}

TEST(PercentDecode, HandlesEscapes) {
  std::string out;
  EXPECT_TRUE(zarn::percent_decode("a%20b%2Fc%41", out));
  EXPECT_EQ(out, "a b/cA");
  EXPECT_TRUE(zarn::percent_decode("%00", out));
  EXPECT_EQ(out, std::string(1, '\0'));
  EXPECT_FALSE(zarn::percent_decode("%4", out));
  EXPECT_FALSE(zarn::percent_decode("%", out));
  EXPECT_FALSE(zarn::percent_decode("%g0", out));
}

// The examples of RFC 3986 section 5.4, normal and abnormal.
TEST(ResolveReference, Rfc3986Examples) {
  const char* base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(zarn::resolve_reference(base, reference), expected) << "reference: " << reference;
  }
}

}  // namespace
