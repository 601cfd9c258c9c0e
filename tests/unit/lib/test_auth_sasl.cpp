// SASL: mechanism lists, the choice between them, login options, and each
// mechanism's messages, with the published vectors where there are some.
#include "auth/sasl.h"
#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>

using namespace zarn::auth;

namespace {

// Shared by the mechanism tests; bearer stays unset, so the XOAUTH2 case fills it in on its own
// copy.
SaslCredentials credentials() {
  SaslCredentials c;
  c.user = "tim";
  c.password = "tanstaafl";
  c.host = "mail.test";
  c.service = "imap";
  return c;
}

// Makes a new client for each exchange, because a client remembers which step it has reached.
std::unique_ptr<SaslClient> client(unsigned mechanism, const SaslCredentials& c = credentials()) {
  std::string error;
  auto out = make_sasl_client(mechanism, c, error);
  EXPECT_TRUE(out) << error;
  return out;
}

TEST(SaslChoice, ListsOptionsAndStrength) {
  // Names match in either case and an unknown one adds no bit, so one strange mechanism does not
  // spoil the list.
  EXPECT_EQ(sasl_parse_list("PLAIN login X-UNKNOWN CRAM-MD5"), kSaslPlain | kSaslLogin | kSaslCramMd5);
  EXPECT_EQ(sasl_mechanism_bit("digest-md5"), kSaslDigestMd5);
  EXPECT_EQ(sasl_mechanism_bit("SCRAM-SHA-1"), 0u);

  unsigned offered = sasl_parse_list("PLAIN LOGIN CRAM-MD5 DIGEST-MD5 NTLM XOAUTH2 EXTERNAL GSSAPI");
  // By default the strongest password mechanism wins: DIGEST-MD5, then CRAM-MD5 once that bit is
  // masked out. The last flag puts XOAUTH2 ahead of both; without it XOAUTH2 is passed over, even
  // when PLAIN is the only other offer.
  EXPECT_EQ(sasl_choose(offered, kSaslDefault, true, false), kSaslDigestMd5);
  EXPECT_EQ(sasl_choose(offered & ~kSaslDigestMd5, kSaslDefault, true, false), kSaslCramMd5);
  EXPECT_EQ(sasl_choose(offered, kSaslDefault, true, true), kSaslXoauth2);
  EXPECT_EQ(sasl_choose(kSaslPlain | kSaslXoauth2, kSaslDefault, true, false), kSaslPlain);
  // With both flags false nothing in the default set can be used, and 0 means no mechanism fits.
  EXPECT_EQ(sasl_choose(kSaslPlain, kSaslDefault, false, false), 0u);
  // EXTERNAL is left out of the default choice. It has to be asked for by name, as in the next
  // line, and then needs neither flag.
  EXPECT_EQ(sasl_choose(kSaslExternal, kSaslDefault, true, false), 0u);
  EXPECT_EQ(sasl_choose(offered, kSaslExternal, false, false), kSaslExternal);

  // The same pref goes through every call below, so the expectations also show that parsing starts
  // afresh: the PLAIN bit is gone after "AUTH=+APOP".
  LoginPreference pref;
  std::string error;
  ASSERT_TRUE(parse_login_options("", pref, error));
  EXPECT_EQ(pref.sasl, kSaslDefault);
  EXPECT_TRUE(pref.clear_login && pref.apop && !pref.explicit_choice);
  // Naming one SASL mechanism switches off the other ways to log in, the clear login and APOP.
  ASSERT_TRUE(parse_login_options("AUTH=PLAIN", pref, error));
  EXPECT_EQ(pref.sasl, kSaslPlain);
  EXPECT_FALSE(pref.clear_login || pref.apop);
  // A leading '+' selects a login command outside SASL, so the mechanism mask becomes 0.
  ASSERT_TRUE(parse_login_options("AUTH=+APOP", pref, error));
  EXPECT_TRUE(pref.apop && !pref.clear_login && pref.sasl == 0);
  // Options separated by ';' add up, and both key and mechanism are read without regard to case.
  ASSERT_TRUE(parse_login_options("auth=cram-md5;AUTH=+LOGIN", pref, error));
  EXPECT_EQ(pref.sasl, kSaslCramMd5);
  EXPECT_TRUE(pref.clear_login);
  ASSERT_TRUE(parse_login_options("AUTH=*", pref, error));
  EXPECT_EQ(pref.sasl, kSaslDefault);
  EXPECT_FALSE(parse_login_options("AUTH=SCRAM-SHA-256", pref, error));
  EXPECT_NE(error.find("SCRAM-SHA-256"), std::string::npos);
  EXPECT_FALSE(parse_login_options("MECH=PLAIN", pref, error));
}

TEST(SaslMechanisms, PlainLoginXoauth2External) {
  std::string error, response;
  auto plain = client(kSaslPlain);
  // The length is spelled out because the text holds NULs: 1 + 3 + 1 + 9 = 14 bytes. The part
  // before the first NUL, the authorization identity, is empty.
  EXPECT_EQ(plain->initial_response(error), std::string("\0tim\0tanstaafl", 14));

  // Without an initial response the first (empty) challenge draws it.
  auto plain2 = client(kSaslPlain);
  ASSERT_EQ(plain2->respond_base64("", response, error), ZARNE_OK);
  EXPECT_EQ(response, zarn::base64_encode(std::string("\0tim\0tanstaafl", 14)));

  auto login = client(kSaslLogin);
  // LOGIN has nothing to send first. It answers by position, the user name to the first prompt and
  // the password to the second, and a third prompt means the login failed.
  EXPECT_FALSE(login->initial_response(error).has_value());
  ASSERT_EQ(login->respond_base64("VXNlcm5hbWU6", response, error), ZARNE_OK);
  EXPECT_EQ(response, zarn::base64_encode("tim"));
  ASSERT_EQ(login->respond_base64("UGFzc3dvcmQ6", response, error), ZARNE_OK);
  EXPECT_EQ(response, zarn::base64_encode("tanstaafl"));
  EXPECT_EQ(login->respond_base64("", response, error), ZARNE_LOGIN_DENIED);
  // Decoding comes before the step check, so bad base64 is a malformed reply even when the
  // exchange is already over.
  EXPECT_EQ(login->respond_base64("not base64!", response, error), ZARNE_WEIRD_SERVER_REPLY);

  SaslCredentials c = credentials();
  c.user = "someuser@example.com";
  c.bearer = "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg";
  auto oauth = client(kSaslXoauth2, c);
  // The message from the published XOAUTH2 description.
  EXPECT_EQ(zarn::base64_encode(*oauth->initial_response(error)),
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
  // The server reports a failure as one more challenge. The empty answer lets it finish the
  // exchange, so this step itself returns ZARNE_OK.
  ASSERT_EQ(oauth->respond_base64("eyJzdGF0dXMiOiI0MDEifQ==", response, error), ZARNE_OK);
  EXPECT_EQ(response, "");

  auto external = client(kSaslExternal);
  EXPECT_EQ(external->initial_response(error), "tim");
}

TEST(SaslMechanisms, CramMd5Rfc2195) {
  // The answer is the user name, a space and the lowercase hex HMAC-MD5 of the challenge, keyed
  // with the password.
  EXPECT_EQ(cram_md5_response("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
            "tim b913a602c7eda7a495b4e6e7334d3890");
  SaslCredentials c = credentials();
  c.password = "tanstaaftanstaaf";
  auto cram = client(kSaslCramMd5, c);
  std::string error, response;
  ASSERT_EQ(cram->respond_base64(zarn::base64_encode("<1896.697170952@postoffice.reston.mci.net>"), response, error),
            ZARNE_OK);
  // The same answer as above, base64 encoded as it goes over the wire.
  EXPECT_EQ(response, "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
}

TEST(SaslMechanisms, DigestMd5Rfc2831) {
  // Both digests come from the same inputs: response proves the client to the server, rspauth is
  // what the server must send back.
  DigestMd5Values values = digest_md5_values("chris", "elwood.innosoft.com", "secret", "OA6MG9tEQGm2hh",
                                             "OA6MHXh6VqTrRk", "00000001", "imap/elwood.innosoft.com", "");
  EXPECT_EQ(values.response, "d388dad90d4bbd760a152321f2143af7");
  EXPECT_EQ(values.rspauth, "ea40f60335c427b5527b84dbabcdfffd");

  // The exchange: the client's answer names everything the server needs,
  // and a wrong rspauth is refused.
  auto digest = client(kSaslDigestMd5);
  std::string error, response;
  // respond() takes the challenge as plain text, without the base64 layer of respond_base64().
  ASSERT_EQ(digest->respond("realm=\"mail.test\",nonce=\"abc\",qop=\"auth\",charset=utf-8,algorithm=md5-sess",
                            response, error),
            ZARNE_OK)
      << error;
  // The digest-uri is put together from service and host, "imap" and "mail.test". For response=
  // just the name is looked for, not the digest value.
  for (const char* part : {"username=\"tim\"", "realm=\"mail.test\"", "nonce=\"abc\"", "nc=00000001", "qop=auth",
                           "digest-uri=\"imap/mail.test\"", "charset=utf-8", "response="})
    EXPECT_NE(response.find(part), std::string::npos) << part;
  EXPECT_EQ(digest->respond("rspauth=00000000000000000000000000000000", response, error), ZARNE_LOGIN_DENIED);

  auto no_nonce = client(kSaslDigestMd5);
  // A challenge without a nonce is malformed, while one that merely offers no plain "auth"
  // protection, as below, is well formed but cannot be used, hence the different codes.
  EXPECT_EQ(no_nonce->respond("realm=\"x\",algorithm=md5-sess", response, error), ZARNE_WEIRD_SERVER_REPLY);
  auto only_int = client(kSaslDigestMd5);
  EXPECT_EQ(only_int->respond("nonce=\"n\",qop=\"auth-conf\",algorithm=md5-sess", response, error),
            ZARNE_LOGIN_DENIED);
}

TEST(SaslMechanisms, NtlmStartsWithTheNegotiateMessage) {
  auto ntlm = client(kSaslNtlm);
  std::string error;
  std::string first = *ntlm->initial_response(error);
  // Guards the indexing below: 8 signature bytes, then the message type in 4 bytes, low byte
  // first, so first[8] is 1.
  ASSERT_GE(first.size(), 12u);
  EXPECT_EQ(first.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(first[8], 1);
  std::string response;
  EXPECT_EQ(ntlm->respond("garbage", response, error), ZARNE_WEIRD_SERVER_REPLY);
}

}  // namespace
