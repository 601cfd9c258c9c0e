// Name resolution and address ordering, without any outside name server.
#include <gtest/gtest.h>

#include "net/connect.h"
#include "net/resolver.h"

namespace zarn::net {
namespace {

TEST(NetResolveEntries, FixedEntriesParseAndRemove) {
  DnsCache cache;
  std::string error;
  ASSERT_TRUE(cache.apply_fixed_entries(
      {"example.test:80:127.0.0.1", "v6.test:443:[::1],127.0.0.2", "+Mixed.Test:8080:127.0.0.3"},
      error))
      << error;
  // The returned pointer is checked with ASSERT before use, because a null here would crash the
  // lines that read its addresses.
  const DnsCache::Entry* e = cache.find("example.test", 80, 60);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->addresses.size(), 1u);
  EXPECT_EQ(e->addresses[0].ip(), "127.0.0.1");
  EXPECT_EQ(e->addresses[0].port(), 80);
  e = cache.find("v6.test", 443, 60);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->addresses.size(), 2u);
  // Brackets keep the colons of an IPv6 address apart from the field separators. They are dropped
  // on parsing, and the addresses keep their written order.
  EXPECT_EQ(e->addresses[0].ip(), "::1");
  EXPECT_NE(cache.find("mixed.test", 8080, 60), nullptr);  // names compare in lower case
  EXPECT_EQ(cache.find("example.test", 81, 60), nullptr);  // the port is part of the key

  // A leading minus removes an entry and takes only name and port, so the lookup that succeeded
  // above now finds nothing.
  ASSERT_TRUE(cache.apply_fixed_entries({"-example.test:80"}, error));
  EXPECT_EQ(cache.find("example.test", 80, 60), nullptr);

  // One malformed part per case: missing fields, port 0, a port above 65535, a non-numeric
  // address, no address, an unclosed bracket.
  for (const char* bad : {"nohost", "h:0:127.0.0.1", "h:99999:127.0.0.1", "h:80:not-an-ip",
                          "h:80:", "[::1:80:127.0.0.1"}) {
    DnsCache fresh;
    EXPECT_FALSE(fresh.apply_fixed_entries({bad}, error)) << bad;
  }
}

TEST(NetResolveEntries, FamiliesAlternateStartingWithTheFirstAnswer) {
  AddressList in;
  for (const char* ip : {"::1", "::2", "::3", "127.0.0.1", "127.0.0.2"}) {
    Address a;
    ASSERT_TRUE(parse_ip(ip, 80, a));
    in.push_back(a);
  }
  // The list starts with IPv6, so that family leads. IPv4 runs out after two rounds and ::3 is
  // left for the end.
  std::vector<std::string> order;
  for (const Address& a : interleave_families(in)) order.push_back(a.ip());
  EXPECT_EQ(order, (std::vector<std::string>{"::1", "127.0.0.1", "::2", "127.0.0.2", "::3"}));
  EXPECT_EQ(filter_family(in, ZARN_IPRESOLVE_V4).size(), 2u);
  EXPECT_EQ(filter_family(in, ZARN_IPRESOLVE_V6).size(), 3u);
}

}  // namespace
}  // namespace zarn::net
