/*
 * Checks URL escaping and unescaping, ASCII-only string comparison, reading the environment, and
 * the error texts of the public API. The escape tests go through a small helper that turns the C
 * result into a std::string, while the unescape tests keep the raw pointer because they also look
 * at the reported length. Strings from the escape, unescape and getenv calls belong to the caller
 * and are released with zarn_free. The tests share no state except the process environment, where
 * the getenv test sets a variable and removes it again.
 */
#include <gtest/gtest.h>
#include <zarn/zarn.h>

#include <cstdlib>
#include <set>
#include <string>

#include "util/strings.h"

namespace {

// Copies the result before freeing it, so callers can compare plain strings. A null result becomes
// "<null>", which differs from the empty string that escaping "" gives. A length of 0 makes the
// library measure the text up to its NUL.
std::string escaped(const char *text, int length = 0) {
  char *out = zarn_easy_escape(nullptr, text, length);
  if (!out) return "<null>";
  std::string copy(out);
  zarn_free(out);
  return copy;
}

TEST(Escape, EncodesAllButUnreservedInUpperCaseHex) {
  struct {
    const char *text;
    const char *expected;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d/e?f", "a%20b%26c%3Dd%2Fe%3Ff"},
      {"100%", "100%25"},
      {"\xff\x80\x01", "%FF%80%01"},
      {"caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const auto &c : cases) EXPECT_EQ(escaped(c.text), c.expected) << c.text;
  EXPECT_EQ(escaped("a\0b", 3), "a%00b");  // an explicit length passes NUL bytes
  EXPECT_EQ(escaped("abcdef", 2), "ab");
  EXPECT_EQ(escaped("abc", -1), "<null>");
  EXPECT_EQ(escaped(nullptr), "<null>");
}

TEST(Escape, UnescapeDecodesAndReportsLength) {
  int length = -1;
  char *out = zarn_easy_unescape(nullptr, "a%00b%2fc%2F", 0, &length);
  ASSERT_NE(out, nullptr);
  // The decoded text holds a NUL after its first letter, so it is rebuilt from the reported
  // length; reading it as a C string would stop after "a".
  EXPECT_EQ(std::string(out, static_cast<size_t>(length)), std::string("a\0b/c/", 6));
  zarn_free(out);

  // Malformed escapes stay as written, including one cut off by the length.
  out = zarn_easy_unescape(nullptr, "%zz%4%%41", 0, &length);
  ASSERT_NE(out, nullptr);
  // "%zz" is not hex and "%4%" lacks a second digit, so both stay, while the final "%41" becomes
  // "A": 3 + 2 + 1 + 1 = 7 bytes.
  EXPECT_STREQ(out, "%zz%4%A");
  EXPECT_EQ(length, 7);
  zarn_free(out);
  out = zarn_easy_unescape(nullptr, "x%41", 3, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "x%4");
  zarn_free(out);
}

TEST(Escape, RoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The input starts with a NUL byte, so its size must be given. The encoded form has no NUL,
  // which lets the decoder below measure it with length 0.
  char *enc = zarn_easy_escape(nullptr, all.data(), static_cast<int>(all.size()));
  ASSERT_NE(enc, nullptr);
  int length = 0;
  char *dec = zarn_easy_unescape(nullptr, enc, 0, &length);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(std::string(dec, static_cast<size_t>(length)), all);
  zarn_free(enc);
  zarn_free(dec);
}

TEST(Strings, CaseFoldingIsAsciiOnly) {
  EXPECT_TRUE(zarn_strequal("Content-Type", "content-TYPE"));
  EXPECT_FALSE(zarn_strequal("abc", "abcd"));
  EXPECT_FALSE(zarn_strequal("\xc4", "\xe4"));  // Latin-1 letters are not folded
  EXPECT_FALSE(zarn_strequal(nullptr, "a"));
  // Five characters cover "HTTP/", which match apart from case; the sixth compares "1" with "2"
  // and fails below.
  EXPECT_TRUE(zarn_strnequal("HTTP/1.1", "http/2", 5));
  EXPECT_FALSE(zarn_strnequal("HTTP/1.1", "http/2", 6));
  EXPECT_TRUE(zarn_strnequal("ab", "AB", 10));   // both end at the same place
  EXPECT_FALSE(zarn_strnequal("ab", "ABC", 10));
  EXPECT_TRUE(zarn_strnequal("x", "y", 0));

  EXPECT_TRUE(zarn::iequals("Host", "hOST"));
  EXPECT_TRUE(zarn::istarts_with("Set-Cookie: a", "set-cookie:"));
  EXPECT_FALSE(zarn::istarts_with("Set", "set-cookie:"));
  EXPECT_TRUE(zarn::iends_with("example.COM", ".com"));
  EXPECT_EQ(zarn::ifind("text/HTML; charset", "html"), 5u);
}

TEST(Strings, GetenvReturnsAnOwnedCopy) {
  ::setenv("ZARN_TEST_VALUE", "some value", 1);
  char *value = zarn_getenv("ZARN_TEST_VALUE");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "some value");
  ::setenv("ZARN_TEST_VALUE", "changed", 1);
  EXPECT_STREQ(value, "some value");
  zarn_free(value);
  ::unsetenv("ZARN_TEST_VALUE");
  EXPECT_EQ(zarn_getenv("ZARN_TEST_VALUE"), nullptr);
}

TEST(Strerror, EveryCodeHasItsOwnText) {
  std::set<std::string> seen;
  for (int code = ZARNE_OK; code < ZARNE_LAST; ++code) {
    const std::string text = zarn_easy_strerror(static_cast<ZARNcode>(code));
    if (text == "Unknown error") continue;  // a gap in the numbering
    EXPECT_TRUE(seen.insert(text).second) << "code " << code << " repeats: " << text;
  }
  // A code without its own text is skipped above as a gap, so this count is what catches it.
  EXPECT_EQ(seen.size(), 85u);  // every code the header defines
  EXPECT_STREQ(zarn_easy_strerror(ZARNE_OK), "No error");
  EXPECT_STREQ(zarn_easy_strerror(static_cast<ZARNcode>(20)), "Unknown error");
  EXPECT_STREQ(zarn_easy_strerror(ZARNE_LAST), "Unknown error");
}

}  // namespace
