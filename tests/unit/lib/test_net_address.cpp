/*
 * Checks that IPv4 and IPv6 addresses in text form parse and come back from ip() spelled exactly
 * the same.
 */
#include <gtest/gtest.h>

#include "net/address.h"

namespace zarn::net {
namespace {

TEST(AddressText, RoundTripsThroughParse) {
  for (const char* text : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "10.0.100.9", "1.20.3.40",
                           "::1", "2001:db8::ff00:42:8329"}) {
    Address a;
    ASSERT_TRUE(parse_ip(text, 80, a)) << text;
    EXPECT_EQ(a.ip(), text);
  }
}

}  // namespace
}  // namespace zarn::net
