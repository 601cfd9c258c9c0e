/*
 * Tests the HSTS policy store: parsing the header value, matching hosts, saving and loading the
 * text file, and rewriting URLs before a connection is made. The cache tests pass the current time
 * in as an argument, so expiry can be checked without waiting. Policies enter a cache through
 * learn, from a header value, or through load_text, from a file. The last test goes through a
 * whole transfer object that is given such a file by option.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/caches.h"
#include "core/options.h"
#include "core/transfer.h"
#include "proto/http/hsts.h"
#include "util/url.h"

using zarn::http::HstsCache;
using zarn::http::parse_sts;

namespace {

// 2023-11-14 22:13:20 UTC, so the file entries dated 2033 are still valid and the one from 2001
// has expired.
constexpr int64_t kNow = 1'700'000'000;

TEST(Hsts, ParsesTheHeaderAsTheRfcSays) {
  struct Case {
    const char* value;
    bool valid;
    int64_t max_age;
    bool subdomains;
  };
  const Case cases[] = {
      {"max-age=31536000", true, 31536000, false},
      {"Max-Age=\"60\"; includeSubDomains", true, 60, true},
      {" includesubdomains ; max-age=0 ", true, 0, true},
      {"max-age=10; preload; x=y", true, 10, false},  // unknown directives are ignored
      {"includeSubDomains", false, 0, false},         // max-age is required
      {"max-age=10; max-age=20", false, 0, false},    // a repeated directive spoils it
      {"max-age=-1", false, 0, false},
      {"max-age=1x", false, 0, false},
      {"max-age=", false, 0, false},
      {"max-age=5; includeSubDomains=yes", false, 0, false},
  };
  for (const Case& c : cases) {
    auto sts = parse_sts(c.value);
    ASSERT_EQ(sts.has_value(), c.valid) << c.value;
    // A refused header has no value to compare, so the loop moves on to the next case.
    if (!sts) continue;
    EXPECT_EQ(sts->max_age, c.max_age) << c.value;
    EXPECT_EQ(sts->include_subdomains, c.subdomains) << c.value;
  }
}

TEST(Hsts, MatchesHostsAndSubdomainsUntilExpiry) {
  HstsCache cache;
  // Case and the trailing dot do not count: this entry must match "example.test" below, and
  // "only.test." must match an entry learned without the dot.
  cache.learn("Example.TEST.", "max-age=100; includeSubDomains", kNow);
  cache.learn("only.test", "max-age=100", kNow);
  cache.learn("127.0.0.1", "max-age=100", kNow);  // addresses never get a policy
  cache.learn("::1", "max-age=100", kNow);
  EXPECT_TRUE(cache.applies("example.test", kNow));
  EXPECT_TRUE(cache.applies("a.b.EXAMPLE.test", kNow));
  // A subdomain match has to start at a dot; sharing the same ending is not enough.
  EXPECT_FALSE(cache.applies("notexample.test", kNow));
  EXPECT_TRUE(cache.applies("only.test.", kNow));
  EXPECT_FALSE(cache.applies("sub.only.test", kNow));
  EXPECT_FALSE(cache.applies("127.0.0.1", kNow));
  // The policy lasts 100 seconds, and the moment of expiry itself already counts as expired.
  EXPECT_FALSE(cache.applies("example.test", kNow + 100));  // expired
  // max-age=0 withdraws the policy.
  cache.learn("only.test", "max-age=0", kNow);
  EXPECT_FALSE(cache.applies("only.test", kNow));
}

TEST(Hsts, FileTextRoundTripsAndSkipsWhatItCannotUse) {
  HstsCache cache;
  // Just the first two entries are usable, and one of them ends in CRLF. The others are expired,
  // lack a readable date, name an address, consist of dots or have text stuck to the date, and
  // each is skipped without spoiling the rest.
  cache.load_text("# comment\n"
                  "example.test 2033-05-18T03:33:20Z includeSubDomains\r\n"
                  "plain.test 2033-05-18T03:33:20Z\n"
                  "old.test 2001-01-01T00:00:00Z\n"
                  "broken.test tomorrow\n"
                  "10.0.0.1 2033-05-18T03:33:20Z\n"
                  "lonely\n"
                  ". 2033-05-18T03:33:20Z\n"
                  ".. 2033-05-18T03:33:20Z\n"
                  "trailing.test 2033-05-18T03:33:20Zjunk\n",
                  kNow);
  EXPECT_TRUE(cache.applies("www.example.test", kNow));
  EXPECT_TRUE(cache.applies("plain.test", kNow));
  EXPECT_FALSE(cache.applies("www.plain.test", kNow));
  EXPECT_FALSE(cache.applies("old.test", kNow));
  EXPECT_FALSE(cache.applies("broken.test", kNow));
  std::string saved = cache.save_text(kNow);
  // The line break at the front of the search text makes sure that the entry starts its own line.
  EXPECT_NE(saved.find("\nexample.test 2033-05-18T03:33:20Z includeSubDomains\n"), std::string::npos)
      << saved;
  EXPECT_NE(saved.find("\nplain.test 2033-05-18T03:33:20Z\n"), std::string::npos);
  EXPECT_EQ(cache.lines(kNow).size(), 2u);

  HstsCache again;
  again.load_text(saved, kNow);
  // Loading the saved text must give back the same entries, so saving and loading lose nothing.
  EXPECT_EQ(again.lines(kNow), cache.lines(kNow));

  // A policy beyond the last date the file can hold is kept until then,
  // and reads back.
  HstsCache forever;
  // Added to kNow, this lands billions of years ahead, far past a four-digit year, so saving has
  // to limit the date to one that can be written and read again.
  forever.learn("far.test", "max-age=999999999999999999", kNow);
  HstsCache reloaded;
  reloaded.load_text(forever.save_text(kNow), kNow);
  EXPECT_TRUE(reloaded.applies("far.test", kNow));
}

TEST(Hsts, UpgradesKnownHostsBeforeConnecting) {
  // The process id keeps test programs running at the same time from sharing a file.
  const auto file = std::filesystem::temp_directory_path() / ("hsts-" + std::to_string(getpid()));
  std::ofstream(file) << "known.test 2099-01-01T00:00:00Z includeSubDomains\n";
  zarn::Options opts;
  opts.hsts_file = file.string();
  zarn::TransferInfo info;
  zarn::Caches caches;
  zarn::PauseState pause;
  zarn::Transfer t(nullptr, opts, info, caches, pause, nullptr);
  struct Case {
    const char* url;
    const char* becomes;
  };
  // The scheme changes to https for known hosts and their subdomains. A written port 80 becomes
  // 443, while 8080 is kept since it was chosen on purpose. Hosts without a policy and schemes
  // other than http stay as they are.
  const Case cases[] = {
      {"http://known.test/a?b", "https://known.test/a?b"},
      {"http://www.known.test:80/", "https://www.known.test:443/"},
      {"http://known.test:8080/", "https://known.test:8080/"},
      {"http://other.test/", "http://other.test/"},
      {"ftp://known.test/", "ftp://known.test/"},
  };
  for (const Case& c : cases) {
    zarn::Url url;
    std::string why;
    ASSERT_EQ(zarn::parse_url(c.url, url, why), ZARNE_OK) << c.url;
    // Changes the URL in place, so each case parses a fresh one.
    zarn::http::apply_hsts(t, url);
    EXPECT_EQ(url.str(), c.becomes) << c.url;
  }
  std::filesystem::remove(file);
}

}  // namespace
