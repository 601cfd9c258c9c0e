/*
 * Checks Digest authentication by parsing literal challenges, filling in a request and searching
 * the resulting authorization string for known response hashes. Fixed nonces and client nonces
 * make those hashes repeatable. The values are searched for as fragments, so the tests leave most
 * of the field order open. Other cases cover rejected challenges and the choice of qop.
 */
#include <gtest/gtest.h>

#include "auth/digest.h"

using namespace zarn::auth;

// RFC 7616 section 3.9.1: the same request answered with MD5 and SHA-256.
TEST(Digest, Rfc7616Examples) {
  struct Case {
    const char* algorithm;
    const char* response;
  } cases[] = {
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const Case& c : cases) {
    std::string params = std::string(
        "realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=") + c.algorithm +
        ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
        "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
    DigestChallenge challenge;
    // Stops the test on a parse failure, because the hash checks after it would then say nothing.
    ASSERT_TRUE(parse_digest_challenge(params, challenge)) << c.algorithm;
    DigestRequest request;
    request.method = "GET";
    request.uri = "/dir/index.html";
    request.user = "Mufasa";
    request.password = "Circle of Life";
    request.cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    std::string value = digest_authorization(challenge, request);
    EXPECT_NE(value.find(std::string("response=\"") + c.response + "\""), std::string::npos) << value;
    // The request sets no nonce count, so this also pins the default to 1. Of the two qop values
    // offered, auth is the one used.
    EXPECT_NE(value.find("nc=00000001, qop=auth"), std::string::npos) << value;
    EXPECT_NE(value.find("opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""), std::string::npos);
  }
}

TEST(Digest, ChallengeParsingRejectsIncompleteOrUnknown) {
  DigestChallenge c;
  EXPECT_FALSE(parse_digest_challenge("realm=\"r\"", c));  // no nonce
  // A new object for each parse keeps fields set by an earlier challenge out of the next result.
  DigestChallenge d;
  EXPECT_FALSE(parse_digest_challenge("realm=\"r\", nonce=\"n\", algorithm=SHA-1", d));
  DigestChallenge e;
  // Covers several forms at once: escaped quotes inside a quoted value, a nonce without quotes,
  // and an upper-case TRUE.
  ASSERT_TRUE(parse_digest_challenge("realm=\"a \\\"q\\\"\", nonce=n1, stale=TRUE, userhash=true, "
                                     "algorithm=SHA-512-256-sess", e));
  EXPECT_EQ(e.realm, "a \"q\"");
  EXPECT_TRUE(e.stale);
  EXPECT_TRUE(e.userhash);
  EXPECT_TRUE(e.qop.empty());
  // Without qop the response is the RFC 2069 form and carries no nc/cnonce.
  DigestRequest r{"GET", "/", "u", "p", "c", 1, {}};
  std::string value = digest_authorization(e, r);
  EXPECT_EQ(value.find("nc="), std::string::npos);
  // The flag from the challenge has to be repeated in the answer, even in the form without qop.
  EXPECT_NE(value.find("userhash=true"), std::string::npos);
}

// qop=auth-int hashes the body into A2. Worked by hand with MD5:
//   H(body)  = MD5("a=1&b=2")                                  = ed04c91c...c5da34
//   HA1      = MD5("Mufasa:http-auth@example.org:Circle of Life") = 3d78807d...a855f
//   HA2      = MD5("POST:/dir/index.html:" H(body))             = 60560bf3...f204bb63
//   response = MD5(HA1 ":" nonce ":00000001:" cnonce ":auth-int:" HA2)
TEST(Digest, AuthIntHashesTheBody) {
  DigestChallenge challenge;
  ASSERT_TRUE(parse_digest_challenge(
      "realm=\"http-auth@example.org\", qop=\"auth-int\", "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\"", challenge));
  // auth-int is chosen when it is the only value offered.
  EXPECT_EQ(digest_qop(challenge), "auth-int");
  struct Case {
    const char* body;
    const char* response;
  } cases[] = {
      {"a=1&b=2", "505b7c066de2e4b660ce942d6e102248"},
      {"", "35ec75c6389a8fd8412c13222b3affe8"},
  };
  // The empty body is still hashed: its A2 ends with the MD5 of zero bytes, which gives a response
  // of its own.
  for (const Case& c : cases) {
    DigestRequest request{"POST", "/dir/index.html", "Mufasa", "Circle of Life",
                          "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", 1, c.body};
    std::string value = digest_authorization(challenge, request);
    EXPECT_NE(value.find("qop=auth-int"), std::string::npos) << value;
    EXPECT_NE(value.find(std::string("response=\"") + c.response + "\""), std::string::npos)
        << c.body << ": " << value;
  }
  // With both on offer, auth wins: it needs no body.
  DigestChallenge both;
  // auth is listed second here, so picking the first value offered would fail the check.
  ASSERT_TRUE(parse_digest_challenge("realm=r, nonce=n, qop=\"auth-int, auth\"", both));
  EXPECT_EQ(digest_qop(both), "auth");
}

