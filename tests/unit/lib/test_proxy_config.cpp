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

// Each step sets one more variable; the proxy chosen afterwards shows
// which name wins over which.
TEST_F(ProxyEnvironment, PreferenceOrderOfTheVariables) {
  struct Step {
    const char* name;
    const char* value;
    const char* url;
    const char* chosen;
  };
  const Step steps[] = {
      {"ALL_PROXY", "upper-all", "http://example.com/", "upper-all"},
      {"all_proxy", "lower-all", "http://example.com/", "lower-all"},
      {"HTTPS_PROXY", "upper-https", "https://example.com/", "upper-https"},
      {"https_proxy", "lower-https", "https://example.com/", "lower-https"},
      // Only the lower-case name counts for http: the upper-case one can
      // come from a request header in a CGI program.
      {"HTTP_PROXY", "header-supplied", "http://example.com/", "lower-all"},
      {"http_proxy", "lower-http", "http://example.com/", "lower-http"},
      // Set but empty: no proxy, and the general variables are not asked.
      {"http_proxy", "", "http://example.com/", "direct"},
      {"http_proxy", "px", "http://example.com/", "px"},
      {"NO_PROXY", "example.com", "http://example.com/", "direct"},
      {"no_proxy", "other.org", "http://example.com/", "px"},  // the lower-case name wins
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.name) + "=" + step.value);
    setenv(step.name, step.value, 1);
    EXPECT_EQ(chosen(step.url), step.chosen);
  }
}

}  // namespace
}  // namespace zarn::net
