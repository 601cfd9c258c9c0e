/*
 * Checks how LDAP URLs turn into search requests and how directory entries turn into lines of
 * text. URLs pass two stages, the general parse_url and then parse_search_request; parse_ok runs
 * both for URLs that must succeed, while the refusal test runs them itself because only the second
 * stage may fail there. The text tests append to a string and compare complete lines, so tabs,
 * separators and base64 are pinned byte for byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/ldap/entry_text.h"
#include "proto/ldap/ldap_url.h"
#include "util/url.h"

namespace {

using zarn::ldap::Scope;
using zarn::ldap::SearchRequest;

// Uses EXPECT because gtest's ASSERT macros return void and do not compile in a function that
// returns a value. After a failure the caller therefore still gets a request, and its own
// comparisons run too.
SearchRequest parse_ok(const char* text, std::string* host = nullptr) {
  zarn::Url url;
  std::string error;
  EXPECT_EQ(zarn::parse_url(text, url, error), ZARNE_OK) << error;
  SearchRequest request;
  EXPECT_EQ(zarn::ldap::parse_search_request(url, request, error), ZARNE_OK) << error;
  if (host) *host = url.host;
  return request;
}

TEST(LdapUrl, ReadsEveryPart) {
  struct Case {
    const char* url;
    const char* dn;
    std::vector<std::string> attributes;
    Scope scope;
    const char* filter;
  };
  const Case cases[] = {
      {"ldap://h", "", {}, Scope::base, "(objectClass=*)"},
      {"ldap://h/", "", {}, Scope::base, "(objectClass=*)"},
      {"ldap://h/dc=example,dc=org", "dc=example,dc=org", {}, Scope::base, "(objectClass=*)"},
      {"ldap://h/dc=example,dc=org?cn,mail?sub?(uid=alice)", "dc=example,dc=org", {"cn", "mail"},
       Scope::sub, "(uid=alice)"},
      {"ldap://h/o=x??one", "o=x", {}, Scope::one, "(objectClass=*)"},
      {"ldap://h/o=x??" "?(cn=a*)", "o=x", {}, Scope::base, "(cn=a*)"},
      {"ldap://h/o=x?cn?SUB", "o=x", {"cn"}, Scope::sub, "(objectClass=*)"},
      // Escapes: a comma inside the DN's value, a space, a '?' in the filter.
      {"ldap://h/cn=Smith%5C%2C%20J,o=x?cn?base?(description=why%3F)", "cn=Smith\\, J,o=x", {"cn"},
       Scope::base, "(description=why?)"},
      {"ldap://h/o=x?c%6e?sub?(cn=%C3%A9)", "o=x", {"cn"}, Scope::sub, "(cn=\xc3\xa9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    SearchRequest r = parse_ok(c.url);
    EXPECT_EQ(r.base_dn, c.dn);
    EXPECT_EQ(r.attributes, c.attributes);
    EXPECT_EQ(r.scope, c.scope);
    EXPECT_EQ(r.filter, c.filter);
  }
}

TEST(LdapUrl, HostsAndExtensions) {
  std::string host;
  // The list is split at commas before escapes are decoded, so "a%2Cb,e2" gives two extensions and
  // the first value is "a,b". The empty part between one and x-hint is the filter.
  SearchRequest r = parse_ok("ldap://[::1]:3890/o=x?cn?one??x-hint=a%2Cb,e2", &host);
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(r.scope, Scope::one);
  ASSERT_EQ(r.extensions.size(), 2u);
  EXPECT_EQ(r.extensions[0].type, "x-hint");
  EXPECT_EQ(r.extensions[0].value, "a,b");
  EXPECT_TRUE(r.extensions[0].has_value);
  EXPECT_EQ(r.extensions[1].type, "e2");
  EXPECT_FALSE(r.extensions[1].has_value);
}

TEST(LdapUrl, RefusesWhatItCannotHonour) {
  const char* bad[] = {
      "ldap://h/o=x??subtree",        // not a scope
      "ldap://h/o=x???" "?!bindname=x",  // critical extension
      "ldap://h/o=x?cn?sub?(a=b)?e?more",
      "ldap://h/o=%zz",
      "ldap://h/o=x?cn,,mail",
      "ldap://h/o=x??" "?(cn=%4)",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    zarn::Url url;
    std::string error;
    // The general parser has to accept these URLs, even the one with "%zz", so that the refusal
    // below comes from the LDAP stage.
    ASSERT_EQ(zarn::parse_url(text, url, error), ZARNE_OK) << error;
    SearchRequest r;
    EXPECT_EQ(zarn::ldap::parse_search_request(url, r, error), ZARNE_LDAP_INVALID_URL);
    EXPECT_FALSE(error.empty());
  }
}

TEST(LdapEntryText, WritesEntriesAsLines) {
  std::string out;
  zarn::ldap::append_dn_line(out, "uid=alice,ou=people,dc=example,dc=org");
  zarn::ldap::append_value_line(out, "cn", "Alice Example");
  zarn::ldap::append_value_line(out, "description", "caf\xc3\xa9 \xe2\x98\x95");
  zarn::ldap::append_entry_end(out);
  EXPECT_EQ(out,
            "DN: uid=alice,ou=people,dc=example,dc=org\n"
            "\tcn: Alice Example\n"
            "\tdescription: caf\xc3\xa9 \xe2\x98\x95\n"
            "\n");
}

TEST(LdapEntryText, EncodesWhatIsNotPlainText) {
  struct Case {
    const char* attribute;
    std::string value;
    const char* line;
  };
  // A single colon marks plain text, a double colon base64. A leading space, ':' or '<', a
  // trailing space, a line break or invalid UTF-8 forces base64, and so does the ";binary" option
  // even for "abc". The JPEG bytes need an explicit length because they hold a zero byte.
  const Case cases[] = {
      {"cn", "plain", "\tcn: plain\n"},
      {"cn", "", "\tcn: \n"},
      {"jpegPhoto", std::string("\xff\xd8\xff\x00", 4), "\tjpegPhoto:: /9j/AA==\n"},
      {"note", "two\nlines", "\tnote:: dHdvCmxpbmVz\n"},
      {"note", " leading", "\tnote:: IGxlYWRpbmc=\n"},
      {"note", "trailing ", "\tnote:: dHJhaWxpbmcg\n"},
      {"note", ":colon", "\tnote:: OmNvbG9u\n"},
      {"note", "<url", "\tnote:: PHVybA==\n"},
      {"note", "\xc0\xaf", "\tnote:: wK8=\n"},                   // overlong '/'
      {"note", "\xed\xa0\x80", "\tnote:: 7aCA\n"},              // a surrogate
      {"note", "\xe2\x82", "\tnote:: 4oI=\n"},                  // cut short
      {"userCertificate;binary", "abc", "\tuserCertificate;binary:: YWJj\n"},
      {"note", "\xf0\x9f\x99\x82 ok", "\tnote: \xf0\x9f\x99\x82 ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string out;
    zarn::ldap::append_value_line(out, c.attribute, c.value);
    EXPECT_EQ(out, c.line);
  }
  std::string dn;
  // The DN follows the same rule: the control byte 0x01 turns the four bytes into base64.
  zarn::ldap::append_dn_line(dn, std::string("cn=\x01", 4));
  EXPECT_EQ(dn, "DN:: Y249AQ==\n");
}

}  // namespace
