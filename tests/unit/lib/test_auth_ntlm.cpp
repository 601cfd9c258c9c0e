/*
 * Checks NTLM from the bottom up: the MD4 digest, the key made from password, user and domain, and
 * the two responses computed from that key and a pair of fixed challenges. A second test follows
 * the message order, parsing a hand-built type 2 message into the challenge that the type 3
 * message then answers.
 */
#include <gtest/gtest.h>

#include "auth/ntlm.h"

using namespace zarn::auth;

namespace {
// Spaces before a pair are skipped and an odd last digit is dropped; "31d6" gives the bytes 0x31
// and 0xd6.
Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; p[0] && p[1]; p += 2) {
    while (*p == ' ') ++p;
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return out;
}
}  // namespace

// The NTLMv2 example of the published NTLM protocol documentation (MS-NLMP 4.2.4).
TEST(Ntlm, V2ResponsesMatchPublishedExample) {
  EXPECT_EQ(ntlm_md4(Bytes{}), hex("31d6cfe0d16ae931b73c59d7e0c089c0"));  // RFC 1320 "" vector
  Bytes key = ntowf_v2("Password", "User", "Domain");
  EXPECT_EQ(key, hex("0c868a403bfd7a93a3001ef22ef02e3f"));

  const uint8_t server[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const uint8_t client[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  Bytes target_info = hex(
      "02000c0044006f006d00610069006e00"   // NetBIOS domain "Domain"
      "01000c00530065007200760065007200"   // NetBIOS computer "Server"
      "00000000");
  Bytes nt = ntlmv2_response(key, server, client, 0, target_info);
  // Must stop the test on a short result, since the next line forms begin() + 16.
  ASSERT_GE(nt.size(), 16u);
  EXPECT_EQ(Bytes(nt.begin(), nt.begin() + 16), hex("68cd0ab851e51c96aabc927bebef6a1c"));
  // The 24 bytes are a 16-byte digest followed by the client challenge itself, hence the run of
  // aa.
  EXPECT_EQ(lmv2_response(key, server, client),
            hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
}

TEST(Ntlm, MessagesRoundTripThroughBase64) {
  EXPECT_EQ(ntlm_negotiate_message().rfind("TlRMTVNTUAABAAAA", 0), 0u);  // "NTLMSSP\0" type 1

  // A type-2 message with challenge 0123456789abcdef and no target info.
  Bytes type2 = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0,
                 0x01, 0x82, 0, 0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0};
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Three bytes become four 6-bit indexes: 'N','T','L' is 0x4e544c, which splits into 19, 37, 17,
  // 12 and gives "TlRM". The message is 48 bytes, so it makes 16 full groups and no '='.
  for (size_t i = 0; i < type2.size(); i += 3) {
    uint32_t v = type2[i] << 16 | (i + 1 < type2.size() ? type2[i + 1] << 8 : 0) |
                 (i + 2 < type2.size() ? type2[i + 2] : 0);
    b64 += alphabet[(v >> 18) & 63];
    b64 += alphabet[(v >> 12) & 63];
    b64 += i + 1 < type2.size() ? alphabet[(v >> 6) & 63] : '=';
    b64 += i + 2 < type2.size() ? alphabet[v & 63] : '=';
  }
  NtlmChallenge challenge;
  ASSERT_TRUE(ntlm_parse_challenge(b64, challenge));
  EXPECT_EQ(challenge.server_challenge[0], 0x01);
  EXPECT_EQ(challenge.server_challenge[7], 0xef);
  std::string type3 = ntlm_authenticate_message(challenge, "DOM\\user", "pw");
  EXPECT_EQ(type3.rfind("TlRMTVNTUAADAAAA", 0), 0u);  // type 3

  EXPECT_FALSE(ntlm_parse_challenge("not base64!", challenge));
  EXPECT_FALSE(ntlm_parse_challenge("TlRMTVNTUAABAAAA", challenge));  // too short / wrong type
}
