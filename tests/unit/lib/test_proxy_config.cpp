#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/options.h"
#include "net/proxy_config.h"
#include "util/url.h"

namespace zarn::net {
namespace {

// Sets the given variables for one test and removes them afterwards.
class ProxyEnvironment : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
  }
  static std::string chosen(const char* url_text) {
    Url url;
    std::string error;
    EXPECT_EQ(parse_url(url_text, url, error), ZARNE_OK);
    Options options;
    ProxyChoice choice;
    EXPECT_EQ(choose_proxy(options, url, choice, error), ZARNE_OK) << error;
    return choice.use ? choice.host : "direct";
  }
};

TEST_F(ProxyEnvironment, PreferenceOrderOfTheVariables) {
  setenv("ALL_PROXY", "upper-all", 1);
  EXPECT_EQ(chosen("http://example.com/"), "upper-all");
  setenv("all_proxy", "lower-all", 1);
  EXPECT_EQ(chosen("http://example.com/"), "lower-all");
  setenv("HTTPS_PROXY", "upper-https", 1);
  EXPECT_EQ(chosen("https://example.com/"), "upper-https");
  setenv("https_proxy", "lower-https", 1);
  EXPECT_EQ(chosen("https://example.com/"), "lower-https");
  // Only the lower-case name counts for http (the upper-case one can come
  // from a request header in a CGI program).
  setenv("HTTP_PROXY", "header-supplied", 1);
  EXPECT_EQ(chosen("http://example.com/"), "lower-all");
  setenv("http_proxy", "lower-http", 1);
  EXPECT_EQ(chosen("http://example.com/"), "lower-http");
}

TEST_F(ProxyEnvironment, EmptyValueAndNoProxy) {
  setenv("http_proxy", "", 1);
  setenv("all_proxy", "ignored", 1);
  EXPECT_EQ(chosen("http://example.com/"), "direct");  // set but empty: no proxy
  setenv("http_proxy", "px", 1);
  setenv("NO_PROXY", "example.com", 1);
  EXPECT_EQ(chosen("http://example.com/"), "direct");
  setenv("no_proxy", "other.org", 1);  // the lower-case name wins
  EXPECT_EQ(chosen("http://example.com/"), "px");
}

}  // namespace
}  // namespace zarn::net
