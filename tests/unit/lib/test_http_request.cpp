// The request head: how the caller's header lines combine with the
// library's own fields.
#include <gtest/gtest.h>

#include "codec/request_head.h"
#include "util/dates.h"

namespace zarn::codec {
namespace {

TEST(HttpRequestHead, CallerLinesReplaceRemoveOrEmptyLibraryFields) {
  std::vector<HeaderLine> builtin = {
      {"Host", "example.test"}, {"User-Agent", "zarn-test"}, {"Accept", "*/*"}};
  struct Case {
    std::vector<std::string> user;
    std::string expected_fields;
  };
  const Case cases[] = {
      {{}, "Host: example.test\r\nUser-Agent: zarn-test\r\nAccept: */*\r\n"},
      // Same name in any case replaces; the caller's spelling is sent.
      {{"accept: text/html"}, "Host: example.test\r\nUser-Agent: zarn-test\r\naccept: text/html\r\n"},
      // Nothing after the colon removes the field.
      {{"User-Agent:"}, "Host: example.test\r\nAccept: */*\r\n"},
      {{"User-Agent:   "}, "Host: example.test\r\nAccept: */*\r\n"},
      // A semicolon sends the field empty.
      {{"X-Empty;"}, "Host: example.test\r\nUser-Agent: zarn-test\r\nAccept: */*\r\nX-Empty:\r\n"},
      {{"Accept;"}, "Host: example.test\r\nUser-Agent: zarn-test\r\nAccept:\r\n"},
      // New fields follow in the caller's order; a value may hold ';'.
      {{"X-B: 2", "X-A: 1; q=0"},
       "Host: example.test\r\nUser-Agent: zarn-test\r\nAccept: */*\r\nX-B: 2\r\nX-A: 1; q=0\r\n"},
      // Removing a field the library does not send changes nothing; junk is ignored.
      {{"X-None:", "no separator", ": no name"},
       "Host: example.test\r\nUser-Agent: zarn-test\r\nAccept: */*\r\n"},
  };
  for (const Case& c : cases) {
    std::string head = build_request_head("GET", "/a?b", 11, builtin, c.user);
    EXPECT_EQ(head, "GET /a?b HTTP/1.1\r\n" + c.expected_fields + "\r\n") << c.user.size();
  }
  EXPECT_EQ(build_request_head("HEAD", "/", 10, {}, {}), "HEAD / HTTP/1.0\r\n\r\n");
}

TEST(HttpRequestHead, UserValueFollowsTheLastMention) {
  std::vector<std::string> user = {"Expect: 100-continue", "X: 1", "Expect:"};
  EXPECT_FALSE(user_value(user, "expect"));
  EXPECT_TRUE(user_mentions(user, "EXPECT"));
  user.push_back("Expect;");
  ASSERT_TRUE(user_value(user, "Expect"));
  EXPECT_EQ(*user_value(user, "Expect"), "");
  EXPECT_EQ(*user_value(user, "x"), "1");
}

TEST(HttpRequestHead, DatesUseTheFixedHttpForm) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace zarn::codec
