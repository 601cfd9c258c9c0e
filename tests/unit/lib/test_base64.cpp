/*
 * Checks base64 encoding and strict decoding against known pairs in both directions, then the
 * URL-safe encoder, which writes no padding.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/base64.h"

namespace zarn {
namespace {

// RFC 4648 section 10.
TEST(Base64, RfcVectorsBothWays) {
  // The last pair is built with a length because it ends in a NUL, and its high bits bring out the
  // '/' character.
  const std::pair<std::string, std::string> vectors[] = {
      {"f", "Zg=="},       {"fo", "Zm8="},         {"foo", "Zm9v"},     {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  EXPECT_EQ(base64_encode(""), "");
  for (const auto& [plain, coded] : vectors) {
    SCOPED_TRACE(coded);
    EXPECT_EQ(base64_encode(plain), coded);
    std::vector<unsigned char> back;
    ASSERT_TRUE(base64_decode(coded, back));
    EXPECT_EQ(std::string(back.begin(), back.end()), plain);
  }
}

TEST(Base64, MalformedTextIsRefused) {
  std::vector<unsigned char> out;
  // The decoder refuses empty text, missing or misplaced '=', white space and the URL-safe '-'.
  for (const char* bad : {"", "Zg=", "Zg", "Z===", "Zm9v Yg==", "Zm=v", "Zm9v\nYg==", "Zm9-"})
    EXPECT_FALSE(base64_decode(bad, out)) << bad;
}

}  // namespace
TEST(Base64Url, MatchesRfc4648Vectors) {
  // 0xfb 0xff splits into 62, 63 and 60, which gives "-_8".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(zarn::base64url_encode(in, strlen(in)), out);
}

}  // namespace zarn
