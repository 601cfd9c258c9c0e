/*
 * Checks two text parsers of the authentication code: one splits a challenge field into schemes
 * with their parameters, the other splits a login string into user, password and options.
 */
#include <gtest/gtest.h>

#include "auth/authenticator.h"

namespace zarn::auth {
namespace {

TEST(Challenges, SeveralInOneFieldAreSplitAtSchemeBoundaries) {
  auto all = split_challenges(
      R"(Basic realm="a, b", Digest realm="r", nonce="n,1", qop="auth", NTLM, Negotiate abc==)");
  // Commas within quotes or between parameters do not split; a comma before a new scheme does.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].scheme, "Basic");
  EXPECT_EQ(all[0].params, R"(realm="a, b")");
  EXPECT_EQ(all[1].scheme, "Digest");
  EXPECT_EQ(all[1].params, R"(realm="r", nonce="n,1", qop="auth")");
  EXPECT_EQ(all[2].scheme, "NTLM");
  EXPECT_EQ(all[2].params, "");
  EXPECT_EQ(all[3].scheme, "Negotiate");
  EXPECT_EQ(all[3].params, "abc==");
}

TEST(Challenges, UserPasswordAndLoginOptions) {
  struct Case {
    const char* text;
    const char* user;
    const char* password;
    const char* options;
  } cases[] = {
      {"u:p", "u", "p", ""},
      {"u", "u", "", ""},
      {"u;AUTH=x:p:q", "u", "p:q", "AUTH=x"},
      {":", "", "", ""},
  };
  // The first colon ends the user part, so "p:q" stays whole, and options are cut off at the
  // semicolon.
  for (const Case& c : cases) {
    std::string options;
    Credentials got = parse_userpwd(c.text, &options);
    // Even ":" counts as given credentials, with both parts empty.
    EXPECT_TRUE(got.present) << c.text;
    EXPECT_EQ(got.user, c.user) << c.text;
    EXPECT_EQ(got.password, c.password) << c.text;
    EXPECT_EQ(options, c.options) << c.text;
  }
}

}  // namespace
}  // namespace zarn::auth
